#pragma once
// A picture of what the virtual display shows, taken from outside the
// application, so a test can photograph a window at the moment it chooses.

#include <filesystem>
#include <string>

namespace corvane::guitest {

// Writes the largest mapped top-level window of the display named by
// DISPLAY as a PNG. Answers an empty text on success, else what failed.
std::string save_largest_window(const std::filesystem::path& png);

}  // namespace corvane::guitest
