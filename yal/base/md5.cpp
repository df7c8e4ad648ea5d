// The MD5 message digest of RFC 1321.
//
// Words are read from and written to bytes least significant byte first
// whatever the byte order and alignment of the machine, so the digest is the
// same on every target and input needs no particular alignment.

#include "yal/base/md5.h"

#include <cstring>

namespace yal {
namespace md5 {

namespace {

using word = std::uint32_t;

// F takes each bit from y where x has it set and from z elsewhere; G takes it
// from x where z is set and from y elsewhere. Both are written with one
// operation fewer than (x & y) | (~x & z) and (x & z) | (y & ~z).
constexpr word F(word x, word y, word z) { return z ^ (x & (y ^ z)); }
constexpr word G(word x, word y, word z) { return y ^ (z & (x ^ y)); }
constexpr word H(word x, word y, word z) { return x ^ y ^ z; }
constexpr word I(word x, word y, word z) { return y ^ (x | ~z); }

constexpr word rotate_left(word x, int s) { return (x << s) | (x >> (32 - s)); }

// One of the 64 steps: a = b + ((a + fn(b, c, d) + x + t) <<< s).
template <word (*fn)(word, word, word)>
inline void step(word& a, word b, word c, word d, word x, int s, word t) {
  a = b + rotate_left(a + fn(b, c, d) + x + t, s);
}

inline word load_le(const unsigned char* p) {
  return word(p[0]) | (word(p[1]) << 8) | (word(p[2]) << 16) | (word(p[3]) << 24);
}

inline void store_le(word v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

const unsigned char padding[64] = {0x80};

const char hex_digits[] = "0123456789abcdef";

}  // namespace

sum::sum() { init(); }

sum::~sum() = default;

void sum::init() {
  ctx_.count[0] = 0;
  ctx_.count[1] = 0;
  ctx_.state[0] = 0x67452301;
  ctx_.state[1] = 0xefcdab89;
  ctx_.state[2] = 0x98badcfe;
  ctx_.state[3] = 0x10325476;
  std::memset(ctx_.buffer, 0, sizeof ctx_.buffer);
}

void sum::append(const unsigned char* data, int len) {
  if (len <= 0) return;
  const word n = static_cast<word>(len);
  const word used = (ctx_.count[0] >> 3) & 0x3f;

  // 8 * len may not fit 32 bits: its low word carries into the high word,
  // its top three bits go straight to the high word.
  ctx_.count[0] += n << 3;
  if (ctx_.count[0] < (n << 3)) ++ctx_.count[1];
  ctx_.count[1] += n >> 29;

  word i = 0;
  const word room = 64 - used;
  if (n >= room) {
    std::memcpy(&ctx_.buffer[used], data, room);
    transform(ctx_.buffer);
    for (i = room; i + 63 < n; i += 64) transform(&data[i]);
    std::memcpy(ctx_.buffer, &data[i], n - i);
  } else {
    std::memcpy(&ctx_.buffer[used], data, n);
  }
}

bool sum::finish(unsigned char* out, int n) {
  if (n < 16) return false;

  unsigned char bits[8];
  store_le(ctx_.count[0], &bits[0]);
  store_le(ctx_.count[1], &bits[4]);

  // Pad to 56 bytes modulo 64: at least one byte, at most 64.
  const word used = (ctx_.count[0] >> 3) & 0x3f;
  const word pad = used < 56 ? 56 - used : 120 - used;
  append(padding, static_cast<int>(pad));
  append(bits, 8);

  for (int k = 0; k < 4; ++k) store_le(ctx_.state[k], &out[4 * k]);
  return true;
}

bool sum::finish(char* out, int n) {
  if (n < 33) return false;
  unsigned char digest[16];
  finish(digest, sizeof digest);
  for (int k = 0; k < 16; ++k) {
    out[2 * k] = hex_digits[digest[k] >> 4];
    out[2 * k + 1] = hex_digits[digest[k] & 0x0f];
  }
  out[32] = '\0';
  return true;
}

void sum::transform(const unsigned char* block) {
  word x[16];
  for (int k = 0; k < 16; ++k) x[k] = load_le(&block[4 * k]);

  word a = ctx_.state[0];
  word b = ctx_.state[1];
  word c = ctx_.state[2];
  word d = ctx_.state[3];

  // Round 1.
  step<F>(a, b, c, d, x[0], 7, 0xd76aa478);
  step<F>(d, a, b, c, x[1], 12, 0xe8c7b756);
  step<F>(c, d, a, b, x[2], 17, 0x242070db);
  step<F>(b, c, d, a, x[3], 22, 0xc1bdceee);
  step<F>(a, b, c, d, x[4], 7, 0xf57c0faf);
  step<F>(d, a, b, c, x[5], 12, 0x4787c62a);
  step<F>(c, d, a, b, x[6], 17, 0xa8304613);
  step<F>(b, c, d, a, x[7], 22, 0xfd469501);
  step<F>(a, b, c, d, x[8], 7, 0x698098d8);
  step<F>(d, a, b, c, x[9], 12, 0x8b44f7af);
  step<F>(c, d, a, b, x[10], 17, 0xffff5bb1);
  step<F>(b, c, d, a, x[11], 22, 0x895cd7be);
  step<F>(a, b, c, d, x[12], 7, 0x6b901122);
  step<F>(d, a, b, c, x[13], 12, 0xfd987193);
  step<F>(c, d, a, b, x[14], 17, 0xa679438e);
  step<F>(b, c, d, a, x[15], 22, 0x49b40821);

  // Round 2.
  step<G>(a, b, c, d, x[1], 5, 0xf61e2562);
  step<G>(d, a, b, c, x[6], 9, 0xc040b340);
  step<G>(c, d, a, b, x[11], 14, 0x265e5a51);
  step<G>(b, c, d, a, x[0], 20, 0xe9b6c7aa);
  step<G>(a, b, c, d, x[5], 5, 0xd62f105d);
  step<G>(d, a, b, c, x[10], 9, 0x02441453);
  step<G>(c, d, a, b, x[15], 14, 0xd8a1e681);
  step<G>(b, c, d, a, x[4], 20, 0xe7d3fbc8);
  step<G>(a, b, c, d, x[9], 5, 0x21e1cde6);
  step<G>(d, a, b, c, x[14], 9, 0xc33707d6);
  step<G>(c, d, a, b, x[3], 14, 0xf4d50d87);
  step<G>(b, c, d, a, x[8], 20, 0x455a14ed);
  step<G>(a, b, c, d, x[13], 5, 0xa9e3e905);
  step<G>(d, a, b, c, x[2], 9, 0xfcefa3f8);
  step<G>(c, d, a, b, x[7], 14, 0x676f02d9);
  step<G>(b, c, d, a, x[12], 20, 0x8d2a4c8a);

  // Round 3.
  step<H>(a, b, c, d, x[5], 4, 0xfffa3942);
  step<H>(d, a, b, c, x[8], 11, 0x8771f681);
  step<H>(c, d, a, b, x[11], 16, 0x6d9d6122);
  step<H>(b, c, d, a, x[14], 23, 0xfde5380c);
  step<H>(a, b, c, d, x[1], 4, 0xa4beea44);
  step<H>(d, a, b, c, x[4], 11, 0x4bdecfa9);
  step<H>(c, d, a, b, x[7], 16, 0xf6bb4b60);
  step<H>(b, c, d, a, x[10], 23, 0xbebfbc70);
  step<H>(a, b, c, d, x[13], 4, 0x289b7ec6);
  step<H>(d, a, b, c, x[0], 11, 0xeaa127fa);
  step<H>(c, d, a, b, x[3], 16, 0xd4ef3085);
  step<H>(b, c, d, a, x[6], 23, 0x04881d05);
  step<H>(a, b, c, d, x[9], 4, 0xd9d4d039);
  step<H>(d, a, b, c, x[12], 11, 0xe6db99e5);
  step<H>(c, d, a, b, x[15], 16, 0x1fa27cf8);
  step<H>(b, c, d, a, x[2], 23, 0xc4ac5665);

  // Round 4.
  step<I>(a, b, c, d, x[0], 6, 0xf4292244);
  step<I>(d, a, b, c, x[7], 10, 0x432aff97);
  step<I>(c, d, a, b, x[14], 15, 0xab9423a7);
  step<I>(b, c, d, a, x[5], 21, 0xfc93a039);
  step<I>(a, b, c, d, x[12], 6, 0x655b59c3);
  step<I>(d, a, b, c, x[3], 10, 0x8f0ccc92);
  step<I>(c, d, a, b, x[10], 15, 0xffeff47d);
  step<I>(b, c, d, a, x[1], 21, 0x85845dd1);
  step<I>(a, b, c, d, x[8], 6, 0x6fa87e4f);
  step<I>(d, a, b, c, x[15], 10, 0xfe2ce6e0);
  step<I>(c, d, a, b, x[6], 15, 0xa3014314);
  step<I>(b, c, d, a, x[13], 21, 0x4e0811a1);
  step<I>(a, b, c, d, x[4], 6, 0xf7537e82);
  step<I>(d, a, b, c, x[11], 10, 0xbd3af235);
  step<I>(c, d, a, b, x[2], 15, 0x2ad7d2bb);
  step<I>(b, c, d, a, x[9], 21, 0xeb86d391);

  ctx_.state[0] += a;
  ctx_.state[1] += b;
  ctx_.state[2] += c;
  ctx_.state[3] += d;
}

}  // namespace md5
}  // namespace yal
