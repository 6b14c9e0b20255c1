// Leftovers beside a place the user chose, found through their notes in the
// application-data folder after the run that made them was killed.

#include "core/temp_item_notes.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

namespace corvane {
namespace {
namespace fs = std::filesystem;

// Plays both the run that left an item and the later clean-up in one process. An item goes when
// the noted owner is gone and nobody holds a lock on it; a living owner is enough to keep it.
TEST(NotedLeftovers, RemovesWhatAGoneRunNotedUnlessALiveRunHoldsIt) {
  struct Case {
    std::string name;
    bool folder;
    bool locked;  // a live run holds the file's lock
    bool owner_gone;
    bool removed;
  };
  // The first three rows are files and the last two folders. The second row is the telling one:
  // the owner's id is gone, yet the held lock keeps the file.
  const std::vector<Case> cases{
      {"Work.corvane.tmp", false, false, true, true},
      {"Work.corvane.tmp", false, true, true, false},
      {"Work.corvane.tmp", false, false, false, false},
      {".Restored.corvane-restore-4242-0", true, false, true, true},
      {".Restored.corvane-restore-4242-0", true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.locked ? " locked" : "") + (c.owner_gone ? " owner gone" : " owner alive"));
    testkit::TempDir dir;
    const fs::path place = dir / "chosen";
    fs::create_directories(place);
    // The user's own archive shares the beginning of its name with the leftover, so matching too
    // loosely would delete it.
    std::ofstream(place / "Work.corvane") << "the user's archive";
    const fs::path item = place / c.name;
    if (c.folder) {
      fs::create_directories(item / ".zarn");
      std::ofstream(item / ".zarn" / "f") << "restored";
    } else {
      std::ofstream(item) << "partial archive";
    }
    // An flock lock belongs to the open file description, so this descriptor blocks the clean-up's
    // own attempt even though both run in the same process.
    int holder = c.locked ? ::open(item.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (c.locked) ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    // For a folder the noted prefix stops before the final counter, so "...-4242-" has to find
    // "...-4242-0". For a file it is the full name.
    const std::string prefix = c.folder ? ".Restored.corvane-restore-4242-" : c.name;
    // The variable has to live until the checks are done, because destroying it removes the note
    // and the clean-up would find nothing.
    auto note = TempItemNote::write(dir / "data", place, prefix);
    // The note carries this process's id; the clean-up runs as another one.
    const auto noted_by = static_cast<std::uint32_t>(::getpid());
    // Pretends to be the process with the next id, so the note looks like another run's, and
    // answers the liveness question from the table instead of the system.
    TempCleanupContext context{noted_by + 1, 0, [&](std::uint32_t pid) { return pid == noted_by && !c.owner_gone; }};
    EXPECT_EQ(remove_noted_leftovers(dir / "data", context), c.removed ? 1u : 0u);
    EXPECT_EQ(fs::exists(item), !c.removed);
    EXPECT_TRUE(fs::exists(place / "Work.corvane")) << "entries outside the note stay";
    // This depends on the owner alone. In the locked row the note is gone although its file stays.
    EXPECT_EQ(fs::is_empty(dir / "data" / "temp-items"), c.owner_gone) << "a gone run's note goes with its items";
    if (holder >= 0) ::close(holder);
  }
}

// The inner block ends the note's life, and its destructor deletes the note file, so a run that
// ends normally leaves no work for the clean-up.
TEST(NotedLeftovers, AFinishedRunTakesItsNoteAlong) {
  testkit::TempDir dir;
  { auto note = TempItemNote::write(dir / "data", dir.path(), "x.corvane.tmp"); }
  EXPECT_TRUE(fs::is_empty(dir / "data" / "temp-items"));
  TempCleanupContext context{1, 0, [](std::uint32_t) { return false; }};
  EXPECT_EQ(remove_noted_leftovers(dir / "data", context), 0u);
  // A data folder that does not exist counts as nothing to do, as on a first start.
  EXPECT_EQ(remove_noted_leftovers(dir / "missing", context), 0u);
}

// Linux file names are bytes and need not be UTF-8. Neither 0xff nor an 0xe9 followed by a dot is
// valid there, so a note that replaced such bytes would point at a folder that does not exist and
// the leftover would stay.
TEST(NotedLeftovers, ANoteKeepsNamesThatAreNotUtf8AsTheirBytes) {
  testkit::TempDir dir;
  const fs::path place = dir / "Ill\xffustrations";
  const std::string prefix = ".Caf\xe9.corvane-restore-";
  fs::create_directories(place / (prefix + "1"));
  std::ofstream(place / "kept.txt") << "the user's file";
  auto note = TempItemNote::write(dir / "data", place, prefix);
  ASSERT_FALSE(fs::is_empty(dir / "data" / "temp-items"));
  const auto noted_by = static_cast<std::uint32_t>(::getpid());
  // Reports the noting process as gone, which leaves the name match as the thing under test.
  TempCleanupContext context{noted_by + 1, 0, [](std::uint32_t) { return false; }};
  EXPECT_EQ(remove_noted_leftovers(dir / "data", context), 1u);
  EXPECT_FALSE(fs::exists(place / (prefix + "1")));
  EXPECT_TRUE(fs::exists(place / "kept.txt"));
}

TEST(NotedLeftovers, NotesReadBackAndStrangeNotesNameNothing) {
  const TempItemNoteRecord note{"/home/a/Ill\xffustrations", ".x.corvane-restore-7-"};
  // Writing and parsing must give the same bytes back, the invalid 0xff included.
  EXPECT_EQ(parse_temp_item_note(temp_item_note_text(note)), note);
  // A note an earlier build wrote, its folder plain UTF-8.
  EXPECT_EQ(parse_temp_item_note(R"({"folder":"/home/a/画","prefix":"p"})"), (TempItemNoteRecord{"/home/a/画", "p"}));
  // Covers empty text, a value that is no object, a missing or empty prefix and wrong types. The
  // empty prefix matters most: a name match on it would fit whatever lies in the user's folder.
  for (std::string_view strange : {"", "[]", R"({"folder":"/a"})", R"({"folder":"/a","prefix":""})",
                                   R"({"folder":7,"prefix":"p"})", R"({"folder":"/a","prefix":["p"]})"})
    EXPECT_FALSE(parse_temp_item_note(strange).has_value()) << strange;
}

}  // namespace
}  // namespace corvane
