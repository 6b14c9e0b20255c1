// zarn: small helpers shared by the engine's sources (no code shared with src/).
#pragma once
#include <git2.h>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zarn {

// A failure that ends the command: printed as one "[Error] <message>" line, or as
// "[Error] <code>::<message>" for one the client tells apart by a code of its list
// (src/core/error_codes.list) rather than by words. The message stays whole after the code, so a
// reader that looks for its words still finds them.
struct Fail : std::runtime_error {
  explicit Fail(const std::string& message) : std::runtime_error(message) {}
  Fail(const char* failure_code, const std::string& message) : std::runtime_error(message), code(failure_code) {}
  const char* code = nullptr;
};

// The codes zarn prints (the client's names for them).
inline constexpr const char* unknown_revision_code = "unknownRevision";

// A stored object that reads back as something else than its id promises:
// the history itself is damaged, which no retry or other revision mends.
// `reason` is what went wrong with the object, for a caller that names the path it was read for.
struct Damaged : Fail {
  explicit Damaged(const std::string& message, std::string why = "") : Fail("Damaged history: " + message), reason(std::move(why)) {}
  std::string reason;
};

// Throws Fail("<what>: <libgit2 message>") when rc < 0.
void gitcheck(int result, std::string_view what);
std::string git_last_error();

std::string oid_hex(const git_oid& oid);
bool is_hex(std::string_view text);
std::string zero_hex();  // 40 zeros

// Files. All paths are relative to the project folder (the cwd) or absolute.
std::optional<std::string> read_file(const std::string& path);
std::string read_stdin();  // all of it; fails when it cannot be read
const std::string& stdin_seen();  // what read_stdin() read, for the run log of tests
// Splits NUL-terminated items; a last item without its NUL counts, empty items are dropped.
std::vector<std::string> split_nul(std::string_view text);
void write_file_atomic(const std::string& path, std::string_view data);  // temp + rename
void write_file_plain(const std::string& path, std::string_view data);   // create or truncate
// Writes all of `data` to `fd`; on failure closes `fd` and throws, naming `path`.
void write_all(int fd, std::string_view data, const std::string& path);
// Writes as much of `data` to `fd` as it takes, for the run's last words: errors are ignored.
void write_fully(int fd, std::string_view data);
// The engine's record files (staging journal, tree map, scan) hold numbers as 8 bytes in the
// machine's order, lengths before the bytes they count.
inline void put_u64(std::string& into, uint64_t value) { into.append(reinterpret_cast<const char*>(&value), 8); }
// Reads such a record front to back from `at`; a read that finds too few bytes left fails and
// takes nothing. Inline: a tree map or journal of every file of a project is read through it.
struct ByteReader {
  std::string_view data;
  size_t at = 0;
  bool u64(uint64_t& value) {
    if (data.size() - at < 8) return false;
    std::memcpy(&value, data.data() + at, 8);
    at += 8;
    return true;
  }
  bool i64(int64_t& value) {
    uint64_t raw;
    if (!u64(raw)) return false;
    value = static_cast<int64_t>(raw);
    return true;
  }
  bool bytes(size_t count, std::string_view& out) {
    if (data.size() - at < count) return false;
    out = data.substr(at, count);
    at += count;
    return true;
  }
};
bool path_lexists(const std::string& path);
bool is_dir(const std::string& path);  // links followed
bool is_regular(const std::string& path);  // links followed
void mkdirs(const std::string& path);
void remove_tree(const std::string& path);  // links are removed, never followed
std::string parent_of(const std::string& path);  // "" for top level
std::string join(const std::string& a, const std::string& b);  // a may be ""

// The one quoting rule of every output line (and error) that holds a path. A name prints plain
// unless it begins with a double quote, begins or ends with white space (ASCII or Unicode, such
// as NBSP), holds a control byte (tab, line break, CR, …) or is not valid UTF-8. Such a name is
// written in double quotes, with \\ for a backslash, \" for a quote, \t \n \r, and \xHH for
// any other control byte or a byte outside UTF-8. A reader unquotes a value that begins with a
// double quote and takes any other value as it stands.
std::string quote_path(std::string_view name);
// The same, appended to `out`.
void append_quoted_path(std::string& out, std::string_view name);
// The reverse, for names read from a list file; a plain name comes back unchanged.
std::string unquote_path(std::string_view text);

// Output collected whole, written at exit (CRLF switch applied there).
std::string& out();
void warn(const std::string& message);
// "[Progress] <done> <total>" on standard error, for a run asked for its progress (a trailing
// `--progress`): the first and the last count, and the others at most ten times a second.
void enable_progress();
void progress(uint64_t done, uint64_t total);

std::string getenv_str(const char* name);
int64_t now_epoch();
std::string format_time(int64_t epoch, int offset_minutes);

// Minimal TOML: top-level `key = "string"` / `key = 123` pairs.
std::map<std::string, std::string> toml_parse(const std::string& text);
std::string toml_quote(const std::string& text);

// Test hook: ZARN_TEST_CRASH_AT=<point> kills the process with SIGKILL at that point.
void crash_point(const char* name);

// A file written front to back through a buffer under a temp name beside `path`, and renamed
// onto `path` by commit(); dropped unless committed. Failures throw Fail.
class StreamedFile {
 public:
  explicit StreamedFile(const std::string& path);
  ~StreamedFile();
  StreamedFile(const StreamedFile&) = delete;
  StreamedFile& operator=(const StreamedFile&) = delete;
  std::string& buffer() { return buffer_; }  // appended to by the caller
  void flush_if_full();
  void patch(uint64_t at, std::string_view data);  // over bytes already written
  void commit();

 private:
  void flush();
  std::string path_, temporary_;
  int fd_ = -1;
  std::string buffer_;
};

// Exclusive flock on a file, released by the destructor. Waits at most a minute
// (ZARN_TEST_LOCK_WAIT_MS in tests), then fails "Repository is busy: …".
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
 private:
  int fd_ = -1;
};

// RAII for libgit2 objects.
template <class T, void (*Free)(T*)>
struct GitPtr {
  T* object = nullptr;
  GitPtr() = default;
  explicit GitPtr(T* owned) : object(owned) {}
  GitPtr(const GitPtr&) = delete;
  GitPtr& operator=(const GitPtr&) = delete;
  GitPtr(GitPtr&& other) noexcept : object(other.object) { other.object = nullptr; }
  GitPtr& operator=(GitPtr&& other) noexcept { reset(); object = other.object; other.object = nullptr; return *this; }
  ~GitPtr() { reset(); }
  void reset() { if (object) Free(object); object = nullptr; }
  T** operator&() { reset(); return &object; }
  T* get() const { return object; }
  T* operator->() const { return object; }
  explicit operator bool() const { return object != nullptr; }
};
using RepoPtr = GitPtr<git_repository, git_repository_free>;
using TreePtr = GitPtr<git_tree, git_tree_free>;
using CommitPtr = GitPtr<git_commit, git_commit_free>;
using IndexPtr = GitPtr<git_index, git_index_free>;
using RefPtr = GitPtr<git_reference, git_reference_free>;
using OdbPtr = GitPtr<git_odb, git_odb_free>;
using OdbObjPtr = GitPtr<git_odb_object, git_odb_object_free>;
using SigPtr = GitPtr<git_signature, git_signature_free>;
using WalkPtr = GitPtr<git_revwalk, git_revwalk_free>;
using RemotePtr = GitPtr<git_remote, git_remote_free>;
using PbPtr = GitPtr<git_packbuilder, git_packbuilder_free>;

// Adds up to `count` threads running `body`, each with every signal blocked,
// so that a stop reaches the run's own thread, which reads the flag between
// files. A thread the system refuses is one fewer: the caller does its work.
void start_unsignalled_threads(std::vector<std::thread>& threads, size_t count, const std::function<void()>& body);

}  // namespace zarn
