#pragma once

// WASI preview 1 for plugins, written here because the interpreter brings
// none. The guest sees only its pre-opened folders ("/data", "/zarn-data");
// every path stays beneath them: no "..", no absolute paths, and no symbolic
// link is followed on the way (the pre-opened folder itself may be one).

#include "base/unique_fd.hpp"
#include "core/error.hpp"
#include "plugin/manifest.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::plugin {

struct HostFunction;

using base::UniqueFd;

// A folder's listing kept between fd_readdir calls, so that a guest reading
// on where it stopped costs the host no new pass over the folder
// (folder_listing.hpp).
class FolderListing;
struct FolderListingClose {
  void operator()(FolderListing* listing) const;
};

struct WasiDescriptor {
  enum class Kind { Stdin, Stdout, Stderr, File, Directory } kind;
  UniqueFd fd;                             // none for the three standard streams
  bool writable = false;                   // the mount allows changes
  bool can_read = false;                   // opened with read access
  bool can_write = false;                  // opened with write access
  std::optional<std::string> preopen_name;  // "/data" for a pre-opened folder
  std::unique_ptr<FolderListing, FolderListingClose> listing;  // folders only, once listed
};

class WasiContext {
 public:
  WasiContext();
  WasiContext(WasiContext&&) = default;
  WasiContext& operator=(WasiContext&&) = default;

  // Opens the folder (a link to it is followed) and gives the guest the next
  // descriptor for it.
  ErrorOr<void> preopen(std::string guest_path, const std::filesystem::path& folder, bool writable);

  std::map<std::uint32_t, WasiDescriptor>& descriptors() { return descriptors_; }

 private:
  std::map<std::uint32_t, WasiDescriptor> descriptors_;
};

inline constexpr std::string_view wasi_module = "wasi_snapshot_preview1";
inline constexpr std::size_t max_wasi_descriptors = 256;

// What making an entry in a mounted folder (a file, a folder, a link) costs
// the plugin's budget beside the blocks it takes: the 16 KiB a file system
// sets aside per inode by default, which also pays for the folder holding
// the entry. So a use makes at most about 6,100 entries.
inline constexpr std::uint64_t disk_entry_fuel = 16'384;

// Every preview 1 function; those without meaning here answer ENOSYS.
const std::vector<HostFunction>& wasi_functions();

// The context for one use: "/data" when `filesystem` is "read" (read-only) or
// "read_write", and "/zarn-data" read-only when a project is given, the
// plugin may read fragments and `.zarn/immutable` is a folder.
ErrorOr<WasiContext> build_plugin_wasi_context(const std::filesystem::path& plugin_folder,
                                               const PermissionsSection& permissions,
                                               const std::optional<std::filesystem::path>& project_folder);

}  // namespace corvane::plugin
