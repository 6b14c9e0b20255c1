/*
 * Damages a small history on disk in several ways and checks what five read operations then
 * report. For each case fresh_history makes two savepoints, the case's damage function spoils one
 * object file or the pack, and errors_of_every_reader collects an error text per reader to hold
 * against the case's table. The order matters: the damage functions read blob and first_ when they
 * run, so both have to be set for the current project first.
 */
#include "versions/version_compare.hpp"
#include "versions/viewing.hpp"
#include "zarn_client/file_info.hpp"
#include "zarn_client/history.hpp"
#include "zarn_client/maintenance.hpp"

#include "versions_fixture.hpp"
#include "error_text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A history whose stored bytes are cut or garbled: every reader the page offers ends with the
// damage code and names what it knows, never hangs and never answers an unknown revision.
class DamagedHistoryTest : public testkit::VersionsProject {
 protected:
  // Each case damages a history of its own, in a project folder of its own.
  void fresh_history(std::size_t n) {
    project_ = (dir_ / ("Project " + std::to_string(n))).string();
    fs::create_directories(project_);
    auto opened = open_folder_as_project(*client_, project_);
    ASSERT_TRUE(opened) << opened.error();
    write("notes/a.txt", "the first version of a, long enough to deflate into a few dozen bytes\n");
    write("b.txt", "bee\n");
    first_ = savepoint("one");
    write("notes/a.txt", "the second version\n");
    second_ = savepoint("two");
  }

  // Objects lie in a folder named by the first two characters of their id: an id starting with
  // ab12 is found at objects/ab/12 and so on.
  fs::path object(const std::string& id) const { return at(".zarn/git/objects/" + id.substr(0, 2) + "/" + id.substr(2)); }
  // Asks the engine for the hash of notes/a.txt at the first savepoint. The empty string given on
  // failure is caught by the length check in the test.
  std::string blob_of_first() {
    auto info = zarn_file_info(*client_, project_, *RevisionId::parse(first_), {"notes/a.txt"});
    EXPECT_TRUE(info) << info.error();
    return info ? info->at("notes/a.txt").hash.value_or("") : "";
  }

  // The error of each reader, "" when it answered.
  std::map<std::string, std::string> errors_of_every_reader() {
    const auto first = *RevisionId::parse(first_);
    const auto second = *RevisionId::parse(second_);
    auto error = [](const auto& result) { return result ? std::string() : result.error().text(); };
    std::map<std::string, std::string> errors;
    errors["verify_repository"] = error(verify_repository(*client_, project_));
    errors["list_all_files_at"] = error(list_all_files_at(*client_, project_, first));
    errors["export_preview_file"] =
        error(export_version_to(*client_, project_, first, "notes/a.txt", (dir_ / "exported.txt").string()));
    errors["get_history"] = error(read_history_page(*client_, project_, std::nullopt, 100));
    errors["compare"] = error(diff_lines(*client_, project_, first, second, "notes/a.txt"));
    return errors;
  }

  std::string first_, second_;
};

TEST_F(DamagedHistoryTest, EveryReaderReportsTheDamageWithItsCode) {
  // Stored objects may be read-only, and resizing needs write permission, so that is granted
  // first.
  auto cut_half = [](fs::path file) {
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    fs::resize_file(file, fs::file_size(file) / 2);
  };
  auto cut_to_nothing = [](fs::path file) {
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    fs::resize_file(file, 0);
  };
  // Flipping the lowest bit keeps the length and changes only the last byte, which belongs to the
  // checksum that ends a zlib stream. The seek between get and put is required when one fstream
  // switches from reading to writing.
  auto flip_last = [](fs::path file) {
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(-1, std::ios::end);
    char c = 0;
    f.get(c);
    f.seekp(-1, std::ios::end);
    f.put(static_cast<char>(c ^ 1));
  };
  // Packing gathers the loose objects into a pack file, so cutting that file hits both savepoints
  // at once. If no pack is found, the empty path makes fs::permissions throw, which fails the
  // test.
  auto pack = [this] {
    auto packed = gc_repository(*client_, project_);
    EXPECT_TRUE(packed) << packed.error();
    for (const auto& e : fs::directory_iterator(at(".zarn/git/objects/pack")))
      if (e.path().extension() == ".pack") return e.path();
    return fs::path();
  };
  std::string blob;
  // "@first" stands for the hash of the case's first save point.
  const std::string path_at_first = "notes/a.txt at save point @first";
  // list_all_files_at and get_history are left out because they need names and savepoints, not the
  // contents of notes/a.txt.
  const std::map<std::string, std::string> blob_named{{"verify_repository", "notes/a.txt of save point @first"},
                                                      {"export_preview_file", path_at_first},
                                                      {"compare", path_at_first}};
  struct Case {
    std::string name;
    std::function<void()> damage;
    // Per reader the text its error holds; a reader left out may answer, as it needs none of
    // the damaged bytes.
    std::map<std::string, std::string> named;
  } cases[] = {
      {"the first version of notes/a.txt cut in half",
       [&] { cut_half(object(blob)); },
       blob_named},
      {"the first version of notes/a.txt cut to nothing",
       [&] { cut_to_nothing(object(blob)); },
       blob_named},
      {"its checksum garbled",
       [&] { flip_last(object(blob)); },
       blob_named},
      {"the first save point cut in half",
       [&] { cut_half(object(first_)); },
       {{"verify_repository", "@first"},
        {"list_all_files_at", "@first"},
        {"export_preview_file", "@first"},
        {"get_history", "@first"},
        {"compare", "@first"}}},
      {"the packed history cut to nothing",
       [&] { cut_to_nothing(pack()); },
       {{"verify_repository", "is damaged"},
        {"list_all_files_at", "is damaged"},
        {"export_preview_file", "is damaged"},
        {"get_history", "is damaged"},
        {"compare", "is damaged"}}},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    fresh_history(n);
    blob = blob_of_first();
    // Forty hexadecimal digits are a full SHA-1 id; an empty hash from a failed lookup would send
    // the damage to the wrong path.
    ASSERT_EQ(blob.size(), 40u);
    c.damage();
    for (const auto& [reader, error] : errors_of_every_reader()) {
      auto named = c.named.find(reader);
      // An answer is accepted only from a reader the case doesn't name. One that fails without
      // being named must still carry the damage code.
      if (error.empty()) {
        EXPECT_TRUE(named == c.named.end()) << c.name << ": " << reader << " answered";
        continue;
      }
      EXPECT_TRUE(error.starts_with("corruptHistory::Damaged history: ")) << c.name << ": " << reader << ": " << error;
      if (named == c.named.end()) continue;
      std::string wanted = named->second;
      if (auto at = wanted.find("@first"); at != std::string::npos) wanted.replace(at, 6, first_);
      EXPECT_NE(error.find(wanted), std::string::npos) << c.name << ": " << reader << ": " << error << "\n(names " << wanted << ")";
    }
    // An export that fails may not leave a file behind, not even a partial one.
    EXPECT_FALSE(fs::exists(dir_ / "exported.txt")) << c.name;
  }
}

}  // namespace
}  // namespace corvane
