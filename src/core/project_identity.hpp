#pragma once
// Which folder a project is, beyond its path text: the steps that move or
// delete a project's managed folders compare against the identity recorded
// at opening, so a folder that was moved, replaced by a copy or swapped for a
// link is never touched.

#include "core/error.hpp"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace corvane {

struct ProjectDirectoryIdentity {
  std::filesystem::path canonical;  // every link, "." and ".." resolved
  std::uint64_t volume = 0;         // device number of the folder itself
  std::uint64_t file_id = 0;        // inode number
  bool operator==(const ProjectDirectoryIdentity&) const = default;
};

struct DirectoryNumbers {
  std::uint64_t volume = 0;
  std::uint64_t file_id = 0;
};

// Canonical path, then the numbers of that path seen without following a
// link. Errors: "historyDeleteFailed::<system text>", or
// "historyDeleteFailed::project is not a normal directory".
ErrorOr<ProjectDirectoryIdentity> identify_project_directory(const std::filesystem::path& folder);

// Device and inode numbers of a real directory (a link to one is refused).
ErrorOr<DirectoryNumbers> check_normal_directory(const std::filesystem::path& canonical);

// True only when `path` is the recorded canonical path (byte for byte or
// component by component) and still the same real directory there.
bool identity_matches(const ProjectDirectoryIdentity& identity, const std::filesystem::path& path);

// Removes a folder with its contents, anything else (a link included, never
// its target) as one entry. False when the inspection or removal fails.
bool remove_path(const std::filesystem::path& path);

// Stored form {"canonical", "volume", "file_id"}, in that order where the
// JSON type keeps insertion order. The path goes in as its raw bytes, so a
// path that is not UTF-8 makes the strict encoder fail the save rather than
// store a different path.
void to_json(nlohmann::json& json, const ProjectDirectoryIdentity& identity);
void to_json(nlohmann::ordered_json& json, const ProjectDirectoryIdentity& identity);

// Reads the stored form: an object with all three keys, `canonical` a string
// and the numbers JSON integers from 0 to 2^64-1. Unknown keys are skipped.
ErrorOr<ProjectDirectoryIdentity> project_identity_from_json(const nlohmann::json& json);
ErrorOr<ProjectDirectoryIdentity> project_identity_from_json(const nlohmann::ordered_json& json);

}  // namespace corvane
