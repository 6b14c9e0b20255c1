#pragma once
// The children of a process, read from /proc, and whether one has ended: a
// test that holds a child at a known moment can wait until that child is
// gone before letting go of what held it.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testkit {

namespace detail {
// The state letter and parent of a process; false once it is gone.
inline bool read_stat(pid_t pid, char& state, pid_t& parent) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  return static_cast<bool>(rest >> state >> parent);
}
}  // namespace detail

// The children whose program name starts with `program` (all when empty).
inline std::vector<pid_t> children_of(pid_t parent, std::string_view program = {}) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    pid_t of = 0;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (!detail::read_stat(pid, state, of) || of != parent || state == 'Z') continue;
    std::string comm;
    std::getline(std::ifstream(it->path() / "comm"), comm);
    if (comm.starts_with(program)) out.push_back(pid);
  }
  return out;
}

// Ended: reaped, a zombie, or a process of another parent under the number.
inline bool has_ended(pid_t pid, pid_t parent) {
  char state = 0;
  pid_t of = 0;
  return !detail::read_stat(pid, state, of) || state == 'Z' || of != parent;
}

}  // namespace corvane::testkit
