#pragma once
// Text helpers: escaping for a shell, phone numbers, lower case, the
// Internet checksum and comma-separated fields.

#include <set>
#include <string>

namespace kv {
namespace orn {

// Puts escape before every character of text that is in characters.
std::string EscapeStringCustomList(const std::string& text, const std::set<char>& characters, char escape);
// Puts a backslash before each character that the shell treats specially
// (` $ & * ( ) | \ ; " ' < >) and before a newline, so that the text stays
// one part of one command: a backslash-newline only joins two lines.
std::string EscapeTerminalString(const std::string& text);

// Optional leading white space, an optional '+', at least one digit, then
// nothing but white space. start, when given, receives the index after the
// leading white space.
bool ValidatePhoneNumber(const std::string& text, unsigned int* start);

std::string ToLowerCase(const std::string& text);
void ReplaceLowerCase(std::string& text);

// The Internet checksum (RFC 1071) of data, summed as 16-bit words in host
// byte order; an odd last byte counts as a word of its own value.
unsigned short CalculateCheck(const unsigned char* data, unsigned int length);

// Locates the comma-separated field at start: moves start past leading
// white space and an opening double quote, and returns the field's length
// (up to the next ',' or, for a quoted field, the closing quote). next gets
// the index after the separating ','; npos (all bits set) when an unquoted
// field runs to the end, the text's length when a quoted field has no ','
// after it. -1 when start is npos or at the end, or only white space is
// left.
int parse_comma_delim_string(const std::string& text, unsigned int& start, unsigned int& next);
// The same, then the field as a decimal number (32-bit terms).
bool parse_comma_delim_integer(const std::string& text, unsigned int& start, unsigned int& next, int& value);

}  // namespace orn
}  // namespace kv
