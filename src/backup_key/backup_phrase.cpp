/*
 * Turns a 32-byte key and a 16-byte ID into a phrase of words and back. Encoding joins the two,
 * hashes them and reads content and checksum as one string of bits. Decoding splits the typed
 * text, looks up each word, refills the same bits and compares the checksum before it hands out a
 * key. The managed functions put the key file at either end: one unlocks it and answers the
 * phrase, the other wraps a decoded key under a passphrase and writes it.
 */
#include "backup_key/backup_phrase.hpp"

#include "backup_key/backup_key_store.hpp"
#include "base/hex.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace corvane {
namespace {

constexpr std::array<std::string_view, 2048> words = {
#include "backup_phrase_words.inc"
};

// 384 + 12 = 396 = 36 * 11, so no padding bits are needed. The boundary falls inside the word at
// position 34, which carries the last ten content bits and the first checksum bit; the word at
// position 35 is checksum alone.
constexpr std::size_t content_bits = 384;
constexpr std::size_t checksum_bits = 12;
constexpr std::size_t bits_per_word = 11;
static_assert(content_bits + checksum_bits == backup_phrase_word_count * bits_per_word);

// Bit i of content ‖ checksum, most significant bit of each byte first.
bool phrase_bit(const PhraseContent& content, const Sha256Digest& digest, std::size_t i) {
  std::uint8_t byte = i < content_bits ? content[i / 8] : digest[(i - content_bits) / 8];
  return (byte >> (7 - i % 8)) & 1;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::span<const std::string_view, 2048> backup_phrase_words() { return words; }

std::vector<std::uint16_t> phrase_word_indices(const PhraseContent& content, const Sha256Digest& digest,
                                               std::size_t first, std::size_t last) {
  std::vector<std::uint16_t> indices;
  // Word 1 reads bits 11 to 21, most significant first. A `last` past the phrase is cut to its
  // end, since bits beyond it would index past the checksum; an empty range answers no indices.
  for (std::size_t word = first; word < last && word < backup_phrase_word_count; ++word) {
    std::uint16_t value = 0;
    for (std::size_t bit = 0; bit < bits_per_word; ++bit)
      value = static_cast<std::uint16_t>(value << 1 | phrase_bit(content, digest, word * bits_per_word + bit));
    indices.push_back(value);
  }
  return indices;
}

std::vector<std::string> split_phrase_words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (is_ascii_letter(c)) {
      // Setting bit 0x20 lower-cases an ASCII letter ('A' 0x41 becomes 'a' 0x61) and leaves a
      // lower-case one alone.
      current += static_cast<char>(c | 0x20);
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before the next word
      // gathers in it.
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string backup_phrase_text(const BackupKey& key, std::span<const std::uint8_t, 16> id_bytes) {
  PhraseContent content;
  std::copy(key.begin(), key.end(), content.begin());
  std::copy(id_bytes.begin(), id_bytes.end(), content.begin() + key.size());
  std::string phrase;
  for (std::uint16_t index : phrase_word_indices(content, sha256(content), 0, backup_phrase_word_count)) {
    if (!phrase.empty()) phrase += ' ';
    phrase += words[index];
  }
  OPENSSL_cleanse(content.data(), content.size());
  return phrase;
}

ErrorOr<PhraseKey> decode_backup_phrase(std::string_view phrase) {
  auto typed = split_phrase_words(phrase);
  if (typed.size() != backup_phrase_word_count)
    return fail(codes::invalid_backup_phrase,
                fmt::format("expected {} words but got {}", backup_phrase_word_count, typed.size()));
  // Both arrays must start as zeros, because the loop below only ORs bits in.
  PhraseContent content{};
  std::array<std::uint8_t, 2> checksum{};
  std::size_t bit = 0;
  for (std::size_t position = 0; position < typed.size(); ++position) {
    auto found = std::find(words.begin(), words.end(), typed[position]);
    if (found == words.end())
      return fail(codes::invalid_backup_phrase, fmt::format("word {} is not in the word list", position + 1));
    auto value = static_cast<std::uint16_t>(found - words.begin());
    // The reverse of phrase_word_indices, with `bit` running on across words. A first word of
    // value 3 sets bits 9 and 10, which makes content[1] 0x60 before the second word adds its
    // bits.
    for (int shift = bits_per_word - 1; shift >= 0; --shift, ++bit) {
      std::uint8_t set = (value >> shift) & 1;
      if (bit < content_bits)
        content[bit / 8] |= static_cast<std::uint8_t>(set << (7 - bit % 8));
      else
        checksum[(bit - content_bits) / 8] |= static_cast<std::uint8_t>(set << (7 - (bit - content_bits) % 8));
    }
  }
  auto digest = sha256(content);
  // Only the upper four bits of the second checksum byte come from the phrase and its lower four
  // stay zero, so the digest byte is masked to match.
  if (digest[0] != checksum[0] || (digest[1] & 0xf0) != checksum[1])
    return fail(codes::invalid_backup_phrase, "checksum does not match; check for a typo");
  PhraseKey result;
  std::copy(content.begin(), content.begin() + 32, result.key.begin());
  result.backup_id = base::hex_encode(std::span(content).subspan(32));
  OPENSSL_cleanse(content.data(), content.size());
  return result;
}

ErrorOr<std::string> managed_backup_key_phrase(Keychain& keychain, const std::filesystem::path& data_dir,
                                               std::string_view passphrase) {
  auto unlocked = TRY(read_backup_key_file(keychain, data_dir, passphrase));
  // read_backup_key_file has checked the ID is 32 hex digits.
  auto id_bytes = hex_decode(unlocked.file.backup_id);
  // The span below has a fixed extent of 16, so the size must be established before it is built.
  if (!id_bytes || id_bytes->size() != 16) return fail(codes::invalid_backup_key_file, "invalid backup ID");
  auto phrase = backup_phrase_text(unlocked.key, std::span<const std::uint8_t, 16>(id_bytes->data(), 16));
  OPENSSL_cleanse(unlocked.key.data(), unlocked.key.size());
  return phrase;
}

ErrorOr<std::string> import_managed_backup_key_from_phrase(Keychain& keychain, const std::filesystem::path& data_dir,
                                                           std::string_view phrase, std::string_view passphrase) {
  // Checked before the phrase is decoded, so an existing managed key ends the import early.
  if (managed_key_file_exists(data_dir))
    return fail(codes::backup_key_exists, "regenerate or export the current key before importing");
  auto rebuilt = TRY(decode_backup_phrase(phrase));
  auto file = wrap_backup_key(rebuilt.backup_id, rebuilt.key, passphrase, BackupHints{});
  // Tested by hand rather than with TRY, so that the rebuilt key is wiped before the error is
  // returned.
  if (!file) {
    OPENSSL_cleanse(rebuilt.key.data(), rebuilt.key.size());
    return fail(std::move(file).error());
  }
  auto installed = write_backup_key_file(keychain, data_dir, *file, rebuilt.key);
  OPENSSL_cleanse(rebuilt.key.data(), rebuilt.key.size());
  return installed;
}

}  // namespace corvane
