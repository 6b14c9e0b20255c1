/*
 * Turns file versions into data URLs for display, and compares two versions through a plugin.
 * Common image types are encoded directly; for other extensions a provider plugin is looked up
 * first, and only when one exists is the version extracted and passed to it. A comparison sends
 * the language tag and both sides in one length-prefixed frame, and the plugin's answer is checked
 * for its structure before its description and image are used.
 */
#include "versions/version_previews.hpp"

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "versions/version_compare.hpp"
#include "zarn_client/file_info.hpp"
#include "zarn_client/revision_files.hpp"
#include "zarn_client/savepoints.hpp"

#include <span>

namespace corvane {

namespace {

// The name's extension as the user reads it: a blank after "cover.png "
// does not make the picture something else.
std::string image_name_lower(std::string_view path) {
  std::string out(base::trim_white_space(path));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The caller must have checked that four bytes follow `at`. The lowest byte comes first: 2C 01 00
// 00 gives 300. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into
// the higher bits.
std::uint32_t read_le32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// The same for the highest byte first, as PNG stores its numbers: 00 00 01 2C gives 300.
std::uint32_t read_be32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

void append_le32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::unexpected<Error> bad_result(std::string_view reason) { return fail(codes::bad_compare_result, reason); }

}  // namespace

bool is_image_extension(std::string_view path) {
  std::string lower = image_name_lower(path);
  for (std::string_view extension : {".png", ".jpg", ".jpeg", ".webp"})
    if (lower.ends_with(extension)) return true;
  return false;
}

std::string encode_preview_base64(std::string_view media_type, std::string_view bytes) {
  return fmt::format("data:{};base64,", media_type) +
         base::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Drops characters other than ASCII letters, digits and "-", and stops at 16 kept ones. "en_US"
// becomes "enUS"; the result may be empty.
std::string compare_language_tag(std::string_view lang) {
  std::string tag;
  for (char c : lang) {
    if (tag.size() == 16) break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') tag.push_back(c);
  }
  return tag;
}

std::string build_compare_frame(std::string_view tag, std::string_view left, std::string_view right) {
  std::string frame;
  // The 12 bytes are the three length fields of four bytes each. The tag "en" with sides of 3 and
  // 0 bytes makes a frame of 12 + 2 + 3 + 0 = 17 bytes.
  frame.reserve(12 + tag.size() + left.size() + right.size());
  for (std::string_view block : {tag, left, right}) {
    // An empty block still writes its length of 0, so the reader finds three blocks every time. A
    // file that did not exist on one side looks the same as an empty one.
    append_le32(frame, static_cast<std::uint32_t>(block.size()));
    frame.append(block);
  }
  return frame;
}

// Expects a little-endian length, a description of that many bytes, and the image in all the
// remaining bytes. Each size is checked before the bytes it covers are read, so the order of the
// checks matters.
ErrorOr<PluginCompareResult> check_compare_result(std::string_view bytes) {
  if (bytes.size() < 4) return bad_result("too short");
  std::uint32_t length = read_le32(bytes, 0);
  if (length > 2000) return bad_result("description is too long");
  if (bytes.size() < 4 + static_cast<std::size_t>(length)) return bad_result("description is cut off");
  std::string_view description = bytes.substr(4, length);
  if (!base::is_valid_utf8(description)) return bad_result("description is not UTF-8");
  std::string_view image = bytes.substr(4 + length);
  if (image.size() < 8) return bad_result("result is not a PNG or WebP image");
  std::string_view media;
  if (image.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) {
    // 33 bytes cover the signature (8) and the whole IHDR chunk: length (4), type (4), data (13)
    // and checksum (4). This makes the reads of the width at 16 and the height at 20 stay inside
    // the image.
    if (image.size() < 33 || image.substr(12, 4) != "IHDR") return bad_result("PNG header is broken");
    auto width = read_be32(image, 16), height = read_be32(image, 20);
    if (width < 1 || width > 16384 || height < 1 || height > 16384) return bad_result("PNG size is out of range");
    media = "image/png";
  } else {
    if (image.size() < 16 || image.substr(0, 4) != "RIFF" || image.substr(8, 4) != "WEBP")
      return bad_result("result is not a PNG or WebP image");
    // The RIFF size field leaves out the first 8 bytes: a field of 92 needs an image of at least
    // 100 bytes. The sum is made in 64 bits so that a field near the 32-bit maximum does not wrap
    // to a small number.
    if (image.size() < static_cast<std::uint64_t>(read_le32(image, 4)) + 8) return bad_result("WebP is cut off");
    media = "image/webp";
  }
  return PluginCompareResult{std::string(description), encode_preview_base64(media, image)};
}

ErrorOr<std::vector<std::string>> list_preview_images_body(ZarnClient& client, PreviewPlugins* plugins,
                                                           std::string_view project_path, const RevisionId& hash) {
  auto listing = TRY(list_files_at_revision(client, project_path, hash));
  std::vector<std::string> kept;
  for (const auto& path : collect_file_paths(listing)) {
    if (is_image_extension(path)) {
      kept.push_back(path);
      continue;
    }
    auto extension = file_extension_lower(path);
    // Without plugins only the built-in image types are kept. These tests mirror the choice in
    // preview_through_plugin; if they drift apart, the list offers files that cannot be previewed
    // or hides some that can.
    if (extension && plugins && plugins->find_provider("PreviewProvider", *extension)) kept.push_back(path);
  }
  return kept;
}

ErrorOr<std::string> preview_through_plugin(ZarnClient& client, PreviewPlugins* plugins, std::string_view project_path,
                                            const RevisionId& hash, std::string_view path) {
  if (is_image_extension(path)) {
    auto bytes = TRY(extract_version_for_preview(client, project_path, hash, path));
    std::string lower = image_name_lower(path);
    // JPEG needs no test of its own, because is_image_extension has let through only .png, .webp,
    // .jpg and .jpeg.
    std::string_view media = lower.ends_with(".png") ? "image/png" : lower.ends_with(".webp") ? "image/webp" : "image/jpeg";
    return encode_preview_base64(media, bytes);
  }
  auto extension = file_extension_lower(path);
  if (!extension) return fail(codes::no_preview_provider, "file has no extension");
  // With no plugin host the result is empty and the function returns below, so the later call
  // through `plugins` never meets a null pointer.
  auto plugin = plugins ? plugins->find_provider("PreviewProvider", *extension) : std::nullopt;
  if (!plugin) return fail(codes::no_preview_provider, "no plugin can preview this file type");
  auto bytes = TRY(extract_version_for_preview(client, project_path, hash, path));
  auto image = TRY(plugins->call(*plugin, false, "extract_preview", bytes));
  return encode_preview_base64("image/png", image);
}

ErrorOr<PluginCompareResult> compare_through_plugin(ZarnClient& client, PreviewPlugins* plugins,
                                                    std::string_view project_path,
                                                    const std::optional<RevisionId>& left,
                                                    const std::optional<RevisionId>& right, std::string_view path,
                                                    std::string_view lang) {
  auto extension = file_extension_lower(path);
  if (!extension) return fail(codes::no_compare_provider, "file has no extension");
  auto plugin = plugins ? plugins->find_provider("CompareProvider", *extension) : std::nullopt;
  if (!plugin) return fail(codes::no_compare_provider, "no plugin can compare this file type");
  // Runs only after a provider was found, so an unsupported type costs no extraction. A side above
  // the limit comes back as an error here, not as a verdict as in diff_lines.
  auto sides = TRY(compare_versions(client, project_path, left, right, path, plugin_compare_limit));
  auto frame = build_compare_frame(compare_language_tag(lang), sides.first, sides.second);
  auto answer = TRY(plugins->call(*plugin, true, "compare", frame));
  return check_compare_result(answer);
}

nlohmann::json to_json_value(const PluginCompareResult& result) {
  return {{"description", result.description}, {"image", result.image}};
}

}  // namespace corvane
