#pragma once
// Handing folders, files and addresses to the desktop's default handlers,
// and showing a file selected in the file manager. Main thread.

#include "core/error.hpp"
#include "core/opener.hpp"

#include <filesystem>
#include <string>

namespace corvane {

// On failure the system's own text, under `no_default_application_code`
// when no application handles that kind of file and `open_failed_code` when
// the one that does could not be started.
ErrorOr<void> open_uri(const std::string& uri);
ErrorOr<void> open_path(const std::filesystem::path& path);

// Asks the file manager (its D-Bus interface) to show the item selected;
// without one, opens the folder that holds it.
ErrorOr<void> reveal_item_in_folder(const std::filesystem::path& path);

// The application's `Opener` on this desktop.
class DesktopOpener final : public Opener {
 public:
  ErrorOr<void> open_path(const std::filesystem::path& path) override;
  ErrorOr<void> reveal_path(const std::filesystem::path& path) override;
};

}  // namespace corvane
