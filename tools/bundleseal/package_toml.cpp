/*
 * Takes the plugin's name and version from the text of plugin.toml and builds the default ZIP name
 * from them. read_package_name_version stops at the first fault: a parse error, shown with its
 * source line, then a missing or mistyped `package`, `name` or `version`. It does not judge the
 * strings themselves; default_output_name does that before they become part of a path.
 */
#include "package_toml.hpp"

#include "toml_reader/toml_reader.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace bundleseal {
namespace {

// The source line `line` (1-based) of `text`, without its line ending.
std::string_view source_line(std::string_view text, std::size_t line) {
  std::size_t begin = 0;
  for (std::size_t n = 1; n < line; ++n) {
    std::size_t next = text.find('\n', begin);
    if (next == std::string_view::npos) return {};
    begin = next + 1;
  }
  std::size_t end = text.find('\n', begin);
  std::string_view found = text.substr(begin, end == std::string_view::npos ? text.npos : end - begin);
  if (!found.empty() && found.back() == '\r') found.remove_suffix(1);
  return found;
}

std::string describe_parse_failure(std::string_view text, const corvane::toml_reader::TomlFailure& failure) {
  std::size_t line = failure.line;
  std::size_t column = failure.column;
  std::string number = std::to_string(line);
  std::string gutter(number.size(), ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}", line,
                     column, gutter, number, source_line(text, line), gutter,
                     std::string(column > 0 ? column - 1 : 0, ' '), failure.description);
}

// An absent key and a key of another type get separate messages: `name = 1` is an invalid type,
// not a missing field.
Result<std::string> string_key(const toml::table& package, std::string_view key) {
  const toml::node* node = package.get(key);
  if (node == nullptr) return fail(fmt::format("missing field `{}` in table `package`", key));
  const toml::value<std::string>* value = node->as_string();
  if (value == nullptr)
    return fail(fmt::format("invalid type: `package.{}` must be a string", key));
  return value->get();
}

// Why a part of the default file name is unusable, or nothing when it is fine.
std::string_view file_name_part_fault(std::string_view part, bool leading_dot_allowed) {
  // all_of is true for an empty range, so an empty part is refused here too. That makes the call
  // to part.front() further down valid.
  bool blank = std::all_of(part.begin(), part.end(), [](char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
  });
  if (blank) return "is empty";
  if (part.find_first_of("/\\") != std::string_view::npos) return "contains a slash or backslash";
  if (part.find("..") != std::string_view::npos) return "contains \"..\"";
  if (part.find(':') != std::string_view::npos) return "contains \":\"";
  if (part.find('\0') != std::string_view::npos) return "contains a NUL character";
  if (!leading_dot_allowed && part.front() == '.') return "starts with \".\"";
  return {};
}

// The text in double quotes, with quotes, backslashes and control characters
// escaped so the message stays on one line.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}

}  // namespace

Result<PackageNameVersion> read_package_name_version(std::string_view toml_text) {
  auto root = corvane::toml_reader::parse_toml(toml_text, "plugin.toml");
  if (!root) return fail(describe_parse_failure(toml_text, root.error()));
  const toml::node* package_node = root->get("package");
  if (package_node == nullptr) return fail("missing table `package`");
  const toml::table* package = package_node->as_table();
  if (package == nullptr) return fail("invalid type: `package` must be a table");

  auto name = string_key(*package, "name");
  if (!name) return fail(name.error());
  auto version = string_key(*package, "version");
  if (!version) return fail(version.error());
  return PackageNameVersion{std::move(*name), std::move(*version)};
}

Result<std::string> default_output_name(const PackageNameVersion& package) {
  struct Part {
    std::string_view key;
    std::string_view value;
    bool leading_dot_allowed;
  };
  // The name is also the plugin's folder in the application, which refuses a
  // leading "."; after "-v" a leading "." in the version is harmless.
  for (const Part& part : {Part{"name", package.name, false}, Part{"version", package.version, true}}) {
    // The name is checked before the version, and the first fault is reported. A name of "a/b" is
    // refused for its slash, while a version of ".5" passes.
    std::string_view fault = file_name_part_fault(part.value, part.leading_dot_allowed);
    if (!fault.empty())
      return fail(fmt::format(
          "package.{} {} {}, so it cannot name the output ZIP; give the output path as the "
          "second argument",
          part.key, quoted(part.value), fault));
  }
  // For example, name "demo" and version "1.2.0" give "demo-v1.2.0.zip".
  return fmt::format("{}-v{}.zip", package.name, package.version);
}

}  // namespace bundleseal
