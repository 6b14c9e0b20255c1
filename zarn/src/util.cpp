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

std::string git_last_error() {
  const git_error* e = git_error_last();
  return e && e->message ? e->message : "unknown libgit2 error";
}

void gitcheck(int rc, std::string_view what) {
  if (rc < 0) throw Fail(std::string(what) + ": " + git_last_error());
}

std::string oid_hex(const git_oid& oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &oid);
  return buf;
}

bool is_hex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string zero_hex() { return std::string(40, '0'); }

namespace {

// Length of the valid UTF-8 sequence at text[i] (no overlongs, no surrogates), or 0.
size_t utf8_length(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  size_t n = c < 0x80 ? 1 : (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3 : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char lo = 0x80, hi = 0xbf;
    if (k == 1 && c == 0xe0) lo = 0xa0;
    if (k == 1 && c == 0xed) hi = 0x9f;
    if (k == 1 && c == 0xf0) lo = 0x90;
    if (k == 1 && c == 0xf4) hi = 0x8f;
    if (byte(i + k) < lo || byte(i + k) > hi) return 0;
  }
  return n;
}

char32_t code_point(std::string_view seq) {
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(seq[k])); };
  switch (seq.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3: return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
  }
}

bool is_white(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool needs_quotes(std::string_view name) {
  if (name.empty() || name.front() == '"') return !name.empty();
  char32_t first = 0, last = 0;
  for (size_t i = 0; i < name.size();) {
    size_t n = utf8_length(name, i);
    if (n == 0) return true;
    char32_t c = code_point(name.substr(i, n));
    if (c < 0x20 || c == 0x7f) return true;
    if (i == 0) first = c;
    last = c;
    i += n;
  }
  return is_white(first) || is_white(last);
}

// A printable ASCII name without blanks at its ends, as nearly every name is: plain, known
// without decoding it (a listing of a million names asks this of each).
bool plain_ascii(std::string_view name) {
  if (name.empty() || name.front() == '"' || name.front() == ' ' || name.back() == ' ') return false;
  for (char c : name)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

}  // namespace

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
    size_t n = utf8_length(name, i);
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (n > 1) {
      quoted.append(name.substr(i, n));
      i += n;
      continue;
    }
    ++i;
    if (c == '\\') quoted += "\\\\";
    else if (c == '"') quoted += "\\\"";
    else if (c == '\t') quoted += "\\t";
    else if (c == '\n') quoted += "\\n";
    else if (c == '\r') quoted += "\\r";
    else if (n == 0 || c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      quoted += hex;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

std::string unquote_path(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string unquoted;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] != '\\' || i + 2 >= text.size()) {
      unquoted += text[i];
      continue;
    }
    char e = text[++i];
    if (e == 't') unquoted += '\t';
    else if (e == 'n') unquoted += '\n';
    else if (e == 'r') unquoted += '\r';
    else if (e == 'x' && i + 3 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      unquoted += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      unquoted += e;  // \\ and \"
    }
  }
  return unquoted;
}

namespace {
std::string seen_input;
}

const std::string& stdin_seen() { return seen_input; }

std::string read_stdin() {
  std::string& data = seen_input;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Fail(std::string("cannot read standard input: ") + std::strerror(errno));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> split_nul(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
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
  struct stat st;
  std::string data(::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536, '\0');
  size_t got = 0;
  for (;;) {
    if (got == data.size()) data.resize(data.size() * 2);
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

namespace {

// Tests fill the disk for the writes to paths holding the hook FULL_DISK: the one way to reach
// these failures on a machine whose disk is not full.
bool disk_full_for(const std::string& path) {
  static const std::string full = seams::value("FULL_DISK");
  return !full.empty() && path.find(full) != std::string::npos;
}

}  // namespace

void write_fully(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void write_all(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = disk_full_for(path) ? (errno = ENOSPC, -1) : ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw Fail("cannot write " + path + ": " + std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
}

void write_file_atomic(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw Fail("cannot write " + tmp + ": " + std::strerror(errno));
  write_all(fd, data, tmp);
  if (::close(fd) != 0) throw Fail("cannot write " + tmp + ": " + std::strerror(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw Fail("cannot replace " + path + ": " + std::strerror(e));
  }
}

void write_file_plain(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw Fail("cannot write " + path + ": " + std::strerror(errno));
  write_all(fd, data, path);
  if (::close(fd) != 0) throw Fail("cannot write " + path + ": " + std::strerror(errno));
}

bool path_lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void mkdirs(const std::string& path) {
  if (path.empty() || is_dir(path)) return;
  std::string par = parent_of(path);
  if (!par.empty()) mkdirs(par);
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
    throw Fail("cannot create folder " + path + ": " + std::strerror(errno));
}

void remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), st.st_mode | S_IRWXU);
    if (DIR* d = ::opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* de = ::readdir(d))
        if (std::strcmp(de->d_name, ".") && std::strcmp(de->d_name, "..")) names.push_back(de->d_name);
      ::closedir(d);
      for (auto& n : names) remove_tree(path + "/" + n);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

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

std::string& out() {
  static std::string buffer;
  return buffer;
}

void warn(const std::string& msg) {
  std::string line = "[Warn] " + msg + "\n";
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
  if (done != 0 && done < total && now - last < std::chrono::milliseconds(100)) return;
  last = now;
  std::string line = "[Progress] " + std::to_string(done) + " " + std::to_string(total) + "\n";
  (void)!::write(2, line.data(), line.size());
}

std::string getenv_str(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int64_t now_epoch() { return static_cast<int64_t>(::time(nullptr)); }

std::string format_time(int64_t epoch, int offset_minutes) {
  char buf[64];
  if (seams::value("DATE_FORM") == "weekday") {
    time_t t = static_cast<time_t>(epoch + offset_minutes * 60);
    struct tm tmv;
    gmtime_r(&t, &tmv);
    std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tmv);
    int off = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    char sign = offset_minutes < 0 ? '-' : '+';
    char tz[16];
    std::snprintf(tz, sizeof tz, " %c%02d%02d", sign, off / 60, off % 60);
    std::string s = buf;
    // "%e" pads with a blank; git prints "May 1" without padding.
    auto pos = s.find("  ");
    if (pos != std::string::npos) s.erase(pos, 1);
    return s + tz;
  }
  time_t t = static_cast<time_t>(epoch);
  struct tm tmv;
  gmtime_r(&t, &tmv);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tmv);
  return buf;
}

// ---- TOML (the subset the engine writes, tolerant of comments and blanks) ----

static void skip_ws(const std::string& s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

static void append_utf8(std::string& into, uint32_t cp) {
  if (cp < 0x80) into += static_cast<char>(cp);
  else if (cp < 0x800) { into += static_cast<char>(0xC0 | (cp >> 6)); into += static_cast<char>(0x80 | (cp & 0x3F)); }
  else if (cp < 0x10000) { into += static_cast<char>(0xE0 | (cp >> 12)); into += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); into += static_cast<char>(0x80 | (cp & 0x3F)); }
  else { into += static_cast<char>(0xF0 | (cp >> 18)); into += static_cast<char>(0x80 | ((cp >> 12) & 0x3F)); into += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); into += static_cast<char>(0x80 | (cp & 0x3F)); }
}

std::map<std::string, std::string> toml_parse(const std::string& text) {
  std::map<std::string, std::string> values;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t i = 0;
    skip_ws(line, i);
    if (i >= line.size() || line[i] == '#') continue;
    if (line[i] == '[') break;  // a table: top-level keys end here
    size_t k0 = i;
    while (i < line.size() && line[i] != '=' && line[i] != ' ' && line[i] != '\t') ++i;
    std::string key = line.substr(k0, i - k0);
    skip_ws(line, i);
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    skip_ws(line, i);
    if (i >= line.size()) continue;
    std::string val;
    if (line[i] == '"') {
      ++i;
      bool ok = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') { ok = true; break; }
        if (c == '\\' && i < line.size()) {
          char e = line[i++];
          switch (e) {
            case 'n': val += '\n'; break;
            case 't': val += '\t'; break;
            case 'r': val += '\r'; break;
            case 'b': val += '\b'; break;
            case 'f': val += '\f'; break;
            case '"': val += '"'; break;
            case '\\': val += '\\'; break;
            case 'u': case 'U': {
              // Exactly n hex digits naming a Unicode scalar; anything else makes the string, and
              // so its line, invalid (a damaged config loses the key, not the run).
              size_t n = e == 'u' ? 4 : 8;
              uint32_t cp = 0;
              bool valid = i + n <= line.size();
              for (size_t k = 0; valid && k < n; ++k) {
                const char h = line[i + k];
                const int digit = std::isdigit(static_cast<unsigned char>(h)) ? h - '0'
                                  : std::isxdigit(static_cast<unsigned char>(h)) ? (h | 0x20) - 'a' + 10
                                                                                 : -1;
                valid = digit >= 0;
                cp = cp * 16 + static_cast<uint32_t>(digit);
              }
              if (!valid || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { i = line.size(); break; }
              append_utf8(val, cp);
              i += n;
              break;
            }
            default: val += e;
          }
        } else {
          val += c;
        }
      }
      if (!ok) continue;
    } else if (line[i] == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) continue;
      val = line.substr(i + 1, end - i - 1);
    } else {
      size_t v0 = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '#' && line[i] != '\t') ++i;
      val = line.substr(v0, i - v0);
    }
    values[key] = val;
  }
  return values;
}

std::string toml_quote(const std::string& s) {
  std::string quoted = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\t': quoted += "\\t"; break;
      case '\r': quoted += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          quoted += buf;
        } else {
          quoted += static_cast<char>(c);
        }
    }
  }
  return quoted + "\"";
}

void crash_point(const char* name) {
  static const std::string at = seams::value("CRASH_AT");
  if (!at.empty() && at == name) ::kill(::getpid(), SIGKILL);
}

// Mutating runs are short except scans and packs of very large folders, and the application runs
// one at a time per project; a lock held this long belongs to a stuck or foreign process.
constexpr int64_t kLockWaitMs = 60'000;

static int64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

StreamedFile::StreamedFile(const std::string& path) : path_(path), tmp_(path + ".tmp-" + std::to_string(::getpid())) {
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) throw Fail("cannot write " + tmp_ + ": " + std::strerror(errno));
}

StreamedFile::~StreamedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

void StreamedFile::flush() {
  int fd = fd_;
  fd_ = -1;  // write_all closes it when it fails
  write_all(fd, buf_, tmp_);
  fd_ = fd;
  buf_.clear();
}

void StreamedFile::flush_if_full() {
  if (buf_.size() >= (1u << 20)) flush();
}

void StreamedFile::patch(uint64_t at, std::string_view data) {
  flush();
  if (::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(data.size()))
    throw Fail("cannot write " + tmp_ + ": " + std::strerror(errno));
}

void StreamedFile::commit() {
  flush();
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) throw Fail("cannot write " + tmp_ + ": " + std::strerror(errno));
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) throw Fail("cannot replace " + path_ + ": " + std::strerror(errno));
  tmp_.clear();
}

FileLock::FileLock(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) throw Fail("cannot open lock " + path + ": " + std::strerror(errno));
  int64_t wait_ms = kLockWaitMs;
  if (std::string v = seams::value("LOCK_WAIT_MS"); !v.empty()) wait_ms = std::atoll(v.c_str());
  const int64_t deadline = monotonic_ms() + wait_ms;
  useconds_t pause_us = 1000;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e != EWOULDBLOCK && e != EINTR) {
      ::close(fd_);
      throw Fail("cannot lock " + path + ": " + std::strerror(e));
    }
    if (monotonic_ms() >= deadline) {
      ::close(fd_);
      std::string waited = wait_ms % 1000 == 0 ? std::to_string(wait_ms / 1000) + " s" : std::to_string(wait_ms) + " ms";
      throw Fail("Repository is busy: another zarn run has held " + path + " for " + waited);
    }
    ::usleep(pause_us);
    pause_us = std::min<useconds_t>(pause_us * 2, 50'000);
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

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
