#include "base/file_stream.hpp"
#include "base/unique_fd.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>

extern char** environ;

namespace corvane::base {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  InputFile in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(FileStream, WritesReplaceOrAppendAndReadsGiveTheBytesBack) {
  testkit::TempDir dir;
  auto file = dir / "notes.txt";
  {
    OutputFile out(file);
    out << "first\n";
    out.close();
    EXPECT_TRUE(out);
  }
  OutputFile(file, OutputFile::Mode::append) << "second\n";
  EXPECT_EQ(read_all(file), "first\nsecond\n");
  OutputFile(file) << "over";
  EXPECT_EQ(read_all(file), "over");
}

TEST(FileStream, AFileThatCannotBeOpenedFailsTheStreamWithTheOpensError) {
  testkit::TempDir dir;
  errno = 0;
  InputFile missing(dir / "missing.txt");
  EXPECT_FALSE(missing);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  OutputFile nowhere(dir / "no folder" / "x.txt");
  EXPECT_FALSE(nowhere);
  EXPECT_EQ(errno, ENOENT);
}

// A program started while both streams are open, by a plain posix_spawn that
// closes nothing itself, holds neither file.
TEST(FileStream, AProgramStartedMeanwhileHoldsNeitherFile) {
  testkit::TempDir dir;
  OutputFile out(dir / "written.txt");
  out << "kept open";
  out.flush();
  InputFile in(dir / "written.txt");
  ASSERT_TRUE(out && in);

  int ends[2], back[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(back, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]), write_end(ends[1]), answer_read(back[0]), answer_write(back[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, read_end.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, answer_write.get(), STDOUT_FILENO);
  char program[] = "/bin/cat";
  char* argv[] = {program, nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, program, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  answer_write.reset();

  // The spawn can return while the child is still inside its exec, before
  // the descriptors marked close-on-exec are gone: the child is looked at
  // once the program itself has echoed a byte.
  char byte = 'x';
  ASSERT_EQ(::write(write_end.get(), &byte, 1), 1);
  ASSERT_EQ(::read(answer_read.get(), &byte, 1), 1);
  std::set<std::string> held;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(child) / "fd")) {
    std::error_code error;
    auto target = fs::read_symlink(entry.path(), error);
    if (!error) held.insert(target.string());
  }
  write_end.reset();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(held.contains((dir / "written.txt").string())) << "the child holds the file";
}

}  // namespace
}  // namespace corvane::base
