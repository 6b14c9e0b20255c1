// Prints how long the file history takes to walk a 5,000-save-point branch
// and how long a whole-folder restore plan takes over 20,000 files.

#include "core/settings.hpp"
#include "versions/file_history.hpp"
#include "versions/version_restore.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/history.hpp"
#include "zarn_client/open_projects.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

using namespace corvane;
namespace fs = std::filesystem;

namespace {

// Builds two projects under one temp folder and drives both through the same engine client. The
// first puts one real save of a file beneath a long run of generated save points, walks that
// file's history page by page, then asks for the first page once more. The second saves a tree of
// files, rewrites half of them, saves again and plans the way back to the first save, whose hash
// `commit_all` hands over. Set-up and the timed walk and plan must succeed, or main returns early
// with an error.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns the exit code, so main can print and leave in one statement.
int fail_with(const std::string& what) {
  std::fprintf(stderr, "versions_bench: %s\n", what.c_str());
  return 1;
}

// Stages the whole project, commits it and returns the hash of the last record in the engine's
// output. An empty string means that the commit failed or its output held no record.
std::string commit_all(ZarnClient& client, const std::string& project, const std::string& message) {
  // A failed stage does not end the function: a status scan with reset runs instead, and the
  // commit that follows decides the outcome.
  auto staged = run_zarn(client, project, {"stage", "--scan", "."});
  if (!staged) (void)run_zarn(client, project, {"status", "--scan", "--reset"});
  auto committed = run_zarn(client, project, {"commit", message});
  if (!committed) return {};
  auto records = parse_history_record(*committed);
  return records.empty() ? std::string() : records.back().hash;
}

}  // namespace

int main() {
  auto engine = find_zarn_executable();
  if (!engine) return fail_with("zarn is not built beside this program");
  char pattern[] = "/tmp/corvane-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return fail_with("cannot make a temp folder");
  const fs::path root = pattern;
  ZarnClient client(engine, std::make_shared<Settings>(root / "settings.json"));

  {
    const std::string project = (root / "history").string();
    fs::create_directories(project);
    if (auto opened = open_folder_as_project(client, project); !opened) return fail_with(opened.error().text());
    std::ofstream(fs::path(project) / "tracked.txt") << "v1";
    if (auto scan = run_zarn(client, project, {"status", "--scan", "--reset"}); !scan) return fail_with(scan.error().text());
    (void)run_zarn(client, project, {"stage", "--scan", "tracked.txt"});
    (void)run_zarn(client, project, {"commit", "first"});
    // With the real "first" commit, 4999 generated ones make 5,000 save points.
    if (auto fake = run_zarn(client, project, {"test-fake-history", "4999"}); !fake) return fail_with(fake.error().text());
    auto start = std::chrono::steady_clock::now();
    // Empty for the first request; afterwards it holds the `next` value of the page before, and a
    // page without one ends the walk.
    std::optional<std::string> after;
    std::size_t calls = 0, entries = 0;
    do {
      auto page = file_history_page(client, project, "tracked.txt", after, 20);
      if (!page) return fail_with(page.error().text());
      // Calls and entries are counted apart, because a page need not hold 20 entries.
      ++calls;
      entries += page->entries.size();
      after = page->next;
    } while (after);
    std::printf("get_file_history over 5000 save points: %zu calls, %zu entries, %.2f s\n", calls, entries,
                seconds_since(start));
    // Repeats only the first request, so this figure compares with one page and not with the whole
    // walk.
    start = std::chrono::steady_clock::now();
    auto again = file_history_page(client, project, "tracked.txt", std::nullopt, 20);
    std::printf("get_file_history again (deltas cached): %.3f s%s\n", seconds_since(start), again ? "" : " (failed)");
  }

  {
    // A project of its own keeps the generated history out of this measurement.
    const std::string project = (root / "restore").string();
    fs::create_directories(project);
    if (auto opened = open_folder_as_project(client, project); !opened) return fail_with(opened.error().text());
    // 100 folders of 200 files make the 20,000 files.
    for (int folder = 0; folder < 100; ++folder) {
      fs::create_directories(fs::path(project) / std::to_string(folder));
      for (int file = 0; file < 200; ++file)
        std::ofstream(fs::path(project) / std::to_string(folder) / (std::to_string(file) + ".txt")) << "first " << file;
    }
    auto first = commit_all(client, project, "first");
    // Rewrites the even-numbered files, 100 per folder and 10,000 in all. The new text is one byte
    // longer than the old ("second 0" against "first 0"), so the sizes change too.
    for (int folder = 0; folder < 100; ++folder)
      for (int file = 0; file < 200; file += 2)
        std::ofstream(fs::path(project) / std::to_string(folder) / (std::to_string(file) + ".txt")) << "second " << file;
    auto second = commit_all(client, project, "second");
    // Has to come before the plan, which parses `first` as a revision and dereferences the result.
    if (first.empty() || second.empty()) return fail_with("cannot record the restore fixture");
    auto start = std::chrono::steady_clock::now();
    auto plan = plan_restore_all(client, project, *RevisionId::parse(first));
    if (!plan) return fail_with(plan.error().text());
    std::printf("plan_restore_all over 20000 files: %zu modified, %.2f s\n", plan->modified.size(), seconds_since(start));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
