#pragma once
// The managed `settings` object: only where settings.json lies. Every read
// or change goes to the file under its lock (settings_file.hpp), so the one
// shared object needs no lock of its own.

#include <filesystem>

namespace corvane {

class Settings {
 public:
  explicit Settings(std::filesystem::path settings_json) : path_(std::move(settings_json)) {}

  // settings.json in the application-data folder.
  static Settings in_app_data(const std::filesystem::path& app_data_folder);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace corvane
