#pragma once
// Plugin versions: major.minor.patch with optional pre-release and build
// metadata. Unlike common semantic-version orderings, build metadata takes
// part in the order, so two versions are equal only when their texts are:
// a plugin floor must never let "1.0.0+a" replace "1.0.0+b".

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::plugin {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::vector<std::string> build;

  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// The strict form only: no "v" prefix, no missing parts, no surrounding
// white space, no leading zeros in numbers or numeric pre-release parts.
std::optional<Version> parse_version(std::string_view text);

// major.minor.patch, then "-" and the pre-release, then "+" and the build.
std::string canonical_text(const Version& version);

// The plugin interface version this host offers.
inline constexpr std::string_view host_plugin_version = "0.2.1";

}  // namespace corvane::plugin
