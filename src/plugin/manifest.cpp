/*
 * Turns the bytes of a plugin.toml into a PluginToml, or into an error text that names the
 * offending value and, when known, its position. The bytes pass a UTF-8 check and the TOML parser,
 * then read_document describes each section as a list of keys bound to the members they fill.
 * read_table walks such a list and stops at the first key that fails. The name check comes last
 * and belongs to the byte and folder readers; parse_plugin_toml alone does not make it. The
 * host-version check is a separate call that none of the readers makes.
 */
#include "plugin/manifest.hpp"

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "plugin/files.hpp"
#include "plugin/version.hpp"
#include "toml_reader/toml_reader.hpp"

#include <functional>
#include <initializer_list>
#include <limits>
#include <regex>

namespace corvane::plugin {
namespace {

// One expected entry of a table. The read function both converts the node and stores the result
// through a reference, so the variable it fills must outlive the read_table call that the key is
// passed to.
struct Key {
  std::string_view name;
  bool required;
  std::function<ErrorOr<void>(const toml::node&)> read;
};

// Scalars are shown with their value, arrays and tables by kind alone, so 5 given for a string
// reads "invalid type: integer `5`, expected a string". Each case must use the accessor of its own
// type, because the accessors give a null pointer for any other.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return fmt::format("string \"{}\"", node.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "a date or time";
  }
}

std::string where(const toml::node& node) {
  const auto& at = node.source().begin;
  // Lines count from 1, so 0 means the node has no known position. The empty result lets callers
  // append this text without a test of their own.
  if (at.line == 0) return {};
  return fmt::format(" at line {}, column {}", at.line, at.column);
}

std::unexpected<Error> wrong_kind(const toml::node& node, std::string_view expected) {
  return fail_without_code(fmt::format("invalid type: {}, expected {}{}", describe(node), expected, where(node)));
}

ErrorOr<std::string> read_string(const toml::node& node) {
  if (!node.is_string()) return wrong_kind(node, "a string");
  return node.as_string()->get();
}

ErrorOr<bool> read_bool(const toml::node& node) {
  if (!node.is_boolean()) return wrong_kind(node, "a boolean");
  return node.as_boolean()->get();
}

ErrorOr<std::uint32_t> read_u32(const toml::node& node) {
  if (!node.is_integer()) return wrong_kind(node, "u32");
  std::int64_t value = node.as_integer()->get();
  // The test is made on the 64-bit value because the cast would wrap: 4294967295 is accepted, but
  // 4294967296 would become 0 and -1 would become 4294967295.
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max())
    return fail_without_code(fmt::format("invalid value: integer `{}`, expected u32{}", value, where(node)));
  return static_cast<std::uint32_t>(value);
}

ErrorOr<std::vector<std::string>> read_strings(const toml::node& node) {
  if (!node.is_array()) return wrong_kind(node, "a sequence");
  std::vector<std::string> out;
  // One element of another type fails the whole list, and the error carries that element's
  // position. An empty array gives an empty vector.
  for (const toml::node& item : *node.as_array()) out.push_back(TRY(read_string(item)));
  return out;
}

// Reads the known keys of a table; unknown keys are ignored.
ErrorOr<void> read_table(const toml::node& node, std::string_view record, std::initializer_list<Key> keys) {
  if (!node.is_table()) return wrong_kind(node, fmt::format("struct {}", record));
  const toml::table& table = *node.as_table();
  // Keys are checked in list order, not document order: a package without `name` and `version` is
  // reported as missing `name`. Members filled before a failure stay filled, so callers must drop
  // the record on error, as those here do.
  for (const Key& key : keys) {
    const toml::node* value = table.get(key.name);
    if (value) {
      TRY(key.read(*value));
    } else if (key.required) {
      // An absent key has no position, so the text points at the table that should hold it.
      return fail_without_code(fmt::format("missing field `{}`{}", key.name, where(node)));
    }
  }
  return {};
}

// Binds a key to a member of any type the reader's result can be assigned to. The assignment
// happens only after the reader succeeds, and an absent key never runs it, so the member's
// initialiser serves as the default: without `abi` the value stays 1.
template <typename T, typename Reader>
Key field(std::string_view name, bool required, T& target, Reader reader) {
  return Key{name, required, [&target, reader](const toml::node& node) -> ErrorOr<void> {
               target = TRY(reader(node));
               return {};
             }};
}

// The target stays empty when the key is absent, whereas a key present with an empty string gives
// an optional that holds an empty string. Such a key is never required.
template <typename Reader>
Key optional_field(std::string_view name, std::optional<std::string>& target, Reader reader) {
  return Key{name, false, [&target, reader](const toml::node& node) -> ErrorOr<void> {
               target = TRY(reader(node));
               return {};
             }};
}

ErrorOr<PluginSettingField> read_setting_field(const toml::node& node) {
  // The keys below refer to this local and are used up within the one read_table call, after which
  // the record is returned by value.
  PluginSettingField setting;
  TRY(read_table(node, "PluginSettingField",
                 {field("key", true, setting.key, read_string), field("label_ja", true, setting.label_ja, read_string),
                  field("label_en", true, setting.label_en, read_string),
                  field("description_ja", false, setting.description_ja, read_string),
                  field("description_en", false, setting.description_en, read_string),
                  field("input_type", false, setting.input_type, read_string),
                  field("placeholder_ja", false, setting.placeholder_ja, read_string),
                  field("placeholder_en", false, setting.placeholder_en, read_string),
                  field("required", false, setting.required, read_bool)}));
  return setting;
}

ErrorOr<std::vector<PluginSettingField>> read_setting_fields(const toml::node& node) {
  if (!node.is_array()) return wrong_kind(node, "a sequence");
  std::vector<PluginSettingField> out;
  for (const toml::node& item : *node.as_array()) out.push_back(TRY(read_setting_field(item)));
  return out;
}

ErrorOr<PluginToml> read_document(const toml::table& root) {
  // Declared before the key list because the two references and the lambdas below all point into
  // it.
  PluginToml toml;
  PackageSection& package = toml.package;
  PermissionsSection& permissions = toml.permissions;
  // Sections are read by nesting: the outer read_table finds "package" and runs its lambda, which
  // starts a read_table of its own on that node. Only "package" is required. Without "permissions"
  // the header's defaults stand, which are false, "none" and no hosts.
  TRY(read_table(root, "PluginToml",
                 {Key{"package", true,
                      [&](const toml::node& node) {
                        return read_table(
                            node, "PackageSection",
                            {field("name", true, package.name, read_string), field("version", true, package.version, read_string),
                             field("entry", true, package.entry, read_string),
                             field("extension_points", false, package.extension_points, read_strings),
                             field("supported_extensions", false, package.supported_extensions, read_strings),
                             optional_field("display_name", package.display_name, read_string),
                             field("abi", false, package.abi, read_u32), field("folder_props", false, package.folder_props, read_bool),
                             optional_field("min_host_version", package.min_host_version, read_string)});
                      }},
                  Key{"permissions", false,
                      [&](const toml::node& node) {
                        return read_table(node, "PermissionsSection",
                                          {field("read_fragments", false, permissions.read_fragments, read_bool),
                                           field("cloud_storage", false, permissions.cloud_storage, read_bool),
                                           field("network", false, permissions.network, read_bool),
                                           field("filesystem", false, permissions.filesystem, read_string),
                                           field("crypto", false, permissions.crypto, read_bool),
                                           field("oauth", false, permissions.oauth, read_bool),
                                           field("allowed_hosts", false, permissions.allowed_hosts, read_strings)});
                      }},
                  Key{"settings", false, [&](const toml::node& node) {
                        return read_table(node, "PluginSettingsSection",
                                          {field("fields", false, toml.settings.fields, read_setting_fields)});
                      }}}));
  return toml;
}

// TOML itself refuses a key given twice; say so in the reader's words.
std::string describe_parse_failure(const toml_reader::TomlFailure& failure) {
  std::string text = failure.description;
  // Tied to the parser's wording: "cannot redefine existing string 'name'" becomes "duplicate
  // field `name`". A text that does not match passes through unchanged, with only the position
  // added.
  static const std::regex redefined("cannot redefine existing [a-z -]+ '([^']*)'");
  std::smatch match;
  if (std::regex_search(text, match, redefined)) text = fmt::format("duplicate field `{}`", match[1].str());
  return fmt::format("{} at line {}, column {}", text, failure.line, failure.column);
}

}  // namespace

ErrorOr<PluginToml> parse_plugin_toml(std::string_view text) {
  auto root = toml_reader::parse_toml(text);
  if (!root) return fail_without_code(describe_parse_failure(root.error()));
  return read_document(*root);
}

ErrorOr<PluginToml> read_plugin_manifest(const std::filesystem::path& plugin_folder) {
  // A missing file and an unreadable one end alike here, told apart only by the system's message.
  auto bytes = read_file(plugin_folder / manifest_file_name);
  if (!bytes) return fail_without_code(fmt::format("plugin.toml not readable: {}", bytes.error().message()));
  return plugin_manifest_from_bytes(*bytes);
}

ErrorOr<PluginToml> plugin_manifest_from_bytes(std::span<const std::uint8_t> bytes) {
  std::string text(as_text(bytes));
  // Tested before parsing, so that a wrong encoding gets the "not readable" wording and not a
  // syntax error.
  if (!base::is_valid_utf8(text)) return fail_without_code("plugin.toml not readable: stream did not contain valid UTF-8");
  auto manifest = parse_plugin_toml(text);
  if (!manifest) return fail_without_code(fmt::format("invalid plugin.toml: {}", manifest.error()));
  // Outside the "invalid plugin.toml" prefix above, so the name's own error text reaches the
  // caller unchanged.
  TRY(validate_plugin_name(manifest->package.name));
  return manifest;
}

ErrorOr<void> validate_plugin_name(std::string_view name) {
  // Trimming serves this test only; the name itself is not altered. It must come first, since
  // front() below needs a non-empty name.
  if (base::trim_white_space(name).empty()) return fail_without_code("plugin name must not be empty");
  // The explicit length 4 keeps the NUL in the set, which a plain literal would end at. Refusing a
  // leading dot also rules out "." and "..".
  if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos || name.front() == '.') return fail_without_code("invalid plugin name");
  // The name is one folder name on disk; refusing it here rather than at the
  // copy keeps the installer's failure the user-facing invalid-name one.
  if (name.size() > max_plugin_name_bytes) return fail_without_code("invalid plugin name");
  return {};
}

ErrorOr<void> check_min_host_version(const PluginToml& manifest) {
  const auto& required = manifest.package.min_host_version;
  // A manifest that states no minimum runs on any host version.
  if (!required) return {};
  auto needed = parse_version(*required);
  if (!needed) return fail(codes::invalid_plugin_version, *required);
  // An equal version passes; only a host strictly older than the minimum is refused. The host's
  // own version must be one parse_version accepts, as its result is used directly.
  if (*parse_version(host_plugin_version) < *needed)
    return fail(codes::plugin_requires_newer_host,
                fmt::format("{}|{}|{}", manifest.package.name, *required, host_plugin_version));
  return {};
}

}  // namespace corvane::plugin
