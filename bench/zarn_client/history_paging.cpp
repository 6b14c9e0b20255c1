// Times the pages of a long history as the page reads them: a project with
// many save points (made inside the engine in one run), read page by page
// from the newest to the oldest through the engine client.

#include "core/settings.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/history.hpp"
#include "zarn_client/open_projects.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace corvane;

namespace {

// Creates a project with the requested number of save points, then reads its history page by page
// and times each read. The last hash of one page is the starting point of the next. The temp
// folder is declared before the client in main, so it is deleted only after the client is gone.
// The exit code checks the walk as well: it is 0 only if the save points seen equal the number
// requested.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "zarn-client-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // With an error code remove_all reports a failed delete there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  unsigned long page_size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  auto engine = find_zarn_executable();
  if (!engine) {
    std::fprintf(stderr, "no zarn beside this program\n");
    return 1;
  }
  TempFolder temp;
  auto project = (temp.path / "project").string();
  std::filesystem::create_directories(project);
  ZarnClient client(engine, std::make_shared<Settings>(temp.path / "settings.json"));
  auto opened = open_folder_as_project(client, project);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().text().c_str());
    return 1;
  }
  auto made_at = std::chrono::steady_clock::now();
  auto made = run_zarn_command(client, project, {"test-fake-history", std::to_string(count)});
  if (!made) {
    std::fprintf(stderr, "history failed: %s\n", made.error().text().c_str());
    return 1;
  }
  std::printf("made %lu save points in %.0f ms\n", count, milliseconds_since(made_at));

  // Empty means that the first page starts at the newest save point.
  std::optional<std::string> after;
  unsigned long pages = 0, seen = 0;
  double total = 0, slowest = 0;
  while (true) {
    auto start = std::chrono::steady_clock::now();
    auto page = read_history_page(client, project, after, static_cast<std::uint32_t>(page_size));
    // Taken before the checks and the printing, so it covers the read alone.
    double ms = milliseconds_since(start);
    if (!page) {
      std::fprintf(stderr, "page failed: %s\n", page.error().text().c_str());
      return 1;
    }
    // The end shows as an empty page, which is not counted: 10,000 save points in pages of 100
    // take 101 reads and count as 100 pages.
    if (page->empty()) break;
    ++pages;
    seen += page->size();
    total += ms;
    slowest = std::max(slowest, ms);
    // Prints the first page, every tenth and any short one; 100 full pages give 11 lines.
    if (pages == 1 || pages % 10 == 0 || page->size() < page_size)
      std::printf("page %4lu (%3zu save points, %5lu seen): %7.2f ms\n", pages, page->size(), seen, ms);
    after = page->back().hash;
  }
  // The check on `pages` avoids a division by zero when the first read is already empty.
  std::printf("%lu pages of %lu, %lu save points: mean %.2f ms, slowest %.2f ms per page\n", pages, page_size, seen,
              pages ? total / static_cast<double>(pages) : 0.0, slowest);
  return seen == count ? 0 : 1;
}
