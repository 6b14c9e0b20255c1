/*
 * Gathers the low-level helpers the engine shares: libgit2 errors turned into Fail, path quoting,
 * whole-file reads and writes, a small TOML reader and writer, time text, locks and worker
 * threads. Most failures are thrown as Fail with the system's reason, while read_file answers with
 * an empty optional and remove_tree carries on. Files are replaced by writing a temporary beside
 * the target and renaming it, either in one go or through StreamedFile's buffer. Standard input,
 * the output buffer and the progress switch are state of the whole process. Hooks from
 * seams::value can alter a few steps and are unset in the released engine.
 */
#include "util.hpp"
#include "test_seams.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <system_error>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn {

// libgit2 keeps only the latest error, so this must be called before another libgit2 call can
// replace it. The pointer or its message may be null, hence the fallback text.
std::string git_last_error() {
  const git_error* error = git_error_last();
  return error && error->message ? error->message : "unknown libgit2 error";
}

// libgit2 reports errors as negative codes; zero and positive results pass. Call it straight after
// the operation it checks, since the reason is taken from the last recorded error.
void gitcheck(int result, std::string_view what) {
  if (result < 0) throw Fail(std::string(what) + ": " + git_last_error());
}

std::string oid_hex(const git_oid& oid) {
  // One byte more than the hex digits, for the NUL that git_oid_tostr writes; the return relies on
  // it to find the end.
  char buffer[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buffer, sizeof buffer, &oid);
  return buffer;
}

// Takes either case and any length but zero, so a caller that needs a full id must check the
// length itself.
bool is_hex(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string zero_hex() { return std::string(40, '0'); }

namespace {

// Length of the valid UTF-8 sequence at text[at] (no overlongs, no surrogates), or 0.
size_t utf8_length(std::string_view text, size_t at) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(at);
  // 0x80 to 0xbf are continuation bytes, 0xc0 and 0xc1 could only begin overlong forms, and leads
  // above 0xf4 would pass U+10FFFF; all of them give 0.
  size_t length = lead < 0x80 ? 1 : (lead >= 0xc2 && lead <= 0xdf) ? 2 : (lead >= 0xe0 && lead <= 0xef) ? 3 : (lead >= 0xf0 && lead <= 0xf4) ? 4 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    unsigned char low = 0x80, high = 0xbf;
    // The second byte has a narrower range after four leads: e0 and f0 would otherwise allow
    // overlong forms, ed the surrogates from U+D800, and f4 points above U+10FFFF. For example, ed
    // a0 80 is turned down because a0 is above 9f.
    if (k == 1 && lead == 0xe0) low = 0xa0;
    if (k == 1 && lead == 0xed) high = 0x9f;
    if (k == 1 && lead == 0xf0) low = 0x90;
    if (k == 1 && lead == 0xf4) high = 0x8f;
    if (byte(at + k) < low || byte(at + k) > high) return 0;
  }
  return length;
}

// Expects exactly one sequence that utf8_length accepted, as nothing is checked here. The lead's
// marker bits are masked off and each later byte adds six bits: e2 82 ac gives 0x2000 | 0x80 |
// 0x2c = 0x20ac.
char32_t code_point(std::string_view sequence) {
  auto byte = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[k])); };
  switch (sequence.size()) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f);
    case 3: return ((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3f) << 12) | ((byte(2) & 0x3f) << 6) | (byte(3) & 0x3f);
  }
}

// Covers the Unicode blanks as well as the ASCII ones, so a no-break space at the end of a name
// also causes quoting.
bool is_white(char32_t point) {
  return point == ' ' || (point >= 0x09 && point <= 0x0d) || point == 0x85 || point == 0xa0 || point == 0x1680 || (point >= 0x2000 && point <= 0x200a) ||
         point == 0x2028 || point == 0x2029 || point == 0x202f || point == 0x205f || point == 0x3000;
}

// A name needs quotes when it starts with a quote, holds a control character or invalid UTF-8, or
// has a blank at either end. An empty name stays bare. A backslash alone is no reason: a\b stays
// as it is, and unquote_path leaves unquoted text untouched.
bool needs_quotes(std::string_view name) {
  if (name.empty() || name.front() == '"') return !name.empty();
  char32_t first = 0, last = 0;
  for (size_t i = 0; i < name.size();) {
    size_t length = utf8_length(name, i);
    if (length == 0) return true;
    char32_t point = code_point(name.substr(i, length));
    if (point < 0x20 || point == 0x7f) return true;
    if (i == 0) first = point;
    last = point;
    i += length;
  }
  return is_white(first) || is_white(last);
}

// A printable ASCII name without blanks at its ends, as nearly every name is: plain, known
// without decoding it (a listing of a million names asks this of each).
bool plain_ascii(std::string_view name) {
  if (name.empty() || name.front() == '"' || name.front() == ' ' || name.back() == ' ') return false;
  // Bytes from 0x80 up fail whether char is signed or not: they are then either negative, so below
  // 0x20, or above 0x7e. They are left to needs_quotes, which decodes them.
  for (char c : name)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

}  // namespace

// Gives the same text as quote_path, but appends a plain name directly, without building a
// temporary string for it.
void append_quoted_path(std::string& out, std::string_view name) {
  if (plain_ascii(name) || !needs_quotes(name)) {
    out.append(name);
    return;
  }
  out += quote_path(name);
}

std::string quote_path(std::string_view name) {
  if (plain_ascii(name) || !needs_quotes(name)) return std::string(name);
  std::string quoted = "\"";
  for (size_t i = 0; i < name.size();) {
    size_t length = utf8_length(name, i);
    unsigned char byte = static_cast<unsigned char>(name[i]);
    // Valid multi-byte characters are copied as they are, so names in other scripts stay readable
    // inside quotes; only single bytes reach the escapes below.
    if (length > 1) {
      quoted.append(name.substr(i, length));
      i += length;
      continue;
    }
    ++i;
    if (byte == '\\') quoted += "\\\\";
    else if (byte == '"') quoted += "\\\"";
    else if (byte == '\t') quoted += "\\t";
    else if (byte == '\n') quoted += "\\n";
    else if (byte == '\r') quoted += "\\r";
    else if (length == 0 || byte < 0x20 || byte == 0x7f) {
      // Room for the backslash, the x, two digits and the NUL. A stray byte 0xff becomes \xff,
      // which unquote_path turns back into that one byte.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      quoted += hex;
    } else {
      quoted += static_cast<char>(byte);
    }
  }
  return quoted + "\"";
}

// The inverse of quote_path. Text without a quote at both ends is returned unchanged, so bare and
// quoted names can be passed alike.
std::string unquote_path(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string unquoted;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    // A backslash directly before the closing quote has nothing to escape and is kept as a plain
    // character; reading on would take the closing quote as content.
    if (text[i] != '\\' || i + 2 >= text.size()) {
      unquoted += text[i];
      continue;
    }
    char escaped = text[++i];
    if (escaped == 't') unquoted += '\t';
    else if (escaped == 'n') unquoted += '\n';
    else if (escaped == 'r') unquoted += '\r';
    else if (escaped == 'x' && i + 3 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // The condition above has made sure of two hex digits before the closing quote, so stoi
      // cannot throw here. An x without them falls to the last branch and loses only its
      // backslash.
      unquoted += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      unquoted += escaped;  // \\ and \"
    }
  }
  return unquoted;
}

namespace {
// Holds all that read_stdin has received so far, including what came before a failed read.
std::string seen_input;
}

const std::string& stdin_seen() { return seen_input; }

std::string read_stdin() {
  // Reads straight into the shared string, so stdin_seen shows the same bytes. It is never
  // cleared: a second call returns the earlier input plus whatever follows it.
  std::string& data = seen_input;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(0, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw Fail(std::string("cannot read standard input: ") + std::strerror(errno));
    if (count == 0) return data;
    data.append(buffer, static_cast<size_t>(count));
  }
}

// Empty items are dropped, and the last one counts even without a closing NUL: "a", NUL, NUL, "b"
// gives a and b.
std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    // With no NUL left, find returns npos; the minimum turns that into the end of the text, and
    // the one below keeps remove_prefix within bounds.
    size_t end = std::min(text.find('\0'), text.size());
    if (end > 0) items.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return items;
}

std::optional<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Read in place at the size the file has: grown step by step, a large state file would sit in
  // memory twice while the last step copies it.
  struct stat info;
  // The extra byte leaves room for the read that reports the end, so the buffer need not double: a
  // 10-byte file gets 11 bytes, the first read fills 10 and the next returns 0. Files that report
  // no size start with 65536 bytes.
  std::string data(::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<size_t>(info.st_size) + 1 : 65536, '\0');
  size_t got = 0;
  for (;;) {
    // Reached when the file holds more than fstat said, for instance because it grew meanwhile. A
    // read into a full buffer would ask for 0 bytes and look like the end of the file.
    if (got == data.size()) data.resize(data.size() * 2);
    ssize_t count = ::read(fd, data.data() + got, data.size() - got);
    if (count < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (count == 0) break;
    got += static_cast<size_t>(count);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

namespace {

// Tests fill the disk for the writes to paths holding the hook FULL_DISK: the one way to reach
// these failures on a machine whose disk is not full.
bool disk_full_for(const std::string& path) {
  // Read once per process; setting the hook after the first write has no effect.
  static const std::string full = seams::value("FULL_DISK");
  return !full.empty() && path.find(full) != std::string::npos;
}

}  // namespace

// Unlike write_all, this stops at the first real error without reporting it and leaves the
// descriptor open, so the caller cannot tell that data was cut short.
void write_fully(int fd, std::string_view data) {
  size_t written = 0;
  while (written < data.size()) {
    ssize_t count = ::write(fd, data.data() + written, data.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    written += static_cast<size_t>(count);
  }
}

// Takes over the descriptor on failure: it closes it before throwing, so the caller must not close
// it again. On success the descriptor stays open. The path serves only the message and the
// disk-full hook.
void write_all(int fd, std::string_view data, const std::string& path) {
  size_t written = 0;
  while (written < data.size()) {
    // The comma expression imitates a failed write: it sets errno and yields -1 without touching
    // the descriptor.
    ssize_t count = disk_full_for(path) ? (errno = ENOSPC, -1) : ::write(fd, data.data() + written, data.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno before the message is built.
      int error_number = errno;
      ::close(fd);
      throw Fail("cannot write " + path + ": " + std::strerror(error_number));
    }
    written += static_cast<size_t>(count);
  }
}

void write_file_atomic(const std::string& path, std::string_view data) {
  // The temporary sits in the target's folder, since rename cannot cross file systems, and the
  // process id keeps two processes from sharing one.
  std::string temporary = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw Fail("cannot write " + temporary + ": " + std::strerror(errno));
  write_all(fd, data, temporary);
  // close is checked because some file systems report a failed write only then, and the rename
  // must not put such a file in place.
  if (::close(fd) != 0) throw Fail("cannot write " + temporary + ": " + std::strerror(errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error_number = errno;
    ::unlink(temporary.c_str());
    throw Fail("cannot replace " + path + ": " + std::strerror(error_number));
  }
}

// Truncates and rewrites the existing file, so a reader may see it empty or half written, but its
// inode, links and mode remain. Use write_file_atomic where the old content must survive until the
// new is complete.
void write_file_plain(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw Fail("cannot write " + path + ": " + std::strerror(errno));
  write_all(fd, data, path);
  if (::close(fd) != 0) throw Fail("cannot write " + path + ": " + std::strerror(errno));
}

// Looks at the entry itself, so a symbolic link counts even when its target is gone; is_dir and
// is_regular follow links instead.
bool path_lexists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

bool is_dir(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_regular(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Creates missing parents first; the recursion ends at a folder that exists or at an empty parent.
// EEXIST is accepted because another process may create the same folder between the check and
// mkdir.
void mkdirs(const std::string& path) {
  if (path.empty() || is_dir(path)) return;
  std::string par = parent_of(path);
  if (!par.empty()) mkdirs(par);
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
    throw Fail("cannot create folder " + path + ": " + std::strerror(errno));
}

// Best effort: errors are not reported, and a missing path is simply done. lstat keeps it inside
// the tree, as a link to a folder is unlinked and never entered. Folders get owner rights first,
// without which their entries could not be listed or removed.
void remove_tree(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    ::chmod(path.c_str(), info.st_mode | S_IRWXU);
    if (DIR* dir = ::opendir(path.c_str())) {
      // Names are collected and the folder closed before descending, so deletions do not disturb
      // readdir and a deep tree does not hold one open descriptor per level.
      std::vector<std::string> names;
      while (dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..")) names.push_back(entry->d_name);
      ::closedir(dir);
      for (auto& name : names) remove_tree(path + "/" + name);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// Works on the text alone: "a/b/c" gives "a/b", "/a" gives "/", and "a" gives an empty string,
// which join drops again.
std::string parent_of(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return "";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

// One buffer for the whole process, built on first use; callers get a reference, so their text
// adds up in it.
std::string& out() {
  static std::string buffer;
  return buffer;
}

void warn(const std::string& message) {
  // The line is built whole and sent with one write, so other output is less likely to land in the
  // middle of it. It bypasses the buffer of out().
  std::string line = "[Warn] " + message + "\n";
  (void)!::write(2, line.data(), line.size());
}

namespace {
bool progress_enabled = false;
}  // namespace

void enable_progress() { progress_enabled = true; }

void progress(uint64_t done, uint64_t total) {
  if (!progress_enabled) return;
  using clock = std::chrono::steady_clock;
  static clock::time_point last;
  auto now = clock::now();
  // At most one line per 100 ms in between, but the start (done is 0) and the end (done reaches
  // total) are always reported, so a reader sees both.
  if (done != 0 && done < total && now - last < std::chrono::milliseconds(100)) return;
  last = now;
  std::string line = "[Progress] " + std::to_string(done) + " " + std::to_string(total) + "\n";
  (void)!::write(2, line.data(), line.size());
}

std::string getenv_str(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

int64_t now_epoch() { return static_cast<int64_t>(::time(nullptr)); }

std::string format_time(int64_t epoch, int offset_minutes) {
  char buffer[64];
  if (seams::value("DATE_FORM") == "weekday") {
    // The offset is added to the time and the sum formatted as UTC, which yields the local fields
    // without consulting the machine's time zone.
    time_t seconds = static_cast<time_t>(epoch + offset_minutes * 60);
    struct tm fields;
    gmtime_r(&seconds, &fields);
    std::strftime(buffer, sizeof buffer, "%a %b %e %H:%M:%S %Y", &fields);
    // The sign is split off first so that division and remainder work on a positive number: -330
    // gives 330, then 5 and 30, printed as -0530.
    int offset = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    char sign = offset_minutes < 0 ? '-' : '+';
    char zone[16];
    std::snprintf(zone, sizeof zone, " %c%02d%02d", sign, offset / 60, offset % 60);
    std::string text = buffer;
    // "%e" pads with a blank; git prints "May 1" without padding.
    auto pos = text.find("  ");
    if (pos != std::string::npos) text.erase(pos, 1);
    return text + zone;
  }
  // The usual form is UTC with a Z, so offset_minutes plays no part in it.
  time_t seconds = static_cast<time_t>(epoch);
  struct tm fields;
  gmtime_r(&seconds, &fields);
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &fields);
  return buffer;
}

// ---- TOML (the subset the engine writes, tolerant of comments and blanks) ----

static void skip_blanks(const std::string& text, size_t& at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
}

// Expects a valid scalar, which the caller has checked. For 0xe9, 0xc0 | 3 and 0x80 | 0x29 give
// the bytes c3 a9.
static void append_utf8(std::string& into, uint32_t scalar) {
  if (scalar < 0x80) into += static_cast<char>(scalar);
  else if (scalar < 0x800) { into += static_cast<char>(0xC0 | (scalar >> 6)); into += static_cast<char>(0x80 | (scalar & 0x3F)); }
  else if (scalar < 0x10000) { into += static_cast<char>(0xE0 | (scalar >> 12)); into += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)); into += static_cast<char>(0x80 | (scalar & 0x3F)); }
  else { into += static_cast<char>(0xF0 | (scalar >> 18)); into += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)); into += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)); into += static_cast<char>(0x80 | (scalar & 0x3F)); }
}

// Reads one key per line and skips lines it cannot read instead of failing. When a key is
// repeated, the last readable line wins. All values come back as text, so a quoted "1" and a bare
// 1 look the same.
std::map<std::string, std::string> toml_parse(const std::string& text) {
  std::map<std::string, std::string> values;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t line_end = text.find('\n', pos);
    if (line_end == std::string::npos) line_end = text.size();
    std::string line = text.substr(pos, line_end - pos);
    pos = line_end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t at = 0;
    skip_blanks(line, at);
    if (at >= line.size() || line[at] == '#') continue;
    if (line[at] == '[') break;  // a table: top-level keys end here
    size_t key_start = at;
    while (at < line.size() && line[at] != '=' && line[at] != ' ' && line[at] != '\t') ++at;
    std::string key = line.substr(key_start, at - key_start);
    skip_blanks(line, at);
    if (at >= line.size() || line[at] != '=') continue;
    ++at;
    skip_blanks(line, at);
    if (at >= line.size()) continue;
    std::string value;
    if (line[at] == '"') {
      ++at;
      bool closed = false;
      while (at < line.size()) {
        char current = line[at++];
        if (current == '"') { closed = true; break; }
        if (current == '\\' && at < line.size()) {
          char escape = line[at++];
          switch (escape) {
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            case 'b': value += '\b'; break;
            case 'f': value += '\f'; break;
            case '"': value += '"'; break;
            case '\\': value += '\\'; break;
            case 'u': case 'U': {
              // Exactly 4 or 8 hex digits naming a Unicode scalar; anything else makes the string, and
              // so its line, invalid (a damaged config loses the key, not the run).
              size_t digits = escape == 'u' ? 4 : 8;
              uint32_t scalar = 0;
              bool valid = at + digits <= line.size();
              for (size_t k = 0; valid && k < digits; ++k) {
                const char hex_digit = line[at + k];
                const int digit = std::isdigit(static_cast<unsigned char>(hex_digit)) ? hex_digit - '0'
                                  : std::isxdigit(static_cast<unsigned char>(hex_digit)) ? (hex_digit | 0x20) - 'a' + 10
                                                                                 : -1;
                // A bad digit is -1 and makes a meaningless scalar, but valid ends the loop and
                // the check below rejects it. Eight digits just fit in 32 bits, so the sum cannot
                // overflow.
                valid = digit >= 0;
                scalar = scalar * 16 + static_cast<uint32_t>(digit);
              }
              // The break leaves only the switch; moving to the end of the line is what stops the
              // string loop, with closed still false, so the key is skipped.
              if (!valid || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) { at = line.size(); break; }
              append_utf8(value, scalar);
              at += digits;
              break;
            }
            default: value += escape;
          }
        } else {
          value += current;
        }
      }
      // A string without its closing quote sets nothing, and an earlier value of the same key
      // stays.
      if (!closed) continue;
    } else if (line[at] == '\'') {
      // Single quotes mark a literal string: backslashes in it are kept as they are.
      size_t end = line.find('\'', at + 1);
      if (end == std::string::npos) continue;
      value = line.substr(at + 1, end - at - 1);
    } else {
      size_t value_start = at;
      while (at < line.size() && line[at] != ' ' && line[at] != '#' && line[at] != '\t') ++at;
      value = line.substr(value_start, at - value_start);
    }
    values[key] = value;
  }
  return values;
}

// Writes what toml_parse reads back to the same text. Newlines must be escaped because the parser
// works line by line; bytes from 0x80 up pass unchanged.
std::string toml_quote(const std::string& text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\t': quoted += "\\t"; break;
      case '\r': quoted += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          quoted += buffer;
        } else {
          quoted += static_cast<char>(c);
        }
    }
  }
  return quoted + "\"";
}

// SIGKILL cannot be caught, so no destructor or cleanup runs and the files stay as a sudden death
// at this point would leave them.
void crash_point(const char* name) {
  static const std::string at = seams::value("CRASH_AT");
  if (!at.empty() && at == name) ::kill(::getpid(), SIGKILL);
}

// Mutating runs are short except scans and packs of very large folders, and the application runs
// one at a time per project; a lock held this long belongs to a stuck or foreign process.
constexpr int64_t lock_wait_ms = 60'000;

// Wall-clock changes do not affect this clock, so setting the time neither shortens nor prolongs a
// wait for a lock.
static int64_t monotonic_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

StreamedFile::StreamedFile(const std::string& path) : path_(path), temporary_(path + ".tmp-" + std::to_string(::getpid())) {
  fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) throw Fail("cannot write " + temporary_ + ": " + std::strerror(errno));
}

// Without a completed commit the temporary is removed and the target stays untouched; commit
// empties temporary_ to prevent that.
StreamedFile::~StreamedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void StreamedFile::flush() {
  // Were fd_ still set when write_all throws, the destructor would close the number a second time,
  // and by then it might belong to another file.
  int fd = fd_;
  fd_ = -1;  // write_all closes it when it fails
  write_all(fd, buffer_, temporary_);
  fd_ = fd;
  buffer_.clear();
}

void StreamedFile::flush_if_full() {
  // Buffers up to 1 MiB, so many small appends cost few system calls.
  if (buffer_.size() >= (1u << 20)) flush();
}

void StreamedFile::patch(uint64_t at, std::string_view data) {
  // The bytes to overwrite may still be in the buffer, so they go out first. pwrite does not move
  // the file position, and later appends continue at the end.
  flush();
  if (::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(data.size()))
    throw Fail("cannot write " + temporary_ + ": " + std::strerror(errno));
}

void StreamedFile::commit() {
  flush();
  int closed = ::close(fd_);
  // Cleared before the result is checked, so the destructor does not close it again when this
  // throws.
  fd_ = -1;
  if (closed != 0) throw Fail("cannot write " + temporary_ + ": " + std::strerror(errno));
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) throw Fail("cannot replace " + path_ + ": " + std::strerror(errno));
  temporary_.clear();
}

// Polls without blocking, because a blocking flock has no time limit. The deadline is checked
// after an attempt, so even a wait of 0 tries once. When the constructor throws, the destructor
// does not run, hence the explicit closes.
FileLock::FileLock(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) throw Fail("cannot open lock " + path + ": " + std::strerror(errno));
  int64_t wait_ms = lock_wait_ms;
  if (std::string value = seams::value("LOCK_WAIT_MS"); !value.empty()) wait_ms = std::atoll(value.c_str());
  const int64_t deadline = monotonic_ms() + wait_ms;
  useconds_t pause_us = 1000;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    int error_number = errno;
    if (error_number != EWOULDBLOCK && error_number != EINTR) {
      ::close(fd_);
      throw Fail("cannot lock " + path + ": " + std::strerror(error_number));
    }
    if (monotonic_ms() >= deadline) {
      ::close(fd_);
      std::string waited = wait_ms % 1000 == 0 ? std::to_string(wait_ms / 1000) + " s" : std::to_string(wait_ms) + " ms";
      throw Fail("Repository is busy: another zarn run has held " + path + " for " + waited);
    }
    ::usleep(pause_us);
    // Pauses run 1, 2, 4, 8, 16, 32 and then 50 ms: a short hold is noticed quickly, a long one
    // costs little processor time.
    pause_us = std::min<useconds_t>(pause_us * 2, 50'000);
  }
}

FileLock::~FileLock() {
  // Closing the descriptor releases the lock. The file itself stays: if it were removed, a waiting
  // process could lock the old file while another locks a new one of the same name.
  if (fd_ >= 0) ::close(fd_);
}

// A new thread inherits its creator's signal mask, so blocking signals around the creation leaves
// process-wide ones to the threads that already accept them. If the system refuses a thread, those
// started so far are kept, so the caller may get fewer than count, even none, and has to join what
// is in the vector.
void start_unsignalled_threads(std::vector<std::thread>& threads, size_t count, const std::function<void()>& body) {
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &before);
  try {
    for (size_t i = count; i > 0; --i) threads.emplace_back(body);
  } catch (const std::system_error&) {
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace zarn
