/*
 * Checks the 36-word phrase that stands for a backup key and its ID: first the encoding and
 * decoding on fixed values, then the managed key file and keychain that use them. The layout is
 * 256 key bits, 128 ID bits and 12 checksum bits, 396 in all, cut into 36 words of 11 bits. One
 * precomputed phrase ties the tests together: the encoder must produce it, the decoder must read
 * it back, and the damaged inputs are made from its words. The fixture tests go from a stored key
 * to its phrase, delete the key and import the phrase again.
 */
#include "backup_key/backup_phrase.hpp"

#include "backup_key/backup_key_store.hpp"
#include "base/hex.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <fstream>
#include <sstream>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The input must be exactly 32 hex digits: the copy takes its length from the decoded bytes, and
// the array has no other starting value.
std::array<std::uint8_t, 16> id_bytes(std::string_view hex) {
  auto bytes = hex_decode(hex).value();
  std::array<std::uint8_t, 16> out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Neighbouring bytes differ, so a byte read out of place changes the phrase. The first 11 bits are
// zero, word 0, "abandon"; the next 11 are the last five bits of byte 1 (00001) and the first six
// of byte 2 (000000), which make 64, "amount".
BackupKey counting_key() {
  BackupKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// Computed by hand-written bit arithmetic in Python over the same word list.
constexpr std::string_view counting_phrase =
    "abandon amount liar amount expire adjust cage candy arch gather drum bullet absurd math era live bid rhythm "
    "alien crouch range attend journey theme bachelor bag speed print guess session grit first smoke urge save "
    "capital";

std::vector<std::string> words_of(std::string_view phrase) { return split_phrase_words(phrase); }

// A word's position is the number it encodes, so a word changed or moved would alter what existing
// phrases decode to. There are 2048 words because 11 bits have that many values.
TEST(BackupPhraseTest, WordListIsTheCommittedBip39EnglishList) {
  auto words = backup_phrase_words();
  ASSERT_EQ(words.size(), 2048u);
  std::string joined;
  for (std::string_view word : words) {
    joined += word;
    joined += '\n';
  }
  EXPECT_EQ(base::hex_encode(sha256(std::span(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()))),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words.back(), "zoo");
}

TEST(BackupPhraseTest, PhraseMatchesTheBitLayout) {
  EXPECT_EQ(backup_phrase_text(counting_key(), id_bytes("00112233445566778899aabbccddeeff")), counting_phrase);
  // 256 zero bits, then 128 one bits: 23 words of zeros, the word holding
  // the boundary, ten words of ones, then the words with the last ID bits
  // and the checksum.
  auto phrase = backup_phrase_text(BackupKey{}, id_bytes("ffffffffffffffffffffffffffffffff"));
  auto words = words_of(phrase);
  ASSERT_EQ(words.size(), 36u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(words[i], "abandon");
  // 23 words use up 253 zero bits; the next takes the last 3 zeros and 8 ones, 00011111111 or 255,
  // "cable". Ten words take 110 of the remaining 120 ones, and the 35th holds the last 10 plus a
  // checksum bit of 0, which is 2046, "zone". The other 11 checksum bits are the last word.
  EXPECT_EQ(phrase,
            "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
            "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon cable zoo zoo zoo zoo zoo "
            "zoo zoo zoo zoo zoo zone view");
}

TEST(BackupPhraseTest, DecodingRebuildsKeyAndIdFromAnyLayout) {
  const std::string numbered = [] {
    std::string out;
    auto words = words_of(counting_phrase);
    for (std::size_t i = 0; i < words.size(); ++i) out += fmt::format("{}. {}\n", i + 1, words[i]);
    return out;
  }();
  std::string upper(counting_phrase);
  // std::toupper needs a value that fits unsigned char, and a plain char may be negative.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string commas(counting_phrase);
  for (char& c : commas)
    if (c == ' ') c = ',';
  std::string spaced = "  \n" + std::string(counting_phrase) + "\t\r\n";
  for (const std::string& text : {std::string(counting_phrase), numbered, upper, commas, spaced}) {
    SCOPED_TRACE(text);
    auto decoded = decode_backup_phrase(text);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->key, counting_key());
    EXPECT_EQ(decoded->backup_id, "00112233445566778899aabbccddeeff");
  }
}

TEST(BackupPhraseTest, DecodingNamesWhatIsWrong) {
  auto words = words_of(counting_phrase);
  auto join = [](const std::vector<std::string>& list) {
    std::string out;
    for (const auto& w : list) out += w + " ";
    return out;
  };
  auto shorter = words;
  shorter.pop_back();
  auto longer = words;
  longer.push_back("zoo");
  auto unknown = words;
  // The message counts from 1, so index 9 is reported as word 10.
  unknown[9] = "bitcoin";
  auto swapped = words;
  // These two words differ, and both stay valid in a phrase of the right length, so only the
  // checksum can tell.
  std::swap(swapped[0], swapped[1]);
  const std::pair<std::string, std::string> cases[] = {
      {join(shorter), "invalidBackupPhrase::expected 36 words but got 35"},
      {join(longer), "invalidBackupPhrase::expected 36 words but got 37"},
      {"", "invalidBackupPhrase::expected 36 words but got 0"},
      {"12. 34, 56!", "invalidBackupPhrase::expected 36 words but got 0"},
      {join(unknown), "invalidBackupPhrase::word 10 is not in the word list"},
      {join(swapped), "invalidBackupPhrase::checksum does not match; check for a typo"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(testkit::error_of(decode_backup_phrase(text)), error) << text;
  // A non-ASCII letter splits a word.
  auto accented = words;
  // Neither "li" nor "r" is in the list, yet the error is about the count: the count is checked
  // before the words are looked up.
  accented[2] = "li\xc3\xa4r";
  EXPECT_EQ(testkit::error_of(decode_backup_phrase(join(accented))),
            "invalidBackupPhrase::expected 36 words but got 37");
  // Several separators in a row give no empty word between them, and capitals come out in lower
  // case.
  EXPECT_EQ(split_phrase_words("R\xc3\xa9sum\xc3\xa9 x-Y"), (std::vector<std::string>{"r", "sum", "x", "y"}));
}

class ManagedPhraseTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir_ / "data"; }
  testkit::TempDir dir_;
  MemoryKeychain keychain_;
};

TEST_F(ManagedPhraseTest, PhraseRebuildsTheSameKeyUnderANewPassphrase) {
  auto id = create_managed_backup_key(keychain_, data(), data() / "settings.json", "old passphrase", false);
  ASSERT_TRUE(id) << id.error();
  auto unlocked = read_backup_key_file(keychain_, data(), "old passphrase").value();
  const std::vector<std::uint8_t> secret{'p', 'r', 'o', 'j', 'e', 'c', 't'};
  // Sealed under the original key, so that opening it after the import shows the key itself came
  // back and not just its ID.
  auto sealed = seal(secret, unlocked.key).value();

  // Nothing cached: the passphrase is needed, and showing caches the key.
  ASSERT_TRUE(keychain_.remove(backup_key_keychain_service, *id));
  // With an empty passphrase only the cached key can answer, so this fails here and succeeds
  // below, once the real passphrase has been used.
  EXPECT_TRUE(testkit::error_of(managed_backup_key_phrase(keychain_, data(), "")).text().starts_with("backupKeyNotCached::"));
  auto phrase = managed_backup_key_phrase(keychain_, data(), "old passphrase");
  ASSERT_TRUE(phrase) << phrase.error();
  EXPECT_EQ(words_of(*phrase).size(), 36u);
  EXPECT_EQ(managed_backup_key_phrase(keychain_, data(), "").value(), *phrase);

  // The text is no valid phrase either, but the existing key is reported first.
  EXPECT_EQ(testkit::error_of(import_managed_backup_key_from_phrase(keychain_, data(), "not a phrase", "new")),
            "backupKeyExists::regenerate or export the current key before importing");
  ASSERT_TRUE(delete_managed_backup_key(keychain_, data()));

  // The phrase is valid here, so the empty passphrase alone stops the import, and it does so
  // before a key file is written.
  EXPECT_EQ(testkit::error_of(import_managed_backup_key_from_phrase(keychain_, data(), *phrase, "")),
            "invalidPassphrase::passphrase must not be empty");
  EXPECT_FALSE(fs::exists(managed_key_file_path(data())));
  auto rebuilt = import_managed_backup_key_from_phrase(keychain_, data(), *phrase, "new passphrase");
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ(*rebuilt, *id);
  auto reopened = read_backup_key_file(keychain_, data(), "new passphrase");
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(open_sealed(sealed, reopened->key).value(), secret);
  // The same key is wrapped afresh with a new salt and nonce, so the stored ciphertext differs
  // too, and the old passphrase does not open the new file.
  EXPECT_NE(reopened->file.salt, unlocked.file.salt);
  EXPECT_NE(reopened->file.nonce, unlocked.file.nonce);
  EXPECT_NE(reopened->file.encrypted_key, unlocked.file.encrypted_key);
  EXPECT_EQ(testkit::error_of(read_backup_key_file(keychain_, data(), "old passphrase")),
            "wrongPassphrase::passphrase is incorrect or the key file is damaged");
}

// The phrase carries the ID as 16 raw bytes, so the case of its hex digits is lost: the text
// before and after an import can differ although the ID is the same.
TEST_F(ManagedPhraseTest, UpperCaseBackupIdComesBackInLowerCase) {
  const BackupKey key = counting_key();
  auto file = wrap_backup_key("00112233445566778899AABBCCDDEEFF", key, "pw", {}).value();
  ASSERT_TRUE(write_backup_key_file(keychain_, data(), file, key));
  auto phrase = managed_backup_key_phrase(keychain_, data(), "pw");
  ASSERT_TRUE(phrase) << phrase.error();
  EXPECT_EQ(*phrase, counting_phrase);
  ASSERT_TRUE(delete_managed_backup_key(keychain_, data()));
  EXPECT_EQ(import_managed_backup_key_from_phrase(keychain_, data(), *phrase, "pw").value(),
            "00112233445566778899aabbccddeeff");
}

}  // namespace
}  // namespace corvane
