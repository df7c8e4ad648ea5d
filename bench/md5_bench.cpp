// The MD5 digest over 1 MiB, in one call and in 2048-byte pieces as the
// firmware check reads files, beside OpenSSL's MD5 over the same data.

#include "yal/base/md5.h"

#include <openssl/evp.h>

#include <vector>

#include <benchmark/benchmark.h>

namespace {

// Every piece size given to Arg must divide this, because the loops pass a full piece each time:
// 2048 makes 512 exact appends, while 3000 would run past the buffer's end.
constexpr int kSize = 1 << 20;

// Filled on the first call, which each benchmark makes before its timed loop.
const std::vector<unsigned char>& data() {
  static const std::vector<unsigned char> buffer = [] {
    std::vector<unsigned char> b(kSize);
    // The shifted term keeps neighbouring 256-byte blocks from being identical: byte 0 is 0, while
    // byte 256 is 33536 + 1, stored as 1.
    for (int i = 0; i < kSize; ++i) b[i] = static_cast<unsigned char>(i * 131 + (i >> 8));
    return b;
  }();
  return buffer;
}

void BM_Md5Sum(benchmark::State& state) {
  const auto& in = data();
  const int piece = static_cast<int>(state.range(0));
  unsigned char digest[16];
  for (auto _ : state) {
    yal::md5::sum md5;
    for (int at = 0; at < kSize; at += piece) md5.append(in.data() + at, piece);
    md5.finish(digest, sizeof digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Md5Sum)->Arg(kSize)->Arg(2048);

void BM_OpenSslMd5(benchmark::State& state) {
  const auto& in = data();
  const int piece = static_cast<int>(state.range(0));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    // Starting the digest anew lets one context serve every pass, so its allocation is not timed.
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (int at = 0; at < kSize; at += piece) EVP_DigestUpdate(ctx, in.data() + at, piece);
    EVP_DigestFinal_ex(ctx, digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_OpenSslMd5)->Arg(kSize)->Arg(2048);

}  // namespace
