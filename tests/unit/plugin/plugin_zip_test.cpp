/*
 * Checks the way from a signed plugin ZIP to an installed plugin: the manifest text and its
 * base64, the unpacking and checking of a ZIP, and the check of the installed files. In the
 * PluginZip tests signed_zip() comes first, because entries_of() and the folder work/p depend on
 * it. Tests then alter the entries, write them to case.zip and pass that to verify(), which gives
 * either an unpacked folder or an error text. Error texts are mostly compared whole, so rewording
 * one breaks a test. Accepted folders are recorded in `verified`, and cleanup goes by that record.
 */
#include "base/sha256_hex.hpp"
#include "plugin/signature.hpp"

#include "error_of.hpp"
#include "plugin_zip_fixture.hpp"

#include <regex>

using namespace corvane;
using namespace corvane::testkit;
namespace fs = std::filesystem;

TEST(PluginSignature, ManifestAndBase64) {
  std::string manifest = plugin::build_plugin_manifest(std::string(64, 'a'), std::string(64, 'b'));
  // 16 characters up to the first digest, 64 for it, 15 between the two, 64 for the second and 2
  // to close: 161. White space or another key order would change the text.
  EXPECT_EQ(manifest.size(), 161u);
  EXPECT_EQ(manifest, "{\"plugin.toml\":\"" + std::string(64, 'a') + "\",\"main.wasm\":\"" + std::string(64, 'b') + "\"}");
  EXPECT_EQ(plugin::as_text(*plugin::decode_base64("aGk=")), "hi");
  // In order: a missing pad, leftover bits that are not zero ('l' is 37, binary 100101, and its
  // last two bits belong to no byte), a pad too early, a foreign symbol, and data after a pad.
  for (const char* bad : {"aGk", "aGl=", "a=Gk", "aG!k", "aGk=aGk="})
    EXPECT_EQ(error_of(plugin::decode_base64(bad)).text().rfind("invalid base64: ", 0), 0u) << bad;
  // "AAAA" is valid base64 for three bytes, so it is the key that is refused here and not its
  // encoding.
  EXPECT_EQ(error_of(plugin::decode_public_key("AAAA")), "the embedded plugin signing public key is malformed");
}

// The plugin layer words the shared decoder's faults its own way; the install
// dialog shows these texts as they stand.
TEST(PluginSignature, Base64FaultsInThePluginsWords) {
  // The length is judged before the symbols: "Zm9v!" has 5 characters and is refused for that,
  // while "Zm9v!AAA" has 8 and gets as far as the '!' at offset 4. In "Zh==" the 'h' is 33, binary
  // 100001, whose low four bits would be lost, so the last symbol counts as invalid. The literal
  // with \xc3\xa9 is split because the A's after it would otherwise be read as hex digits.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zm9vZ", "invalid base64: invalid input length 5"},
      {"Zg", "invalid base64: invalid input length 2"},
      {"Zm9v!", "invalid base64: invalid input length 5"},
      {"Z!9v", "invalid base64: invalid symbol 0x21 at offset 1"},
      {"Zm9v!AAA", "invalid base64: invalid symbol 0x21 at offset 4"},
      {"Zm=v", "invalid base64: invalid symbol 0x3d at offset 2"},
      {"A===", "invalid base64: invalid symbol 0x3d at offset 1"},
      {"Zm9v\xc3\xa9" "AA", "invalid base64: invalid symbol 0xc3 at offset 4"},
      {"Zh==", "invalid base64: invalid last symbol at offset 1"},
      {"Zm9=", "invalid base64: invalid last symbol at offset 2"},
  };
  for (auto [text, fault] : cases) {
    auto decoded = plugin::decode_base64(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), fault) << text;
  }
}

TEST_F(PluginZip, AcceptsWhatBundlesealWritesAndUnpacksIt) {
  auto folder = verify(signed_zip());
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(std::regex_match(fs::path(*folder).filename().string(), std::regex("corvane-plugin-zip-[0-9a-f]{16}")));
  EXPECT_EQ(read_text(fs::path(*folder) / "plugin.toml"), read_text(work / "p" / "plugin.toml"));
  EXPECT_EQ(read_text(fs::path(*folder) / "signature.sig"), read_text(work / "p" / "signature.sig"));
  // Records are found by canonical path, so a lookup has to resolve links in the temporary path
  // first.
  auto record = verified.find(fs::canonical(*folder));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->signature_text, read_text(work / "p" / "signature.sig"));

  // Verifying the same ZIP again unpacks it into a folder of its own, and both records stand side
  // by side.
  auto second = verify(work / "p.zip");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *folder);
  EXPECT_TRUE(verified.find(fs::canonical(*second)));

  fs::create_symlink(work / "p.zip", work / "link.zip");
  EXPECT_TRUE(verify(work / "link.zip"));

  cleanup_plugin_zip_temp(*folder, verified);
  EXPECT_FALSE(fs::exists(*folder));
  // fs::canonical throws for a path that no longer exists, so the removed folder's key is rebuilt
  // from the parent of the second folder, which is still there.
  EXPECT_FALSE(verified.find(fs::canonical(*second).parent_path() / fs::path(*folder).filename()));
  cleanup_plugin_zip_temp(*folder, verified);  // twice: nothing happens
  // This name fits the pattern of an unpacked folder but has no record, which shows that cleanup
  // does not delete by name alone.
  fs::create_directories(work / "tmp" / "corvane-plugin-zip-0000000000000000");
  cleanup_plugin_zip_temp(work / "tmp" / "corvane-plugin-zip-0000000000000000", verified);
  EXPECT_TRUE(fs::exists(work / "tmp" / "corvane-plugin-zip-0000000000000000"));  // never verified: untouched
}

// Sealing must replace the link itself. Writing through it would overwrite the outside file in the
// first case and create it in the second.
TEST_F(PluginZip, SealingReplacesALinkedSignatureAndLeavesItsTargetAlone) {
  struct Case {
    std::string name;
    bool target_exists;
  } cases[] = {{"to-a-file", true}, {"dangling", false}};
  for (const Case& c : cases) {
    const fs::path folder = work / c.name;
    const fs::path outside = work / (c.name + "-outside.txt");
    if (c.target_exists) write_text(outside, "not the plugin's");
    write_text(folder / "plugin.toml", manifest_text("p", "1.0.0"));
    // The WebAssembly magic and version 1, which together already form an empty module.
    write_bytes(folder / "main.wasm", plugin::Bytes{0, 'a', 's', 'm', 1, 0, 0, 0});
    fs::create_symlink(outside, folder / "signature.sig");

    ProgramRun run = seal_plugin(folder, work / (c.name + ".zip"));
    ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.err;
    // Both checks are needed: is_regular_file follows links, so a link to a regular file would
    // pass it too.
    EXPECT_FALSE(fs::is_symlink(folder / "signature.sig")) << c.name;
    EXPECT_TRUE(fs::is_regular_file(folder / "signature.sig")) << c.name;
    if (c.target_exists)
      EXPECT_EQ(read_text(outside), "not the plugin's") << c.name;
    else
      EXPECT_FALSE(fs::exists(outside)) << c.name;
    // The ZIP must carry the signature now in the folder, not what the link pointed to.
    auto unpacked = verify(work / (c.name + ".zip"));
    ASSERT_TRUE(unpacked) << c.name << ": " << unpacked.error();
    EXPECT_EQ(read_text(fs::path(*unpacked) / "signature.sig"), read_text(folder / "signature.sig")) << c.name;
  }
}

TEST_F(PluginZip, RefusesTamperedAndMalformedZips) {
  signed_zip();
  // The cases below count on this order: 0 is plugin.toml, 1 is main.wasm, 2 is signature.sig.
  auto entries = entries_of();
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;
  };
  // Returns a copy of the signed entries with one entry's data exchanged. An unknown name gives an
  // unchanged copy. The data is moved into the match, so each name may occur just once.
  auto with = [&](const std::string& name, std::string data) {
    auto copy = entries;
    for (auto& [n, d] : copy)
      if (n == name) d = std::move(data);
    return copy;
  };
  std::string tampered = entries[1].second;
  // Flipping one bit keeps the length, so no size check can be what refuses this file.
  tampered.back() ^= 1;
  // The 4097 spaces fail on size, so the limit applies before white space is trimmed. The 84 + 4
  // signature characters decode to 63 + 2 = 65 bytes, while an Ed25519 signature has 64, though it
  // also takes 88 characters. The two filler files make 5,242,880 + 5,242,881 = 10,485,761 bytes,
  // one more than 10 MiB. "nested" holds all three files, but not at the top level.
  std::vector<Case> cases = {
      {"tampered wasm", with("main.wasm", tampered),
       "pluginSignatureInvalid::this ZIP could not be verified as an official Corvane plugin"},
      {"tampered toml", with("plugin.toml", entries[0].second + " "),
       "pluginSignatureInvalid::this ZIP could not be verified as an official Corvane plugin"},
      {"oversize signature", with("signature.sig", std::string(4097, ' ')),
       "pluginZipTooLarge::decompressed plugin data exceeds the size limit"},
      {"short signature", with("signature.sig", std::string(84, 'A') + "AAA="),
       "invalidPluginZip::signature.sig has an unexpected length"},
      {"signature not text", with("signature.sig", "\xff\xfe"), "invalidPluginZip::signature.sig is not valid text"},
      {"nested", {{"p/plugin.toml", entries[0].second}, {"p/main.wasm", entries[1].second}, {"p/signature.sig", entries[2].second}},
       "invalidPluginZip::plugin.toml not found in the ZIP"},
      {"no wasm", {entries[0], entries[2]}, "invalidPluginZip::main.wasm not found in the ZIP"},
      {"no signature", {entries[0], entries[1]}, "invalidPluginZip::signature.sig not found in the ZIP"},
      {"too much content",
       {{"plugin.toml", std::string(5'242'880, 'x')}, {"main.wasm", std::string(5'242'881, 'y')}, entries[2]},
       "pluginZipTooLarge::decompressed plugin data exceeds the size limit"},
  };
  for (const Case& c : cases) {
    write_zip(work / "case.zip", c.entries);
    auto result = verify(work / "case.zip");
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error(), c.error) << c.label;
  }
  // Signature text with white space around it, and extra entries, pass.
  auto padded = with("signature.sig", " \n" + entries[2].second + "\r\n ");
  padded.push_back({"README", "extra"});
  write_zip(work / "case.zip", padded);
  auto accepted = verify(work / "case.zip");
  ASSERT_TRUE(accepted) << accepted.error();
  // Extra entries are tolerated but not unpacked.
  EXPECT_FALSE(fs::exists(fs::path(*accepted) / "README"));
  // The one folder is that of the accepted ZIP, which this test does not clean up.
  EXPECT_EQ(temp_folders(), 1u);  // failures leave nothing behind
}

namespace {

// libzip writes no two entries of one name; the second one is written under
// a stand-in of the same length and renamed in the finished bytes.
void write_zip_with_repeat(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries,
                           const std::string& repeated, const std::string& stand_in) {
  // A ZIP stores name lengths and offsets, so a name of another length would break the archive. A
  // failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_EQ(repeated.size(), stand_in.size());
  write_zip(path, entries);
  std::string bytes = read_text(path);
  std::size_t renamed = 0;
  for (auto at = bytes.find(stand_in); at != std::string::npos; at = bytes.find(stand_in, at + 1), ++renamed)
    bytes.replace(at, stand_in.size(), repeated);
  ASSERT_EQ(renamed, 2u);  // the local header and the central directory
  write_text(path, bytes);
}

}  // namespace

TEST_F(PluginZip, RefusesTwoEntriesThatUnpackToOnePlace) {
  signed_zip();
  const std::string other_manifest = manifest_text("other", "9.9.9");
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> extra;  // after the three signed entries
    std::string stand_in;                                     // renamed to the repeated name, if given
    std::string repeated;
  };
  // Names are compared without regard to letter case and with "./" and doubled slashes removed.
  // The error quotes the later entry's name as written, such as "Main.WASM". The README case shows
  // that entries which are not unpacked count too.
  const Case cases[] = {
      {"a second plugin.toml", {{"plugin.tomX", other_manifest}}, "plugin.tomX", "plugin.toml"},
      {"a repeated entry that is never read", {{"README", "first"}, {"READMX", "second"}}, "READMX", "README"},
      {"a name in other letter case", {{"Main.WASM", "other"}}, "", "Main.WASM"},
      {"a name behind ./", {{".//signature.sig", "other"}}, "", ".//signature.sig"},
  };
  for (const Case& c : cases) {
    auto entries = entries_of();
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    // Names that differ in their bytes can be written directly; exact repeats need the renaming.
    if (c.stand_in.empty())
      write_zip(work / "case.zip", entries);
    else
      write_zip_with_repeat(work / "case.zip", entries, c.repeated, c.stand_in);
    auto result = verify(work / "case.zip");
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error(), "invalidPluginZip::the ZIP holds more than one entry named " + c.repeated) << c.label;
  }
  EXPECT_EQ(temp_folders(), 0u);
  // Names that only look alike stay apart.
  auto distinct = entries_of();
  distinct.push_back({"docs/plugin.toml", "not the manifest"});
  distinct.push_back({"plugin.toml.orig", "not the manifest"});
  write_zip(work / "case.zip", distinct);
  auto accepted = verify(work / "case.zip");
  EXPECT_TRUE(accepted) << accepted.error();
}

TEST_F(PluginZip, RefusesByTheFileItself) {
  EXPECT_EQ(error_of(verify(work.path())), "invalidPluginZip::the selected path is not a file");
  // Only the start is compared, as the rest of the message is not fixed by this test.
  EXPECT_EQ(error_of(verify(work / "missing.zip")).text().rfind("failed to read the ZIP file: ", 0), 0u);
  write_text(work / "junk.zip", "not a zip");
  EXPECT_EQ(error_of(verify(work / "junk.zip")).text().rfind("invalidPluginZip::not a valid ZIP file: ", 0), 0u);
  // The file grows to one byte over 32 MiB (33,554,432). The size is now reported instead of the
  // bad content, so it is checked first. At exactly the limit the content is judged again, so the
  // limit itself is allowed.
  fs::resize_file(work / "junk.zip", 33'554'433);
  EXPECT_EQ(error_of(verify(work / "junk.zip")),
            "pluginZipTooLarge::the ZIP file is 33554433 bytes, the limit is 33554432");
  fs::resize_file(work / "junk.zip", 33'554'432);
  EXPECT_EQ(error_of(verify(work / "junk.zip")).text().rfind("invalidPluginZip::not a valid ZIP file: ", 0), 0u);
}

TEST_F(PluginZip, ATestSignedZipFailsUnderAnotherKey) {
  // The public key of RFC 8032's first test vector.
  auto result = verify_plugin_zip(signed_zip(), verified, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  // The ZIP is intact and just the key differs, yet the text is the same as for a tampered file.
  EXPECT_EQ(error_of(result), "pluginSignatureInvalid::this ZIP could not be verified as an official Corvane plugin");
}

TEST_F(PluginZip, InstalledPluginIsVerifiedOnEveryUse) {
  signed_zip();
  auto files = verify_installed_plugin(work / "p", "main.wasm", trusted_plugin_public_key());
  ASSERT_TRUE(files) << files.error();
  // The digest handed out must belong to the very bytes handed out with it.
  EXPECT_EQ(files->main_wasm_sha256, base::sha256_hex(files->main_wasm));
  EXPECT_EQ(error_of(verify_installed_plugin(work / "p", "other.wasm", trusted_plugin_public_key())),
            plugin_signature_invalid);
  // The same folder passed a moment ago, so an earlier success must not be remembered.
  write_text(work / "p" / "main.wasm", "changed");
  EXPECT_EQ(error_of(verify_installed_plugin(work / "p", "main.wasm", trusted_plugin_public_key())),
            plugin_signature_invalid);
}
