#include "base/utf8.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/history.hpp"
#include "zarn_client/open_projects.hpp"
#include "zarn_client/output_lines.hpp"
#include "zarn_client/position.hpp"
#include "zarn_client/savepoints.hpp"
#include "zarn_client/status.hpp"

#include "engine_failures.hpp"
#include "odd_names.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <fstream>
#include <functional>
#include <optional>

namespace corvane {
namespace {

TEST(ZarnClientEngineTest, ClassifiesFailureText) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"  [Error] Repository not found: /x/.zarn\n", "repoNotFound::Repository not found: /x/.zarn"},
      {"[Warn] slow\n[Error] Nothing staged\n[Error] Invalid head\n", "nothingStaged::Nothing staged"},
      {"[Error][Error] Invalid head\r\n", "invalidHead::Invalid head"},
      {"[Error] Nothing staged while connecting to remote", "remoteConnectFailed::Nothing staged while connecting to remote"},
      {"[Error] nothing staged", "unknown::nothing staged"},
      {"[Error] Repositories already exists", "repoAlreadyExists::Repositories already exists"},
      {"", "unknown::"},
      {"  first\nsecond  \n", "unknown::first\nsecond"},
      {"[Error] Damaged history: the stored version of a.txt at save point 3fa9 does not match its id 77b2\n",
       "corruptHistory::Damaged history: the stored version of a.txt at save point 3fa9 does not match its id 77b2"},
      {"[Error] cannot write blob: No space left on device\n",
       "insufficientDiskSpace::cannot write blob: No space left on device"},
      // What a server sent wins over whatever its quoted names say.
      {"[Error] The server sent a history zarn refuses: a name that holds a \"/\" at \"Repository not found/x\" in save point 3fa9\n",
       "serverHistoryRefused::The server sent a history zarn refuses: a name that holds a \"/\" at \"Repository not found/x\" in "
       "save point 3fa9"},
      {"[Error] The server sent an incomplete history: file version 77b2 of save point 3fa9 is missing\n",
       "serverHistoryIncomplete::The server sent an incomplete history: file version 77b2 of save point 3fa9 is missing"},
      {"[Error] The server's answer cannot be read (grpc://h:1/p): cannot fetch: error parsing REF pkt-line\n",
       "serverAnswerUnreadable::The server's answer cannot be read (grpc://h:1/p): cannot fetch: error parsing REF pkt-line"},
      {"[Error] The server sent too little for too long (grpc://h:1/p): the transfer carried 10 bytes in 700 s\n",
       "serverTooSlow::The server sent too little for too long (grpc://h:1/p): the transfer carried 10 bytes in 700 s"},
      {"[Error] The server names no branch to check out: its HEAD names none of the branches it holds (other)\n",
       "serverBranchMissing::The server names no branch to check out: its HEAD names none of the branches it holds (other)"},
      {"[Error] The server's branch main has diverged from the project's: the server is at 3fa9, the project at 77b2\n",
       "serverBranchDiverged::The server's branch main has diverged from the project's: the server is at 3fa9, the project at 77b2"},
      // A blocked move's detail is the paths alone, as the page lists them.
      {"[Error] Local changes would be overwritten by the revision sync: new.txt, \"odd name \\x01\"\n",
       "folderMoveBlocked::new.txt, \"odd name \\x01\""},
      {"[Error] Local changes would be overwritten by the revision sync\n",
       "folderMoveBlocked::Local changes would be overwritten by the revision sync"},
  };
  for (const auto& [stderr_text, expected] : cases) EXPECT_EQ(classify_engine_failure(stderr_text), expected);
}

// The table the engine's suite holds zarn's own lines to. A code zarn prints is a listed one and
// is taken as it stands, before any rule's words in its message; each rule's words give their
// code wherever they stand, with what follows them as the detail where the rule says so.
TEST(ZarnClientEngineTest, ReadsTheEnginesFailureTable) {
  for (std::string_view code : engine_failures::printed_codes) {
    EXPECT_TRUE(find_error_code(code)) << code;
    const std::string coded = std::string(code) + "::Repository not found: what follows the code is its detail";
    EXPECT_EQ(classify_engine_failure("[Warn] slow\n[Error] " + coded + "\n"), coded);
  }
  for (const auto& rule : engine_failures::word_rules) {
    EXPECT_TRUE(find_error_code(rule.code)) << rule.code;
    const std::string message = "before " + std::string(rule.words) + ": after";
    EXPECT_EQ(classify_engine_failure("[Error] " + message + "\n"),
              std::string(rule.code) + "::" + (rule.detail_after ? "after" : message));
  }
  EXPECT_EQ(classify_engine_failure("[Error] notACode::Unknown revision 3fa9\n"),
            std::string(engine_failures::unclassified_code) + "::notACode::Unknown revision 3fa9");
  // A listed code the engine does not print is words of the message, such as a file's name.
  EXPECT_EQ(classify_engine_failure("[Error] repoNotFound::x.psd: Permission denied\n"),
            std::string(engine_failures::unclassified_code) + "::repoNotFound::x.psd: Permission denied");
}

// Each layout the program can stand in, with what else lies about: the
// first regular file wins, a folder in a candidate's place does not count.
TEST(ZarnClientEngineTest, FindsTheEngineOfEachLayout) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::vector<std::string> files, folders;
    std::optional<std::string> found;  // relative to the program folder
  };
  const std::vector<Case> cases{
      {"build tree", {"prog/zarn"}, {}, "zarn"},
      {"bundle", {"prog/resources/bin/zarn", "prog/zarn"}, {}, "resources/bin/zarn"},
      {"installed under a prefix", {"libexec/corvane/zarn"}, {}, "../libexec/corvane/zarn"},
      {"a folder named zarn is passed over", {"libexec/corvane/zarn"}, {"prog/zarn"}, "../libexec/corvane/zarn"},
      {"nothing", {}, {"prog/zarn"}, std::nullopt},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    fs::create_directories(dir / "prog");
    for (const auto& folder : c.folders) fs::create_directories(dir / folder);
    for (const auto& file : c.files) {
      fs::create_directories((dir / file).parent_path());
      std::ofstream(dir / file) << "#!/bin/sh\n";
    }
    auto found = find_zarn_executable_in(dir / "prog");
    if (c.found) EXPECT_EQ(found, dir / "prog" / *c.found) << c.name;
    else EXPECT_EQ(found, std::nullopt) << c.name;
  }
}

TEST(ZarnClientEngineTest, TakesTheWarningLinesWithoutCredentials) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"[Warn] the scan was not kept: No space left on device\n", {"the scan was not kept: No space left on device"}},
      {"  [Warn]  slow \r\n[Error] Nothing staged\n[Warn] after\n", {"slow", "after"}},
      {"[Error] failed\nwarn: lower case\n[warn] lower marker\n", {}},
      {"", {}},
      {"[Warn] server unreachable: grpc://ann:s3cret@host:50051/repo\n", {"server unreachable: grpc://***@host:50051/repo"}},
      {"[Warn] https://token@a.example/x and https://b:c@d.example", {"https://***@a.example/x and https://***@d.example"}},
      {"[Warn] mail me@example.com at grpc://host/r@x", {"mail me@example.com at grpc://host/r@x"}},
      {"[Warn] bad \xff byte", {"bad \xef\xbf\xbd byte"}},
  };
  for (const auto& [stderr_text, expected] : cases) EXPECT_EQ(engine_warnings(stderr_text), expected) << stderr_text;
}

TEST(ZarnClientEngineTest, ReadsOnlyWholeProgressLines) {
  struct Case {
    std::string_view line;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> count;
  };
  const Case cases[] = {
      {"[Progress] 0 20000", std::pair<std::uint64_t, std::uint64_t>{0, 20000}},
      {"[Progress] 7 7", std::pair<std::uint64_t, std::uint64_t>{7, 7}},
      {"[Progress] 8 7", std::nullopt},   // more done than there is
      {"[Progress] 3", std::nullopt},
      {"[Progress] -1 4", std::nullopt},
      {"[Progress] 1 4 5", std::nullopt},
      {"[Progress]  1 4", std::nullopt},
      {"[Progress] 99999999999999999999999 1", std::nullopt},
      {"warning: [Progress] 1 4", std::nullopt},
      {"[Warning] disk nearly full", std::nullopt},
  };
  for (const auto& c : cases) {
    auto count = parse_progress_line(c.line);
    ASSERT_EQ(count.has_value(), c.count.has_value()) << c.line;
    if (count) EXPECT_EQ(std::pair(count->done, count->total), *c.count) << c.line;
  }
}

TEST(ZarnClientEngineTest, ParsesHeaderAndOrdersChanges) {
  auto header = parse_status_header("On branch feature/x revision 7 -> abc -> def\n");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->branch, "feature/x");
  EXPECT_EQ(header->revision, "abc");
  EXPECT_FALSE(parse_status_header("On branch main revision 3\n"));
  auto changes = parse_status_output("A img10.png\r\nA Img2.png\nA docs/x.md\nA  a b.txt \na x.txt\nAx.txt\nR x.txt\nA \n");
  std::vector<std::string> paths;
  for (const auto& c : changes) paths.push_back(c.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"docs/x.md", "a b.txt", "Img2.png", "img10.png"}));
}

// Folders before files at every level, a folder before what it holds, digit
// runs by value, case folded (Unicode too) and exact bytes breaking ties.
TEST(ZarnClientEngineTest, OrdersNestedChangesLikeTheTree) {
  auto changes = parse_status_output(
      "A b.txt\nA art/z.png\nA \u00c9clair.txt\nA art/sub/k.png\nA a10/x\nA B.txt\nA art/\nA \u00e9a.txt\n"
      "A art/sub/\nA a9/x\n");
  std::vector<std::string> paths;
  for (const auto& c : changes) paths.push_back(c.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a9/x", "a10/x", "art/", "art/sub/", "art/sub/k.png", "art/z.png", "B.txt",
                                             "b.txt", "\u00e9a.txt", "\u00c9clair.txt"}));
}

TEST(ZarnClientEngineTest, HistoryRecordsAndDates) {
  auto records = parse_history_record(
      "Date: ignored\nSignature: 3fa9c0e1\nParent: 77b2e1d4\nDate: Tue May 21 12:34:56 2024 +0900\n\n    Fix the cover\n    more\nA cover/front.png\n");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (SavepointInfo{"3fa9c0e1", "Fix the cover", "Tue May 21 12:34:56 2024 +0900"}));
  EXPECT_EQ(parse_utc_offset("+0900"), 32400);
  EXPECT_EQ(parse_utc_offset("-0130"), -5400);
  EXPECT_FALSE(parse_utc_offset("+09:00"));
}

// A note's lines are indented under the record's head: whatever they hold,
// they never read as keys, never open a record and never set a date.
TEST(ZarnClientEngineTest, NotesCannotForgeRecordKeys) {
  const std::string head = "Signature: 1111111111111111111111111111111111111111\nDate: 2024-05-21T12:34:56Z\n\n";
  struct Case {
    std::string name, note_lines, message;
  };
  const Case cases[] = {
      {"date", "    Date: March delivery to client\n", "Date: March delivery to client"},
      {"signature", "    Signature: fake\n", "Signature: fake"},
      {"keys after the first line", "    Fixes\n    Signature: fake\n    Date: 1999\n    Parent: 2222\n", "Fixes"},
      {"blank first line", "    \n    Signature: fake\n", "Signature: fake"},
      {"tab-indented key", "    \tDate: x\n", "Date: x"},
  };
  for (const auto& c : cases) {
    auto records = parse_history_record(head + c.note_lines);
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0], (SavepointInfo{std::string(40, '1'), c.message, "2024-05-21T12:34:56Z"})) << c.name;
    EXPECT_EQ(parse_record_parent(head + c.note_lines), std::nullopt) << c.name;
  }
  // Two records: the second's keys are its own, and the parent is the first's.
  auto two = parse_history_record(
      "Signature: aaaa\nParent: bbbb\nDate: d1\n\n    one\n    Parent: cccc\n\nSignature: bbbb\nDate: d2\n\n    two\n");
  EXPECT_EQ(two, (std::vector<SavepointInfo>{{"aaaa", "one", "d1"}, {"bbbb", "two", "d2"}}));
  EXPECT_EQ(parse_record_parent("Signature: aaaa\nParent: bbbb\n\n    Parent: cccc\n"), "bbbb");
}

TEST(ZarnClientEngineTest, OddNamesTravelQuotedAndComeBackWhole) {
  for (const auto& [name, quoted_by_engine] : testkit::odd_names()) {
    std::string quoted = quote_engine_name(name);
    if (quoted_by_engine) {
      EXPECT_TRUE(quoted.starts_with('"') && quoted.ends_with('"')) << quoted;
      EXPECT_EQ(quoted.find_first_of("\n\r\t"), std::string::npos) << quoted;
      EXPECT_EQ(base::lossy_utf8(quoted), quoted) << "quoted names are UTF-8";
    } else {
      EXPECT_EQ(quoted, name);
    }
    EXPECT_EQ(unquote_engine_name(quoted), name) << quoted;
    auto changes = parse_status_output("M " + quoted + "\n");
    ASSERT_EQ(changes.size(), 1u) << quoted;
    EXPECT_EQ(changes[0].path, name);
    auto line = parse_change_line("D  " + quoted + "  \r");
    ASSERT_TRUE(line) << quoted;
    EXPECT_EQ(line->letter, 'D');
    EXPECT_EQ(line->path, name);
  }
  for (std::string_view other : {"R x.txt", "Ax.txt", "a x.txt", "A ", "A", "A \"\"", ""})
    EXPECT_FALSE(parse_change_line(other)) << other;
}

TEST(ZarnClientEngineTest, StageBatchesBoundPathsAndBytes) {
  PathList paths;
  for (int i = 0; i < 7; ++i) paths.push_back("p" + std::to_string(i));  // 3 bytes each with the NUL
  auto sizes = [](const std::vector<PathRun>& batches) {
    std::vector<std::size_t> out;
    for (const auto& batch : batches) out.push_back(batch.count);
    return out;
  };
  EXPECT_EQ(sizes(stage_batches(paths, 3, 1000)), (std::vector<std::size_t>{3, 3, 1}));
  EXPECT_EQ(sizes(stage_batches(paths, 100, 6)), (std::vector<std::size_t>{2, 2, 2, 1}));
  const PathList long_then_short{std::string(50, 'l'), "a"};
  EXPECT_EQ(sizes(stage_batches(long_then_short, 100, 6)), (std::vector<std::size_t>{1, 1}))
      << "a path longer than the byte bound goes alone";
  EXPECT_TRUE(stage_batches(PathList{}, 3, 10).empty());
  std::string joined;
  for (const auto& batch : stage_batches(paths, 2, 1000)) joined += paths.nul_joined(batch.first, batch.count);
  EXPECT_EQ(joined, std::string("p0\0p1\0p2\0p3\0p4\0p5\0p6\0", 21)) << "in order, each once, each NUL-ended";
}

// The sorted look-up of collect_stageable_paths answers what the pairwise
// rule answers, entry by entry.
TEST(ZarnClientEngineTest, StageablePathsFollowThePairwiseRule) {
  const std::vector<ChangeEntry> changes{{"a/", "added"},      {"a/b.txt", "added"}, {"c/", "added"},
                                         {"d/", "deleted"},    {"d/x", "deleted"},   {"e/", "added"},
                                         {"e.txt", "added"},   {"f/", "added"},      {"f/g/", "added"},
                                         {"f/g/h", "added"},   {"ab/", "added"},     {"a", "modified"}};
  const ChangeList list(changes);
  std::vector<std::string> pairwise;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (is_stageable_change(list, list[i])) pairwise.push_back(std::string(list[i].path));
  auto collected = collect_stageable_paths(list);
  EXPECT_EQ(std::vector<std::string>(collected.begin(), collected.end()), pairwise);
  EXPECT_EQ(pairwise, (std::vector<std::string>{"a/b.txt", "c/", "d/", "d/x", "e/", "e.txt", "f/g/h", "ab/", "a"}));
}

TEST(ZarnClientEngineTest, MissingEngineAnswersNotFound) {
  testkit::TempDir dir;
  auto settings = std::make_shared<Settings>(dir / "settings.json");
  ZarnClient client(std::nullopt, settings);
  auto result = run_zarn(client, dir.path(), {"status"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "zarnNotFound::zarn binary not found");
}

class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::filesystem::path(CORVANE_BIN_DIR) / "zarn-test";  // the engine build with the suites' hooks
    if (!std::filesystem::exists(engine_)) GTEST_SKIP() << "build/bin/zarn-test is not built yet";
    project_ = (dir_ / "My Project (2)").string();
    std::filesystem::create_directories(project_);
    client_ = std::make_unique<ZarnClient>(engine_, std::make_shared<Settings>(dir_ / "settings.json"));
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(std::filesystem::path(project_) / name) << text; }

  testkit::TempDir dir_;
  std::filesystem::path engine_;
  std::string project_;
  std::unique_ptr<ZarnClient> client_;
};

TEST_F(RealEngineTest, RegisterSaveAndReadBack) {
  auto first = open_folder_as_project(*client_, project_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->newly_initialized);
  EXPECT_EQ(first->name, "My Project (2)");
  EXPECT_FALSE(open_folder_as_project(*client_, project_)->newly_initialized);

  write("a.txt", "hello");
  auto status = read_project_status(*client_, project_);
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(status->size(), 1u);
  EXPECT_EQ((*status)[0], (ChangeEntry{"a.txt", "added"}));

  auto no_save = make_savepoint(*client_, project_, "x", std::nullopt);  // first save asks; nobody answers
  ASSERT_FALSE(no_save);
  EXPECT_EQ(no_save.error(), "cancelled::initial recording cancelled");
}

TEST_F(RealEngineTest, SecondClaimFailsAtOnce) {
  ASSERT_TRUE(open_folder_as_project(*client_, project_));
  auto project = lookup_open_project(*client_, project_);
  ASSERT_TRUE(project);
  auto claim = SavepointClaim::try_take(project->handle);
  ASSERT_TRUE(claim);
  auto second = make_savepoint(*client_, project_, "x", std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "savepointInProgress::a save point is already being recorded for this project");
}

// An open project whose folder goes (deleted, renamed, its drive unplugged)
// is said to be missing, with where it was, by every engine run: never as an
// engine that could not be found. Where the folder is back, runs work again.
TEST_F(RealEngineTest, AFolderThatDisappearsIsReportedMissingWithItsPlace) {
  ASSERT_TRUE(open_folder_as_project(*client_, project_));
  const std::filesystem::path moved = dir_ / "moved away";
  const std::string missing = "projectFolderMissing::" + project_;
  for (auto gone : {std::function<void()>([&] { std::filesystem::rename(project_, moved); }),
                    std::function<void()>([&] {
                      std::filesystem::rename(moved, project_);
                      std::filesystem::remove_all(project_);
                    })}) {
    gone();
    EXPECT_EQ(testkit::error_of(run_zarn(*client_, project_, {"status"})), missing);
    EXPECT_EQ(testkit::error_of(read_project_status(*client_, project_)), missing);
    EXPECT_EQ(testkit::error_of(read_position(*client_, project_)), missing);
  }
  std::filesystem::create_directories(project_);
  // A folder that is there again is the engine's to judge.
  auto again = run_zarn(*client_, project_, {"status"});
  EXPECT_TRUE(again || !has_code(again.error(), codes::project_folder_missing)) << (again ? std::string() : again.error().text());
}

}  // namespace
}  // namespace corvane
