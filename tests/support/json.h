/*
 * Turns a JSON text into a tree of nodes that tests read by key or index. Parse starts a recursive
 * descent: ParseValue picks a branch from the first character and calls itself for object members
 * and array elements. The reading helpers share one cursor, `at`, passed by reference, and each
 * leaves it just past what it consumed. Malformed input ends in an exception, so a caller never
 * gets a partial tree.
 */
#pragma once
// A small JSON reader for the answers of test peers (the simulated bus's
// control socket): objects, arrays, strings, numbers, true, false, null.
// Throws std::runtime_error on text it cannot read.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvtest {

// One node of the tree. `type` tells which field holds the value; the others keep their defaults,
// so `text` of a number is empty.
class Json {
 public:
  enum Type { Null, Bool, Number, String, Array, Object };

  static Json Parse(const std::string& text) {
    std::size_t at = 0;
    Json value = ParseValue(text, at);
    SkipSpace(text, at);
    // Only white space may follow the top-level value: "{} x" stops at the x and throws.
    if (at != text.size()) throw std::runtime_error("json: trailing text");
    return value;
  }

  Type type = Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> members;

  bool IsNull() const { return type == Null; }
  // Drops the fraction (3.9 gives 3) and gives 0 for a node that is not a number. Integers are
  // exact up to 2^53, as they pass through a double.
  int64_t Int() const { return static_cast<int64_t>(number); }
  // A member, or null when there is none.
  const Json& operator[](const std::string& key) const {
    // Static, so the returned reference outlives the call and lookups can be chained through
    // absent members.
    static const Json none;
    auto it = members.find(key);
    return it == members.end() ? none : it->second;
  }
  // Unlike a lookup by key, an index out of range throws std::out_of_range.
  const Json& operator[](std::size_t index) const { return items.at(index); }
  std::size_t size() const { return type == Array ? items.size() : members.size(); }

 private:
  static void SkipSpace(const std::string& s, std::size_t& at) {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\n' || s[at] == '\t' || s[at] == '\r')) ++at;
  }

  static void Expect(const std::string& s, std::size_t& at, const char* word) {
    for (const char* p = word; *p; ++p, ++at)
      if (at >= s.size() || s[at] != *p) throw std::runtime_error("json: bad literal");
  }

  // Three bytes are enough, since four hex digits reach at most 0xFFFF. For example, 0xE9 becomes
  // C3 A9.
  static void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xe0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    }
  }

  static std::string ParseString(const std::string& s, std::size_t& at) {
    std::string out;
    ++at;  // the opening quote
    while (at < s.size() && s[at] != '"') {
      char c = s[at++];
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      // A backslash at the very end leaves the loop, and the check below it throws.
      if (at >= s.size()) break;
      char e = s[at++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'u': {
          if (at + 4 > s.size()) throw std::runtime_error("json: bad escape");
          AppendUtf8(out, static_cast<unsigned>(std::strtoul(s.substr(at, 4).c_str(), nullptr, 16)));
          at += 4;
          break;
        }
        // Covers the quote, backslash and slash, which stand for themselves.
        default: out.push_back(e);
      }
    }
    if (at >= s.size()) throw std::runtime_error("json: unterminated string");
    ++at;
    return out;
  }

  static Json ParseValue(const std::string& s, std::size_t& at) {
    SkipSpace(s, at);
    if (at >= s.size()) throw std::runtime_error("json: no value");
    Json v;
    char c = s[at];
    if (c == '{') {
      v.type = Object;
      ++at;
      SkipSpace(s, at);
      if (at < s.size() && s[at] == '}') {
        ++at;
        return v;
      }
      for (;;) {
        SkipSpace(s, at);
        if (at >= s.size() || s[at] != '"') throw std::runtime_error("json: bad key");
        std::string key = ParseString(s, at);
        SkipSpace(s, at);
        Expect(s, at, ":");
        // A repeated key replaces the earlier value.
        v.members[key] = ParseValue(s, at);
        SkipSpace(s, at);
        if (at < s.size() && s[at] == ',') {
          ++at;
          continue;
        }
        Expect(s, at, "}");
        return v;
      }
    }
    if (c == '[') {
      v.type = Array;
      ++at;
      SkipSpace(s, at);
      if (at < s.size() && s[at] == ']') {
        ++at;
        return v;
      }
      for (;;) {
        // After a comma another value is required, so "[1,]" throws here at the bracket.
        v.items.push_back(ParseValue(s, at));
        SkipSpace(s, at);
        if (at < s.size() && s[at] == ',') {
          ++at;
          continue;
        }
        Expect(s, at, "]");
        return v;
      }
    }
    if (c == '"') {
      v.type = String;
      v.text = ParseString(s, at);
      return v;
    }
    if (c == 't') {
      Expect(s, at, "true");
      v.type = Bool;
      v.boolean = true;
      return v;
    }
    if (c == 'f') {
      Expect(s, at, "false");
      v.type = Bool;
      return v;
    }
    if (c == 'n') {
      Expect(s, at, "null");
      return v;
    }
    char* end = nullptr;
    v.number = std::strtod(s.c_str() + at, &end);
    // strtod consumed nothing, so the character starts no known kind of value.
    if (end == s.c_str() + at) throw std::runtime_error("json: bad value");
    v.type = Number;
    at = static_cast<std::size_t>(end - s.c_str());
    return v;
  }
};

}  // namespace kvtest
