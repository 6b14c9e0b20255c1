/*
 * Checks how previews and comparisons are built from stored versions, with and without a plugin.
 * The first tests feed hand-built byte strings to the checks on a plugin's compare result and to
 * the small encoding helpers. The last one saves real files, then follows their bytes through a
 * fake plugin provider that records its calls and inputs. Compare requests and results both use
 * little-endian length prefixes, while the sizes inside a PNG are big-endian, hence the two
 * integer helpers.
 */
#include "error_of.hpp"
#include "versions/version_previews.hpp"

#include "versions_fixture.hpp"

namespace corvane {
namespace {

// Lowest byte first: le32(10) is 0a 00 00 00.
std::string le32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

std::string be32(std::uint32_t v) {
  std::string out;
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// Builds 33 bytes: signature, a chunk length of 13, "IHDR", width, height, then nine zero bytes
// for the other header fields and the checksum. The checks accept this, so they look at neither
// the image data nor the checksum.
std::string png(std::uint32_t width, std::uint32_t height) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(width) + be32(height) + std::string(9, '\0');
}

// Layout of a compare result: description length in bytes, description, then the image up to the
// end.
std::string result_of(std::string_view description, const std::string& image) {
  return le32(static_cast<std::uint32_t>(description.size())) + std::string(description) + image;
}

TEST(PreviewChecksTest, CompareResultReasons) {
  // The RIFF size counts the bytes after itself, and 8 covers exactly "WEBPVP8 ", so this is
  // complete. The same bytes with a size of 100 count as cut off.
  const std::string webp = "RIFF" + le32(8) + "WEBPVP8 ";
  // Each case breaks one rule. Two bytes cannot hold the length prefix; a length of 10 with three
  // bytes following is cut off; C3 opens a two-byte character that 28 cannot continue; 20 bytes of
  // PNG end just before the height.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"ab", "too short"},
      {le32(2001) + std::string(2001, 'd') + png(1, 1), "description is too long"},
      {le32(10) + "abc", "description is cut off"},
      {result_of("\xC3\x28", png(1, 1)), "description is not UTF-8"},
      {result_of("d", "short"), "result is not a PNG or WebP image"},
      {result_of("d", png(0, 5)), "PNG size is out of range"},
      {result_of("d", png(16385, 5)), "PNG size is out of range"},
      {result_of("d", png(1, 1).substr(0, 20)), "PNG header is broken"},
      {result_of("d", "RIFF" + le32(100) + "WEBPVP8 "), "WebP is cut off"},
      {result_of("d", "\xFF\xD8\xFF\xE0 jpeg bytes here"), "result is not a PNG or WebP image"},
  };
  for (const auto& [bytes, reason] : cases) {
    auto checked = check_compare_result(bytes);
    ASSERT_FALSE(checked) << reason;
    EXPECT_EQ(checked.error(), "badCompareResult::" + reason);
  }
  // The largest accepted values: 2000 description bytes and a side of 16384, one below the refused
  // ones above.
  auto accepted = check_compare_result(result_of(std::string(2000, 'd'), png(16384, 1)));
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->image.starts_with("data:image/png;base64,"));
  // An empty description is allowed, and so are bytes after the end of the WebP data.
  EXPECT_TRUE(check_compare_result(result_of("", webp + "extra"))->image.starts_with("data:image/webp;base64,"));
}

TEST(PreviewChecksTest, NamesTagsFramesAndBase64) {
  EXPECT_TRUE(is_image_extension("a/B.PNG"));
  EXPECT_TRUE(is_image_extension("x.jpeg"));
  EXPECT_FALSE(is_image_extension("x.gif"));
  EXPECT_EQ(compare_language_tag("pt_BR"), "ptBR");
  // Twenty letters are cut to sixteen; the underscore above is dropped rather than replaced.
  EXPECT_EQ(compare_language_tag("abcdefghijklmnopqrst"), "abcdefghijklmnop");
  EXPECT_EQ(build_compare_frame("ja", "", "R"), le32(2) + "ja" + le32(0) + le32(1) + "R");
  std::string bytes(2000, 'x');
  EXPECT_EQ(encode_preview_base64("image/png", "hello"), "data:image/png;base64,aGVsbG8=");
  // Base64 turns each started group of three bytes into four characters: 2000 bytes make 667
  // groups and 2668 characters.
  EXPECT_EQ(encode_preview_base64("t", bytes).size(), std::string("data:t;base64,").size() + (2000 + 2) / 3 * 4);
}

// Offers plugins for psd alone, one to preview and one to compare, and logs each call so that
// tests can check the exact input.
class FakePlugins final : public PreviewPlugins {
 public:
  std::optional<std::string> find_provider(std::string_view point, std::string_view extension) override {
    if (point == "PreviewProvider" && extension == "psd") return "viewer";
    if (point == "CompareProvider" && extension == "psd") return "comparer";
    return std::nullopt;
  }
  ErrorOr<std::string> call(std::string_view plugin, bool no_permissions, std::string_view export_name,
                            std::string_view input) override {
    calls.push_back(fmt::format("{}:{}:{}", plugin, no_permissions, export_name));
    inputs.emplace_back(input);
    if (export_name == "compare") return le32(4) + "diff" + png(2, 2);
    return std::string("png from plugin");
  }
  std::vector<std::string> calls;
  std::vector<std::string> inputs;
};

class PreviewTest : public testkit::VersionsProject {};

TEST_F(PreviewTest, BuiltInImagesAndPluginsGetWhatTheyNeed) {
  write("Cover.PNG", "pngbytes");
  write("art.psd", "psd v1");
  write("notes", "x");
  auto first = *RevisionId::parse(savepoint("first"));
  FakePlugins plugins;
  auto listed = list_preview_images_body(*client_, &plugins, project_, first);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (std::vector<std::string>{"Cover.PNG", "art.psd"}));
  // A built-in image type is encoded straight from the stored bytes, which are not checked to be a
  // real PNG.
  EXPECT_EQ(*preview_through_plugin(*client_, &plugins, project_, first, "Cover.PNG"),
            encode_preview_base64("image/png", "pngbytes"));
  EXPECT_EQ(*preview_through_plugin(*client_, &plugins, project_, first, "art.psd"),
            encode_preview_base64("image/png", "png from plugin"));
  EXPECT_EQ(plugins.inputs.back(), "psd v1");
  EXPECT_EQ(testkit::error_of(preview_through_plugin(*client_, &plugins, project_, first, "notes")),
            "noPreviewProvider::file has no extension");
  // Without a plugin host, a type that is not built in is refused as if no plugin offered it.
  EXPECT_EQ(testkit::error_of(preview_through_plugin(*client_, nullptr, project_, first, "art.psd")),
            "noPreviewProvider::no plugin can preview this file type");
  // With no left revision, the left part of the frame is empty, so its length is 0.
  auto compared = compare_through_plugin(*client_, &plugins, project_, std::nullopt, first, "art.psd", "ja-JP");
  ASSERT_TRUE(compared) << compared.error();
  EXPECT_EQ(compared->description, "diff");
  EXPECT_EQ(plugins.calls.back(), "comparer:true:compare");
  EXPECT_EQ(plugins.inputs.back(), le32(5) + "ja-JP" + le32(0) + le32(6) + "psd v1");
  // A built-in type can be previewed without a plugin, but comparing it still needs one.
  EXPECT_EQ(testkit::error_of(compare_through_plugin(*client_, &plugins, project_, first, first, "Cover.PNG", "en")),
            "noCompareProvider::no plugin can compare this file type");
}

}  // namespace
}  // namespace corvane
