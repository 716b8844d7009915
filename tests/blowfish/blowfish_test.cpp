/*
 * Checks the Blowfish module against published vectors and against itself: the initial-state
 * layout, single-block encryption, the key schedule's handling of key length, CBC and CFB-64 with
 * their split IVs, and the ciphertext-stealing forms for lengths that are not whole blocks. Hex
 * turns vector text into bytes and HexBlock turns it into one big-endian 64-bit block, so each
 * vector can be fed to both the byte-array and the by-value entry points. Many mode tests build
 * their expected bytes by hand from BlowfishEncryptBlock, so the block primitive checked first
 * anchors everything after it. KeyPtr frees each key through BlowfishKeyFree when its test ends,
 * and the death tests use EXPECT_CHECK_FAILS for inputs the module rejects.
 */
#include "blowfish/blowfish.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/fatal_capture.h"

namespace {

// Takes two hex digits per byte and stops at the NUL; an odd trailing digit is dropped, so "ABC"
// yields the single byte 0xAB.
std::vector<u8> Hex(const char* hex) {
  std::vector<u8> out;
  for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
    out.push_back((u8)std::stoul(std::string(hex + i, 2), nullptr, 16));
  }
  return out;
}

// Parses the whole string as one number, so the first digit pair becomes the most significant
// byte: "0123456789ABCDEF" gives 0x0123456789ABCDEF, the same block that Hex gives as bytes read
// big-endian.
u64 HexBlock(const char* hex) { return std::stoull(hex, nullptr, 16); }

// The key and IV of the published CBC and CFB-64 vectors, and their 29-byte text (28
// characters and the terminating NUL).
const char kModeKey[] = "0123456789ABCDEFF0E1D2C3B4A59687";
// The IV is passed as two halves, low first and then high, and each mode call takes them in that
// order; together they form the block 0xFEDCBA9876543210.
const u32 kModeIvHigh = 0xFEDCBA98;
const u32 kModeIvLow = 0x76543210;
const char kModeText[] = "7654321 Now is the time for ";
const u32 kModeTextLen = sizeof kModeText;  // 29

// The text NUL-padded to 32 bytes, as the CBC vector encrypts it.
std::vector<u8> ModeText32() {
  // The memcpy also copies the NUL, and the vector's zero fill leaves bytes 29 to 31 at zero, so
  // this is 28 characters followed by 4 zero bytes.
  std::vector<u8> text(32, 0);
  memcpy(text.data(), kModeText, kModeTextLen);
  return text;
}

// Lets std::unique_ptr release a key through BlowfishKeyFree, so a failed EXPECT does not leak a
// key.
struct KeyDeleter {
  void operator()(BlowfishKey* k) const { BlowfishKeyFree(k); }
};
typedef std::unique_ptr<BlowfishKey, KeyDeleter> KeyPtr;

KeyPtr MakeKey(const std::vector<u8>& bytes) {
  return KeyPtr(BlowfishKeyCreate(bytes.data(), (u32)bytes.size()));
}

// Compares every byte of the two key records, so two keys count as the same only when their whole
// derived schedules match.
bool SameRecord(const BlowfishKey* a, const BlowfishKey* b) {
  return memcmp(a, b, sizeof(BlowfishKey)) == 0;
}

// Eric Young's published Blowfish ECB vectors: key, plaintext, ciphertext.
struct EcbVector {
  const char* key;
  const char* plain;
  const char* cipher;
};
// Each string holds 16 hex digits; the key goes through Hex to become 8 key bytes, while plain and
// cipher are read both as bytes and as a HexBlock value.
const EcbVector kEcbVectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
};

// The published key-length vectors: plaintext FEDCBA9876543210 under the first 1 to 24
// bytes of kLengthKey.
const char kLengthKey[] = "F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677";
// Entry len - 1 holds the ciphertext expected for a key made of the first len bytes.
const char* const kLengthCiphers[24] = {
    "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05",
    "B39E44481BDB1E6E", "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82",
    "15750E7A4F4EC577", "122BA70B3AB64AE0", "3A833C9AFFC537F6", "9409DA87A90F6BF2",
    "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F", "93142887EE3BE15C",
    "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
    "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
};

TEST(BlowfishStateTest, InitialStateIsPiInHexWithSBoxesFirst) {
  // Viewed as flat u32 words, the record holds the four 256-word S-boxes first, so P begins at
  // word 4 × 256 = 1024; this cast depends on that layout.
  const u32* words = reinterpret_cast<const u32*>(&kBlowfishInitialState);
  EXPECT_EQ(0xD1310BA6u, words[0]);  // S0[0]: the 19th word of the digits
  EXPECT_EQ(0x243F6A88u, words[1024]);  // P[0]: the first word
  EXPECT_EQ(0x85A308D3u, kBlowfishInitialState.P[1]);
  EXPECT_EQ(0x8979FB1Bu, kBlowfishInitialState.P[17]);
  EXPECT_EQ(0x4B7A70E9u, kBlowfishInitialState.S1[0]);
  EXPECT_EQ(0x3AC372E6u, kBlowfishInitialState.S3[255]);
}

// Each vector goes through four entry points (by value, the in-place half pair, and ECB over
// bytes), so all of them must agree on how a block's bytes are ordered.
TEST(BlowfishBlockTest, PublishedEcbVectors) {
  for (const EcbVector& v : kEcbVectors) {
    SCOPED_TRACE(std::string("key ") + v.key + " plain " + v.plain);
    KeyPtr key = MakeKey(Hex(v.key));
    const u64 plain = HexBlock(v.plain);
    const u64 cipher = HexBlock(v.cipher);
    EXPECT_EQ(cipher, BlowfishEncryptBlock(key.get(), plain));
    EXPECT_EQ(plain, BlowfishDecryptBlock(key.get(), cipher));

    // left is the top 32 bits and right the bottom 32; BlowfishEncipher transforms this pair in
    // place.
    u32 left = (u32)(plain >> 32);
    u32 right = (u32)plain;
    BlowfishEncipher(key.get(), &left, &right);
    EXPECT_EQ(cipher, ((u64)left << 32) | right);
    BlowfishDecipher(key.get(), &left, &right);
    EXPECT_EQ(plain, ((u64)left << 32) | right);

    const std::vector<u8> plainBytes = Hex(v.plain);
    const std::vector<u8> cipherBytes = Hex(v.cipher);
    u8 out[8];
    // The byte form reads its 8 bytes big-endian, so Hex(v.plain) and HexBlock(v.plain) name the
    // same block and must give the same ciphertext.
    BlowfishEcbEncryptBlocks(key.get(), plainBytes.data(), 1, out);
    EXPECT_EQ(cipherBytes, std::vector<u8>(out, out + 8));
    BlowfishEcbDecryptBlocks(key.get(), out, 1, out);
    EXPECT_EQ(plainBytes, std::vector<u8>(out, out + 8));
  }
}

TEST(BlowfishBlockTest, EcbOverManyBlocksMatchesSingleBlocksInPlaceOrNot) {
  // All 34 plaintexts in one buffer under one key: block i must be the single-block result.
  KeyPtr key = MakeKey(Hex("0123456789ABCDEF"));
  std::vector<u8> plain;
  for (const EcbVector& v : kEcbVectors) {
    std::vector<u8> b = Hex(v.plain);
    plain.insert(plain.end(), b.begin(), b.end());
  }
  // 34 plaintexts of 8 bytes each make 272 bytes, which is 34 blocks.
  const u32 blocks = (u32)plain.size() / 8;
  std::vector<u8> out(plain.size());
  BlowfishEcbEncryptBlocks(key.get(), plain.data(), blocks, out.data());
  for (u32 i = 0; i < blocks; i++) {
    u8 single[8];
    BlowfishEcbEncryptBlocks(key.get(), plain.data() + 8 * i, 1, single);
    EXPECT_EQ(0, memcmp(single, out.data() + 8 * i, 8)) << "block " << i;
  }
  // Encrypting in place must give the same bytes as a separate output buffer, and decrypting in
  // place must then restore the plaintext.
  std::vector<u8> inPlace = plain;
  BlowfishEcbEncryptBlocks(key.get(), inPlace.data(), blocks, inPlace.data());
  EXPECT_EQ(out, inPlace);
  BlowfishEcbDecryptBlocks(key.get(), inPlace.data(), blocks, inPlace.data());
  EXPECT_EQ(plain, inPlace);
}

TEST(BlowfishKeyTest, PublishedKeyLengthVectors) {
  const std::vector<u8> full = Hex(kLengthKey);
  // kLengthKey holds 48 hex digits, which is 24 bytes; each pass keys with a longer prefix of it.
  for (u32 len = 1; len <= 24; len++) {
    SCOPED_TRACE("key length " + std::to_string(len));
    KeyPtr key(BlowfishKeyCreate(full.data(), len));
    EXPECT_EQ(HexBlock(kLengthCiphers[len - 1]),
              BlowfishEncryptBlock(key.get(), 0xFEDCBA9876543210ull));
  }
}

TEST(BlowfishKeyTest, KeyBytesAreReadCyclicallyUpTo72) {
  const u8 one = 0xA5;
  const u8 four[4] = {0xA5, 0xA5, 0xA5, 0xA5};
  // A key is repeated cyclically to fill the schedule, so one byte 0xA5 and four bytes 0xA5 must
  // build identical records.
  KeyPtr k1(BlowfishKeyCreate(&one, 1));
  KeyPtr k4(BlowfishKeyCreate(four, 4));
  EXPECT_TRUE(SameRecord(k1.get(), k4.get()));

  // A 3-byte key does not divide the 4-byte words: its position carries across words.
  const u8 three[3] = {1, 2, 3};
  const u8 twelve[12] = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3};
  KeyPtr k3(BlowfishKeyCreate(three, 3));
  KeyPtr k12(BlowfishKeyCreate(twelve, 12));
  EXPECT_TRUE(SameRecord(k3.get(), k12.get()));
  // Appending a zero changes the record: the 3-byte key wraps after its third byte instead of
  // being padded with zeros.
  const u8 threeThenZero[4] = {1, 2, 3, 0};
  KeyPtr k3z(BlowfishKeyCreate(threeThenZero, 4));
  EXPECT_FALSE(SameRecord(k3.get(), k3z.get()));

  // a and b differ only from index 72 on; since only the first 72 key bytes are used, ka, kb and
  // the 72-byte key must all match.
  std::vector<u8> a(100);
  for (size_t i = 0; i < a.size(); i++) a[i] = (u8)(i * 7 + 1);
  std::vector<u8> b = a;
  for (size_t i = 72; i < b.size(); i++) b[i] ^= 0xFF;
  KeyPtr ka = MakeKey(a);
  KeyPtr kb = MakeKey(b);
  KeyPtr k72(BlowfishKeyCreate(a.data(), 72));
  EXPECT_TRUE(SameRecord(ka.get(), kb.get()));
  EXPECT_TRUE(SameRecord(ka.get(), k72.get()));

  // ...while the 72nd byte itself still counts.
  b[71] ^= 1;
  KeyPtr kb71 = MakeKey(b);
  EXPECT_FALSE(SameRecord(ka.get(), kb71.get()));
}

TEST(BlowfishKeyDeathTest, EmptyKeyIsAFailedCheck) {
  // A real byte is passed so that only the zero length can trip the check.
  const u8 byte = 0;
  EXPECT_CHECK_FAILS(BlowfishKeyCreate(&byte, 0));
}

TEST(BlowfishKeyTest, FreeAcceptsNull) { BlowfishKeyFree(NULL); }

TEST(BlowfishCbcTest, PublishedCbcVector) {
  KeyPtr key = MakeKey(Hex(kModeKey));
  const std::vector<u8> text = ModeText32();
  const std::vector<u8> expected =
      Hex("6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC");

  std::vector<u8> out(32);
  // The return value is the last ciphertext block as a u64, which is the final 8 bytes of expected
  // and the IV that would continue the chain.
  EXPECT_EQ(0x59F1652BD5FF92CCull, BlowfishCbcEncryptBlocks(key.get(), kModeIvLow, kModeIvHigh,
                                                            text.data(), 4, out.data()));
  EXPECT_EQ(expected, out);
  std::vector<u8> back(32);
  // Decryption returns the same last ciphertext block, because that block is the chaining value
  // for whatever follows.
  EXPECT_EQ(0x59F1652BD5FF92CCull, BlowfishCbcDecryptBlocks(key.get(), kModeIvLow, kModeIvHigh,
                                                            out.data(), 4, back.data()));
  EXPECT_EQ(text, back);

  std::vector<u8> buf = text;
  // With a length that is a whole number of blocks, the byte-length form must match the Blocks
  // form, even when run in place.
  BlowfishCbcEncrypt(key.get(), kModeIvLow, kModeIvHigh, buf.data(), 32, buf.data());
  EXPECT_EQ(expected, buf);
  BlowfishCbcDecrypt(key.get(), kModeIvLow, kModeIvHigh, buf.data(), 32, buf.data());
  EXPECT_EQ(text, buf);
}

TEST(BlowfishCbcTest, BlocksChainAcrossCalls) {
  // The returned block is the IV that continues the chain.
  KeyPtr key = MakeKey(Hex(kModeKey));
  const std::vector<u8> text = ModeText32();
  std::vector<u8> whole(32);
  BlowfishCbcEncryptBlocks(key.get(), kModeIvLow, kModeIvHigh, text.data(), 4, whole.data());
  std::vector<u8> split(32);
  // The returned block keeps the high half in its top 32 bits, so (u32)iv becomes the next ivLow
  // and iv >> 32 the next ivHigh.
  u64 iv = BlowfishCbcEncryptBlocks(key.get(), kModeIvLow, kModeIvHigh, text.data(), 1,
                                    split.data());
  BlowfishCbcEncryptBlocks(key.get(), (u32)iv, (u32)(iv >> 32), text.data() + 8, 3,
                           split.data() + 8);
  EXPECT_EQ(whole, split);

  std::vector<u8> back(32);
  iv = BlowfishCbcDecryptBlocks(key.get(), kModeIvLow, kModeIvHigh, whole.data(), 3,
                                back.data());
  // After 3 blocks the chaining value is the third ciphertext block, bytes 16 to 23 of the
  // published ciphertext.
  EXPECT_EQ(0x58DEB9E7154616D9ull, iv);
  // The last block sits at offset 24 and is chained from the third ciphertext block returned
  // above.
  BlowfishCbcDecryptBlocks(key.get(), (u32)iv, (u32)(iv >> 32), whole.data() + 24, 1,
                           back.data() + 24);
  EXPECT_EQ(text, back);
}

TEST(BlowfishCbcTest, ZeroBlocksWriteNothingAndReturnTheIv) {
  KeyPtr key = MakeKey(Hex(kModeKey));
  u8 out[8];
  memset(out, 0xEE, sizeof out);
  const u8 in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // With zero blocks nothing is processed, so the IV halves come back unchanged as high << 32 |
  // low.
  EXPECT_EQ(0xFEDCBA9876543210ull,
            BlowfishCbcEncryptBlocks(key.get(), kModeIvLow, kModeIvHigh, in, 0, out));
  EXPECT_EQ(0xFEDCBA9876543210ull,
            BlowfishCbcDecryptBlocks(key.get(), kModeIvLow, kModeIvHigh, in, 0, out));
  // The stealing forms accept length 0 and write nothing, even though lengths 1 to 7 fail a check,
  // as the last test shows.
  BlowfishCbcEncrypt(key.get(), kModeIvLow, kModeIvHigh, in, 0, out);
  BlowfishEcbEncrypt(key.get(), in, 0, out);
  for (u8 b : out) EXPECT_EQ(0xEE, b);
}

TEST(BlowfishCfbTest, PublishedCfb64Vector) {
  KeyPtr key = MakeKey(Hex(kModeKey));
  const u8* text = reinterpret_cast<const u8*>(kModeText);
  const std::vector<u8> expected =
      Hex("E73214A2822139CAF26ECF6D2EB9E76E3DA3DE04D1517200519D57A6C3");
  // 29 bytes: the 28 characters and the NUL. CFB-64 needs no padding, so the output is as long as
  // the input.
  ASSERT_EQ(29u, expected.size());

  std::vector<u8> out(29);
  BlowfishCfb64Encrypt(key.get(), kModeIvLow, kModeIvHigh, text, 29, out.data());
  EXPECT_EQ(expected, out);
  // Nothing carries over from one call to the next.
  BlowfishCfb64Encrypt(key.get(), kModeIvLow, kModeIvHigh, text, 29, out.data());
  EXPECT_EQ(expected, out);

  std::vector<u8> back(29);
  BlowfishCfb64Decrypt(key.get(), kModeIvLow, kModeIvHigh, out.data(), 29, back.data());
  EXPECT_EQ(std::vector<u8>(text, text + 29), back);

  std::vector<u8> buf(text, text + 29);
  BlowfishCfb64Encrypt(key.get(), kModeIvLow, kModeIvHigh, buf.data(), 29, buf.data());
  EXPECT_EQ(expected, buf);
  BlowfishCfb64Decrypt(key.get(), kModeIvLow, kModeIvHigh, buf.data(), 29, buf.data());
  EXPECT_EQ(std::vector<u8>(text, text + 29), buf);

  // Swapping the IV halves must not pass: ivLow is the IV's second half.
  BlowfishCfb64Encrypt(key.get(), kModeIvHigh, kModeIvLow, text, 29, out.data());
  EXPECT_NE(expected, out);
}

TEST(BlowfishCfbTest, ShortAndEmptyInputsStayWithinTheirLength) {
  KeyPtr key = MakeKey(Hex(kModeKey));
  // The first keystream block is the IV block encrypted, and it covers bytes 0 to 7.
  const u64 stream = BlowfishEncryptBlock(key.get(), 0xFEDCBA9876543210ull);
  const u8 in[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xAA, 0xBB, 0xCC};

  u8 out[8];
  memset(out, 0xEE, sizeof out);
  BlowfishCfb64Encrypt(key.get(), kModeIvLow, kModeIvHigh, in, 0, out);
  BlowfishCfb64Decrypt(key.get(), kModeIvLow, kModeIvHigh, in, 0, out);
  for (u8 b : out) EXPECT_EQ(0xEE, b);

  BlowfishCfb64Encrypt(key.get(), kModeIvLow, kModeIvHigh, in, 5, out);
  // Byte i is XORed with keystream byte stream >> (56 - 8 * i), most significant byte first: i = 0
  // takes bits 63 to 56.
  for (u32 i = 0; i < 5; i++) EXPECT_EQ((u8)(in[i] ^ (u8)(stream >> (56 - 8 * i))), out[i]);
  // Bytes past the given length must stay untouched.
  for (u32 i = 5; i < 8; i++) EXPECT_EQ(0xEE, out[i]);
  u8 back[5];
  BlowfishCfb64Decrypt(key.get(), kModeIvLow, kModeIvHigh, out, 5, back);
  EXPECT_EQ(0, memcmp(in, back, 5));
}

TEST(BlowfishCfbTest, FifteenBytesFeedTheFirstCiphertextBlockBack) {
  KeyPtr key = MakeKey(Hex("00112233445566778899AABBCCDDEEFF"));
  const u32 ivLow = 0x0BADF00D;
  const u32 ivHigh = 0xC0FFEE00;
  u8 in[15];
  for (u32 i = 0; i < 15; i++) in[i] = (u8)(0x30 + i);

  u8 out[16];
  out[15] = 0xEE;
  BlowfishCfb64Encrypt(key.get(), ivLow, ivHigh, in, 15, out);
  // The IV block has ivHigh in its top half; encrypting it gives the keystream for the first 8
  // bytes.
  const u64 first = BlowfishEncryptBlock(key.get(), ((u64)ivHigh << 32) | ivLow);
  // in[i] is 0x30 + i, so the first plaintext block is these 8 bytes read big-endian.
  const u64 c0 = HexBlock("3031323334353637") ^ first;
  for (u32 i = 0; i < 8; i++) EXPECT_EQ((u8)(c0 >> (56 - 8 * i)), out[i]);
  // CFB feeds the first ciphertext block back, and only 7 bytes of the next keystream block are
  // used for the 15 - 8 remaining bytes.
  const u64 second = BlowfishEncryptBlock(key.get(), c0);
  for (u32 i = 0; i < 7; i++) EXPECT_EQ((u8)(in[8 + i] ^ (u8)(second >> (56 - 8 * i))), out[8 + i]);
  EXPECT_EQ(0xEE, out[15]);

  u8 back[15];
  BlowfishCfb64Decrypt(key.get(), ivLow, ivHigh, out, 15, back);
  EXPECT_EQ(0, memcmp(in, back, 15));
  // Decrypting in place must work too, since each ciphertext block is needed as feedback after it
  // has been read.
  BlowfishCfb64Decrypt(key.get(), ivLow, ivHigh, out, 15, out);
  EXPECT_EQ(0, memcmp(in, out, 15));
}

TEST(BlowfishCfbTest, RoundTripsAtEveryLength) {
  KeyPtr key = MakeKey(Hex(kModeKey));
  std::vector<u8> plain(70);
  for (size_t i = 0; i < plain.size(); i++) plain[i] = (u8)(i * 13 + 5);
  for (u32 n = 1; n <= 70; n++) {
    SCOPED_TRACE("n " + std::to_string(n));
    std::vector<u8> sealed(n);
    // An IV of low 1 and high 2; any fixed IV would do as long as both runs share it.
    BlowfishCfb64Encrypt(key.get(), 1, 2, plain.data(), n, sealed.data());
    EXPECT_NE(0, memcmp(plain.data(), sealed.data(), n));
    // A longer run begins with the same bytes: the last segment is just cut short.
    std::vector<u8> longer(70);
    BlowfishCfb64Encrypt(key.get(), 1, 2, plain.data(), 70, longer.data());
    EXPECT_EQ(0, memcmp(longer.data(), sealed.data(), n));
    // Decrypting in place must restore the first n plaintext bytes for every length from 1 to 70.
    BlowfishCfb64Decrypt(key.get(), 1, 2, sealed.data(), n, sealed.data());
    EXPECT_EQ(0, memcmp(plain.data(), sealed.data(), n));
  }
}

// Ciphertext stealing. The 29-byte text is the CBC vector's text without its 3 padding
// bytes, and those were zero, so CBC-CS2 must give the published ciphertext with the last
// two blocks swapped and the short one cut to 5 bytes.
TEST(BlowfishStealingTest, CbcOverTheVectorTextSwapsThePublishedLastBlocks) {
  KeyPtr key = MakeKey(Hex(kModeKey));
  const u8* text = reinterpret_cast<const u8*>(kModeText);
  const std::vector<u8> expected =
      Hex("6B77B4D63006DEE605B156E27403979359F1652BD5FF92CC58DEB9E715");
  std::vector<u8> out(29);
  BlowfishCbcEncrypt(key.get(), kModeIvLow, kModeIvHigh, text, 29, out.data());
  EXPECT_EQ(expected, out);
  std::vector<u8> back(29);
  BlowfishCbcDecrypt(key.get(), kModeIvLow, kModeIvHigh, out.data(), 29, back.data());
  EXPECT_EQ(std::vector<u8>(text, text + 29), back);
}

TEST(BlowfishStealingTest, KnownAnswers) {
  // Computed with an independent Blowfish implementation under the vector key and IV.
  struct Case {
    bool cbc;
    u32 n;
    const char* cipher;
  };
  // ECB at 29 and 9 bytes and CBC at 9 bytes; at 9 there is only one full block to steal from.
  const Case cases[] = {
      {false, 29, "2AFD7DAA60626BA38616468CC29CF6E1AC61CD6D1F952FE4291E817CC7"},
      {false, 9, "9BE4BBDAFE344BDC2A"},
      {true, 9, "91E5F27EEA87DDDE6B"},
  };
  KeyPtr key = MakeKey(Hex(kModeKey));
  const u8* text = reinterpret_cast<const u8*>(kModeText);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cbc ? "CBC" : "ECB") + " n " + std::to_string(c.n));
    std::vector<u8> out(c.n);
    std::vector<u8> back(c.n);
    if (c.cbc) {
      BlowfishCbcEncrypt(key.get(), kModeIvLow, kModeIvHigh, text, c.n, out.data());
      BlowfishCbcDecrypt(key.get(), kModeIvLow, kModeIvHigh, out.data(), c.n, back.data());
    } else {
      BlowfishEcbEncrypt(key.get(), text, c.n, out.data());
      BlowfishEcbDecrypt(key.get(), out.data(), c.n, back.data());
    }
    EXPECT_EQ(Hex(c.cipher), out);
    EXPECT_EQ(std::vector<u8>(text, text + c.n), back);
  }
}

TEST(BlowfishStealingTest, CbcNineBytesStealFromTheFirstBlock) {
  KeyPtr key = MakeKey(Hex(kModeKey));
  const u8 in[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  u8 out[10];
  out[9] = 0xEE;
  // The IV halves make the block 0x0506070801020304, while the first 8 input bytes read big-endian
  // give 0x0102030405060708.
  BlowfishCbcEncrypt(key.get(), 0x01020304, 0x05060708, in, 9, out);
  const u64 x = BlowfishEncryptBlock(key.get(), 0x0102030405060708ull ^ 0x0506070801020304ull);
  // x is the ordinary CBC result for the first block. The 1-byte tail, padded with zeros, is
  // chained from x, and this full block is written first; only x's first byte follows it.
  const u64 stolen = BlowfishEncryptBlock(key.get(), x ^ 0x0900000000000000ull);
  for (u32 i = 0; i < 8; i++) EXPECT_EQ((u8)(stolen >> (56 - 8 * i)), out[i]);
  EXPECT_EQ((u8)(x >> 56), out[8]);
  EXPECT_EQ(0xEE, out[9]);
  u8 back[9];
  BlowfishCbcDecrypt(key.get(), 0x01020304, 0x05060708, out, 9, back);
  EXPECT_EQ(0, memcmp(in, back, 9));
}

TEST(BlowfishStealingTest, WholeBlocksEqualThePlainModes) {
  KeyPtr key = MakeKey(Hex(kModeKey));
  const std::vector<u8> text = ModeText32();
  u8 a[16], b[16];
  // At 16 bytes there is no tail, so stealing must reduce to the plain CBC and ECB results.
  BlowfishCbcEncrypt(key.get(), kModeIvLow, kModeIvHigh, text.data(), 16, a);
  BlowfishCbcEncryptBlocks(key.get(), kModeIvLow, kModeIvHigh, text.data(), 2, b);
  EXPECT_EQ(0, memcmp(a, b, 16));
  BlowfishEcbEncrypt(key.get(), text.data(), 16, a);
  BlowfishEcbEncryptBlocks(key.get(), text.data(), 2, b);
  EXPECT_EQ(0, memcmp(a, b, 16));
}

TEST(BlowfishStealingTest, RoundTripsAtEveryTailInPlaceOrNot) {
  KeyPtr key = MakeKey(Hex("F0E1D2C3B4A59687"));
  std::vector<u8> plain(41);
  for (size_t i = 0; i < plain.size(); i++) plain[i] = (u8)(i * 29 + 3);
  for (int cbc = 0; cbc <= 1; cbc++) {
    // Lengths 8 to 40 cover every tail of 0 to 7 bytes over 1 to 5 whole blocks.
    for (u32 n = 8; n <= 40; n++) {
      SCOPED_TRACE(std::string(cbc ? "CBC" : "ECB") + " n " + std::to_string(n));
      // One extra 0xEE byte after n catches any write past the length.
      std::vector<u8> out(n + 1, 0xEE);
      std::vector<u8> inPlace(plain.begin(), plain.begin() + n);
      inPlace.push_back(0xEE);
      if (cbc) {
        // An IV of low 7 and high 9; decryption below must use the same halves.
        BlowfishCbcEncrypt(key.get(), 7, 9, plain.data(), n, out.data());
        BlowfishCbcEncrypt(key.get(), 7, 9, inPlace.data(), n, inPlace.data());
      } else {
        BlowfishEcbEncrypt(key.get(), plain.data(), n, out.data());
        BlowfishEcbEncrypt(key.get(), inPlace.data(), n, inPlace.data());
      }
      EXPECT_EQ(0xEE, out[n]);
      EXPECT_EQ(out, inPlace);
      EXPECT_NE(0, memcmp(plain.data(), out.data(), n));

      std::vector<u8> back(n + 1, 0xEE);
      if (cbc) {
        BlowfishCbcDecrypt(key.get(), 7, 9, out.data(), n, back.data());
        BlowfishCbcDecrypt(key.get(), 7, 9, inPlace.data(), n, inPlace.data());
      } else {
        BlowfishEcbDecrypt(key.get(), out.data(), n, back.data());
        BlowfishEcbDecrypt(key.get(), inPlace.data(), n, inPlace.data());
      }
      EXPECT_EQ(0, memcmp(plain.data(), back.data(), n));
      EXPECT_EQ(0xEE, back[n]);
      EXPECT_EQ(back, inPlace);
    }
  }
}

TEST(BlowfishStealingDeathTest, LessThanOneBlockIsAFailedCheck) {
  KeyPtr key = MakeKey(Hex(kModeKey));
  u8 buf[8] = {0};
  // Below 8 bytes there is no full block to steal from, so lengths 1 to 7 fail a check in both
  // modes.
  EXPECT_CHECK_FAILS(BlowfishEcbEncrypt(key.get(), buf, 7, buf));
  EXPECT_CHECK_FAILS(BlowfishEcbDecrypt(key.get(), buf, 1, buf));
  EXPECT_CHECK_FAILS(BlowfishCbcEncrypt(key.get(), 0, 0, buf, 3, buf));
  EXPECT_CHECK_FAILS(BlowfishCbcDecrypt(key.get(), 0, 0, buf, 5, buf));
}

}  // namespace
