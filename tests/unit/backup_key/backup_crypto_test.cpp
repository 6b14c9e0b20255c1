/*
 * Checks the hashing, sealing, key derivation and key-file code of backups, first against fixed
 * vectors made elsewhere and then against its own round trips and refusals. A sealed blob is a
 * 12-byte nonce, the ciphertext and a 16-byte tag, and the sizes and byte offsets used in the
 * tests rest on that layout. For a key file, a passphrase and the stored salt and costs go through
 * Argon2id, and the result opens the sealed backup key. Refusals are mostly compared by their
 * whole error text, so rewording a message or moving a check ahead of another shows up here. The
 * tests share helpers and constants but no fixture, so they can run in whatever order.
 */
#include "backup_key/backup_crypto.hpp"

#include "base/base64.hpp"
#include "base/hex.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <algorithm>
#include <functional>
#include <string>

namespace corvane {
namespace {

// Takes the decoded value without looking for an error, so it is meant for well-formed hex
// literals in the tests.
Bytes from_hex(std::string_view text) { return hex_decode(text).value(); }

// The copy is bounded by the text and not by the key, so the text must decode to exactly the key's
// length: 64 digits for 32 bytes. More would write past the key, and fewer would leave its tail
// unset.
BackupKey key_from_hex(std::string_view text) {
  BackupKey key;
  auto bytes = from_hex(text);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// A fixed key whose bytes all differ: 5, 18, 31 and so on, wrapping at 256, so that index 20 gives
// 265 - 256 = 9. Swapped or repeated key bytes would therefore change the result.
BackupKey test_key() {
  BackupKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return key;
}

// Copies the characters without a terminating zero, so the length of the result is the length of
// the text.
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// RFC 4231, test cases 1-4, 6 and 7 (case 5 is a truncated output).
TEST(BackupCryptoTest, HmacSha256MatchesRfc4231) {
  struct Case {
    Bytes key;
    Bytes data;
    std::string mac;
  };
  // SHA-256 works on 64-byte blocks, and HMAC first hashes a key longer than one block. The 20-
  // and 25-byte keys and the 4-byte one take the short path, padded with zeros; the 131-byte keys
  // take the hashing path.
  const Case cases[] = {
      {Bytes(20, 0x0b), text_bytes("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text_bytes("Jefe"), text_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Bytes(131, 0xaa), text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa),
       text_bytes("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
                  "to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::hex_encode(hmac_sha256(c.key, c.data)), c.mac);
}

TEST(BackupCryptoTest, Sha256MatchesFipsExamples) {
  EXPECT_EQ(base::hex_encode(sha256(text_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // An empty input still has a digest, since the padding alone fills a block; it must not be
  // refused or answered with an empty result.
  EXPECT_EQ(base::hex_encode(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Sealed blobs made by python3-cryptography's AESGCM (nonce in front); see
// backup_crypto_vectors.py.
TEST(BackupCryptoTest, OpensBlobsSealedByAnIndependentImplementation) {
  // All three fields are hex. The sealed text is the nonce, the ciphertext and the tag run
  // together, so its first 24 digits are the nonce and its last 32 the tag.
  struct Case {
    std::string key, plaintext, sealed;
  };
  // The plaintexts are 0, 1, 16 and 100 bytes long: nothing at all, less than an AES block,
  // exactly one block, and several blocks with a partial last one. The empty one still seals to 28
  // bytes.
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
       "000102030405060708090a0bf4c2db1dc38805a37b92171c5d0a81cc"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "61",
       "6465666768696a6b6c6d6e6f2942a3352c887da474a4acde4634bfc867"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "000102030405060708090a0b0c0d0e0f",
       "000000000000000000000000c7c86ffcc999c6181a0f4fc7f029da0fd230fc13d96bd70424ea0a1c1ad122cb"},
      {"c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7",
       "00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9e0e7eef5fc030a11181f262d343b424950575e656c73"
       "7a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b222930373e454c535a61686f767d848b9299a0a7aeb5",
       "28292a2b2c2d2e2f303132338aa74223c205560f9e6a5c5d04700b6ddc77b679b24e797da593026eef4159be72c0c1dd0f727a0c2cbb"
       "5cedc4e745ccaea4f7bb36aacd79e9420dda9cf4f4e36a152a76b2f677ed74e13c0203eccc37345c0cc4965cc7d21a9cb4f396594806"
       "10af944274e36f5efa878dd6990fab3f4ede41d0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sealed);
    auto key = key_from_hex(c.key);
    auto sealed = from_hex(c.sealed);
    auto opened = open_sealed(sealed, key);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(base::hex_encode(*opened), c.plaintext);
    // Any changed bit, in nonce, ciphertext or tag, is refused.
    for (std::size_t at : {std::size_t{0}, sealed.size() / 2, sealed.size() - 1}) {
      // The middle offset falls in different parts by row. For the 44-byte blob it is 22, inside
      // the ciphertext at 12 to 27; for the 29-byte blob it is 14, already in the tag, which
      // starts at 13.
      auto damaged = sealed;
      damaged[at] ^= 0x01;
      EXPECT_EQ(testkit::error_of(open_sealed(damaged, key)), "decryption failed (wrong key or corrupted data)");
    }
  }
}

// Sealing the same plaintext twice under one key must not repeat the nonce, because a repeated
// nonce in GCM exposes how the plaintexts relate and weakens the tag.
TEST(BackupCryptoTest, SealRoundTripsWithAFreshNonceEachTime) {
  const auto key = test_key();
  const Bytes plaintext = text_bytes("a chunk of some project file");
  auto first = seal(plaintext, key);
  auto second = seal(plaintext, key);
  // Both results are dereferenced below, so a failed seal has to end the test here.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), plaintext.size() + 28);
  // Compares the nonces alone. Comparing whole blobs would say less about where the difference
  // comes from.
  EXPECT_NE(Bytes(first->begin(), first->begin() + 12), Bytes(second->begin(), second->begin() + 12));
  EXPECT_EQ(open_sealed(*first, key).value(), plaintext);
  EXPECT_EQ(open_sealed(*second, key).value(), plaintext);
  auto other_key = key;
  // Flips one bit in the last key byte, so a cipher set up with a shortened key would still open
  // the blob and fail the test.
  other_key[31] ^= 0x80;
  EXPECT_EQ(testkit::error_of(open_sealed(*first, other_key)), "decryption failed (wrong key or corrupted data)");
}

TEST(BackupCryptoTest, OpenSealedRefusesShortInputs) {
  const auto key = test_key();
  // Below 12 bytes there is not even a whole nonce, and this has its own message.
  EXPECT_EQ(testkit::error_of(open_sealed(Bytes(11), key)), "encrypted data is corrupted (too short)");
  EXPECT_EQ(testkit::error_of(open_sealed(Bytes(0), key)), "encrypted data is corrupted (too short)");
  // From 12 to 27 bytes the nonce is whole but the tag cannot be, and the answer is the same as
  // for a wrong key. Callers that tell the two messages apart depend on this boundary.
  EXPECT_EQ(testkit::error_of(open_sealed(Bytes(12), key)), "decryption failed (wrong key or corrupted data)");
  EXPECT_EQ(testkit::error_of(open_sealed(Bytes(27), key)), "decryption failed (wrong key or corrupted data)");
  // The smallest blob that can open is 28 bytes: nonce and tag around no ciphertext. An empty
  // plaintext is a valid result, distinct from a refusal.
  auto empty = seal({}, key);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 28u);
  auto opened = open_sealed(*empty, key);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->empty());
}

// Buffers kept across calls of varying sizes, with an independently sealed
// blob opened between them, so state left in the per-thread cipher context by
// one call (other key, other direction, a refused tag) would show in the next.
TEST(BackupCryptoTest, SealAndOpenIntoKeptBuffers) {
  const auto key = test_key();
  const auto other_key = key_from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes independent = from_hex("6465666768696a6b6c6d6e6f2942a3352c887da474a4acde4634bfc867");
  Bytes sealed, opened;
  // The sizes go down as well as up, so the kept buffers have to shrink too: after 70000 bytes the
  // next blob must be exactly 17 + 28 = 45 bytes, with nothing left over from the longer one.
  for (std::size_t size : {std::size_t{100}, std::size_t{0}, std::size_t{70000}, std::size_t{17}, std::size_t{4096}}) {
    SCOPED_TRACE(size);
    Bytes plaintext(size);
    // The size is part of the pattern, so the contents differ between rounds even at the same
    // index: the 100-byte round starts with 100 and the 17-byte round with 17. Stale bytes from an
    // earlier round would not compare equal.
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7 + size);
    ASSERT_TRUE(seal(plaintext, key, sealed));
    ASSERT_EQ(sealed.size(), size + 28);
    EXPECT_EQ(open_sealed(sealed, key).value(), plaintext);
    // Switches the key and the direction right after a seal, and leaves a single byte in the
    // buffer that the next open has to replace.
    ASSERT_TRUE(open_sealed(independent, other_key, opened));
    EXPECT_EQ(opened, text_bytes("a"));
    // A refusal placed here on purpose: the successful open that follows must not be disturbed by
    // the failed tag.
    EXPECT_EQ(testkit::error_of(open_sealed(sealed, other_key)), "decryption failed (wrong key or corrupted data)");
    ASSERT_TRUE(open_sealed(sealed, key, opened));
    EXPECT_EQ(opened, plaintext);
    // Seals and opens back to back through the returning form of seal, whose temporary blob lives
    // until the call ends.
    ASSERT_TRUE(open_sealed(seal(plaintext, key).value(), key, opened));
    EXPECT_EQ(opened, plaintext);
  }
}

// A refused open has to empty the caller's buffer, whether the tag fails or the input is too short
// to try. Otherwise a caller that misses the error would go on with the contents of an earlier
// open.
TEST(BackupCryptoTest, RefusedOpenLeavesTheKeptBufferEmpty) {
  const auto key = test_key();
  const Bytes plaintext = text_bytes("contents that must not survive a refused open");
  Bytes sealed = seal(plaintext, key).value();
  Bytes opened;
  ASSERT_TRUE(open_sealed(sealed, key, opened));
  // Byte 20 lies past the 12-byte nonce, so this changes the ninth byte of the ciphertext.
  sealed[20] ^= 0x04;
  EXPECT_EQ(testkit::error_of(open_sealed(sealed, key, opened)), "decryption failed (wrong key or corrupted data)");
  EXPECT_TRUE(opened.empty());
  // Filled again because the first refusal has already emptied it; without this the check after
  // the short input would prove nothing.
  opened = plaintext;
  EXPECT_EQ(testkit::error_of(open_sealed(Bytes(5), key, opened)), "encrypted data is corrupted (too short)");
  EXPECT_TRUE(opened.empty());
}

// Opened into a span, and in place where the ciphertext lies (as a restore
// opens the chunk it has just read); a refused open clears what it wrote.
TEST(BackupCryptoTest, OpensIntoASpanAndInPlace) {
  const auto key = test_key();
  const Bytes plaintext = text_bytes("bytes opened where they were read");
  const Bytes sealed = seal(plaintext, key).value();
  struct Case {
    bool in_place;
    bool tampered;
    std::size_t room;  // of the output span, past the plaintext's length
    // Empty when the open should succeed.
    std::string error;
  } cases[] = {
      {false, false, 5, ""},
      {true, false, 0, ""},
      {true, true, 0, "decryption failed (wrong key or corrupted data)"},
      {false, true, 0, "decryption failed (wrong key or corrupted data)"},
      {false, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_place << c.tampered << c.room);
    // Each row works on its own copy, since opening in place overwrites the ciphertext and a
    // tampered row changes it.
    Bytes buffer = sealed;
    if (c.tampered) buffer[20] ^= 0x04;
    // Filled with a value other than zero, so that zeros found after a refusal must have been
    // written by the call.
    Bytes separate(plaintext.size() + c.room, 0xee);
    // In place, the output starts where the ciphertext does, just after the nonce, and stops
    // before the tag. For this 33-byte plaintext that is bytes 12 to 44 of a 61-byte blob.
    std::span<std::uint8_t> out =
        c.in_place ? std::span<std::uint8_t>(buffer).subspan(sealed_nonce_size, plaintext.size())
                   : std::span<std::uint8_t>(separate);
    auto opened = open_sealed_into(buffer, key, out);
    if (!c.error.empty()) {
      EXPECT_EQ(testkit::error_of(opened), c.error);
      // Looks at the plaintext's length only, the part the call may have written before the tag
      // was found wrong.
      EXPECT_TRUE(std::all_of(out.begin(), out.begin() + plaintext.size(), [](auto b) { return b == 0; }));
      continue;
    }
    ASSERT_TRUE(opened) << opened.error();
    // The answer is the number of bytes written and not the size of the span: with 5 bytes of
    // spare room it is still 33 out of 38.
    ASSERT_EQ(*opened, plaintext.size());
    EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), out.begin()));
  }
  // One byte too few must be refused and not answered with a cut plaintext.
  Bytes small(plaintext.size() - 1);
  EXPECT_FALSE(open_sealed_into(sealed, key, small));
}

// Outputs of python3-argon2 (Argon2id, version 0x13, no secret, no
// associated data); see backup_crypto_vectors.py.
TEST(BackupCryptoTest, Argon2idMatchesAnIndependentImplementation) {
  // Passphrase, salt and key are hex here, so a passphrase can carry bytes outside ASCII. The
  // memory cost is in KiB: 19456 is 19 MiB.
  struct Case {
    std::string passphrase, salt;
    std::uint32_t memory_kib, iterations, parallelism;
    std::string key;
  };
  const Case cases[] = {
      {"636f727265637420686f727365206261747465727920737461706c65", "000102030405060708090a0b0c0d0e0f", 19456, 2, 1,
       "818259b6310026a8e0dbac5d2e6927abcfdb07b32258fac4f61b18b80f929085"},
      {"e38391e382b9e38395e383ace383bce382ba", "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5", 8192, 1, 1,
       "68e53c1661e7b10abcad7322a04a8386033996202c335a65be7291ecb7a4ffba"},
      {"207820", "101112131415161718191a1b1c1d1e1f", 8192, 3, 4,
       "c0844ce66f6d4cadde83b9204b97b84c9b72c3841d7012325a04679471f6e874"},
  };
  for (const Case& c : cases) {
    auto passphrase = from_hex(c.passphrase);
    auto salt = from_hex(c.salt);
    // The salt parameter is a span of fixed length 16, which a vector does not turn into by
    // itself. Building it by hand requires the decoded salt to have at least 16 bytes.
    auto key = derive_key_argon2id(std::string(passphrase.begin(), passphrase.end()),
                                   std::span<const std::uint8_t, 16>(salt.data(), 16), c.memory_kib, c.iterations,
                                   c.parallelism);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(base::hex_encode(*key), c.key);
  }
}

// An empty passphrase is reported even when all the costs are out of range as well, as the second
// row shows.
TEST(BackupCryptoTest, DerivationChecksPassphraseFirstThenLimits) {
  const std::array<std::uint8_t, 16> salt{};
  struct Case {
    std::string passphrase;
    std::uint32_t memory_kib, iterations, parallelism;
    std::string error;  // empty: accepted
  };
  const std::string limits = "invalidBackupKeyFile::KDF parameters are outside supported limits";
  // The accepted ranges are 8192 to 262144 KiB, 1 to 10 iterations and 1 to 8 lanes. Each refused
  // row with a passphrase steps just outside one of them and keeps the others valid; the last two
  // rows sit on the bounds themselves, apart from the upper memory bound.
  const Case cases[] = {
      {"", 19456, 2, 1, "invalidPassphrase::passphrase must not be empty"},
      {"", 1, 0, 99, "invalidPassphrase::passphrase must not be empty"},
      {"p", 8191, 1, 1, limits},
      {"p", 262145, 1, 1, limits},
      {"p", 8192, 0, 1, limits},
      {"p", 8192, 11, 1, limits},
      {"p", 8192, 1, 0, limits},
      {"p", 8192, 1, 9, limits},
      {"p", 8192, 1, 1, ""},
      {"p", 8192, 10, 8, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {}", c.passphrase, c.memory_kib, c.iterations, c.parallelism));
    auto key = derive_key_argon2id(c.passphrase, salt, c.memory_kib, c.iterations, c.parallelism);
    if (c.error.empty())
      EXPECT_TRUE(key) << key.error();
    else
      EXPECT_EQ(testkit::error_of(key), c.error);
  }
}

// The upper memory bound, 262144 KiB or 256 MiB, is itself allowed. It runs with one iteration to
// keep the cost of the test down to a single pass.
TEST(BackupCryptoTest, DerivationAcceptsTheLargestMemoryCost) {
  const std::array<std::uint8_t, 16> salt{};
  EXPECT_TRUE(derive_key_argon2id("p", salt, 262144, 1, 8));
}

// A key file written by python3-argon2 and python3-cryptography, with an
// upper-case backup ID; see backup_crypto_vectors.py.
BackupKeyFile independent_key_file() {
  return parse_backup_key_file(
             R"({"version": 1, "backup_id": "0123456789ABCDEF0123456789abcdef", "kdf": "argon2id", "memory_kib": 19456,)"
             R"( "iterations": 2, "parallelism": 1, "salt": "AQYLEBUaHyQpLjM4PUJHTA==", "nonce": "BwoNEBMWGRwfIiUo",)"
             R"( "encrypted_key": "22G547tfpjY4s2b26OQeFzkDzKNm03p2UXbPkqF/fm9Q2e5C8GY+MWJ03Q3QRfso", "hints": {}})")
      .value();
}
// Holds a letter outside ASCII, so the match with the independent file depends on the passphrase's
// bytes being passed on unchanged.
constexpr std::string_view independent_passphrase = "Tr0ub4dor&3 über";
// The backup key, in hex, that the independent file must give back.
constexpr std::string_view independent_key = "030e19242f3a45505b66717c87929da8b3bec9d4dfeaf5000b16212c37424d58";

TEST(BackupCryptoTest, UnlocksAKeyFileMadeIndependently) {
  auto key = unlock_backup_key_file(independent_key_file(), independent_passphrase);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(base::hex_encode(*key), independent_key);
  // Differs from the right passphrase in one letter, u for ü, so folding accents away would
  // wrongly unlock the file. A failed tag cannot tell a wrong passphrase from a damaged file,
  // hence the shared message.
  EXPECT_EQ(testkit::error_of(unlock_backup_key_file(independent_key_file(), "Tr0ub4dor&3 uber")),
            "wrongPassphrase::passphrase is incorrect or the key file is damaged");
}

// Each row damages the independent key file so that exactly one check, the
// first in the unlock order that applies, decides the answer.
TEST(BackupCryptoTest, UnlockReportsTheFirstFailingCheck) {
  // The damage is applied to a fresh key file, and the passphrase is the one then tried on it.
  struct Case {
    std::string name;
    std::function<void(BackupKeyFile&)> damage;
    std::string passphrase;
    std::string error;
  };
  const std::string dimensions = "invalidBackupKeyFile::invalid encrypted key dimensions";
  const std::string wrong = "wrongPassphrase::passphrase is incorrect or the key file is damaged";
  const std::string pass(independent_passphrase);
  // Two rows break several things at once and so pin an order: the version comes before the rest,
  // and the empty passphrase before the cost limits. The other rows break one thing. The right
  // dimensions are a 16-byte salt and a 48-byte sealed key, 32 of key and 16 of tag; cutting the
  // salt text to 22 characters removes just its "==" padding, and the 42 in the symbol message is
  // the ASCII code of "*".
  const Case cases[] = {
      {"version 2 before everything else",
       [](BackupKeyFile& f) {
         // The changes below and the empty passphrase would each be refused on their own, so
         // getting the version error shows that the version is looked at first.
         f.version = 2;
         f.kdf = "scrypt";
         f.backup_id = "x";
         f.salt = "!";
       },
       "", "unsupportedBackupKeyVersion::unsupported backup key file version"},
      {"kdf compared case-sensitively", [](BackupKeyFile& f) { f.kdf = "Argon2id"; }, pass,
       "unsupportedBackupKdf::unsupported key derivation function"},
      {"31-digit ID", [](BackupKeyFile& f) { f.backup_id.pop_back(); }, pass, "invalidBackupKeyFile::invalid backup ID"},
      {"33-digit ID", [](BackupKeyFile& f) { f.backup_id += "a"; }, pass, "invalidBackupKeyFile::invalid backup ID"},
      {"ID with g", [](BackupKeyFile& f) { f.backup_id[5] = 'g'; }, pass, "invalidBackupKeyFile::invalid backup ID"},
      {"salt without padding", [](BackupKeyFile& f) { f.salt = f.salt.substr(0, 22); }, pass,
       "invalidBackupKeyFile::invalid base64 field: Invalid padding"},
      {"nonce with a stray symbol", [](BackupKeyFile& f) { f.nonce[3] = '*'; }, pass,
       "invalidBackupKeyFile::invalid base64 field: Invalid symbol 42, offset 3."},
      {"salt of 15 bytes", [](BackupKeyFile& f) { f.salt = base::base64_encode(Bytes(15)); }, pass, dimensions},
      {"salt of 17 bytes", [](BackupKeyFile& f) { f.salt = base::base64_encode(Bytes(17)); }, pass, dimensions},
      {"key of 47 bytes", [](BackupKeyFile& f) { f.encrypted_key = base::base64_encode(Bytes(47)); }, pass, dimensions},
      {"empty passphrase even with bad limits", [](BackupKeyFile& f) { f.memory_kib = 1; }, "",
       "invalidPassphrase::passphrase must not be empty"},
      {"limits", [](BackupKeyFile& f) { f.iterations = 11; }, pass,
       "invalidBackupKeyFile::KDF parameters are outside supported limits"},
      {"one changed character of the sealed key",
       [](BackupKeyFile& f) { f.encrypted_key[10] = f.encrypted_key[10] == 'A' ? 'B' : 'A'; }, pass, wrong},
      {"changed nonce", [](BackupKeyFile& f) { f.nonce = base::base64_encode(Bytes(12)); }, pass, wrong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, because the damage changes it and must not add up.
    auto file = independent_key_file();
    c.damage(file);
    auto key = unlock_backup_key_file(file, c.passphrase);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), c.error);
  }
}

// Wrapping the same key twice under the same passphrase must give different salts, nonces and
// sealed keys, while either file still unlocks to the same key.
TEST(BackupCryptoTest, WrapThenUnlockGivesTheKeyBackUnderFreshParameters) {
  const auto key = test_key();
  BackupHints hints{"archive", std::nullopt, "cloud"};
  auto first = wrap_backup_key("00112233445566778899AABBCCDDEEFF", key, "secret", hints);
  auto second = wrap_backup_key("00112233445566778899AABBCCDDEEFF", key, "secret", hints);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->version, 1u);
  // The ID is stored as given, with its upper-case letters kept.
  EXPECT_EQ(first->backup_id, "00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(first->kdf, "argon2id");
  EXPECT_EQ(first->memory_kib, 19456u);
  EXPECT_EQ(first->iterations, 2u);
  EXPECT_EQ(first->parallelism, 1u);
  // These are base64 lengths, 4 characters for every 3 bytes begun: 16 bytes of salt give 24, 12
  // of nonce give 16, and the 48 bytes of sealed key and tag give 64.
  EXPECT_EQ(first->salt.size(), 24u);
  EXPECT_EQ(first->nonce.size(), 16u);
  EXPECT_EQ(first->encrypted_key.size(), 64u);
  EXPECT_EQ(first->hints, hints);
  EXPECT_NE(first->salt, second->salt);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->encrypted_key, second->encrypted_key);
  EXPECT_EQ(unlock_backup_key_file(*first, "secret").value(), key);
  EXPECT_EQ(unlock_backup_key_file(*second, "secret").value(), key);
  // The ID is malformed too, yet the answer is about the passphrase.
  EXPECT_EQ(testkit::error_of(wrap_backup_key("id", key, "", {})), "invalidPassphrase::passphrase must not be empty");
}

TEST(BackupCryptoTest, BackupIdRule) {
  EXPECT_TRUE(check_backup_id("0123456789abcdef0123456789ABCDEF"));
  EXPECT_TRUE(check_backup_id("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"));
  // The refused IDs are empty, one digit short, one digit long, and two of the right length, 32,
  // with a letter past f and a space. Those last two would pass a check of the length alone.
  for (std::string_view bad : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                               "0123456789abcdeg0123456789abcdef", "0123456789abcdef 123456789abcdef"})
    EXPECT_EQ(testkit::error_of(check_backup_id(bad)), "invalidBackupKeyFile::invalid backup ID") << bad;
}

// The text is compared to the byte: field order, two-space indentation, empty hints as "{}" and no
// newline at the end. Changing the writer's layout breaks this test even when the JSON means the
// same.
TEST(BackupCryptoTest, KeyFileHasItsExactStoredForm) {
  BackupKeyFile file{1, "00112233445566778899aabbccddeeff", "argon2id", 19456, 2, 1, "AAAAAAAAAAAAAAAAAAAAAA==",
                     "AAAAAAAAAAAAAAAA", std::string(64, 'A'), {}};
  EXPECT_EQ(backup_key_file_text(file).value(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"backup_id\": \"00112233445566778899aabbccddeeff\",\n"
            "  \"kdf\": \"argon2id\",\n"
            "  \"memory_kib\": 19456,\n"
            "  \"iterations\": 2,\n"
            "  \"parallelism\": 1,\n"
            "  \"salt\": \"AAAAAAAAAAAAAAAAAAAAAA==\",\n"
            "  \"nonce\": \"AAAAAAAAAAAAAAAA\",\n"
            "  \"encrypted_key\": \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\",\n"
            "  \"hints\": {}\n"
            "}");
  // A hint that is not set is left out altogether instead of being written as null.
  file.hints = {"a.corvane", std::nullopt, "Drive"};
  EXPECT_TRUE(backup_key_file_text(file).value().ends_with(
      "  \"hints\": {\n"
      "    \"archive_name\": \"a.corvane\",\n"
      "    \"cloud_target\": \"Drive\"\n"
      "  }\n"
      "}"));
}

// Reading checks the shape of the file and not its values: the ID "b" and the function "k" are
// accepted here, and unlocking is what refuses them.
TEST(BackupCryptoTest, KeyFileReadingRules) {
  // The required fields without their braces, so that a case can add more fields before closing
  // the object.
  const std::string base =
      R"("version": 1, "backup_id": "b", "kdf": "k", "memory_kib": 1, "iterations": 1, "parallelism": 1,)"
      R"( "salt": "s", "nonce": "n", "encrypted_key": "e")";
  auto parse = [](const std::string& text) { return parse_backup_key_file(text); };
  auto no_hints = parse("{" + base + "}");
  ASSERT_TRUE(no_hints) << no_hints.error();
  // A file without hints reads as one whose hints are all unset, and is written back with an empty
  // object.
  EXPECT_EQ(no_hints->hints, BackupHints{});
  EXPECT_TRUE(backup_key_file_text(*no_hints).value().ends_with("\"hints\": {}\n}"));

  // A null hint counts as unset, and unknown fields are ignored both inside the hints and beside
  // them. None of them comes back when the file is written again.
  auto null_name = parse("{" + base + R"(, "hints": {"archive_name": null, "future": 1}, "extra": [1]})");
  ASSERT_TRUE(null_name) << null_name.error();
  EXPECT_TRUE(backup_key_file_text(*null_name).value().ends_with("\"hints\": {}\n}"));

  // White space around the object is allowed, but other text after it is not.
  EXPECT_TRUE(parse("\n {" + base + "} \r\n\t"));
  EXPECT_FALSE(parse("{" + base + "} x"));
  // Null is accepted for a single hint but not for the hints as a whole.
  EXPECT_FALSE(parse("{" + base + R"(, "hints": null})"));
  // A field given twice is refused, even with the same value both times.
  EXPECT_FALSE(parse("{" + base + R"(, "kdf": "k"})"));
  auto missing = parse(R"({"version": 1})");
  ASSERT_FALSE(missing);
  // The message has to name the missing field and say where reading stopped, so the test looks for
  // both without fixing the whole wording.
  EXPECT_NE(missing.error().text().find("backup_id"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().text().find("line"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace corvane
