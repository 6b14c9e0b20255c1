#include "core/path_safety.hpp"

#include <array>
#include <optional>
#include <system_error>

namespace corvane {
namespace fs = std::filesystem;

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Component-wise: the components of `inner` after those of `outer`, or
// nothing when `inner` does not start with all of `outer`'s components.
std::optional<fs::path> below(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return std::nullopt;
  }
  fs::path rest;
  for (; i != inner.end(); ++i) rest /= *i;
  return rest;
}

}  // namespace

bool check_not_managed_folder(std::string_view name) {
  // Alternate-stream suffixes and trailing dots or spaces are dropped by some
  // file systems, so ".zarn:x" or ".ZARN. " can reach the same folder.
  name = name.substr(0, name.find(':'));
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.remove_suffix(1);
  static constexpr std::array<std::string_view, 2> managed{".corvane", ".zarn"};
  for (auto folder : managed)
    if (equals_ignoring_ascii_case(name, folder)) return true;
  return false;
}

bool is_managed_component(const fs::path& component) {
  // The managed names are pure ASCII, so comparing raw bytes gives the same
  // answer as comparing a lossily decoded text would.
  return check_not_managed_folder(component.native());
}

ErrorOr<fs::path> validate_relative_path(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos)
    return fail(codes::invalid_path, "path is empty or contains a NUL character");
  if (text.front() == '/') return fail(codes::invalid_path, fmt::format("path escapes the project folder: {}", text));

  fs::path result;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    // Refused even where it would stay inside: the page never needs it.
    if (name == "..") return fail(codes::invalid_path, fmt::format("path escapes the project folder: {}", text));
    result /= fs::path(name);
  }
  if (result.empty()) return fail(codes::invalid_path, "path is empty");
  // Only the first component: a `.zarn` deeper down is an ordinary folder.
  if (is_managed_component(*result.begin()))
    return fail(codes::invalid_path, fmt::format("path points into a managed folder: {}", text));
  return result;
}

ErrorOr<fs::path> resolve_in_project(const fs::path& project, std::string_view text) {
  auto relative = TRY(validate_relative_path(text));
  const fs::path candidate = project / relative;

  std::error_code ec;
  const fs::path canonical_project = fs::canonical(project, ec);
  if (ec) return fail(codes::invalid_path, fmt::format("cannot resolve the project folder: {}", ec.message()));

  if (fs::symlink_status(candidate, ec).type() == fs::file_type::symlink)
    return fail(codes::invalid_path, fmt::format("path is a symbolic link: {}", text));

  // A dangling link counts as existing: skipping it would judge the path by
  // a folder above the link while its use would follow the link outside.
  fs::path existing = candidate;
  while (!fs::exists(fs::symlink_status(existing, ec))) {
    fs::path parent = existing.parent_path();
    if (parent.empty() || parent == existing) return candidate;
    existing = std::move(parent);
  }

  const fs::path canonical_existing = fs::canonical(existing, ec);
  if (ec) return fail(codes::invalid_path, fmt::format("cannot resolve a parent folder: {}", ec.message()));

  auto inside = below(canonical_project, canonical_existing);
  if (!inside) return fail(codes::invalid_path, fmt::format("path resolves outside the project folder: {}", text));
  if (!inside->empty() && is_managed_component(*inside->begin()))
    return fail(codes::invalid_path, fmt::format("path points into a managed folder: {}", text));
  return candidate;
}

}  // namespace corvane
