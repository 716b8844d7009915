// Our Blowfish against LibTomCrypt's: single blocks and CFB-64 over buffers of the sizes the
// tunnel seals (15 and 47 bytes) and of a full packet (1500 bytes).
#include <benchmark/benchmark.h>
#include <tomcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "blowfish/blowfish.h"

namespace {

// The same 16-byte key and 8-byte IV feed both implementations, so CheckAgreement can compare
// their output byte for byte.
const u8 kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                     0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
const u8 kIv[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
// These hold kIv's bytes read big-endian, the first four and then the last four, which is how
// BlowfishCfb64Encrypt takes its IV; LibTomCrypt takes the byte array itself.
const u32 kIvHigh = 0xFEDCBA98;
const u32 kIvLow = 0x76543210;

// Exits with status 1, so a disagreement stops the run before any timing is reported.
void Fail(const char* what) {
  fprintf(stderr, "blowfish_bench: %s\n", what);
  exit(1);
}

// A LibTomCrypt CFB state keyed with kKey; register_cipher returns the index that selects Blowfish
// for cfb_start, and a round count of 0 asks for the cipher's default.
struct TomCfb {
  symmetric_CFB cfb;
  TomCfb() {
    int cipher = register_cipher(&blowfish_desc);
    if (cipher < 0 || cfb_start(cipher, kIv, kKey, sizeof kKey, 0, &cfb) != CRYPT_OK) {
      Fail("cfb_start failed");
    }
  }
  // Restarts from the IV, as every call of ours does.
  void Encrypt(u8* buf, u32 n) {
    // Without cfb_setiv each timed call would continue one long stream, while BlowfishCfb64Encrypt
    // starts from the IV on every call, so the two timings would measure different work.
    if (cfb_setiv(kIv, sizeof kIv, &cfb) != CRYPT_OK || cfb_encrypt(buf, buf, n, &cfb) != CRYPT_OK) {
      Fail("cfb_encrypt failed");
    }
  }
};

// Builds a LibTomCrypt key schedule; it serves both the agreement check and the timed body of
// BM_KeyScheduleTomCrypt.
void TomKey(symmetric_key* key) {
  if (blowfish_setup(kKey, sizeof kKey, 0, key) != CRYPT_OK) Fail("blowfish_setup failed");
}

std::vector<u8> Pattern(u32 n) {
  std::vector<u8> v(n);
  // Gives fixed, non-constant bytes: i = 0 gives 17, i = 1 gives 148, and i = 2 gives 279 mod 256,
  // which is 23.
  for (u32 i = 0; i < n; i++) v[i] = (u8)(i * 131 + 17);
  return v;
}

// Both sides must compute the same thing before their times mean anything.
void CheckAgreement() {
  BlowfishKey* ours = BlowfishKeyCreate(kKey, sizeof kKey);
  symmetric_key tom;
  TomKey(&tom);
  u8 block[8];
  memcpy(block, kIv, 8);
  blowfish_ecb_encrypt(block, block, &tom);
  u8 mine[8];
  BlowfishEcbEncryptBlocks(ours, kIv, 1, mine);
  if (memcmp(block, mine, 8) != 0) Fail("single blocks differ from LibTomCrypt");

  TomCfb tomCfb;
  // None of these lengths is a multiple of 8, so each check also covers a final segment that is
  // cut short.
  for (u32 n : {15u, 47u, 1500u, 1501u}) {
    std::vector<u8> a = Pattern(n);
    std::vector<u8> b = a;
    tomCfb.Encrypt(a.data(), n);
    // Our CFB call takes the low IV half before the high one and runs in place.
    BlowfishCfb64Encrypt(ours, kIvLow, kIvHigh, b.data(), n, b.data());
    if (a != b) Fail("CFB-64 output differs from LibTomCrypt");
  }
  BlowfishKeyFree(ours);
}

void BM_BlockOursByValue(benchmark::State& state) {
  BlowfishKey* key = BlowfishKeyCreate(kKey, sizeof kKey);
  u64 v = 0xFEDCBA9876543210ull;
  for (auto _ : state) {
    // Each output becomes the next input, so the iterations form one dependent chain.
    v = BlowfishEncryptBlock(key, v);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * 8);
  BlowfishKeyFree(key);
}
BENCHMARK(BM_BlockOursByValue);

void BM_BlockOursBytes(benchmark::State& state) {
  BlowfishKey* key = BlowfishKeyCreate(kKey, sizeof kKey);
  u8 buf[8];
  memcpy(buf, kIv, 8);
  for (auto _ : state) {
    // Runs in place, so each iteration encrypts the previous result through the byte-array entry
    // point.
    BlowfishEcbEncryptBlocks(key, buf, 1, buf);
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * 8);
  BlowfishKeyFree(key);
}
BENCHMARK(BM_BlockOursBytes);

void BM_BlockTomCrypt(benchmark::State& state) {
  symmetric_key key;
  TomKey(&key);
  u8 buf[8];
  memcpy(buf, kIv, 8);
  for (auto _ : state) {
    blowfish_ecb_encrypt(buf, buf, &key);
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * 8);
}
BENCHMARK(BM_BlockTomCrypt);

void BM_Cfb64Ours(benchmark::State& state) {
  BlowfishKey* key = BlowfishKeyCreate(kKey, sizeof kKey);
  // The argument is the buffer length; the buffer keeps the last ciphertext, but every call
  // restarts from the IV.
  const u32 n = (u32)state.range(0);
  std::vector<u8> buf = Pattern(n);
  for (auto _ : state) {
    BlowfishCfb64Encrypt(key, kIvLow, kIvHigh, buf.data(), n, buf.data());
    benchmark::ClobberMemory();
  }
  // Bytes per iteration times iterations gives throughput figures that can be compared across the
  // three sizes.
  state.SetBytesProcessed((int64_t)state.iterations() * n);
  BlowfishKeyFree(key);
}
BENCHMARK(BM_Cfb64Ours)->Arg(15)->Arg(47)->Arg(1500);

void BM_Cfb64TomCrypt(benchmark::State& state) {
  TomCfb cfb;
  const u32 n = (u32)state.range(0);
  std::vector<u8> buf = Pattern(n);
  for (auto _ : state) {
    cfb.Encrypt(buf.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * n);
}
BENCHMARK(BM_Cfb64TomCrypt)->Arg(15)->Arg(47)->Arg(1500);

void BM_KeyScheduleOurs(benchmark::State& state) {
  for (auto _ : state) {
    // Each timed pass also includes BlowfishKeyFree, while TomKey only refills a stack record.
    BlowfishKey* key = BlowfishKeyCreate(kKey, sizeof kKey);
    benchmark::DoNotOptimize(key);
    BlowfishKeyFree(key);
  }
}
BENCHMARK(BM_KeyScheduleOurs);

void BM_KeyScheduleTomCrypt(benchmark::State& state) {
  symmetric_key key;
  for (auto _ : state) {
    TomKey(&key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_KeyScheduleTomCrypt);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Runs after the flags are parsed and before any benchmark, so a disagreement exits with status
  // 1 and no figures are printed.
  CheckAgreement();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
