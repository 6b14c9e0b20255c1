#pragma once
// The part of plugin.toml that names the output ZIP.
#include "result.hpp"

#include <string>
#include <string_view>

namespace bundleseal {

struct PackageNameVersion {
  std::string name;
  std::string version;
};

// Parses the text of plugin.toml and takes `package.name` and
// `package.version`; everything else in the file is ignored. The error is the
// reader's description, which may span several lines.
Result<PackageNameVersion> read_package_name_version(std::string_view toml_text);

// `{name}-v{version}.zip`, refused when either part could lead the file out
// of the working folder or is a name the application would not install.
Result<std::string> default_output_name(const PackageNameVersion& package);

}  // namespace bundleseal
