#pragma once
// Handing a path to the desktop: open it with the default application, or
// show it in the file manager. The shell installs the desktop's opener as a
// state object; tests install the recording one.

#include "core/app.hpp"
#include "core/error.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The codes of an opener's failures: no application on this desktop opens
// that kind of file, or the one that does could not be started (a handler
// that needs a terminal where there is none, a program that will not run).
// The system's own words follow the code, for the log.
inline constexpr std::string_view no_default_application_code = codes::no_default_application.name();
inline constexpr std::string_view open_failed_code = codes::open_failed.name();

class Opener {
 public:
  virtual ~Opener() = default;
  virtual ErrorOr<void> open_path(const std::filesystem::path& path) = 0;
  virtual ErrorOr<void> reveal_path(const std::filesystem::path& path) = 0;
};

// Remembers every request and answers with a preset failure, if any.
class RecordingOpener final : public Opener {
 public:
  struct Request {
    std::string action;  // "open" or "reveal"
    std::filesystem::path path;
    bool operator==(const Request&) const = default;
  };

  ErrorOr<void> open_path(const std::filesystem::path& path) override { return record("open", path); }
  ErrorOr<void> reveal_path(const std::filesystem::path& path) override { return record("reveal", path); }

  void fail_with(std::string error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  ErrorOr<void> record(const char* action, const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    requests_.push_back({action, path});
    if (!failure_.empty()) return fail(Error::from_text(failure_));
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::string failure_;
};

// The installed opener; "opener is not available" before the shell set one.
ErrorOr<std::shared_ptr<Opener>> app_opener(const App& app);

}  // namespace corvane
