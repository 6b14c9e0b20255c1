// Engine self-tests: every invocation the application issues, read through re-implementations of
// the application's parsers of status, history and error lines, plus golden outputs, the failure table,
// atomicity under kill, paging, and a loopback round trip against `git daemon`.
#include <gtest/gtest.h>
#include <zlib.h>

#include "engine_failures.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Res {
  int code = -1;  // exit code, or -signal
  std::string out, err;
  long max_rss_kb = 0;
};

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A child's command line and environment, built before the fork: the tests run engines from several
// threads, and until it execs the child may make only async-signal-safe calls (an allocation can wait
// forever on a lock another thread held at the fork).
struct ChildCommand {
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;

  ChildCommand(std::vector<std::string> command, const std::vector<std::pair<std::string, std::string>>& set)
      : args(std::move(command)) {
    auto overridden = [&](std::string_view entry) {
      for (const auto& [name, value] : set)
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
      return false;
    };
    for (char** e = environ; *e; ++e)
      if (!overridden(*e)) env.emplace_back(*e);
    // A later setting of a name wins, as with setenv in turn.
    for (auto it = set.begin(); it != set.end(); ++it)
      if (std::none_of(std::next(it), set.end(), [&](const auto& later) { return later.first == it->first; }))
        env.push_back(it->first + "=" + it->second);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  [[noreturn]] void exec() const {
    ::execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
};

void spit(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

// `input` is the run's standard input (none: /dev/null).
Res zarn(const fs::path& cwd, const std::vector<std::string>& args,
         const std::vector<std::pair<std::string, std::string>>& env = {},
         const std::optional<std::string>& input = std::nullopt, const std::string& wrapper = "",
         const std::string& program = ZARN_EXE) {
  // Tests run the engine from several threads at once: each run needs its own pair of files.
  static std::atomic<int> seq{0};
  const int n = ++seq;
  // One folder a test process, gone when it exits: the suite runs each test in a process of
  // its own, and thousands of leftover folders would pile up in the machine's /tmp.
  static const struct RunFiles {
    fs::path folder = fs::temp_directory_path() / ("zarn-test-io-" + std::to_string(::getpid()));
    RunFiles() { fs::create_directories(folder); }
    ~RunFiles() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } run_files;
  const fs::path& base = run_files.folder;
  std::string o = (base / ("o" + std::to_string(n))).string();
  std::string e = (base / ("e" + std::to_string(n))).string();
  std::string i = input ? (base / ("i" + std::to_string(n))).string() : "/dev/null";
  if (input) spit(i, *input);
  std::vector<std::string> command;
  if (!wrapper.empty()) command.push_back(wrapper);
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  std::vector<std::pair<std::string, std::string>> set{{"PWD", cwd.string()}};
  set.insert(set.end(), env.begin(), env.end());
  const ChildCommand child(std::move(command), set);
  pid_t pid = ::fork();
  if (pid == 0) {
    // A backstop, never the assertion: a run that spins on damaged bytes is ended by its CPU
    // limit (and shows as killed) instead of hanging the suite. No run needs a minute of CPU.
    struct rlimit cpu{120, 120};
    ::setrlimit(RLIMIT_CPU, &cpu);
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    int in = ::open(i.c_str(), O_RDONLY);
    int fo = ::open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fe = ::open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(fo, 1);
    ::dup2(fe, 2);
    child.exec();
  }
  int st = 0;
  struct rusage use {};
  ::wait4(pid, &st, 0, &use);
  Res r;
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  r.max_rss_kb = use.ru_maxrss;
  r.out = slurp(o);
  r.err = slurp(e);
  fs::remove(o);
  fs::remove(e);
  if (input) fs::remove(i);
  return r;
}

// Bytes that deflate cannot shrink, the same for the same seed.
std::string noise(size_t size, uint64_t x = 88172645463325252ull) {
  std::string out;
  out.reserve(size + 8);
  while (out.size() < size) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    out.append(reinterpret_cast<const char*>(&x), 8);
  }
  out.resize(size);
  return out;
}

// ---- the application's parsers of engine output ----
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t e = s.find('\n', pos);
    if (e == std::string::npos) e = s.size();
    std::string l = s.substr(pos, e - pos);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    v.push_back(l);
    pos = e + 1;
  }
  return v;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The application's reading of a name in an engine line: quoted names are unquoted.
std::string unquote(const std::string& v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return v;
  std::string o;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] != '\\' || i + 2 == v.size()) {
      o += v[i];
      continue;
    }
    char e = v[++i];
    if (e == 'x') {
      o += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      o += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    }
  }
  return o;
}

struct ChangeE {
  char kind;
  std::string path;
  bool operator==(const ChangeE&) const = default;
};

std::vector<ChangeE> parse_status_output(const std::string& s) {
  std::vector<ChangeE> v;
  for (auto l : lines_of(s)) {
    while (!l.empty() && std::isspace(static_cast<unsigned char>(l.back()))) l.pop_back();
    if (l.size() < 2 || l[1] != ' ') continue;
    std::string p = unquote(trim(l.substr(2)));
    if (p.empty()) continue;
    if (l[0] == 'A' || l[0] == 'M' || l[0] == 'D') v.push_back({l[0], p});
  }
  std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.path < b.path; });
  return v;
}

struct Header {
  std::string branch, current;
};

std::optional<Header> parse_status_header(const std::string& s) {
  for (auto l : lines_of(s)) {
    l = trim(l);
    if (!l.starts_with("On branch ")) continue;
    std::string rest = l.substr(10);
    auto r = rest.find(" revision ");
    if (r == std::string::npos) return std::nullopt;
    Header h;
    h.branch = trim(rest.substr(0, r));
    std::string after = rest.substr(r + 10);
    auto arrow = after.find("->");
    if (arrow == std::string::npos) return std::nullopt;
    std::string cur = after.substr(arrow + 2);
    auto second = cur.find("->");
    if (second != std::string::npos) cur = cur.substr(0, second);
    h.current = trim(cur);
    if (h.current.empty()) return std::nullopt;
    return h;
  }
  return std::nullopt;
}

std::optional<std::string> parse_repository_id(const std::string& s) {
  for (auto l : lines_of(s)) {
    l = trim(l);
    if (!l.starts_with("Repository ")) continue;
    std::string id = trim(l.substr(11));
    if (id.size() == 32 && std::all_of(id.begin(), id.end(), ::isxdigit)) {
      for (auto& c : id) c = static_cast<char>(std::tolower(c));
      return id;
    }
  }
  return std::nullopt;
}

struct Record {
  std::string hash, message, timestamp;
};

// Keys stand at the start of a line in a record's head, which a blank line ends; every line of
// a message is indented, so no note reads as a key.
std::vector<Record> parse_history(const std::string& s) {
  std::vector<Record> v;
  std::optional<Record> cur;
  bool head = false;
  for (auto& l : lines_of(s)) {
    if (l.empty()) head = false;
    auto c = l.find(':');
    if (c != std::string::npos && !l.starts_with(" ") && (head || l.starts_with("Signature:"))) {
      std::string k = trim(l.substr(0, c)), val = trim(l.substr(c + 1));
      if (k == "Signature") {
        if (cur) v.push_back(*cur);
        cur = Record{val, "", ""};
        head = true;
        continue;
      }
      if (k == "Date") {
        if (cur) cur->timestamp = val;
        continue;
      }
    }
    if (cur && cur->message.empty() && l.starts_with("    ")) cur->message = trim(l);
  }
  if (cur) v.push_back(*cur);
  return v;
}

std::string parse_parent(const std::string& s) {
  for (auto& l : lines_of(s))
    if (l.starts_with("Parent:")) return trim(l.substr(7));
  return "";
}

struct FileInfo {
  std::optional<uint64_t> size;
  std::optional<std::string> hash;
  bool is_file = true;
};

std::map<std::string, FileInfo> parse_file_info(const std::string& s) {
  std::map<std::string, FileInfo> m;
  std::string cur;
  bool have = false;
  for (auto& l : lines_of(s)) {
    auto c = l.find(':');
    if (c == std::string::npos) continue;
    std::string k = trim(l.substr(0, c)), v = trim(l.substr(c + 1));
    if (k == "Path") {
      v = unquote(v);
      for (auto& ch : v)
        if (ch == '\\') ch = '/';
      cur = v;
      have = true;
      m[cur] = FileInfo{};
    } else if (!have) {
      continue;
    } else if (k == "Size") {
      if (!v.empty() && std::all_of(v.begin(), v.end(), ::isdigit)) m[cur].size = std::stoull(v);
    } else if (k == "Type") {
      m[cur].is_file = v == "file";
    } else if (k == "Hash") {
      m[cur].hash = v;
    }
  }
  return m;
}

// The application's error classification, read from the table the client's suite holds it to.
std::string classify(const Res& r) {
  std::string msg;
  bool found = false;
  for (auto& l : lines_of(r.err)) {
    std::string t = l.substr(std::min(l.size(), l.find_first_not_of(" \t") == std::string::npos ? l.size() : l.find_first_not_of(" \t")));
    if (t.starts_with("[Error]")) {
      while (t.starts_with("[Error]")) t = t.substr(7);
      msg = trim(t);
      found = true;
      break;
    }
  }
  if (!found) msg = trim(r.err);
  if (size_t marker = msg.find("::"); marker != std::string::npos)
    for (std::string_view code : engine_failures::printed_codes)
      if (msg.compare(0, marker, code) == 0) return msg;
  for (const auto& rule : engine_failures::word_rules) {
    const size_t at = msg.find(rule.words);
    if (at == std::string::npos) continue;
    const size_t after = at + rule.words.size();
    if (rule.detail_after && msg.compare(after, 2, ": ") == 0) return std::string(rule.code) + "::" + msg.substr(after + 2);
    return std::string(rule.code) + "::" + msg;
  }
  return std::string(engine_failures::unclassified_code) + "::" + msg;
}

int error_lines(const Res& r) {
  int n = 0;
  for (auto& l : lines_of(r.err))
    if (l.starts_with("[Error] ")) ++n;
  return n;
}

// A socket bound to a free port of 127.0.0.2, not yet listening.
int bound_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(0x7f000002);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A project on a server listening there.
std::string project_url(int port) { return "grpc://127.0.0.2:" + std::to_string(port) + "/proj"; }

// A server of the test's own on 127.0.0.2: it refuses connections until `listen`, then hands
// each one to `answer` on a thread of its own, until `stop` or the end of its scope.
class LoopbackServer {
 public:
  LoopbackServer() : fd_(bound_loopback(port_)) {}
  ~LoopbackServer() {
    stop();
    ::close(fd_);
  }
  std::string url() const { return project_url(port_); }
  void listen(std::function<void(int)> answer) {
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this, answer = std::move(answer)] {
      while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) answer(::accept(fd_, nullptr, nullptr));
      }
    });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  int port_ = 0;
  int fd_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// One pkt-line of the git protocol.
std::string packet(const std::string& body) {
  char length[5];
  std::snprintf(length, sizeof length, "%04zx", body.size() + 4);
  return length + body;
}

// A scripted upload-pack: it advertises `tip` as the branch main (and the pkt-lines `more_refs`),
// reads the client's wants up to its "done", then sends `pack` on side band 1. What the pack holds
// is the test's choice.
std::function<void(int)> scripted_upload_pack(const std::string& tip, const std::string& pack, const std::string& more_refs = "") {
  return [tip, pack, more_refs](int connection) {
    const std::string refs = packet(tip + " HEAD" + std::string(1, '\0') +
                                    "multi_ack side-band-64k ofs-delta symref=HEAD:refs/heads/main object-format=sha1\n") +
                             packet(tip + " refs/heads/main\n") + more_refs + "0000";
    ::send(connection, refs.data(), refs.size(), MSG_NOSIGNAL);
    std::string asked;
    char chunk[4096];
    for (ssize_t n; asked.find("0009done\n") == std::string::npos && (n = ::recv(connection, chunk, sizeof chunk, 0)) > 0;)
      asked.append(chunk, static_cast<std::size_t>(n));
    std::string reply = packet("NAK\n");
    for (size_t at = 0; at < pack.size(); at += 65515) reply += packet("\1" + pack.substr(at, 65515));
    reply += "0000";
    ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(connection);
  };
}

// A relay on 127.0.0.2 in front of a server on `target_port`: it passes bytes both ways and cuts
// every connection in which the server's bytes hold `cut_at`, after passing `keep` bytes from
// where it begins.
class CuttingRelay {
 public:
  CuttingRelay(int target_port, std::string cut_at, size_t keep) {
    server_.listen([this, target_port, cut_at = std::move(cut_at), keep](int client) {
      relay(client, target_port, cut_at, keep);
    });
  }
  std::string url() const { return server_.url(); }
  bool cut() const { return cut_; }

 private:
  void relay(int client, int target_port, const std::string& cut_at, size_t keep) {
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7f000002);
    addr.sin_port = htons(static_cast<uint16_t>(target_port));
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(up);
      ::close(client);
      return;
    }
    std::string seen;  // the server's bytes so far on this connection
    // Bounded: a minute of silence on both sides ends the connection.
    for (int idle = 0; idle < 600;) {
      pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) {
        ++idle;
        continue;
      }
      idle = 0;
      char chunk[16384];
      if (p[0].revents) {
        ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0 || ::send(up, chunk, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      if (p[1].revents) {
        ssize_t n = ::recv(up, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        size_t before = seen.size();
        seen.append(chunk, static_cast<size_t>(n));
        size_t at = seen.find(cut_at);
        if (at != std::string::npos) {
          cut_ = true;
          size_t pass = std::min(seen.size(), at + keep);
          if (pass > before) ::send(client, chunk, pass - before, MSG_NOSIGNAL);
          break;
        }
        if (::send(client, chunk, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
    }
    ::close(up);
    ::close(client);
  }

  std::atomic<bool> cut_{false};
  LoopbackServer server_;
};

class Zarn : public ::testing::Test {
 protected:
  fs::path root, proj;
  void SetUp() override {
    char tmpl[] = "/tmp/zarn-test-XXXXXX";
    root = ::mkdtemp(tmpl);
    proj = root / "proj";
    fs::create_directories(proj);
  }
  void TearDown() override {
    std::error_code ec;
    for (auto& p : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec))
      fs::permissions(p.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }
  Res z(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}, bool offline = true) {
    if (offline) args.push_back("--offline");
    return zarn(proj, args, env);
  }
  Res zin(std::vector<std::string> args, const std::string& input) {
    args.push_back("--offline");
    return zarn(proj, args, {}, input);
  }
  Res ok(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}, bool offline = true) {
    Res r = z(args, env, offline);
    EXPECT_EQ(r.code, 0) << "zarn " << ::testing::PrintToString(args) << "\nstdout: " << r.out << "\nstderr: " << r.err;
    return r;
  }
  void create() { ok({"repository", "create", "p-1234abcd"}); }
  void write(const std::string& rel, const std::string& data) { spit(proj / rel, data); }
  std::string read(const std::string& rel) { return slurp((proj / rel).string()); }
  // The application's save point: scan, stage every stageable path, commit.
  std::string save(const std::string& msg) {
    auto ch = parse_status_output(ok({"status", "--scan", "--reset"}).out);
    for (auto& c : ch) {
      bool stageable = c.kind == 'D' || !c.path.ends_with("/");
      if (!stageable) {
        stageable = true;
        for (auto& o : ch)
          if (o.path.size() > c.path.size() && o.path.starts_with(c.path)) stageable = false;
      }
      if (stageable) ok({"stage", "--scan", c.path});
    }
    auto recs = parse_history(ok({"commit", msg}).out);
    EXPECT_FALSE(recs.empty());
    return recs.empty() ? "" : recs.back().hash;
  }
  Header header() {
    auto h = parse_status_header(ok({"status"}).out);
    EXPECT_TRUE(h.has_value());
    return h.value_or(Header{});
  }
  std::vector<ChangeE> scan() { return parse_status_output(ok({"status", "--scan", "--reset"}).out); }
};

const std::regex kHex40("[0-9a-f]{40}");
const std::regex kIso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

// ---------------------------------------------------------------------------------------------

TEST_F(Zarn, DoneWhenWalkthrough) {
  create();
  write("a.txt", "hello\n");
  Res st = ok({"status", "--scan", "--reset"});
  auto h = parse_status_header(st.out);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->branch, "main");
  EXPECT_EQ(h->current, std::string(40, '0'));
  EXPECT_TRUE(st.out.starts_with("On branch main revision 0 -> "));
  EXPECT_TRUE(parse_repository_id(st.out));
  EXPECT_EQ(parse_status_output(st.out), (std::vector<ChangeE>{{'A', "a.txt"}}));
  ok({"stage", "--scan", "a.txt"});
  Res c = ok({"commit", "first"});
  auto recs = parse_history(c.out);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(std::regex_match(recs[0].hash, kHex40));
  EXPECT_TRUE(std::regex_match(recs[0].timestamp, kIso)) << recs[0].timestamp;
  EXPECT_EQ(recs[0].message, "first");
  EXPECT_NE(c.out.find("\n    first\n"), std::string::npos);
  auto hist = parse_history(ok({"history", "--branch", "main", "10"}).out);
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].hash, recs[0].hash);
  Res fi = ok({"file", "info", "--revision", recs[0].hash, "a.txt"});
  EXPECT_EQ(fi.out, "Path: a.txt\nSize: 6\nType: file\nHash: ce013625030ba8dba906f756967f9e9ca394464a\n");
  EXPECT_EQ(header().current, recs[0].hash);
  EXPECT_TRUE(scan().empty());
}

TEST_F(Zarn, GoldenOutputsWithFixedIdAndTime) {
  std::vector<std::pair<std::string, std::string>> env = {{"ZARN_TEST_REPO_ID", "0123456789abcdef0123456789abcdef"},
                                                          {"ZARN_TEST_NOW", "1716262496+60"}};
  EXPECT_EQ(ok({"repository", "create", "p-1"}, env).out,
            "Created repository p-1\nRepository 0123456789abcdef0123456789abcdef\n");
  write("a.txt", "a\n");
  ok({"stage", "--scan", "a.txt"}, env);
  Res c = ok({"commit", "Fix the cover colours"}, env);
  std::string h1 = parse_history(c.out).at(0).hash;
  EXPECT_EQ(c.out, "Signature: " + h1 + "\nDate: 2024-05-21T03:34:56Z\n\n    Fix the cover colours\n");
  write("b.txt", "b\n");
  ok({"stage", "--scan", "b.txt"}, env);
  std::string h2 = parse_history(ok({"commit", "two\nlines"}, env).out).at(0).hash;
  EXPECT_EQ(ok({"status"}, env).out, "On branch main revision 2 -> " + h2 +
                                         "\nRepository 0123456789abcdef0123456789abcdef\nHead " + h2 + "\n");
  EXPECT_EQ(ok({"revision", "info", h2, "--delta"}, env).out,
            "Signature: " + h2 + "\nParent: " + h1 + "\nDate: 2024-05-21T03:35:56Z\nFolders: listed\n\n    two\n    lines\n\nA b.txt\n");
  EXPECT_EQ(ok({"history", "--branch", "main", "5"}, env).out,
            "Signature: " + h2 + "\nParent: " + h1 + "\nDate: 2024-05-21T03:35:56Z\n\n    two\n    lines\n\n" +
                "Signature: " + h1 + "\nDate: 2024-05-21T03:34:56Z\n\n    Fix the cover colours\n");
  // Output switches.
  EXPECT_NE(ok({"status"}, {{"ZARN_TEST_ID_CASE", "upper"}}).out.find("Repository 0123456789ABCDEF0123456789ABCDEF\n"),
            std::string::npos);
  EXPECT_NE(ok({"revision", "info", h1}, {{"ZARN_TEST_DATE_FORM", "weekday"}}).out.find("Date: Tue May 21 03:34:56 2024 +0000\n"),
            std::string::npos);
  Res crlf = ok({"status"}, {{"ZARN_TEST_CRLF", "1"}});
  EXPECT_NE(crlf.out.find("\r\nRepository "), std::string::npos);
  EXPECT_EQ(parse_status_header(crlf.out)->current, h2);
}

TEST_F(Zarn, FailureTable) {
  // No .zarn: repoNotFound with the cwd, and nothing is created.
  for (auto args : std::vector<std::vector<std::string>>{{"status"}, {"status", "--scan", "--reset"}, {"history", "--branch", "main", "1"},
                                                          {"commit", "x"}, {"dirty", "a"}, {"repository", "gc"}}) {
    Res r = z(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "[Error] Repository not found: " + proj.string() + "/.zarn\n");
    EXPECT_TRUE(classify(r).starts_with("repoNotFound::"));
  }
  EXPECT_FALSE(fs::exists(proj / ".zarn"));
  create();
  // Already exists: directory, plain file, dangling link.
  Res again = z({"repository", "create", "p"});
  EXPECT_EQ(classify(again), "repoAlreadyExists::Repository already exists");
  fs::path other = root / "other";
  fs::create_directories(other);
  spit(other / ".zarn", "x");
  EXPECT_EQ(classify(zarn(other, {"repository", "create", "o", "--offline"})), "repoAlreadyExists::Repository already exists");
  fs::remove(other / ".zarn");
  fs::create_symlink(root / "missing", other / ".zarn");
  EXPECT_EQ(classify(zarn(other, {"repository", "create", "o", "--offline"})), "repoAlreadyExists::Repository already exists");
  EXPECT_TRUE(classify(zarn(other, {"status", "--offline"})).starts_with("repoNotFound::"));
  // Nothing staged.
  Res ns = z({"commit", "x"});
  EXPECT_EQ(classify(ns), "nothingStaged::Nothing staged");
  EXPECT_EQ(error_lines(ns), 1);
  // Invalid head: current is not the branch head.
  write("a.txt", "1");
  std::string h1 = save("one");
  write("a.txt", "2");
  save("two");
  ok({"revision", "sync", h1});
  write("b.txt", "b");
  ok({"stage", "--scan", "b.txt"});
  EXPECT_TRUE(classify(z({"commit", "x"})).starts_with("invalidHead::"));
  // An unknown revision prints its code before the words an older reader looks for.
  for (auto args : std::vector<std::vector<std::string>>{
           {"revision", "sync", "deadbeef"}, {"revision", "info", std::string(40, 'a')}, {"history", "--revision", "zz", "1"}}) {
    Res r = z(args);
    EXPECT_EQ(r.err, "[Error] unknownRevision::Unknown revision " + args[2] + "\n");
    EXPECT_EQ(classify(r), "unknownRevision::Unknown revision " + args[2]);
  }
  // Bad usage: unknown code.
  EXPECT_TRUE(classify(z({"frobnicate"})).starts_with("unknown::"));
  EXPECT_TRUE(classify(z({"history", "--branch", "main", "01x"})).starts_with("unknown::"));
  // file write of a folder or a missing path fails.
  write("d/x", "x");
  ok({"revision", "sync", parse_history(ok({"history", "--branch", "main", "1"}).out)[0].hash, "--reset"});
  std::string h3 = save("three");
  EXPECT_NE(z({"file", "write", "--revision", h3, "--path", "d", "--output", (root / "o").string()}).code, 0);
  EXPECT_NE(z({"file", "write", "--revision", h3, "--path", "nope", "--output", (root / "o").string()}).code, 0);
  // branch push offline is refused clearly.
  Res bp = z({"branch", "push"});
  EXPECT_EQ(bp.code, 1);
  EXPECT_NE(bp.err.find("--offline"), std::string::npos);
}

TEST_F(Zarn, EmptyBranchHistoryAndCounts) {
  create();
  EXPECT_EQ(ok({"history", "--branch", "main", "100"}).out, "");
  EXPECT_EQ(ok({"history", "--branch", "nope", "1"}).out, "");
  write("a.txt", "x");
  std::string h = save("s");
  EXPECT_EQ(ok({"history", "--branch", "main", "0"}).out, "");
  EXPECT_EQ(parse_history(ok({"history", "--revision", h, "1"}).out).size(), 1u);
}

TEST_F(Zarn, RacyRewriteWithSameSizeIsSeen) {
  create();
  write("a.txt", "aaaa");
  save("one");
  EXPECT_TRUE(scan().empty());
  write("a.txt", "bbbb");  // same size, at once
  EXPECT_EQ(scan(), (std::vector<ChangeE>{{'M', "a.txt"}}));
  write("a.txt", "aaaa");
  EXPECT_TRUE(scan().empty());
  write("a.txt", "cccc");
  EXPECT_EQ(scan(), (std::vector<ChangeE>{{'M', "a.txt"}}));
  // The same through the quick path after a dirty report.
  write("a.txt", "aaaa");
  EXPECT_TRUE(scan().empty());
  write("a.txt", "dddd");
  ok({"dirty", "a.txt"});
  EXPECT_EQ(parse_status_output(ok({"status", "--check-dirty"}).out), (std::vector<ChangeE>{{'M', "a.txt"}}));
}

// A file another program saves over, at its size, while a stage run reads it (large files stream
// through a buffer, so a rewrite after the first megabyte tears what is read): the run reads it
// again and stages the version it holds then. One that changes at each of the three reads stays
// unstaged, with a warning, keeps its last saved version and shows as a change.
TEST_F(Zarn, AFileRewrittenWhileStagedIsNeverSavedTorn) {
  create();
  write("keep.txt", "kept");
  write("big.bin", noise(3u << 20, 1));
  write("small.txt", std::string(5000, 's'));
  save("base");
  std::map<std::string, std::string> saved{{"big.bin", noise(3u << 20, 1)}, {"small.txt", std::string(5000, 's')}};
  struct Case {
    std::string path;
    int rewrites;
    bool staged;
  } cases[] = {{"big.bin", 1, true}, {"small.txt", 1, true}, {"big.bin", 2, true},
               {"big.bin", 3, false}, {"small.txt", 3, false}};
  uint64_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " rewritten at " + std::to_string(c.rewrites) + " read(s)");
    const size_t size = saved.at(c.path).size();
    const std::string before = noise(size, ++seed), after = noise(size, ++seed);
    write(c.path, before);
    write("keep.txt", "kept " + std::to_string(seed));
    const fs::path with = root / "after";
    spit(with, after);
    Res staged = ok({"stage", "--scan", c.path},
                    {{"ZARN_TEST_REWRITE_AT", c.path}, {"ZARN_TEST_REWRITE_WITH", with.string()},
                     {"ZARN_TEST_REWRITE_TIMES", std::to_string(c.rewrites)}});
    const std::string warning = "[Warn] changed while it was read, left unsaved: " + c.path + "\n";
    EXPECT_EQ(staged.err, c.staged ? "" : warning);
    ok({"stage", "--scan", "keep.txt"});
    auto recs = parse_history(ok({"commit", "saved"}).out);
    ASSERT_FALSE(recs.empty());
    ok({"file", "write", "--revision", recs.back().hash, "--path", c.path, "--output", (root / "out").string()});
    if (c.staged) saved[c.path] = after;
    EXPECT_TRUE(slurp((root / "out").string()) == saved.at(c.path)) << "the save point holds one whole version";
    const std::vector<ChangeE> left = c.staged ? std::vector<ChangeE>{} : std::vector<ChangeE>{{'M', c.path}};
    EXPECT_EQ(scan(), left);
    if (!c.staged) save("caught up");
    saved[c.path] = after;
  }
}

// A scan hashes a file again when it changed while it was read, and keeps no version the file
// does not hold: a file rewritten during its hash is a change, also to the quick status after.
TEST_F(Zarn, AFileRewrittenWhileScannedIsAChange) {
  create();
  const fs::path with = root / "second";
  // Read whole in one buffer, and streamed past it.
  for (size_t size : {size_t{4000}, size_t{200000}}) {
    const std::string first = noise(size, 1), second = noise(size, 2);
    write("a.bin", first);
    save("one");
    spit(with, second);
    for (int rewrites : {1, 3}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(rewrites) + " rewrite(s)");
      write("a.bin", first);  // the saved bytes, at a new time: the scan has to read them
      Res scanned = ok({"status", "--scan", "--reset"}, {{"ZARN_TEST_REWRITE_AT", "a.bin"},
                                                         {"ZARN_TEST_REWRITE_WITH", with.string()},
                                                         {"ZARN_TEST_REWRITE_TIMES", std::to_string(rewrites)}});
      EXPECT_EQ(parse_status_output(scanned.out), (std::vector<ChangeE>{{'M', "a.bin"}}));
      EXPECT_EQ(parse_status_output(ok({"status", "--check-dirty"}).out), (std::vector<ChangeE>{{'M', "a.bin"}}));
    }
    write("a.bin", first);
    EXPECT_TRUE(scan().empty()) << size << " bytes read again unchanged";
  }
}

// The kept scan stands for a file's version only where the disk agrees with it. Whether a scan
// reads `a.txt` shows here by the rewrite seam, which saves other bytes over it as it is read: a
// row whose file must be read again ends as a change, one the kept version stands for as none.
TEST_F(Zarn, TheKeptScanStandsForAFileOnlyWhereTheDiskAgrees) {
  const fs::path kept = proj / ".zarn/state/scan", with = root / "rewrite";
  spit(with, "READ");
  auto set_mtime = [](const fs::path& p, const struct timespec& mtime) {
    const struct timespec times[2] = {{0, UTIME_NOW}, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  auto mtime_of = [](const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mtim;
  };
  auto replace_in_kept = [&](const std::string& from, const std::string& to) {
    std::string bytes = slurp(kept.string());
    const size_t at = bytes.find(from);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, from.size(), to);
    spit(kept, bytes);
  };
  struct Row {
    std::string name;
    std::function<void()> change;
    bool read;
  } rows[] = {
      {"nothing changed", [] {}, false},
      {"only the change time moved", [&] { set_mtime(proj / "a.txt", mtime_of(proj / "a.txt")); }, false},
      {"the mode changed", [&] { fs::permissions(proj / "a.txt", fs::perms::owner_exec, fs::perm_options::add); }, false},
      {"another file of the same size and time in its place",
       [&] {
         spit(root / "twin", "aaaa");
         set_mtime(root / "twin", mtime_of(proj / "a.txt"));
         fs::rename(root / "twin", proj / "a.txt");
       },
       true},
      {"written just before the kept scan began, its time set back after",
       [&] {
         const struct timespec before = mtime_of(proj / "a.txt");
         write("a.txt", "aaaa");
         EXPECT_TRUE(scan().empty());
         set_mtime(proj / "a.txt", before);  // the scan's entry holds the new time
         write("a.txt", "aaaa");
       },
       true},
      {"the kept scan cut short", [&] { fs::resize_file(kept, fs::file_size(kept) - 12); }, true},
      {"a byte of the kept scan changed", [&] { replace_in_kept("b.txt", "c.txt"); }, true},
      {"the kept scan of another folder holding the same files",
       [&] {
         const fs::path twin = root / "twin-project";
         fs::create_directories(twin);
         for (const char* name : {"a.txt", "b.txt"}) fs::create_hard_link(proj / name, twin / name);
         fs::copy(proj / ".zarn", twin / ".zarn", fs::copy_options::recursive);
         EXPECT_EQ(zarn(twin, {"status", "--scan", "--reset", "--offline"}).code, 0);
         fs::copy_file(twin / ".zarn/state/scan", kept, fs::copy_options::overwrite_existing);
       },
       true},
  };
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::seconds(30);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root);
    fs::create_directories(proj);
    spit(with, "READ");
    create();
    for (const char* name : {"a.txt", "b.txt"}) {
      write(name, name[0] == 'a' ? "aaaa" : "bbbb");
      fs::last_write_time(proj / name, long_ago);
    }
    save("base");
    EXPECT_TRUE(scan().empty());
    row.change();
    Res scanned = ok({"status", "--scan", "--reset"},
                     {{"ZARN_TEST_REWRITE_AT", "a.txt"}, {"ZARN_TEST_REWRITE_WITH", with.string()}});
    const std::vector<ChangeE> read{{'M', "a.txt"}}, unread;
    EXPECT_EQ(parse_status_output(scanned.out), row.read ? read : unread);
  }
}

// A scan that reads many files again hashes them side by side, and still answers in path order,
// each file with its own version: changed ones among unchanged, gone and new ones between them.
TEST_F(Zarn, FilesHashedSideBySideAnswerInPathOrder) {
  create();
  auto name = [](int i) { return "f" + std::to_string(i % 7) + "/" + std::to_string(i) + ".txt"; };
  for (int i = 0; i < 200; ++i) write(name(i), i % 40 == 0 ? noise(300000, i + 1) : "file " + std::to_string(i));
  save("base");
  const auto later = fs::file_time_type::clock::now() + std::chrono::seconds(5);
  std::vector<ChangeE> expected;
  for (int i = 0; i < 200; ++i) {
    const fs::path p = proj / name(i);
    if (i % 37 == 5) {
      fs::remove(p);
      expected.push_back({'D', name(i)});
      continue;
    }
    if (i % 23 == 3) {
      write(name(i), "FILE " + std::to_string(i));  // same size, other bytes
      expected.push_back({'M', name(i)});
    }
    fs::last_write_time(p, later);  // every file is read again
  }
  write("f3/new.txt", "new");
  expected.push_back({'A', "f3/new.txt"});
  std::sort(expected.begin(), expected.end(), [](const ChangeE& a, const ChangeE& b) { return a.path < b.path; });
  EXPECT_EQ(scan(), expected);
  EXPECT_EQ(parse_status_output(ok({"status", "--check-dirty"}).out), expected);
}

// A full scan of a folder that did not change since the kept scan leaves that scan in place; one
// that found a change writes a new one, which the next quick status answers from.
TEST_F(Zarn, AFullScanOfAnUnchangedFolderKeepsTheKeptScan) {
  const fs::path kept = proj / ".zarn/state/scan";
  auto inode = [&]() -> uint64_t {
    struct stat st;
    return ::stat(kept.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
  };
  create();
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::seconds(30);
  for (const char* name : {"a.txt", "b/c.txt", "b/d.txt"}) {
    write(name, name);
    fs::last_write_time(proj / name, long_ago);
  }
  save("base");
  EXPECT_TRUE(scan().empty());
  const uint64_t first = inode();
  ASSERT_NE(first, 0u);
  EXPECT_TRUE(scan().empty());
  EXPECT_EQ(inode(), first) << "nothing changed: the kept scan stays";
  write("b/d.txt", "changed");
  EXPECT_EQ(scan(), (std::vector<ChangeE>{{'M', "b/d.txt"}}));
  EXPECT_NE(inode(), first) << "a change: a new scan is kept";
  fs::remove(proj / "b/c.txt");
  const uint64_t second = inode();
  EXPECT_EQ(scan(), (std::vector<ChangeE>{{'D', "b/c.txt"}, {'M', "b/d.txt"}}));
  EXPECT_NE(inode(), second) << "a file gone: a new scan is kept";
  EXPECT_EQ(parse_status_output(ok({"status", "--check-dirty"}).out),
            (std::vector<ChangeE>{{'D', "b/c.txt"}, {'M', "b/d.txt"}}));
}

TEST_F(Zarn, FolderEntriesAndStaging) {
  create();
  write("keep.txt", "k");
  write("d/x.txt", "x");
  write("d/sub/y.txt", "y");
  save("base");
  fs::remove_all(proj / "d");
  write("a/b.txt", "b");
  fs::create_directories(proj / "c");  // empty: never reported
  write(".corvane/tmp/t", "t");        // never reported
  write("sub/.zarn/config.toml", "z");  // nested .zarn skipped
  write(".ZARN/config.toml", "z");      // so is what a case-folding file system takes for .zarn
  write("sub/.Corvane. :s/x.json", "c");
  write(".gitignore", "*\n");          // a user's .gitignore changes nothing
  write(".GIT/x", "g");                // names libgit2 refuses are never tracked
  write("git~1", "g");
  auto ch = scan();
  EXPECT_EQ(ch, (std::vector<ChangeE>{{'A', ".gitignore"}, {'A', "a/"}, {'A', "a/b.txt"}, {'D', "d/"}, {'D', "d/sub/"},
                                      {'D', "d/sub/y.txt"}, {'D', "d/x.txt"}}));
  // The app stages a/b.txt, the deleted folder d/ and the deleted files.
  std::string h = save("second");
  EXPECT_TRUE(scan().empty());
  std::string delta = ok({"revision", "info", h, "--delta"}).out;
  auto dch = parse_status_output(delta);
  EXPECT_EQ(dch, (std::vector<ChangeE>{{'A', ".gitignore"}, {'A', "a"}, {'A', "a/b.txt"}, {'D', "d"}, {'D', "d/sub"},
                                       {'D', "d/sub/y.txt"}, {'D', "d/x.txt"}}));
  EXPECT_EQ(parse_parent(delta).size(), 40u);
  auto slash = parse_status_output(ok({"revision", "info", h, "--delta"}, {{"ZARN_TEST_FOLDER_LINES", "slash"}}).out);
  EXPECT_EQ(slash[1], (ChangeE{'A', "a/"}));
  std::string without_folders = ok({"revision", "info", h, "--delta"}, {{"ZARN_TEST_FOLDER_LINES", "0"}}).out;
  auto none = parse_status_output(without_folders);
  EXPECT_EQ(none.size(), 4u);
  // Only a delta whose folders have lines of their own says so, in its head.
  auto head = [](const std::string& record) { return record.substr(0, record.find("\n\n") + 1); };
  EXPECT_NE(head(delta).find("\nFolders: listed\n"), std::string::npos) << delta;
  EXPECT_EQ(without_folders.find("Folders:"), std::string::npos) << without_folders;
  EXPECT_EQ(ok({"revision", "info", h}).out.find("Folders:"), std::string::npos);
  // Folder kinds through --targets (the file of resolve_dir_kinds) and file info.
  spit(root / "targets.txt", "a\na/b.txt\nmissing");
  auto fi = parse_file_info(ok({"file", "info", "--revision", h, "--targets", (root / "targets.txt").string()}).out);
  ASSERT_EQ(fi.size(), 2u);
  EXPECT_FALSE(fi["a"].is_file);
  EXPECT_TRUE(fi["a/b.txt"].is_file);
  EXPECT_EQ(fi["a/b.txt"].size, 1u);
  // Empty tree revision answers no records.
  EXPECT_EQ(ok({"file", "info", "--revision", std::string(40, '0'), "a/b.txt"}).out, "");
  // file hash compares with file info.
  auto wh = parse_file_info(ok({"file", "hash", "a/b.txt", "gone.txt"}).out);
  ASSERT_EQ(wh.size(), 1u);
  EXPECT_EQ(wh["a/b.txt"].hash, fi["a/b.txt"].hash);
  // file write.
  ok({"file", "write", "--revision", h, "--path", "a/b.txt", "--output", (root / "out.bin").string()});
  EXPECT_EQ(slurp((root / "out.bin").string()), "b");
}

TEST_F(Zarn, TypeChangesAndUnstage) {
  create();
  write("x", "file");
  save("one");
  fs::remove(proj / "x");
  write("x/inner.txt", "i");
  auto ch = scan();
  EXPECT_EQ(ch, (std::vector<ChangeE>{{'D', "x"}, {'A', "x/"}, {'A', "x/inner.txt"}}));
  std::string h = save("two");
  EXPECT_EQ(parse_status_output(ok({"revision", "info", h, "--delta"}).out),
            (std::vector<ChangeE>{{'D', "x"}, {'A', "x"}, {'A', "x/inner.txt"}}));
  // unstage puts staged paths back to the current tree.
  write("n1.txt", "1");
  write("x/inner.txt", "changed");
  ok({"stage", "--scan", "n1.txt"});
  ok({"stage", "--scan", "x/inner.txt"});
  ok({"unstage", "n1.txt", "x"});
  EXPECT_EQ(classify(z({"commit", "m"})), "nothingStaged::Nothing staged");
  // status --scan --reset drops staged changes too.
  ok({"stage", "--scan", "n1.txt"});
  scan();
  EXPECT_EQ(classify(z({"commit", "m"})), "nothingStaged::Nothing staged");
  // Names with blanks and a leading dash are one argument each.
  write("-a b.txt", "x");
  ok({"stage", "--scan", "-a b.txt"});
  std::string h3 = parse_history(ok({"commit", "  spaced message  "}).out).at(0).hash;
  EXPECT_NE(ok({"revision", "info", h3}).out.find("\n      spaced message  \n"), std::string::npos);
  EXPECT_EQ(parse_file_info(ok({"file", "info", "--revision", h3, "-a b.txt"}).out).count("-a b.txt"), 1u);
}

// A commit edits the current tree along the changed paths only; each save point must still hold
// exactly the files on disk: checked out whole into an empty folder, it gives the project back.
TEST_F(Zarn, CommittedTreesHoldExactlyTheSavedFiles) {
  using Files = std::map<std::string, std::string>;
  auto files_in = [](const fs::path& dir) {
    Files out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      auto rel = e.path().lexically_relative(dir).string();
      if (rel.starts_with(".zarn")) continue;
      if (e.is_regular_file()) out[rel] = slurp(e.path().string());
    }
    return out;
  };
  struct Step {
    const char* what;
    Files write;
    std::vector<std::string> remove;
    std::vector<std::string> gone_folders;  // no tree of their own may be left
  };
  const std::vector<Step> steps{
      {"base", {{"a.txt", "a"}, {"d/x.txt", "x"}, {"d/sub/y.txt", "y"}, {"e/f/g.txt", "g"}, {"x", "file"}, {"keep/k.txt", "k"}}, {}, {}},
      {"modify, add deep, empty two folders",
       {{"a.txt", "a2"}, {"new/deep/n.txt", "n"}}, {"e", "d/sub"}, {"e", "e/f", "d/sub"}},
      {"names that sort around a folder's slash", {{"d-e/f", "f"}, {"d0", "0"}, {"d/a", "a"}, {"d.txt", "t"}}, {}, {}},
      {"a file becomes a folder and a folder a file", {{"x/in.txt", "in"}, {"keep", "now a file"}}, {"x", "keep"}, {}},
      {"all but one file go", {}, {"d", "new", "x", "keep"}, {"d", "new", "x"}},
  };
  create();
  for (const auto& step : steps) {
    for (const auto& path : step.remove) fs::remove_all(proj / path);
    for (const auto& [path, data] : step.write) write(path, data);
    std::string h = save(step.what);
    fs::path out = root / ("check-" + h);
    fs::create_directories(out);
    fs::copy(proj / ".zarn", out / ".zarn", fs::copy_options::recursive);
    ASSERT_EQ(zarn(out, {"revision", "sync", h, "--reset", "--offline"}).code, 0) << step.what;
    EXPECT_EQ(files_in(out), files_in(proj)) << step.what;
    for (const auto& folder : step.gone_folders)
      EXPECT_EQ(ok({"file", "info", "--revision", h, folder}).out, "") << step.what << ": " << folder;
    EXPECT_TRUE(scan().empty()) << step.what;
    // The map a commit writes as it edits its tree is the one made from the tree itself.
    const std::string kept = slurp((proj / ".zarn/state/tree-map").string());
    ASSERT_TRUE(fs::remove(proj / ".zarn/state/tree-map"));
    EXPECT_TRUE(scan().empty()) << step.what;
    EXPECT_EQ(slurp((proj / ".zarn/state/tree-map").string()), kept) << step.what;
  }
  EXPECT_EQ(ok({"repository", "verify"}).code, 0);
}

TEST_F(Zarn, RevisionSyncSemantics) {
  create();
  write("a.txt", "v1");
  write("gone.txt", "g");
  std::string h1 = save("one");
  write("a.txt", "v2");
  fs::remove(proj / "gone.txt");
  write("new/n.txt", "n");
  std::string h2 = save("two");
  // Older revision: current moves, head stays.
  write("untracked.txt", "u");
  ok({"revision", "sync", h1});
  EXPECT_EQ(header().current, h1);
  EXPECT_EQ(parse_history(ok({"history", "--branch", "main", "1"}).out).at(0).hash, h2);
  EXPECT_EQ(read("a.txt"), "v1");
  EXPECT_EQ(read("gone.txt"), "g");
  EXPECT_FALSE(fs::exists(proj / "new"));  // emptied folder removed
  EXPECT_EQ(read("untracked.txt"), "u");
  // Without --reset a local change in a path that differs between the trees fails untouched.
  write("a.txt", "local");
  Res r = z({"revision", "sync", h2});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(read("a.txt"), "local");
  EXPECT_EQ(header().current, h1);
  // A local change in a path equal in both trees is kept.
  write("a.txt", "v1");
  write("gone.txt", "edited");
  Res r2 = z({"revision", "sync", h2});
  EXPECT_EQ(r2.code, 1);  // gone.txt leaves in h2 but was edited
  write("gone.txt", "g");
  ok({"revision", "sync", h2});
  EXPECT_EQ(read("a.txt"), "v2");
  // --reset: modified files revert, deleted files return, untracked files stay.
  write("a.txt", "dirty");
  fs::remove(proj / "new/n.txt");
  ok({"revision", "sync", h2, "--reset"});
  EXPECT_EQ(read("a.txt"), "v2");
  EXPECT_EQ(read("new/n.txt"), "n");
  EXPECT_EQ(read("untracked.txt"), "u");
  EXPECT_EQ(scan(), (std::vector<ChangeE>{{'A', "untracked.txt"}}));
  EXPECT_NE(z({"revision", "sync", std::string(40, 'e')}).code, 0);
}

TEST_F(Zarn, QuickStatusUsesDirtyReports) {
  create();
  write("a.txt", "a");
  write("dir/b.txt", "b");
  write("dir.txt", "sorts between dir and dir/b.txt");
  save("one");
  EXPECT_TRUE(parse_status_output(ok({"status", "--check-dirty"}).out).empty());
  EXPECT_TRUE(scan().empty());
  write("a.txt", "changed!");
  // Not reported: invisible to the cached mode, visible with ZARN_TEST_QUICK=full.
  EXPECT_TRUE(parse_status_output(ok({"status", "--check-dirty"}).out).empty());
  EXPECT_EQ(parse_status_output(ok({"status", "--check-dirty"}, {{"ZARN_TEST_QUICK", "full"}}).out),
            (std::vector<ChangeE>{{'M', "a.txt"}}));
  ok({"dirty", "a.txt", "dir"});
  fs::remove_all(proj / "dir");
  EXPECT_EQ(parse_status_output(ok({"status", "--check-dirty"}).out),
            (std::vector<ChangeE>{{'M', "a.txt"}, {'D', "dir/"}, {'D', "dir/b.txt"}}));
  // After a sync the cache is stale: a full scan answers.
  std::string h = parse_history(ok({"history", "--branch", "main", "1"}).out).at(0).hash;
  ok({"revision", "sync", h, "--reset"});
  write("zz.txt", "z");
  EXPECT_EQ(parse_status_output(ok({"status", "--check-dirty"}).out), (std::vector<ChangeE>{{'A', "zz.txt"}}));
}

// The quick status reads the kept scan in path order and merges the re-read paths in where they
// sort: reported folders and files next to names that sort around a slash, a report inside a
// reported folder, and a scan that ends early (which must not pass for deleted files).
TEST_F(Zarn, QuickStatusMergesReportedPathsInPathOrder) {
  create();
  for (const char* p : {"a", "a.txt", "a0", "a-b/c", "b/x/y.txt", "b/z.txt", "c.txt"}) write(p, p);
  fs::remove(proj / "a");
  write("a/b.txt", "in a folder that sorts after a.txt and a-b");
  save("base");
  EXPECT_TRUE(parse_status_output(ok({"status", "--check-dirty"}).out).empty());
  write("a/a", "new");
  write("a/b.txt", "changed");
  fs::remove(proj / "a0");
  write("b/x/y.txt", "changed too");
  write("c.txt", "changed, not reported");
  ok({"dirty", "a", "a0", "b/x", "b/x/y.txt", "b/x/y.txt"});
  const std::vector<ChangeE> expected = {{'A', "a/a"}, {'M', "a/b.txt"}, {'D', "a0"}, {'M', "b/x/y.txt"}};
  EXPECT_EQ(parse_status_output(ok({"status", "--check-dirty"}).out), expected);
  // Cut inside its last entry: the quick status gives the answer of a walk instead.
  const fs::path kept = proj / ".zarn/state/scan";
  fs::resize_file(kept, fs::file_size(kept) - 10);
  std::vector<ChangeE> walked = expected;
  walked.push_back({'M', "c.txt"});
  EXPECT_EQ(parse_status_output(ok({"status", "--check-dirty"}).out), walked);
}

// A commit hands the versions it staged to the kept scan: the quick status after it reads none of
// those files again, while a file changed after it was staged is still seen.
TEST_F(Zarn, CommitHandsStagedVersionsToTheScan) {
  create();
  const auto old = fs::file_time_type::clock::now() - std::chrono::seconds(30);
  for (const char* p : {"a.txt", "b/c.txt", "b/d.txt", "e.txt"}) {
    write(p, std::string(p) + " content");
    fs::last_write_time(proj / p, old);
  }
  EXPECT_EQ(scan().size(), 5u);  // four files and the folder
  for (const char* p : {"a.txt", "b", "e.txt"}) ok({"stage", "--scan", p});
  write("e.txt", "changed after it was staged");
  ok({"commit", "first"});
  // Only the path whose file no longer matches its record is left to read again.
  EXPECT_EQ(slurp((proj / ".zarn/state/dirty").string()), std::string("e.txt") + '\0');
  EXPECT_EQ(parse_status_output(ok({"status", "--check-dirty"}).out), (std::vector<ChangeE>{{'M', "e.txt"}}));
  EXPECT_EQ(scan(), (std::vector<ChangeE>{{'M', "e.txt"}}));
  // The versions the scan took are the committed ones: a later change of the same size is found.
  write("a.txt", "A.txt content");
  ok({"dirty", "a.txt"});
  EXPECT_EQ(parse_status_output(ok({"status", "--check-dirty"}).out),
            (std::vector<ChangeE>{{'M', "a.txt"}, {'M', "e.txt"}}));
}

TEST_F(Zarn, ThousandSavePointsInPages) {
  create();
  auto t0 = std::chrono::steady_clock::now();
  ok({"test-fake-history", "1000"}, {{"ZARN_TEST_NOW", "1700000000+60"}});
  auto first = parse_history(ok({"history", "--branch", "main", "501"}).out);
  ASSERT_EQ(first.size(), 501u);
  std::vector<Record> all(first.begin(), first.begin() + 500);
  std::string after = first[499].hash;
  for (;;) {
    auto page = parse_history(ok({"history", "--revision", after, "501"}).out);
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page[0].hash, after);
    page.erase(page.begin());
    if (page.empty()) break;
    size_t take = std::min<size_t>(page.size(), 500);
    all.insert(all.end(), page.begin(), page.begin() + static_cast<long>(take));
    after = all.back().hash;
    if (page.size() < 501) break;
  }
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().message, "Fake save point 1000");
  EXPECT_EQ(all.back().message, "Fake save point 1");
  EXPECT_EQ(all.front().timestamp, "2023-11-15T14:52:20Z");  // 1700000000 + 999 * 60
  EXPECT_TRUE(scan().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

TEST_F(Zarn, KillMidCommitLeavesReadableRepository) {
  create();
  write("a.txt", "1");
  std::string h1 = save("one");
  for (const char* point : {"commit:object", "commit:pending", "commit:ref", "commit:staged", "commit:position"}) {
    SCOPED_TRACE(point);
    write("a.txt", std::string("content at ") + point);
    scan();
    ok({"stage", "--scan", "a.txt"});
    Res killed = z({"commit", "crash"}, {{"ZARN_TEST_CRASH_AT", point}});
    EXPECT_EQ(killed.code, -SIGKILL);
    // Readers see one consistent state.
    Header h = header();
    auto head = parse_history(ok({"history", "--branch", "main", "1"}).out);
    ASSERT_EQ(head.size(), 1u);
    EXPECT_EQ(h.current, head[0].hash);
    ok({"repository", "verify"});
    // The next mutating command runs cleanly, and saving works again.
    auto ch = scan();
    if (!ch.empty()) save("after crash");
    EXPECT_TRUE(scan().empty());
    EXPECT_EQ(header().current, parse_history(ok({"history", "--branch", "main", "1"}).out).at(0).hash);
  }
  EXPECT_EQ(ok({"status", "--scan", "--reset"}).code, 0);
}

// Each stage run appends one batch to the staging journal: a run killed before it wrote its batch,
// or in the middle of writing it, leaves the earlier batches, and later runs read and extend them.
TEST_F(Zarn, StagingSurvivesKilledAndTornWrites) {
  create();
  write("a.txt", "1");
  save("one");
  write("a.txt", "22");
  write("b.txt", "b");
  scan();
  ok({"stage", "--scan", "a.txt"});
  EXPECT_EQ(z({"stage", "--scan", "b.txt"}, {{"ZARN_TEST_CRASH_AT", "stage:stored"}}).code, -SIGKILL);
  const fs::path journal = proj / ".zarn/state/staged";
  auto tear = [&] {
    std::ofstream f(journal, std::ios::binary | std::ios::app);
    f << std::string("\x40\0\0\0\0\0\0\0half a batch", 20);
  };
  tear();
  std::string h2 = parse_history(ok({"commit", "two"}).out).at(0).hash;
  EXPECT_EQ(parse_status_output(ok({"revision", "info", h2, "--delta"}).out), (std::vector<ChangeE>{{'M', "a.txt"}}));
  EXPECT_EQ(scan(), (std::vector<ChangeE>{{'A', "b.txt"}}));
  write("c.txt", "c");
  ok({"stage", "--scan", "b.txt"});
  tear();
  ok({"stage", "--scan", "c.txt"});  // cuts the torn tail before it appends
  ok({"stage", "--scan", "a.txt"});  // unchanged since the last save point
  std::string h3 = parse_history(ok({"commit", "three"}).out).at(0).hash;
  EXPECT_EQ(parse_status_output(ok({"revision", "info", h3, "--delta"}).out),
            (std::vector<ChangeE>{{'A', "b.txt"}, {'A', "c.txt"}}));
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_TRUE(scan().empty());
}

TEST_F(Zarn, KilledCreateAndSyncRecover) {
  Res killed = z({"repository", "create", "p"}, {{"ZARN_TEST_CRASH_AT", "create:before-rename"}});
  EXPECT_EQ(killed.code, -SIGKILL);
  EXPECT_FALSE(fs::exists(proj / ".zarn"));
  create();  // removes the stale temp folder of the dead create
  for (auto& e : fs::directory_iterator(proj)) EXPECT_FALSE(e.path().filename().string().starts_with(".zarn.tmp-"));
  write("a.txt", "1");
  write("b.txt", "1");
  std::string h1 = save("one");
  write("a.txt", "2");
  write("b.txt", "2");
  save("two");
  EXPECT_EQ(z({"revision", "sync", h1}, {{"ZARN_TEST_CRASH_AT", "sync:wrote-one"}}).code, -SIGKILL);
  header();
  ok({"revision", "sync", h1, "--reset"});
  EXPECT_EQ(read("a.txt"), "1");
  EXPECT_EQ(read("b.txt"), "1");
  EXPECT_EQ(header().current, h1);
}

// The config travels with the project: a damaged escape costs its line (the key keeps its earlier
// value), never the run.
TEST_F(Zarn, DamagedEscapesInTheConfigLoseTheirLineOnly) {
  create();
  const std::string config = read(".zarn/config.toml");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(branch = "\u0074rial")", "trial"},  // a whole escape still reads
      {R"(branch = "\uZZZZ")", "main"},
      {R"(branch = "\u-001")", "main"},
      {R"(branch = "\u00")", "main"},
      {R"(branch = "\U7fffffff")", "main"},
      {R"(branch = "\ud800")", "main"},
  };
  for (const auto& [line, branch] : cases) {
    write(".zarn/config.toml", config + line + "\n");
    Res r = ok({"status"});
    auto header = parse_status_header(r.out);
    ASSERT_TRUE(header) << line;
    EXPECT_EQ(header->branch, branch) << line;
  }
}

TEST_F(Zarn, CopiedOrRenamedRepositoryKeepsWorking) {
  create();
  write("a.txt", "a");
  std::string h = save("one");
  fs::path moved = root / "moved";
  fs::rename(proj, moved);
  proj = root / "copy";
  fs::copy(moved, proj, fs::copy_options::recursive);
  EXPECT_EQ(header().current, h);
  EXPECT_TRUE(scan().empty());
  write("b.txt", "b");
  save("two");
  ok({"repository", "verify"});
  // Lost empty folders (a restore writes regular files only).
  fs::remove_all(proj / ".zarn/tmp");
  fs::remove_all(proj / ".zarn/git/refs/tags");
  write("c.txt", "c");
  save("three");
  proj = moved;
  EXPECT_EQ(header().current, h);
}

TEST_F(Zarn, UserGitConfigAndEnvironmentChangeNothing) {
  fs::path home = root / "home";
  spit(home / ".gitconfig", "[core]\n\tautocrlf = true\n\texcludesfile = ~/.ignore\n[user]\n\tname = X\n");
  spit(home / ".ignore", "*.txt\n");
  std::vector<std::pair<std::string, std::string>> env = {{"HOME", home.string()}, {"GIT_DIR", "/nonexistent"},
                                                          {"GIT_INDEX_FILE", "/nonexistent"}, {"XDG_CONFIG_HOME", home.string()}};
  ok({"repository", "create", "p"}, env);
  write("a.txt", "line\r\nline\n");
  write(".gitignore", "a.txt\n");
  EXPECT_EQ(parse_status_output(ok({"status", "--scan", "--reset"}, env).out).size(), 2u);
  ok({"stage", "--scan", "a.txt"}, env);
  std::string h = parse_history(ok({"commit", "m"}, env).out).at(0).hash;
  EXPECT_EQ(parse_file_info(ok({"file", "info", "--revision", h, "a.txt"}, env).out)["a.txt"].size, 11u);
}

TEST_F(Zarn, GcAndVerify) {
  create();
  for (int i = 0; i < 5; ++i) {
    write("f" + std::to_string(i) + ".txt", std::string(1000 + i, 'x'));
    save("s" + std::to_string(i));
  }
  EXPECT_TRUE(ok({"repository", "verify"}).out.starts_with("verified "));
  Res gc = ok({"repository", "gc"});
  EXPECT_TRUE(gc.out.starts_with("packed "));
  EXPECT_EQ(parse_history(ok({"history", "--branch", "main", "10"}).out).size(), 5u);
  EXPECT_TRUE(ok({"repository", "verify"}).out.starts_with("verified "));
  size_t loose = 0;
  for (auto& e : fs::recursive_directory_iterator(proj / ".zarn/git/objects"))
    if (e.is_regular_file() && e.path().parent_path().filename().string().size() == 2 &&
        e.path().parent_path().filename() != "4b")  // the unreachable empty tree written at create stays
      ++loose;
  EXPECT_EQ(loose, 0u);
  // Damage a packed object: verify must fail.
  for (auto& e : fs::directory_iterator(proj / ".zarn/git/objects/pack")) {
    if (e.path().extension() != ".pack") continue;
    fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<long>(fs::file_size(e.path())) - 40);
    f.write("garbage-garbage-garbage", 23);
  }
  EXPECT_NE(z({"repository", "verify"}).code, 0);
}

// A history walk asks the loose objects before the packs: a save point kept loose reads even where
// a pack's copy of it is damaged, and one only the packs hold is still found there, or named as
// damage when its pack is.
TEST_F(Zarn, HistoryReadsLooseSavePointsBeforePacks) {
  create();
  std::vector<std::string> saved;
  for (int i = 0; i < 3; ++i) {
    write("f" + std::to_string(i) + ".txt", std::string(100 + i, 'x'));
    saved.insert(saved.begin(), save("s" + std::to_string(i)));
  }
  const fs::path objects = proj / ".zarn/git/objects";
  auto loose_of = [&](const std::string& hex) { return objects / hex.substr(0, 2) / hex.substr(2); };
  std::map<std::string, std::string> loose;
  for (auto& h : saved) loose[h] = slurp(loose_of(h).string());
  const std::string delta = ok({"revision", "info", saved[0], "--delta"}).out;
  ok({"repository", "gc"});
  ASSERT_FALSE(fs::exists(loose_of(saved[0])));
  EXPECT_EQ(parse_history(ok({"history", "--head", "10"}).out).size(), 3u);  // from the pack alone
  EXPECT_EQ(ok({"revision", "info", saved[0], "--delta"}).out, delta);  // its trees too
  for (auto& [hex, bytes] : loose) {
    fs::create_directories(loose_of(hex).parent_path());
    spit(loose_of(hex), bytes);
  }
  // Every object's bytes in the pack zeroed; its header and trailer, which its index checks, kept.
  for (auto& e : fs::directory_iterator(objects / "pack")) {
    if (e.path().extension() != ".pack") continue;
    fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
    std::string bytes = slurp(e.path().string());
    std::fill(bytes.begin() + 12, bytes.end() - 20, '\0');
    spit(e.path(), bytes);
  }
  auto hashes = [&](std::vector<std::string> args) {
    std::vector<std::string> got;
    for (auto& r : parse_history(ok(args).out)) got.push_back(r.hash);
    return got;
  };
  EXPECT_EQ(hashes({"history", "--head", "10"}), saved);
  EXPECT_EQ(hashes({"history", "--branch", "main", "10"}), saved);
  EXPECT_EQ(hashes({"history", "--revision", saved[1], "10"}), std::vector<std::string>(saved.begin() + 1, saved.end()));
  fs::remove(loose_of(saved[2]));
  Res damaged = z({"history", "--head", "10"});
  EXPECT_NE(damaged.code, 0);
  EXPECT_NE(damaged.err.find("Damaged history"), std::string::npos) << damaged.err;
  EXPECT_NE(damaged.err.find(saved[2]), std::string::npos) << damaged.err;
}

// A run asked to stop (SIGTERM) at a named point, paused there by the test hook so the stop
// lands at a known moment. Before a commit's last step a stop leaves nothing staged by the run, no
// branch moved and no temp file; from its last step on the commit finishes.
TEST_F(Zarn, StoppedRunsLeaveNothingHalfDone) {
  create();
  write("a.txt", "1");
  const std::string base = save("base");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;  // standard input; the files to write first are below
    const char* point;
    bool records;  // the save point stands
  };
  const std::string big = noise(5u << 20);  // five 1 MiB chunks, stored as a loose object
  const std::vector<Case> cases = {
      {"a large file mid-way through its stage run", {"stage", "--scan", "big.bin"}, "", "store:chunk", false},
      {"a stage run after its first path", {"stage", "--scan", "--stdin"}, std::string("b.txt\0big.bin", 13), "store:chunk", false},
      {"the commit's own staging", {"commit", "--stage-stdin"}, std::string("note\0b.txt\0big.bin", 18), "stage:path", false},
      {"a large file in the commit's staging", {"commit", "--stage-stdin"}, std::string("note\0big.bin", 12), "store:chunk", false},
      {"the commit's last step", {"commit", "--stage-stdin"}, std::string("note\0b.txt\0big.bin", 18), "commit:final", true},
  };
  const fs::path paused = root / "paused";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("b.txt", std::string("b of ") + c.name);
    write("big.bin", big + c.name);
    scan();
    fs::remove(paused);
    std::vector<std::string> args = c.args;
    args.push_back("--offline");
    Res run;
    std::thread engine([&] {
      run = zarn(proj, args, {{"ZARN_TEST_PAUSE_AT", c.point}, {"ZARN_TEST_PAUSED", paused.string()}}, c.input);
    });
    bool reached = false;
    for (int i = 0; i < 2000 && !(reached = fs::exists(paused)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (reached) ::kill(std::stoi(slurp(paused.string())), SIGTERM);
    engine.join();
    ASSERT_TRUE(reached) << "the run never reached " << c.point << "\n" << run.err;
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(proj / ".zarn/tmp")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << "temp files of the stopped run";
    auto head = parse_history(ok({"history", "--branch", "main", "1"}).out).at(0).hash;
    if (c.records) {
      EXPECT_EQ(run.code, 0) << run.err;
      EXPECT_NE(head, base);
      EXPECT_EQ(header().current, head);
      EXPECT_FALSE(fs::exists(proj / ".zarn/state/pending"));
    } else {
      EXPECT_EQ(run.code, 1);
      EXPECT_NE(run.err.find("[Error] Cancelled"), std::string::npos) << run.err;
      EXPECT_EQ(head, base);
      EXPECT_EQ(header().current, base);
      EXPECT_EQ(classify(z({"commit", "probe"})), "nothingStaged::Nothing staged") << "something stayed staged";
    }
    auto quick = parse_status_output(ok({"status", "--check-dirty"}).out);
    EXPECT_EQ(quick, scan()) << "the quick status agrees with a full scan";
  }
  ok({"repository", "verify"});
}

TEST_F(Zarn, TestHooksLogAndFaults) {
  create();
  fs::path log = root / "log.jsonl", faults = root / "faults.jsonl";
  spit(faults,
       "{\"argv\":[\"status\"],\"nth\":2,\"stderr\":\"  [Error][Error] Invalid head\\r\\n\",\"exit\":3}\n"
       "{\"argv\":[\"commit\"],\"signal\":9}\n"
       "{\"argv\":[\"history\"],\"stdout\":\"Signature: abc\\n\",\"stderr\":\"[Error] ignored\",\"exit\":0}\n");
  std::vector<std::pair<std::string, std::string>> env = {{"ZARN_TEST_LOG", log.string()}, {"ZARN_TEST_FAULTS", faults.string()}};
  EXPECT_EQ(z({"status"}, env).code, 0);
  Res second = z({"status"}, env);
  EXPECT_EQ(second.code, 3);
  EXPECT_EQ(classify(second), "invalidHead::Invalid head");
  EXPECT_EQ(z({"status"}, env).code, 0);
  EXPECT_EQ(z({"commit", "x"}, env).code, -9);
  Res h = z({"history", "--branch", "main", "1"}, env);
  EXPECT_EQ(h.code, 0);
  EXPECT_EQ(h.out, "Signature: abc\n");
  auto lines = lines_of(slurp(log.string()));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("\"argv\":[\"status\",\"--offline\"]"), std::string::npos);
  EXPECT_NE(lines[1].find("\"exit\":3"), std::string::npos);
}

// A rule the suite got wrong stops the run with its line named, before any command runs.
TEST_F(Zarn, MalformedFaultRulesFailTheRunNamingTheRule) {
  create();
  fs::path faults = root / "faults.jsonl";
  const struct {
    std::string rules, says;
  } cases[] = {
      {"{\"argv\":[\"status\"],\"nth\":\"2\",\"exit\":3}\n", "line 1: \"nth\" has the wrong type"},
      {"\n{\"argv\":\"status\",\"exit\":3}\n", "line 2: \"argv\" has the wrong type"},
      {"{\"argv\":[\"status\",1]}\n", "line 1: \"argv\" has the wrong type"},
      {"{\"argv\":[\"history\"],\"exit\":0}\n{\"exit\":-1}\n", "line 2: \"exit\" has the wrong type"},
      {"{\"argv\":[\"status\"],\"delay\":5}\n", "line 1: unknown member \"delay\""},
      {"{\"argv\":[\"status\"],\"signal\":9.5}\n", "line 1: \"signal\" has the wrong type"},
      {"[\"status\"]\n", "line 1: not a JSON object"},
      {"{\"argv\":[\"status\"]\n", "line 1: not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    spit(faults, c.rules);
    Res r = z({"status"}, {{"ZARN_TEST_FAULTS", faults.string()}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "[Error] ZARN_TEST_FAULTS " + c.says + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// The counters of "nth" rules and the run log are the suite's own files.
TEST_F(Zarn, FaultCountersAndTheRunLogAreOwnerOnly) {
  create();
  fs::path log = root / "log.jsonl", faults = root / "faults.jsonl";
  spit(faults, "{\"argv\":[\"status\"],\"nth\":1,\"exit\":4}\n");
  const mode_t before = ::umask(0);
  Res r = z({"status"}, {{"ZARN_TEST_LOG", log.string()}, {"ZARN_TEST_FAULTS", faults.string()}});
  ::umask(before);
  EXPECT_EQ(r.code, 4);
  for (const fs::path& file : {fs::path(faults.string() + ".count-1"), log}) {
    SCOPED_TRACE(file.string());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// The engine that ships has none of the suites' hooks: their variables are not in it, a fault
// rule or a test clock set for it is not honoured, and the fixture commands are unknown to it.
TEST_F(Zarn, TheReleasedEngineHasNoTestHooks) {
  const std::string binary = slurp(ZARN_RELEASE_EXE), test_binary = slurp(ZARN_EXE);
  ASSERT_FALSE(binary.empty());
  // Neither the hooks' names nor the fixture commands' code (which names them in its messages).
  for (const char* mark : {"ZARN_TEST_", "test-serve", "test-server-repo", "test-fake-history", "test-set-remote",
                           "test-fill-immutable"}) {
    EXPECT_EQ(binary.find(mark), std::string::npos) << mark;
    EXPECT_NE(test_binary.find(mark), std::string::npos) << mark << ": the test engine's hooks are what is looked for";
  }

  create();
  fs::path faults = root / "faults.jsonl";
  spit(faults, "{\"argv\":[\"status\"],\"stdout\":\"faked\\n\",\"exit\":0}\n");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ZARN_TEST_FAULTS", faults.string()}, {"ZARN_TEST_ID_CASE", "upper"}};
  Res test = zarn(proj, {"status", "--offline"}, env);
  EXPECT_EQ(test.out, "faked\n");
  Res release = zarn(proj, {"status", "--offline"}, env, std::nullopt, "", ZARN_RELEASE_EXE);
  EXPECT_EQ(release.code, 0) << release.err;
  EXPECT_TRUE(release.out.starts_with("On branch main revision 0 -> ")) << release.out;
  EXPECT_EQ(release.out.find("faked"), std::string::npos);
  std::string id = trim(release.out.substr(release.out.find("Repository ") + 11, 33));
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return !std::isupper(static_cast<unsigned char>(c)); })) << id;

  const std::vector<std::string> fixtures[] = {{"test-serve", "--root", root.string(), "--port", "1", "--pid-file", "p"},
                                               {"test-server-repo", root.string(), "srv"},
                                               {"test-fake-history", "3"},
                                               {"test-set-remote", "grpc://127.0.0.1:1/x"},
                                               {"test-fill-immutable"}};
  for (const auto& args : fixtures) {
    SCOPED_TRACE(args.front());
    Res r = zarn(proj, args, {}, std::nullopt, "", ZARN_RELEASE_EXE);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "[Error] Usage error: unknown command " + args.front() + "\n");
  }
  EXPECT_FALSE(fs::exists(root / "srv"));
}

TEST_F(Zarn, ReadersOverlappingMutationsSeeWholeStates) {
  create();
  write("a.txt", "0");
  save("s0");
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::string first_bad;  // written by the reader thread only, read after the join
  std::thread reader([&] {
    while (!done) {
      Res st = zarn(proj, {"status", "--offline"});
      Res hi = zarn(proj, {"history", "--branch", "main", "3", "--offline"});
      auto h = parse_status_header(st.out);
      auto recs = parse_history(hi.out);
      if (st.code != 0 || hi.code != 0 || !h || !std::regex_match(h->current, kHex40) || recs.empty()) {
        if (bad++ == 0)
          first_bad = "status " + std::to_string(st.code) + ":\n" + st.out + st.err + "history " + std::to_string(hi.code) +
                      ":\n" + hi.out + hi.err;
      }
      ++reads;
    }
  });
  for (int i = 1; i <= 15; ++i) {
    write("a.txt", std::to_string(i));
    save("s" + std::to_string(i));
    if (i % 5 == 0) ok({"repository", "gc"});
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0) << first_bad;
  EXPECT_GT(reads.load(), 0);
  ok({"repository", "verify"});
}

TEST_F(Zarn, EngineLockWaitIsBounded) {
  create();
  write("a.txt", "a");
  ok({"status", "--scan", "--reset"});
  int fd = ::open((proj / ".zarn/state/lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const std::vector<std::pair<std::string, std::string>> short_wait = {{"ZARN_TEST_LOCK_WAIT_MS", "300"}};
  Res busy = z({"stage", "--scan", "a.txt"}, short_wait);
  EXPECT_EQ(busy.code, 1);
  EXPECT_EQ(error_lines(busy), 1);
  EXPECT_EQ(classify(busy), "unknown::Repository is busy: another zarn run has held .zarn/state/lock for 300 ms");
  // Readers never wait for the lock.
  EXPECT_EQ(z({"status"}, short_wait).code, 0);
  EXPECT_EQ(z({"history", "--branch", "main", "1"}, short_wait).code, 0);
  // A holder that lets go within the wait is waited for.
  std::thread release([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(fd);
  });
  Res waited = z({"stage", "--scan", "a.txt"}, {{"ZARN_TEST_LOCK_WAIT_MS", "20000"}});
  release.join();
  EXPECT_EQ(waited.code, 0) << waited.err;
  EXPECT_EQ(parse_history(ok({"commit", "m"}).out).size(), 1u);
}

TEST_F(Zarn, ReachabilityAnswerIsRememberedBriefly) {
  create();
  write("a.txt", "a");
  save("local");
  // A port with no listener: the probe fails and the answer is kept.
  LoopbackServer server;
  ok({"test-set-remote", server.url()});
  Res down = z({"history", "--branch", "main", "5"}, {}, false);
  EXPECT_EQ(down.code, 0) << down.err;
  EXPECT_EQ(parse_history(down.out).size(), 1u);
  EXPECT_NE(down.err.find("server unreachable"), std::string::npos) << down.err;
  ASSERT_TRUE(fs::exists(proj / ".zarn/state/reach"));
  // Now something listens (reachable, but no server: it hangs up at once), yet the remembered
  // answer still holds...
  server.listen([](int connection) { ::close(connection); });
  Res remembered = z({"history", "--branch", "main", "5"}, {}, false);
  EXPECT_EQ(parse_history(remembered.out).size(), 1u);
  EXPECT_NE(remembered.err.find("answer of a probe"), std::string::npos) << remembered.err;
  // ...until it is older than a few seconds: then the run probes again and reaches the listener.
  std::string cached = read(".zarn/state/reach");
  auto a = cached.find('\n'), b = cached.find('\n', a + 1);
  write(".zarn/state/reach", cached.substr(0, a + 1) + std::to_string(std::stoll(cached.substr(a + 1, b - a - 1)) - 60000) +
                                 cached.substr(b));
  Res fresh = z({"history", "--branch", "main", "5"}, {}, false);
  EXPECT_EQ(parse_history(fresh.out).size(), 1u);
  EXPECT_EQ(fresh.err.find("server unreachable"), std::string::npos) << fresh.err;
  EXPECT_NE(fresh.err.find("cannot read the server"), std::string::npos) << fresh.err;
  server.stop();
  // Offline runs never look at it.
  EXPECT_EQ(z({"history", "--branch", "main", "5"}).err, "");
}

// A server that takes the connection and then never says a word: the run gives up after the
// engine's wait with the text of an unreachable server, and the project's later online runs skip
// the server for a while instead of waiting again, then try it again.
TEST_F(Zarn, SilentServerEndsTheRunAfterTheWaitAndIsSkippedForAWhile) {
  create();
  write("a.txt", "a");
  const std::string local = save("local");
  LoopbackServer server;
  std::vector<int> held;
  std::atomic<int> taken{0};
  server.listen([&](int connection) {
    held.push_back(connection);
    ++taken;
  });
  const std::string url = server.url();
  ok({"test-set-remote", url});
  const std::vector<std::pair<std::string, std::string>> short_wait = {{"ZARN_TEST_SERVER_WAIT_MS", "300"}};
  const std::string failed = "Failed connecting to remote " + url + ": connection timed out: no answer from the server within 300 ms";

  Res push = z({"branch", "push"}, short_wait, false);
  EXPECT_EQ(push.code, 1);
  EXPECT_EQ(error_lines(push), 1) << push.err;
  EXPECT_EQ(classify(push), "remoteConnectFailed::" + failed + " (it is skipped for the next 300 s)");
  const int after_first = taken;
  EXPECT_GE(after_first, 1);
  // Skipped: no connection, the local save points for a reader, and why.
  const std::string skipped = failed + " (the server fell silent ";
  Res history = z({"history", "--branch", "main", "5"}, short_wait, false);
  EXPECT_EQ(history.code, 0) << history.err;
  EXPECT_EQ(parse_history(history.out).size(), 1u);
  EXPECT_NE(history.err.find("[Warn] server unreachable, listing local save points: " + skipped), std::string::npos)
      << history.err;
  Res again = z({"branch", "push"}, short_wait, false);
  EXPECT_TRUE(classify(again).starts_with("remoteConnectFailed::" + skipped)) << again.err;
  Res synced = z({"revision", "sync", local}, short_wait, false);
  EXPECT_EQ(synced.code, 0) << synced.err;
  EXPECT_NE(synced.err.find("[Warn] server unreachable, using local save points: " + skipped), std::string::npos)
      << synced.err;
  EXPECT_EQ(taken, after_first) << "a skipped server is not connected to";
  // Once the time is up, the server is tried again.
  std::string kept = read(".zarn/state/reach");
  auto a = kept.find('\n'), b = kept.find('\n', a + 1);
  write(".zarn/state/reach",
        kept.substr(0, a + 1) + std::to_string(std::stoll(kept.substr(a + 1, b - a - 1)) - 301'000) + kept.substr(b));
  Res retried = z({"history", "--branch", "main", "5"}, short_wait, false);
  EXPECT_EQ(parse_history(retried.out).size(), 1u);
  EXPECT_NE(retried.err.find("[Warn] cannot read the server, listing local save points: " + failed), std::string::npos)
      << retried.err;
  EXPECT_GT(taken, after_first);
  // A clone fails the same way and leaves nothing behind.
  fs::path c = root / "c";
  fs::create_directories(c);
  Res clone = zarn(c, {"repository", "create", url}, short_wait);
  EXPECT_EQ(clone.code, 1);
  EXPECT_TRUE(classify(clone).starts_with("remoteConnectFailed::" + failed)) << clone.err;
  EXPECT_FALSE(fs::exists(c / ".zarn"));

  server.stop();
  for (int fd : held) ::close(fd);
}

// A server whose pack claims more objects than any project holds: the fetch is refused at the
// pack's header, before the engine reserves room for them all.
TEST_F(Zarn, APackClaimingBillionsOfObjectsIsRefusedAtItsHeader) {
  create();
  write("a.txt", "a");
  save("local");
  // Version 2, 0x7fffffff objects, then nothing: the header alone is what is judged.
  LoopbackServer server;
  server.listen(scripted_upload_pack(std::string(40, 'b'), std::string("PACK\0\0\0\2\x7f\xff\xff\xff", 12)));
  ok({"test-set-remote", server.url()});
  Res history = z({"history", "--branch", "main", "5"}, {}, false);
  // A reader falls back to the local save points and says why.
  EXPECT_EQ(history.code, 0) << history.err;
  EXPECT_EQ(parse_history(history.out).size(), 1u);
  EXPECT_NE(history.err.find("too many objects"), std::string::npos) << history.err;
}

TEST_F(Zarn, FillImmutableHoldsEverySavedVersionReadOnly) {
  create();
  write("a.txt", "one");
  write("d/b.txt", "bee");
  std::string h1 = save("first");
  write("a.txt", "two");
  std::string h2 = save("second");
  ok({"test-fill-immutable"});
  fs::path frags = proj / ".zarn/immutable/fragments";
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(frags)) names.insert(e.path().filename().string());
  std::set<std::string> want;
  struct Version {
    std::string rev, path, bytes;
  };
  for (auto& v : std::vector<Version>{{h1, "a.txt", "one"}, {h1, "d/b.txt", "bee"}, {h2, "a.txt", "two"}}) {
    auto info = parse_file_info(ok({"file", "info", "--revision", v.rev, v.path}).out);
    ASSERT_TRUE(info[v.path].hash);
    want.insert(*info[v.path].hash);
    EXPECT_EQ(slurp((frags / *info[v.path].hash).string()), v.bytes);
    EXPECT_EQ(fs::status(frags / *info[v.path].hash).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }
  EXPECT_EQ(names, want);
  // A refill replaces the set whole and leaves nothing behind.
  write("c.txt", "sea");
  save("third");
  ok({"test-fill-immutable"});
  size_t count = 0;
  for (auto& e : fs::directory_iterator(frags)) count += e.is_regular_file();
  EXPECT_EQ(count, 4u);
  EXPECT_TRUE(fs::is_empty(proj / ".zarn/tmp"));
}

// ---- packed staging ----

// What the object store holds: packs with their index, packs a killed run left without one, and
// loose objects (the empty tree that create writes aside).
struct StoreCount {
  size_t packs = 0, unindexed = 0, loose = 0;
  bool operator==(const StoreCount&) const = default;
};

void PrintTo(const StoreCount& c, std::ostream* os) {
  *os << "{packs " << c.packs << ", unindexed " << c.unindexed << ", loose " << c.loose << "}";
}

StoreCount count_store(const fs::path& proj) {
  StoreCount c;
  const fs::path objects = proj / ".zarn/git/objects";
  for (auto& e : fs::directory_iterator(objects)) {
    const std::string dir = e.path().filename().string();
    if (dir == "pack") {
      for (auto& p : fs::directory_iterator(e.path())) {
        if (p.path().extension() != ".pack") continue;
        fs::path idx = p.path();
        ++(fs::exists(idx.replace_extension(".idx")) ? c.packs : c.unindexed);
      }
    } else if (dir.size() == 2) {
      for (auto& f : fs::directory_iterator(e.path()))
        if (dir + f.path().filename().string() != "4b825dc642cb6eb9a060e54bf8d69288fbee4904") ++c.loose;
    }
  }
  return c;
}

class PackedStaging : public Zarn {
 protected:
  std::map<std::string, std::string> files;  // every version written, by path

  // `count` small text files under `folder`, their contents told apart by `tag`; returns the
  // NUL-separated list that a stage run reads.
  std::string write_small(const std::string& folder, int count, const std::string& tag) {
    std::string list;
    for (int i = 0; i < count; ++i) {
      std::string rel = folder + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt";
      std::string data;
      for (int k = 0; k <= i % 9; ++k) data += tag + " line " + std::to_string(i) + "\n";
      put(rel, data);
      list += rel + '\0';
    }
    return list;
  }
  void put(const std::string& rel, const std::string& data) {
    write(rel, data);
    files[rel] = data;
  }
  Res stage(const std::string& list, std::vector<std::pair<std::string, std::string>> env = {}) {
    return zarn(proj, {"stage", "--scan", "--stdin", "--offline"}, env, list);
  }
  std::string commit(const std::string& note) { return parse_history(ok({"commit", note}).out).at(0).hash; }
  // Writes every file of `files` at save point `h` out through one `file write --stdin` run and
  // compares the bytes.
  void expect_versions_at(const std::string& h) {
    std::string input;
    std::vector<std::pair<std::string, fs::path>> outs;
    for (auto& [rel, data] : files) {
      fs::path out = root / ("out-" + std::to_string(outs.size()));
      input += h + '\0' + rel + '\0' + out.string() + '\0';
      outs.emplace_back(rel, out);
    }
    Res w = zarn(proj, {"file", "write", "--stdin", "--offline"}, {}, input);
    ASSERT_EQ(w.code, 0) << w.err;
    for (auto& [rel, out] : outs) EXPECT_TRUE(slurp(out.string()) == files[rel]) << rel;
  }
};

// A run that stores many new small versions writes one pack of them, not a loose object each;
// large versions stay loose, and a run of a few small ones keeps writing loose objects.
TEST_F(PackedStaging, ManySmallVersionsOfOneRunGoIntoAPack) {
  create();
  std::string list = write_small("many", 240, "v1");
  put("many/twin.txt", files["many/d0/f0.txt"]);  // the same version under two names
  put("many/empty.txt", "");
  put("many/noise.bin", noise(300u << 10));
  std::string big;
  for (int i = 0; big.size() < (2u << 20); ++i) big += "big line " + std::to_string(i) + "\n";
  put("big.txt", big);
  list += std::string("many/twin.txt") + '\0' + "many/empty.txt" + '\0' + "many/noise.bin" + '\0' + "big.txt" + '\0';
  ASSERT_EQ(stage(list).code, 0);
  EXPECT_EQ(count_store(proj), (StoreCount{1, 0, 1}));  // the pack, and big.txt loose
  EXPECT_TRUE(fs::is_empty(proj / ".zarn/tmp"));
  std::string few = write_small("few", 12, "few");
  ASSERT_EQ(stage(few).code, 0);
  EXPECT_EQ(count_store(proj), (StoreCount{1, 0, 13}));
  std::string h = commit("first");
  EXPECT_TRUE(ok({"repository", "verify"}).out.starts_with("verified "));
  expect_versions_at(h);
  EXPECT_TRUE(scan().empty());
  fs::remove_all(proj / "many");
  fs::remove_all(proj / "few");
  fs::remove(proj / "big.txt");
  ok({"revision", "sync", h, "--reset"});
  for (auto& [rel, data] : files) EXPECT_TRUE(read(rel) == data) << rel;
  EXPECT_TRUE(scan().empty());
}

// gc packs every reachable small version and removes the staging packs it supersedes, but never
// a pack holding a version that nothing else holds; repeated, it leaves the store as it was.
TEST_F(PackedStaging, GcReplacesStagingPacksItSupersedes) {
  create();
  std::vector<std::string> saves;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(stage(write_small("r" + std::to_string(round), 120, "round" + std::to_string(round))).code, 0);
    saves.push_back(commit("round " + std::to_string(round)));
  }
  EXPECT_EQ(count_store(proj).packs, 3u);
  for (int pass = 0; pass < 2; ++pass) {
    ok({"repository", "gc"});
    EXPECT_EQ(count_store(proj), (StoreCount{1, 0, 0})) << "pass " << pass;
    expect_versions_at(saves.back());
  }
  // Versions staged and then dropped are held by their staging pack alone.
  auto kept = files;
  ASSERT_EQ(stage(write_small("dropped", 120, "dropped")).code, 0);
  scan();  // the reset drops the staged batch
  for (auto& [rel, data] : files)
    if (rel.starts_with("dropped/")) fs::remove(proj / rel);
  files = kept;
  for (int pass = 0; pass < 2; ++pass) {
    ok({"repository", "gc"});
    EXPECT_EQ(count_store(proj), (StoreCount{2, 0, 0})) << "pass " << pass;
  }
  EXPECT_TRUE(ok({"repository", "verify"}).out.starts_with("verified "));
  expect_versions_at(saves.back());
}

// A run killed while it places its pack leaves a pack without an index, which no reader takes
// and gc removes; one killed after its pack but before its journal batch stages nothing, and its
// versions are found again by the next run.
TEST_F(PackedStaging, KilledRunsLeaveNoPackAReaderTakes) {
  create();
  std::string list = write_small("a", 150, "first");
  EXPECT_EQ(stage(list, {{"ZARN_TEST_CRASH_AT", "stage:pack-placed"}}).code, -SIGKILL);
  EXPECT_EQ(count_store(proj), (StoreCount{0, 1, 0}));
  EXPECT_EQ(classify(z({"commit", "x"})), "nothingStaged::Nothing staged");
  list = write_small("a", 150, "second");
  EXPECT_EQ(stage(list, {{"ZARN_TEST_CRASH_AT", "stage:stored"}}).code, -SIGKILL);
  EXPECT_EQ(count_store(proj), (StoreCount{1, 1, 0}));
  EXPECT_EQ(classify(z({"commit", "x"})), "nothingStaged::Nothing staged");
  ASSERT_EQ(stage(list).code, 0);
  EXPECT_EQ(count_store(proj), (StoreCount{1, 1, 0})) << "the versions were stored already";
  std::string h = commit("after the kills");
  EXPECT_TRUE(ok({"repository", "verify"}).out.starts_with("verified "));
  expect_versions_at(h);
  ok({"repository", "gc"});
  EXPECT_EQ(count_store(proj), (StoreCount{1, 0, 0}));
  expect_versions_at(h);
}

TEST_F(Zarn, LargeVersionsAreWrittenWithoutHoldingThemInMemory) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's shadow and quarantine make resident size meaningless";
#endif
  create();
  std::string big;
  big.reserve(48u << 20);
  for (int i = 0; big.size() < (48u << 20); ++i) big += "line " + std::to_string(i) + " of a large file version\n";
  write("big.txt", big);
  spit(root / "orig.txt", big);
  std::string().swap(big);  // a forked child starts with this process's pages
  std::string h = save("big");
  ok({"repository", "gc"});  // large versions stay loose, where they stream
  auto hash = *parse_file_info(ok({"file", "info", "--revision", h, "big.txt"}).out)["big.txt"].hash;
  EXPECT_TRUE(fs::exists(proj / ".zarn/git/objects" / hash.substr(0, 2) / hash.substr(2)));
  const long bound_kb = 40 * 1024;  // well below the 48 MiB version
  Res wr = ok({"file", "write", "--revision", h, "--path", "big.txt", "--output", (root / "out.txt").string()});
  EXPECT_LT(wr.max_rss_kb, bound_kb);
  EXPECT_TRUE(slurp((root / "out.txt").string()) == slurp((root / "orig.txt").string()));
  write("big.txt", "small now");
  Res sync = ok({"revision", "sync", h, "--reset"});
  EXPECT_LT(sync.max_rss_kb, bound_kb);
  EXPECT_TRUE(read("big.txt") == slurp((root / "orig.txt").string()));
  // Small versions are packed and still come out whole.
  write("small.txt", "tiny");
  std::string h2 = save("small");
  ok({"repository", "gc"});
  ok({"file", "write", "--revision", h2, "--path", "small.txt", "--output", (root / "small.out").string()});
  EXPECT_EQ(slurp((root / "small.out").string()), "tiny");
  ok({"repository", "verify"});
}

// Versions that deflate would not shrink take their own write path (stored without compression):
// they must read back byte for byte through every reader and pass the object check.
TEST_F(Zarn, IncompressibleVersionsReadBackWhole) {
  create();
  const std::string noise = ::noise(200u << 10);
  write("photo.jpg", noise);
  write("notes.txt", std::string(40 << 10, 'n'));
  std::string h1 = save("one");
  write("photo.jpg", noise.substr(1000) + "tail");
  std::string h2 = save("two");
  EXPECT_TRUE(ok({"repository", "verify"}).out.starts_with("verified "));
  ok({"file", "write", "--revision", h1, "--path", "photo.jpg", "--output", (root / "p1").string()});
  EXPECT_TRUE(slurp((root / "p1").string()) == noise);
  auto info = parse_file_info(ok({"file", "info", "--revision", h2, "photo.jpg"}).out);
  EXPECT_EQ(info["photo.jpg"].size, noise.size() - 1000 + 4);
  EXPECT_EQ(info["photo.jpg"].hash, parse_file_info(ok({"file", "hash", "photo.jpg"}).out)["photo.jpg"].hash);
  ok({"revision", "sync", h1, "--reset"});
  EXPECT_TRUE(read("photo.jpg") == noise);
  EXPECT_EQ(read("notes.txt"), std::string(40 << 10, 'n'));
  EXPECT_TRUE(scan().empty());
  ok({"repository", "gc"});
  ok({"file", "write", "--revision", h2, "--path", "photo.jpg", "--output", (root / "p2").string()});
  EXPECT_TRUE(slurp((root / "p2").string()) == noise.substr(1000) + "tail");
}

// Large files stream into loose objects in bounded memory, each stretch deflated only when it
// shrinks; git itself reads every object back whole.
TEST_F(Zarn, LargeFilesStreamIntoObjectsGitReads) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's shadow and quarantine make resident size meaningless";
#endif
  create();
  std::string text;
  for (int i = 0; text.size() < (8u << 20); ++i) text += "line " + std::to_string(i) + " of the plain part\n";
  write("photo.raw", noise(72u << 20));           // above the size that used to be read whole
  write("mixed.psd", text + noise(8u << 20, 7));  // a plain part, then a compressed one
  write("scan.tif", noise(40u << 20, 9));
  std::string().swap(text);
  const long bound_kb = 24 * 1024;
  scan();
  Res staged = ok({"stage", "--scan", "."});
  EXPECT_LT(staged.max_rss_kb, bound_kb);
  auto recs = parse_history(ok({"commit", "large"}).out);
  ASSERT_FALSE(recs.empty());
  auto info = parse_file_info(ok({"file", "info", "--revision", recs.back().hash, "photo.raw", "mixed.psd", "scan.tif"}).out);
  for (auto& [path, want_max] : std::vector<std::pair<std::string, uint64_t>>{
           {"photo.raw", (72u << 20) + (1u << 20)}, {"mixed.psd", 12u << 20}, {"scan.tif", (40u << 20) + (1u << 20)}}) {
    SCOPED_TRACE(path);
    const std::string hash = info[path].hash.value_or("");
    const fs::path object = proj / ".zarn/git/objects" / hash.substr(0, 2) / hash.substr(2);
    ASSERT_TRUE(fs::exists(object));
    EXPECT_LT(fs::file_size(object), want_max);
    const std::string cmd = "git --git-dir=" + (proj / ".zarn/git").string() + " cat-file blob " + hash + " | cmp -s - " +
                            (proj / path).string();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "git reads the version back byte for byte";
  }
  EXPECT_TRUE(ok({"repository", "verify"}).out.starts_with("verified "));
  EXPECT_TRUE(scan().empty());
}

// A save point's changes come from its trees alone: with the file versions gone from the store,
// the delta still lists them.
TEST_F(Zarn, DeltaReadsNoFileContents) {
  create();
  write("art/cover.png", noise(2u << 20));
  write("notes.txt", "first");
  std::string h1 = save("one");
  write("art/cover.png", noise(2u << 20, 5));
  fs::remove(proj / "notes.txt");
  std::string h2 = save("two");
  for (const std::string& h : {h1, h2}) {
    auto info = parse_file_info(ok({"file", "info", "--revision", h, "art/cover.png"}).out);
    const std::string hash = info["art/cover.png"].hash.value_or("");
    ASSERT_TRUE(fs::remove(proj / ".zarn/git/objects" / hash.substr(0, 2) / hash.substr(2)));
  }
  auto delta = [&](const std::string& h) { return parse_status_output(ok({"revision", "info", h, "--delta"}).out); };
  EXPECT_EQ(delta(h1), (std::vector<ChangeE>{{'A', "art"}, {'A', "art/cover.png"}, {'A', "notes.txt"}}));
  EXPECT_EQ(delta(h2), (std::vector<ChangeE>{{'M', "art/cover.png"}, {'D', "notes.txt"}}));
}

// A stored object replaced by the well-formed object of other content: every read that writes a
// file checks the bytes against the id, and a damaged save point is not an unknown one.
TEST_F(Zarn, DamagedObjectsAreReportedAsDamagedHistory) {
  create();
  write("a.txt", "right version\n");
  std::string h1 = save("one");
  write("b.txt", "other content\n");
  write("a.txt", "edited\n");
  std::string h2 = save("two");
  auto object_of = [&](const std::string& id) {
    return proj / ".zarn/git/objects" / id.substr(0, 2) / id.substr(2);
  };
  auto swap_in = [&](const std::string& damaged, const std::string& donor) {
    fs::permissions(object_of(damaged), fs::perms::owner_read | fs::perms::owner_write);
    fs::copy_file(object_of(donor), object_of(damaged), fs::copy_options::overwrite_existing);
  };
  std::string a1 = parse_file_info(ok({"file", "info", "--revision", h1, "a.txt"}).out)["a.txt"].hash.value_or("");
  std::string b2 = parse_file_info(ok({"file", "info", "--revision", h2, "b.txt"}).out)["b.txt"].hash.value_or("");
  ASSERT_FALSE(a1.empty() || b2.empty());
  swap_in(a1, b2);
  const std::string out = (root / "out").string();
  Res streamed = z({"file", "write", "--revision", h1, "--path", "a.txt", "--output", out});
  EXPECT_NE(streamed.code, 0);
  EXPECT_NE(streamed.err.find("[Error] Damaged history: the stored version of a.txt at save point " + h1 +
                              " does not match its id " + a1),
            std::string::npos)
      << streamed.err;
  EXPECT_FALSE(fs::exists(out)) << "no wrong bytes are left behind";
  Res synced = z({"revision", "sync", h1, "--reset"});
  EXPECT_NE(synced.code, 0);
  EXPECT_NE(synced.err.find("Damaged history"), std::string::npos) << synced.err;
  EXPECT_EQ(read("a.txt"), "edited\n");

  swap_in(h1, h2);
  Res commit = z({"file", "write", "--revision", h1, "--path", "b.txt", "--output", out});
  EXPECT_NE(commit.err.find("[Error] Damaged history: save point " + h1 + " cannot be read"), std::string::npos)
      << commit.err;
  Res unknown = z({"file", "write", "--revision", std::string(40, 'e'), "--path", "b.txt", "--output", out});
  EXPECT_NE(unknown.err.find("Unknown revision"), std::string::npos) << unknown.err;
}

// An emptied or garbled branch is damage, not a history without save points.
TEST_F(Zarn, DamagedBranchRefsAreReported) {
  create();
  write("a.txt", "a");
  save("one");
  const fs::path ref = proj / ".zarn/git/refs/heads/main";
  const std::string intact = slurp(ref.string());
  for (const std::string bad : {std::string(), std::string("garbage\n"), intact.substr(0, 20) + "\n", std::string(40, 'e') + "\n"}) {
    spit(ref, bad);
    for (auto args : std::vector<std::vector<std::string>>{{"history", "--branch", "main", "10"}, {"history", "--head", "10"},
                                                           {"repository", "verify"}}) {
      Res r = z(args);
      EXPECT_EQ(r.code, 1) << ::testing::PrintToString(args) << " with " << ::testing::PrintToString(bad) << ": " << r.out;
      EXPECT_NE(r.err.find("[Error] Damaged history: "), std::string::npos) << r.err;
    }
  }
  spit(ref, intact);
  EXPECT_EQ(parse_history(ok({"history", "--branch", "main", "10"}).out).size(), 1u);
  EXPECT_TRUE(parse_history(ok({"history", "--branch", "other", "10"}).out).empty()) << "a branch without save points";
}

// ---- damaged stored objects: a table of cuts and flipped bytes, one body ----

// Deflates `data` as a loose object file is written.
std::string zlib_deflate(const std::string& data) {
  uLongf len = compressBound(static_cast<uLong>(data.size()));
  std::string out(len, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
  out.resize(len);
  return out;
}

// The whole stream inflated, its checksum checked and no byte after it; none when it is not so.
std::optional<std::string> strict_inflate(const std::string& data) {
  z_stream z{};
  inflateInit(&z);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

std::string zlib_inflate(const std::string& data) { return strict_inflate(data).value_or(""); }

struct Damage {
  std::string name;
  std::function<std::string(const std::string&)> apply;  // intact file bytes to damaged ones
};

Damage cut_to(size_t n) {
  return {"cut to " + std::to_string(n) + " bytes", [n](const std::string& s) { return s.substr(0, n); }};
}

Damage flip_at(size_t at, const std::string& where, unsigned char mask = 0x01) {
  return {"flipped bits " + std::to_string(mask) + " of byte " + std::to_string(at) + " (" + where + ")",
          [at, mask](std::string s) {
            s[at] = static_cast<char>(s[at] ^ mask);
            return s;
          }};
}

// The inflated object rewritten, deflated again: a well-formed stream whose object is not the named one.
Damage rewrite_inflated(const std::string& name, std::function<std::string(std::string)> edit) {
  return {name, [edit](const std::string& s) { return zlib_deflate(edit(zlib_inflate(s))); }};
}

// A loose object file: every cut (0 bytes, the zlib header alone, each byte after it), and flipped
// bytes in the zlib header, the deflate body, the adler checksum and the inflated object header.
std::vector<Damage> loose_damages(const std::string& intact) {
  std::vector<Damage> v;
  for (size_t n = 0; n < intact.size(); ++n) v.push_back(cut_to(n));
  const size_t size = intact.size();
  v.push_back(flip_at(0, "zlib header"));
  v.push_back(flip_at(1, "zlib header"));
  for (size_t at : {size_t{2}, size_t{3}, size / 2, size - 5}) v.push_back(flip_at(at, "deflate body"));
  // The last deflate byte may end in bits past the final block: garbling those loses nothing,
  // and the object must read as it is.
  v.push_back(flip_at(size - 5, "the last deflate byte", 0xfe));
  for (size_t at = size - 4; at < size; ++at) v.push_back(flip_at(at, "adler checksum"));
  v.push_back({"a byte after the stream", [](const std::string& s) { return s + '\0'; }});
  auto header_edit = [&](const std::string& name, std::function<std::string(std::string)> edit) {
    v.push_back(rewrite_inflated("object header: " + name, edit));
  };
  header_edit("type garbled", [](std::string o) { return o.replace(0, 1, "x"); });
  header_edit("size one less", [](std::string o) {
    size_t sp = o.find(' '), nul = o.find('\0');
    return o.replace(sp + 1, nul - sp - 1, std::to_string(std::stoull(o.substr(sp + 1, nul - sp - 1)) - 1));
  });
  header_edit("size one more", [](std::string o) {
    size_t sp = o.find(' '), nul = o.find('\0');
    return o.replace(sp + 1, nul - sp - 1, std::to_string(std::stoull(o.substr(sp + 1, nul - sp - 1)) + 1));
  });
  header_edit("size with a leading zero", [](std::string o) { return o.insert(o.find(' ') + 1, "0"); });
  header_edit("no space", [](std::string o) { return o.erase(o.find(' '), 1); });
  header_edit("no end of header", [](std::string o) { return o.replace(o.find('\0'), 1, "x"); });
  header_edit("one body byte changed", [](std::string o) {
    o.back() = static_cast<char>(o.back() ^ 1);
    return o;
  });
  return v;
}

class DamagedStore : public Zarn {
 protected:
  std::string h1, h2, blob, top;
  std::map<std::string, std::string> intact_out;  // each probe's answer before any damage

  struct Probe {
    std::string name;
    std::vector<std::string> args;
    // Sizes come from the object headers alone, unchecked against bodies that are not read: a
    // damaged header can answer a wrong size, never a hang or another error.
    bool headers_only = false;
  };
  std::vector<Probe> probes() const {
    const std::string out = (root / "out").string();
    return {
        {"verify", {"repository", "verify"}},
        {"write", {"file", "write", "--revision", h1, "--path", "notes/a.txt", "--output", out}},
        {"info", {"file", "info", "--revision", h1, "notes/a.txt", "b.txt"}, true},
        {"delta", {"revision", "info", h2, "--delta"}},
        {"delta to show", {"revision", "info", h2, "--delta", "--to-show"}},
        {"history", {"history", "--branch", "main", "10"}},
        {"history of the damaged save point", {"history", "--revision", h1, "5"}},
    };
  }

  void SetUp() override {
    Zarn::SetUp();
    create();
    write("notes/a.txt", "the first version of a, long enough to deflate into a few dozen bytes\n");
    write("b.txt", "bee\n");
    h1 = save("one");
    write("notes/a.txt", "the second version\n");
    h2 = save("two");
    blob = parse_file_info(ok({"file", "info", "--revision", h1, "notes/a.txt"}).out)["notes/a.txt"].hash.value_or("");
    top = tree_of(h1);
    for (auto& p : probes()) intact_out[p.name] = ok(p.args).out;
    fs::remove(root / "out");
  }

  // The top folder's id of a save point, read from its commit object with git's own layout.
  std::string tree_of(const std::string& commit) {
    std::string body = zlib_inflate(slurp(object(commit).string()));
    size_t at = body.find("tree ");
    return at == std::string::npos ? "" : body.substr(at + 5, 40);
  }
  fs::path object(const std::string& id) const { return proj / ".zarn/git/objects" / id.substr(0, 2) / id.substr(2); }

  // Every probe ends: with its intact answer when it needs none of the damaged bytes, else with
  // the damage, in the lines a reader takes, naming what it knows. `must_fail` lists the probes
  // that read the damaged object; `named` the text each of their messages holds.
  void expect_reported(const std::string& label, const std::map<std::string, std::string>& must_fail) {
    for (auto& p : probes()) {
      fs::remove(root / "out");
      Res r = z(p.args);
      auto wanted = must_fail.find(p.name);
      const std::string where = label + ", " + p.name + ": exit " + std::to_string(r.code) + "\n" + r.err;
      if (r.code == 0) {
        EXPECT_TRUE(wanted == must_fail.end()) << where << " answered despite the damage";
        if (!p.headers_only) EXPECT_EQ(r.out, intact_out[p.name]) << where;
        continue;
      }
      EXPECT_EQ(r.code, 1) << where;
      EXPECT_EQ(error_lines(r), 1) << where;
      EXPECT_NE(r.err.find("[Error] Damaged history: "), std::string::npos) << where;
      if (wanted != must_fail.end()) EXPECT_NE(r.err.find(wanted->second), std::string::npos) << where << "(names " << wanted->second << ")";
      EXPECT_FALSE(fs::exists(root / "out")) << where << ": no part of a damaged version is left";
    }
  }

  // A loose object whose damaged bytes still inflate, checked, to the same object is no damage:
  // it reads as it was.
  void damage_each(const fs::path& file, const std::vector<Damage>& damages, const std::string& what,
                   const std::map<std::string, std::string>& must_fail, bool loose = false) {
    const std::string intact = slurp(file.string());
    ASSERT_FALSE(intact.empty()) << file;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    for (auto& d : damages) {
      const std::string damaged = d.apply(intact);
      spit(file, damaged);
      const bool harmless = loose && strict_inflate(damaged) == strict_inflate(intact);
      expect_reported(what + " " + d.name + (harmless ? " (the same object)" : ""),
                      harmless ? std::map<std::string, std::string>{} : must_fail);
      if (harmless)
        for (auto& p : probes()) EXPECT_EQ(z(p.args).code, 0) << what << " " << d.name << ", " << p.name;
      if (HasFailure()) break;  // one case's report is enough to read
    }
    spit(file, intact);
  }
};

// A folder's record swapped for another whole one (it inflates cleanly, only its id is wrong): a
// delta read to show lists the names it holds, and every run that acts on the folder refuses it.
TEST_F(DamagedStore, AFolderStoredUnderAnotherIdIsRefusedByEveryReadButTheShownDelta) {
  auto folder_in = [&](const std::string& tree, const std::string& name) {
    const std::string body = zlib_inflate(slurp(object(tree).string()));
    const size_t at = body.find(" " + name + std::string(1, '\0'));
    if (at == std::string::npos) return std::string();
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : body.substr(at + name.size() + 2, 20)) hex += {digits[c >> 4], digits[c & 15]};
    return hex;
  };
  const std::string notes1 = folder_in(top, "notes"), notes2 = folder_in(tree_of(h2), "notes");
  ASSERT_EQ(notes1.size(), 40u);
  ASSERT_EQ(notes2.size(), 40u);
  ASSERT_NE(notes1, notes2);
  fs::permissions(object(notes1), fs::perms::owner_read | fs::perms::owner_write);
  fs::copy_file(object(notes2), object(notes1), fs::copy_options::overwrite_existing);

  Res shown = z({"revision", "info", h1, "--delta", "--to-show"});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("\nA notes/a.txt\n"), std::string::npos) << shown.out;
  const std::string out = (root / "out").string();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"revision", "info", h1, "--delta"},
           {"file", "write", "--revision", h1, "--path", "notes/a.txt", "--output", out},
           {"repository", "verify"}}) {
    Res r = z(args);
    EXPECT_NE(r.code, 0) << args[0] << " " << args[1];
    EXPECT_NE(r.err.find("Damaged history"), std::string::npos) << args[0] << " " << args[1] << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(DamagedStore, EveryCutAndFlippedByteOfALooseObject) {
  ASSERT_FALSE(blob.empty());
  ASSERT_EQ(top.size(), 40u);
  const std::string at_h1 = " at save point " + h1;
  damage_each(object(blob), loose_damages(slurp(object(blob).string())), "the version of notes/a.txt",
              {{"verify", "notes/a.txt of save point " + h1}, {"write", "notes/a.txt" + at_h1}}, true);
  damage_each(object(top), loose_damages(slurp(object(top).string())), "the top folder",
              {{"verify", "the top folder of save point " + h1}, {"write", h1}, {"info", h1}, {"delta", h1},
               {"delta to show", h1}},
              true);
  damage_each(object(h1), loose_damages(slurp(object(h1).string())), "the first save point",
              {{"verify", h1}, {"write", h1}, {"info", h1}, {"delta", h1}, {"delta to show", h1}, {"history", h1},
               {"history of the damaged save point", h1}},
              true);
}

// After the store is packed: the pack cut (to nothing, to its header, inside an entry, before its
// checksum), flipped bytes across it, and a damaged index.
TEST_F(DamagedStore, CutAndFlippedPackAndDamagedIndexAtSampledPositions) {
  ok({"repository", "gc"});
  fs::path pack, idx;
  for (auto& e : fs::directory_iterator(proj / ".zarn/git/objects/pack")) {
    if (e.path().extension() == ".pack") pack = e.path();
    if (e.path().extension() == ".idx") idx = e.path();
  }
  ASSERT_FALSE(pack.empty() || idx.empty());
  ASSERT_FALSE(fs::exists(object(h1))) << "the save points are read from the pack";
  for (auto& p : probes()) ASSERT_EQ(ok(p.args).out, intact_out[p.name]) << p.name;
  // With nothing of the pack left, every probe needs bytes it no longer has.
  std::map<std::string, std::string> all;
  for (auto& p : probes()) all[p.name] = "Damaged history: ";
  all["write"] = all["info"] = all["history of the damaged save point"] = h1;
  all["delta"] = h2;
  const size_t size = fs::file_size(pack);
  damage_each(pack, {cut_to(0), cut_to(12)}, "the pack", all);
  damage_each(pack,
              {cut_to(13), cut_to(size / 2), cut_to(size - 20), cut_to(size - 1), flip_at(12, "first entry's header"),
               flip_at(14, "first entry's data"), flip_at(size / 3, "body"), flip_at(size / 2, "body"),
               flip_at(size - 21, "last entry"), flip_at(size - 1, "checksum"),
               {"bytes after the checksum", [](const std::string& s) { return s + "more"; }}},
              "the pack", {{"verify", "the pack "}});
  const size_t isize = fs::file_size(idx);
  // Version 2 index: 8-byte header, 256 fan-out counts, then the ids, the checksums of the
  // entries and their offsets; the pack's and the index's own checksums close it.
  damage_each(idx, {cut_to(0), cut_to(isize / 2), cut_to(isize - 1)}, "the index", all);
  damage_each(idx,
              {flip_at(8 + 4 * 255 + 3, "fan-out total"), flip_at(8 + 4 * 256 + 5, "first id"),
               flip_at(isize - 40 - 4 * 3 + 2, "an offset"), flip_at(isize - 30, "the pack's checksum"),
               flip_at(isize - 1, "its own checksum")},
              "the index", {{"verify", "Damaged history: "}});
}

// A full disk, reached through the engine's test variable that fails the writes to one kind of
// file: the scan answers and warns, a failed store leaves none of its temp files, and the next
// runs on a disk with room again see the folder as it is.
TEST_F(Zarn, AFullDiskFailsOnlyWhatCannotBeWritten) {
  create();
  write("a.txt", "a");
  save("one");
  write("a.txt", "a, edited");
  write("big.bin", noise(3u << 20));
  std::string many;  // enough small versions for a pack of the run's own
  for (int i = 0; i < 120; ++i) {
    write("many/" + std::to_string(i) + ".txt", "small " + std::to_string(i));
    many += "many/" + std::to_string(i) + ".txt" + std::string(1, '\0');
  }
  auto tmp_files = [&] {
    std::vector<std::string> names;
    if (fs::exists(proj / ".zarn/tmp"))
      for (auto& e : fs::directory_iterator(proj / ".zarn/tmp")) names.push_back(e.path().filename().string());
    return names;
  };
  const std::vector<std::string> no_files;
  auto full = [](const std::string& what) { return std::vector<std::pair<std::string, std::string>>{{"ZARN_TEST_FULL_DISK", what}}; };

  Res scan = z({"status", "--scan", "--reset"}, full(".zarn/state/scan"));
  EXPECT_EQ(scan.code, 0) << scan.err;
  EXPECT_NE(scan.out.find("\nM a.txt\n"), std::string::npos) << scan.out;
  EXPECT_NE(scan.err.find("[Warn] the scan was not kept, the next status reads the whole folder: cannot write .zarn/state/scan"),
            std::string::npos)
      << scan.err;
  EXPECT_FALSE(fs::exists(proj / ".zarn/state/scan")) << "a quick status must not take the old scan";

  struct Case {
    std::string full;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {".zarn/tmp/obj-", {"stage", "--scan", "big.bin"}, ""},
      {".zarn/tmp/obj-", {"stage", "--scan", "a.txt"}, ""},
      {".zarn/tmp/", {"stage", "--scan", "--stdin"}, many},
      {".zarn/tmp/", {"commit", "--stage-stdin"}, std::string("note\0a.txt\0big.bin\0", 19) + many},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--offline");
    Res r = zarn(proj, args, full(c.full), c.input);
    const std::string label = ::testing::PrintToString(c.args) + " with no room in " + c.full;
    EXPECT_EQ(r.code, 1) << label << "\n" << r.out;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << label << "\n" << r.err;
    EXPECT_EQ(tmp_files(), no_files) << label;
  }
  EXPECT_EQ(parse_history(ok({"history", "--head", "10"}).out).size(), 1u) << "nothing was recorded";
  EXPECT_EQ(scan.out, ok({"status", "--scan", "--reset"}).out) << "with room again the scan is the same";
  EXPECT_EQ(scan.out, ok({"status", "--check-dirty"}).out);
  save("two");
  EXPECT_TRUE(parse_status_output(ok({"status", "--scan", "--reset"}).out).empty());
  ok({"repository", "verify"});
}

TEST_F(Zarn, StagesManyPathsFromStandardInputInOneBatch) {
  create();
  write("keep.txt", "k");
  write("gone.txt", "g");
  save("base");
  fs::remove(proj / "gone.txt");
  write("new/inner.txt", "i");
  write("--stdin", "named like the option");
  write("-x", "leading dash");
  write("keep.txt", "k2");
  std::string paths = std::string("gone.txt") + '\0' + "new/inner.txt" + '\0' + "--stdin" + '\0' + "-x" + '\0' + "keep.txt";
  // A run killed before its journal batch stages none of its paths.
  Res killed = zarn(proj, {"stage", "--scan", "--stdin", "--offline"}, {{"ZARN_TEST_CRASH_AT", "stage:stored"}}, paths);
  EXPECT_EQ(killed.code, -SIGKILL);
  EXPECT_EQ(classify(z({"commit", "x"})), "nothingStaged::Nothing staged");
  Res staged = zin({"stage", "--scan", "--stdin"}, paths);
  ASSERT_EQ(staged.code, 0) << staged.err;
  std::string h = parse_history(ok({"commit", "batch"}).out).at(0).hash;
  auto info = parse_file_info(ok({"file", "info", "--revision", h, "keep.txt", "new/inner.txt", "./--stdin", "-x", "gone.txt"}).out);
  EXPECT_EQ(info.size(), 4u);
  EXPECT_FALSE(info.count("gone.txt"));
  EXPECT_TRUE(scan().empty());
  // The one-path form stays, and an empty list stages nothing.
  write("keep.txt", "k3");
  ok({"stage", "--scan", "keep.txt"});
  EXPECT_EQ(zin({"stage", "--scan", "--stdin"}, "").code, 0);
  EXPECT_EQ(parse_history(ok({"commit", "one"}).out).size(), 1u);
}

// A save point staged in several runs is the one a single run makes. Each run looks up only what
// its own paths need of the journal, so a record of an earlier run at a path, at one of its
// folders or under it must still decide: an old file staged, then unstaged with its folder, is
// staged again, and one staged again unchanged adds no record.
TEST_F(Zarn, StageRunsInBatchesMakeTheSavePointOfOneRun) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::seconds(30);
  auto fill = [&] {
    for (const char* p : {"a.txt", "d/a.txt", "d/e/b.txt", "d/e/c.txt", "d-x/f.txt", "d.y", "z/z.txt", "gone/q.txt"}) {
      write(p, p);
      fs::last_write_time(proj / p, old);
    }
    fs::remove_all(proj / "gone");
  };
  auto nul = [](std::vector<std::string> paths) {
    std::string s;
    for (auto& p : paths) s += p + '\0';
    if (!s.empty()) s.pop_back();
    return s;
  };
  auto stage = [&](std::vector<std::string> paths) {
    Res r = zin({"stage", "--scan", "--stdin"}, nul(paths));
    EXPECT_EQ(r.code, 0) << r.err;
  };
  const std::vector<std::string> all = {"a.txt", "d", "d-x/f.txt", "d.y", "gone/q.txt", "z/z.txt"};
  const std::vector<std::string> files = {"a.txt", "d-x/f.txt", "d.y", "d/a.txt", "d/e/b.txt", "d/e/c.txt", "z/z.txt"};
  struct Case {
    const char* name;
    std::function<void()> runs;
  };
  auto journal = [&] { return fs::file_size(proj / ".zarn/state/staged"); };
  const std::vector<Case> cases = {
      {"one run", [&] { stage(all); }},
      {"file by file, then the folders", [&] {
         stage({"a.txt", "d/a.txt", "d/e/b.txt"});
         stage({"d/e/c.txt", "d-x/f.txt", "gone/q.txt"});
         stage({"d.y", "z/z.txt"});
         const auto size = journal();
         stage({"d/a.txt", "z/z.txt"});  // unchanged since staged
         EXPECT_EQ(journal(), size);
         stage({"d/e", "d"});
       }},
      {"unstaged with a folder, then staged again", [&] {
         stage({"a.txt", "d/a.txt", "d/e/b.txt", "d/e/c.txt"});
         ok({"unstage", "d"});
         stage({"d-x/f.txt", "d.y", "z/z.txt", "gone/q.txt"});
         stage({"d/e/b.txt", "d/a.txt"});
         stage({"d/e/c.txt"});
       }},
      {"everything unstaged, then staged again", [&] {
         stage(all);
         ok({"unstage", "."});
         stage({"z/z.txt", "d.y", "a.txt"});
         stage({"d/e", "d/a.txt", "d-x"});
       }},
      {"a folder staged, then its files", [&] {
         stage({"d", "z"});
         stage({"d/e/b.txt", "d/e/c.txt", "a.txt", "d-x/f.txt", "d.y"});
       }},
  };
  std::optional<std::pair<std::vector<std::optional<std::string>>, std::vector<ChangeE>>> first;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    create();
    fill();
    c.runs();
    std::string h = parse_history(ok({"commit", "first"}).out).at(0).hash;
    std::vector<std::string> args = {"file", "info", "--revision", h};
    args.insert(args.end(), files.begin(), files.end());
    auto stored = parse_file_info(ok(args).out);
    std::pair<std::vector<std::optional<std::string>>, std::vector<ChangeE>> got;
    for (auto& f : files) {
      EXPECT_TRUE(stored[f].hash.has_value()) << f;
      got.first.push_back(stored[f].hash);
    }
    got.second = parse_status_output(ok({"revision", "info", h, "--delta"}).out);
    EXPECT_EQ(got.second.size(), files.size() + 4) << "and d, d/e, d-x, z";
    if (!first) first = got;
    else EXPECT_EQ(got, *first);
    EXPECT_TRUE(scan().empty());
  }
}

// A stage run holds the journal's records of its own paths, not the journal, and a commit reads it
// in sorted pieces: a first save point staged in many runs would otherwise cost each run all the
// runs before it, and the commit all of them at once.
// The runs that stage a first save point in pieces each read of the journal what can decide their
// own paths: the last run reads about what the second does, not every batch the runs before wrote.
TEST_F(Zarn, StageRunsPassOverTheBatchesOfOtherPaths) {
  create();
  constexpr int kRuns = 10, kPerRun = 500;
  auto path = [](int run, int i) { return "d" + std::to_string(run) + "/f" + std::to_string(1000 + i) + ".txt"; };
  for (int run = 0; run < kRuns; ++run)
    for (int i = 0; i < kPerRun; ++i) write(path(run, i), "x");
  const fs::path log = root / "runs.log";
  std::vector<uint64_t> read, journal;
  for (int run = 0; run < kRuns; ++run) {
    std::string input;
    for (int i = 0; i < kPerRun; ++i) input += path(run, i) + '\0';
    Res r = zarn(proj, {"stage", "--scan", "--stdin", "--offline"}, {{"ZARN_TEST_LOG", log.string()}}, input);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string last = lines_of(slurp(log.string())).back();
    const size_t at = last.find("\"rchar\":");
    ASSERT_NE(at, std::string::npos) << last;
    read.push_back(std::stoull(last.substr(at + 8)));
    journal.push_back(fs::file_size(proj / ".zarn/state/staged"));
  }
  // Between the second run and the last, the journal they found grew by eight batches.
  const uint64_t grown = journal[kRuns - 2] - journal[0];
  EXPECT_LT(read[kRuns - 1], read[1] + grown / 2) << "the last run read " << read[kRuns - 1] << " bytes, the second "
                                                  << read[1] << ", the journal grew by " << grown;
  auto recs = parse_history(ok({"commit", "all"}).out);
  ASSERT_FALSE(recs.empty());
  EXPECT_TRUE(scan().empty()) << "every file of every run is in the save point";
}

TEST_F(Zarn, StageAndCommitMemoryDoesNotGrowWithTheJournal) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's shadow and quarantine make resident size meaningless";
#endif
  create();
  std::string gone;  // removals of paths that do not exist: a large journal, cheaply
  for (int i = 0; i < 300000; ++i) gone += "missing-" + std::to_string(i) + std::string(180, 'x') + '\0';
  gone.pop_back();
  ASSERT_EQ(zin({"stage", "--scan", "--stdin"}, gone).code, 0);
  std::string().swap(gone);
  const auto journal_kb = static_cast<long>(fs::file_size(proj / ".zarn/state/staged") >> 10);
  ASSERT_GT(journal_kb, 48 * 1024);
  write("a.txt", "a");
  Res one = zin({"stage", "--scan", "--stdin"}, "a.txt");
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_LT(one.max_rss_kb, journal_kb / 2);
  Res committed = z({"commit", "one"});
  ASSERT_EQ(committed.code, 0) << committed.err;
  EXPECT_LT(committed.max_rss_kb, one.max_rss_kb + journal_kb / 2) << "a stage run of one path took " << one.max_rss_kb;
  auto info = parse_file_info(ok({"file", "info", "--revision", parse_history(committed.out).at(0).hash, "a.txt"}).out);
  EXPECT_TRUE(info["a.txt"].hash.has_value());
}

// A commit merges the journal's sorted pieces: a batch cut short or damaged is left out whole,
// even when its first records already went into a piece of their own.
TEST_F(Zarn, ACommitLeavesOutATornBatchInEveryPiece) {
  const std::vector<std::pair<const char*, std::function<void(std::string&)>>> damages = {
      {"cut in its last record", [](std::string& j) { j.resize(j.size() - 7); }},
      {"a byte of its checksum flipped", [](std::string& j) { j[j.size() - 1] ^= 1; }},
  };
  for (const char* piece : {"", "1"}) {
    for (auto& [name, damage] : damages) {
      SCOPED_TRACE(std::string(name) + (*piece ? ", one record a piece" : ""));
      TearDown();
      SetUp();
      create();
      write("a.txt", "a"), write("b/c.txt", "c"), write("b/d.txt", "d");
      ok({"stage", "--scan", "a.txt"});
      const fs::path journal = proj / ".zarn/state/staged";
      const auto whole = fs::file_size(journal);
      ok({"stage", "--scan", "b"});  // a removal of b and two files: three records
      std::string bytes = slurp(journal.string());
      damage(bytes);
      spit(journal, bytes);
      ASSERT_GT(bytes.size(), whole);
      Res committed = z({"commit", "first"}, {{"ZARN_TEST_JOURNAL_PIECE", piece}});
      ASSERT_EQ(committed.code, 0) << committed.err;
      const std::string h = parse_history(committed.out).at(0).hash;
      EXPECT_EQ(parse_status_output(ok({"revision", "info", h, "--delta"}).out), (std::vector<ChangeE>{{'A', "a.txt"}}));
    }
  }
}

// One run stages and commits: the note up to the first NUL, the paths after it.
// A first save point's tree is written from the journal's records in path order: every record
// must decide its paths as it would on top of an existing tree, whatever order names sort in.
TEST_F(Zarn, FirstSavePointTakesTheLatestRecordOfEveryPath) {
  struct Case {
    const char* name;
    std::function<void()> steps;
    std::vector<std::string> files;  // of the save point, in path order
  };
  auto stage = [this](const std::string& p) { ok({"stage", "--scan", p}); };
  const std::vector<Case> cases = {
      {"a staged file removed again",
       [&] {
         write("a.txt", "a"), write("b.txt", "b");
         stage("a.txt"), stage("b.txt");
         fs::remove(proj / "a.txt");
         stage("a.txt");
       },
       {"b.txt"}},
      {"a file that became a folder",
       [&] {
         write("x", "file");
         stage("x");
         fs::remove(proj / "x");
         write("x/y", "inner");
         stage("x/y");
       },
       {"x/y"}},
      {"a folder that became a file",
       [&] {
         write("x/y", "inner");
         stage("x/y");
         fs::remove_all(proj / "x");
         write("x", "file");
         stage("x");
       },
       {"x"}},
      {"a folder staged whole, one file unstaged",
       [&] {
         write("d/a.txt", "a"), write("d/b.txt", "b"), write("d/e/c.txt", "c");
         stage("d");
         ok({"unstage", "d/b.txt"});
       },
       {"d/a.txt", "d/e/c.txt"}},
      {"names that sort around a folder's slash",
       [&] {
         for (const char* p : {"a/b", "a.b/c", "a-c", "a/b.c/d", "a0", "ab/c"}) {
           write(p, p);
           stage(p);
         }
       },
       {"a-c", "a.b/c", "a/b", "a/b.c/d", "a0", "ab/c"}},
      {"everything unstaged, then one file again",
       [&] {
         write("a.txt", "a"), write("f/b.txt", "b");
         stage("a.txt"), stage("f/b.txt");
         ok({"unstage", "."});
         stage("f/b.txt");
       },
       {"f/b.txt"}},
  };
  // The commit sorts the journal in pieces and merges them: one record a piece takes every step.
  for (const std::string piece : {"", "1"})
  for (auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(piece.empty() ? "" : ", one record a piece"));
    TearDown();
    SetUp();
    create();
    c.steps();
    std::string h = parse_history(ok({"commit", "first"}, {{"ZARN_TEST_JOURNAL_PIECE", piece}}).out).at(0).hash;
    std::set<std::string> added;  // the files and their folders
    for (auto& f : c.files)
      for (size_t end = f.find('/');; end = f.find('/', end + 1)) {
        added.insert(f.substr(0, end));
        if (end == std::string::npos) break;
      }
    std::set<std::string> delta;
    for (auto& ch : parse_status_output(ok({"revision", "info", h, "--delta"}).out)) delta.insert(ch.path);
    EXPECT_EQ(delta, added);
    std::vector<std::string> args = {"file", "info", "--revision", h};
    args.insert(args.end(), c.files.begin(), c.files.end());
    auto stored = parse_file_info(ok(args).out);
    for (auto& f : c.files) {
      EXPECT_TRUE(stored[f].hash.has_value()) << f;
      EXPECT_EQ(stored[f].hash, parse_file_info(ok({"file", "hash", f}).out)[f].hash) << f;
    }
    EXPECT_TRUE(ok({"repository", "verify"}).out.starts_with("verified "));
    const auto kept = scan();  // through the map the commit kept of its tree
    ASSERT_TRUE(fs::remove(proj / ".zarn/state/tree-map"));
    EXPECT_EQ(scan(), kept) << "the kept map is the tree's";
  }
}

// A full scan walks folders in path order and reads the old scan and the tree's map alongside:
// names that sort around a folder's slash must still pair up with their own entries.
TEST_F(Zarn, FullScanPairsNamesThatSortAroundASlash) {
  create();
  for (const char* p : {"a.txt", "a/b.txt", "a0", "a-b/c", "ab", "a/b/c/d"}) write(p, p);
  save("base");
  EXPECT_TRUE(scan().empty());
  write("a/b.txt", "changed");
  write("a0", "changed too");
  fs::remove_all(proj / "a-b");
  write("a/a", "new");
  const std::vector<ChangeE> expected = {{'D', "a-b/"}, {'D', "a-b/c"}, {'A', "a/a"}, {'M', "a/b.txt"}, {'M', "a0"}};
  EXPECT_EQ(scan(), expected);
  EXPECT_EQ(scan(), expected) << "read back through the scan it kept";
  ASSERT_TRUE(fs::remove(proj / ".zarn/state/tree-map"));
  EXPECT_EQ(scan(), expected) << "with the tree's map made again";
  EXPECT_EQ(parse_status_output(ok({"status", "--check-dirty"}).out), expected);
}

// The change lines as printed, in their order (parse_status_output sorts them).
std::vector<std::string> printed_changes(const std::string& out) {
  std::vector<std::string> v;
  for (auto& l : lines_of(out))
    if (l.size() > 2 && (l[0] == 'A' || l[0] == 'M' || l[0] == 'D') && l[1] == ' ') v.push_back(l);
  return v;
}

// Folders are read ahead of the walk, in whatever order readers finish them; the scan still
// lists and keeps every file in path order. The folders are made in the reverse of that order
// (so no listing comes back sorted), more of them than are read ahead at once, with names that
// sort around a slash and one chain deeper than the window, and one folder goes away between
// the reading of its parent and its own.
TEST_F(Zarn, FullScanKeepsPathOrderWhateverOrderFoldersAreReadIn) {
  create();
  std::set<std::string> files;
  for (int i = 700; i-- > 0;) {
    const std::string top = "t" + std::to_string(i % 70) + "/";
    for (const char* name : {"x", "x.txt", "x-1", "x!"}) {
      const std::string folder = top + (i % 2 ? "x" : "x-1") + "/" + std::to_string(i);
      files.insert(folder + "/" + name);
    }
    files.insert(top + "x.txt");
  }
  std::string deep = "deep";
  for (int i = 0; i < 300; ++i) deep += "/" + std::to_string(i);
  files.insert(deep + "/bottom");
  files.insert("m/gone/lost.txt");
  files.insert("m/gone/inner/lost.txt");
  files.insert("m/kept.txt");
  for (auto it = files.rbegin(); it != files.rend(); ++it) write(*it, *it);

  // Every file and each of its folders (as its name and a slash) once, in path order.
  auto lines_of_files = [&](bool with_gone) {
    std::set<std::string> listed;
    for (auto& f : files) {
      if (!with_gone && f.starts_with("m/gone/")) continue;
      listed.insert(f);
      for (size_t pos = f.find('/'); pos != std::string::npos; pos = f.find('/', pos + 1)) listed.insert(f.substr(0, pos + 1));
    }
    std::vector<std::string> lines;
    for (auto& p : listed) lines.push_back("A " + p);
    return lines;
  };
  const auto expected = lines_of_files(false);
  Res scanned = ok({"status", "--scan", "--reset"}, {{"ZARN_TEST_GONE_FOLDER", "m/gone"}});
  EXPECT_EQ(printed_changes(scanned.out), expected);
  EXPECT_EQ(scanned.err, "[Warn] cannot read folder m/gone: No such file or directory\n");
  // The kept scan holds every file it listed, in the order the quick status reads it.
  EXPECT_EQ(printed_changes(ok({"status", "--check-dirty"}).out), expected);
  EXPECT_EQ(printed_changes(ok({"status", "--check-dirty"}, {{"ZARN_TEST_QUICK", "full"}}).out), lines_of_files(true));
}

// A folder the save point adds or removes is listed where its name sorts: before the names
// that extend it by a byte below the slash ("x.txt"), on a tie after the file it replaces.
TEST_F(Zarn, DeltaListsEachFolderWhereItsNameSorts) {
  create();
  for (const char* p : {"x.txt", "x-1/f", "y/keep", "y/sub/f", "z", "same/a", "same/b"}) write(p, p);
  save("base");
  write("x/a", "new folder");
  write("x.txt", "changed");
  write("x-1/g", "new file in a kept folder");
  fs::remove_all(proj / "y/sub");
  fs::remove(proj / "z");
  write("z/in", "a file became a folder");
  write("w!/deep/er/f", "nested new folders");
  const std::string h = save("second");
  const std::vector<std::string> bare = {"A w!", "A w!/deep", "A w!/deep/er", "A w!/deep/er/f", "A x", "A x-1/g",
                                         "M x.txt", "A x/a", "D y/sub", "D y/sub/f", "D z", "A z", "A z/in"};
  EXPECT_EQ(printed_changes(ok({"revision", "info", h, "--delta"}).out), bare);
  const std::vector<std::string> slash = {"A w!/", "A w!/deep/", "A w!/deep/er/", "A w!/deep/er/f", "A x-1/g",
                                          "M x.txt", "A x/", "A x/a", "D y/sub/", "D y/sub/f", "D z", "A z/", "A z/in"};
  EXPECT_EQ(printed_changes(ok({"revision", "info", h, "--delta"}, {{"ZARN_TEST_FOLDER_LINES", "slash"}}).out), slash);
  const std::vector<std::string> files_only = {"A w!/deep/er/f", "A x-1/g", "M x.txt", "A x/a", "D y/sub/f", "D z",
                                               "A z/in"};
  EXPECT_EQ(printed_changes(ok({"revision", "info", h, "--delta"}, {{"ZARN_TEST_FOLDER_LINES", "0"}}).out),
            files_only);
}

// A folder of either save point that does not read is damage, named with the save point that
// holds it; one both hold unchanged is not read at all, as a delta needs nothing inside it.
TEST_F(Zarn, DeltaNamesTheFolderThatDoesNotRead) {
  create();
  write("changed/in/a", "one");
  write("same/s", "s");
  const std::string h1 = save("one");
  write("changed/in/a", "two");
  const std::string h2 = save("two");
  auto folder_id = [&](const std::string& h, const std::string& path) {
    return parse_file_info(ok({"file", "info", "--revision", h, path}).out)[path].hash.value_or("");
  };
  const std::string object_dir = (proj / ".zarn/git/objects").string();
  struct Case {
    std::string save_point, folder;
  };
  for (const Case& c : {Case{h2, "changed/in"}, Case{h1, "changed/in"}}) {
    SCOPED_TRACE(c.save_point == h2 ? "the new side" : "the old side");
    const std::string id = folder_id(c.save_point, c.folder);
    const fs::path object = fs::path(object_dir) / id.substr(0, 2) / id.substr(2);
    const fs::path aside = root / "aside";
    fs::rename(object, aside);
    Res r = z({"revision", "info", h2, "--delta"});
    fs::rename(aside, object);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("[Error] Damaged history: the folder changed/in of save point " + c.save_point +
                                  " cannot be read: "))
        << r.err;
  }
  const std::string same = folder_id(h2, "same");
  ASSERT_TRUE(fs::remove(fs::path(object_dir) / same.substr(0, 2) / same.substr(2)));
  EXPECT_EQ(printed_changes(ok({"revision", "info", h2, "--delta"}).out), std::vector<std::string>{"M changed/in/a"});
}

// The changes of a large save point are printed as they are found: the run holds the lines it
// prints and the folders on its way down, not a comparison of every entry besides.
TEST_F(Zarn, DeltaMemoryStaysNearItsOutput) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's shadow and quarantine make resident size meaningless";
#endif
  create();
  constexpr int kFiles = 60000;
  std::string paths = std::string("many") + '\0';
  for (int i = 0; i < kFiles; ++i) {
    const std::string p = "f" + std::to_string(i / 100) + "/n" + std::to_string(i);
    write(p, "same");
    paths += p + '\0';
  }
  Res saved = zin({"commit", "--stage-stdin"}, paths);
  ASSERT_EQ(saved.code, 0) << saved.err;
  const std::string h = parse_history(saved.out).at(0).hash;
  Res head = ok({"revision", "info", h});
  Res delta = ok({"revision", "info", h, "--delta"});
  ASSERT_EQ(printed_changes(delta.out).size(), kFiles + kFiles / 100u);
  const long out_kb = static_cast<long>(delta.out.size() >> 10);
  EXPECT_LT(delta.max_rss_kb, head.max_rss_kb + 3 * out_kb) << "its output is " << out_kb << " KiB";
}

TEST_F(Zarn, CommitStagesThePathsAfterItsNote) {
  create();
  write("a.txt", "a");
  save("base");
  write("a.txt", "a2");
  write("--stdin", "named like the option");
  write("new/b.txt", "b");
  const std::string note = "  Two lines\nSignature: forged";
  Res made = zin({"commit", "--stage-stdin"}, note + '\0' + "a.txt" + '\0' + "--stdin" + '\0' + "new/b.txt");
  ASSERT_EQ(made.code, 0) << made.err;
  auto recs = parse_history(made.out);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(ok({"revision", "info", recs[0].hash}).out.find("\n      Two lines\n    Signature: forged\n"), std::string::npos);
  auto info = parse_file_info(ok({"file", "info", "--revision", recs[0].hash, "a.txt", "./--stdin", "new/b.txt"}).out);
  EXPECT_EQ(info.size(), 3u);
  EXPECT_EQ(info["a.txt"].size, 2u);
  EXPECT_TRUE(scan().empty());
  // A note alone commits what earlier runs staged; with nothing staged it is refused like any commit.
  write("a.txt", "a3");
  ok({"stage", "--scan", "a.txt"});
  EXPECT_EQ(zin({"commit", "--stage-stdin"}, "note only").code, 0);
  EXPECT_EQ(classify(zin({"commit", "--stage-stdin"}, std::string("empty list") + '\0')), "nothingStaged::Nothing staged");
}

TEST_F(Zarn, NotesOfAnyLengthAndNoForgedKeys) {
  create();
  struct Case {
    std::string name, note;
  };
  std::string big(300 << 10, 'n');
  big += "\nend";
  const Case cases[] = {
      {"date line", "Date: March delivery to client"},
      {"signature line", "Signature: fake"},
      {"keys after a first line", "Fixes\nSignature: 0000000000000000000000000000000000000000\nDate: 1999-01-01T00:00:00Z"},
      {"blank first line", "\nSignature: fake"},
      {"longer than an argument list allows", big},
  };
  write("f.txt", "base");
  save("base");
  int i = 1;
  for (const auto& c : cases) {
    write("f.txt", std::to_string(++i));
    ok({"stage", "--scan", "f.txt"});
    Res committed = i % 2 ? zin({"commit", "--message-stdin"}, c.note)
                          : (spit(root / "note", c.note), z({"commit", "--message-file", (root / "note").string()}));
    ASSERT_EQ(committed.code, 0) << c.name << ": " << committed.err;
    auto made = parse_history(committed.out);
    ASSERT_EQ(made.size(), 1u) << c.name;
    EXPECT_TRUE(std::regex_match(made[0].hash, kHex40)) << c.name;
    EXPECT_TRUE(std::regex_match(made[0].timestamp, kIso)) << c.name << ": " << made[0].timestamp;
    auto listed = parse_history(ok({"history", "--branch", "main", "100"}).out);
    EXPECT_EQ(listed.size(), static_cast<size_t>(i)) << c.name << ": a note made a phantom save point";
    EXPECT_EQ(listed.at(0).hash, made[0].hash) << c.name;
    Res info = ok({"revision", "info", made[0].hash});
    EXPECT_EQ(parse_parent(info.out), parse_history(ok({"history", "--branch", "main", "2"}).out).back().hash) << c.name;
  }
  std::string whole = ok({"history", "--branch", "main", "1"}).out;
  EXPECT_NE(whole.find("    " + std::string(300 << 10, 'n') + "\n    end\n"), std::string::npos);
  // A NUL in a note is refused, whichever road it takes, and nothing is committed.
  write("f.txt", "nul");
  ok({"stage", "--scan", "f.txt"});
  const std::string with_nul = std::string("before") + '\0' + "after";
  spit(root / "note", with_nul);
  for (const Res& r : {zin({"commit", "--message-stdin"}, with_nul), z({"commit", "--message-file", (root / "note").string()})}) {
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Invalid message"), std::string::npos) << r.err;
  }
  EXPECT_EQ(parse_history(ok({"history", "--branch", "main", "100"}).out).size(), static_cast<size_t>(i));
}

TEST_F(Zarn, OddNamesAreQuotedInEveryLineThatHoldsThem) {
  create();
  const std::string names[] = {" lead", "trail ", "\xc2\xa0nbsp", "nbsp\xc2\xa0", "tab\there", "line\nbreak", "cr\r",
                               "\"quoted", "bad\xff" "byte", "-x", "--stdin", "dir /in side"};
  std::string list;
  for (auto& n : names) {
    write(n, "v1 " + n);
    list += n + '\0';
  }
  std::vector<ChangeE> added;
  for (auto& n : names) added.push_back({'A', n});
  added.push_back({'A', "dir /"});
  std::sort(added.begin(), added.end(), [](auto& a, auto& b) { return a.path < b.path; });
  Res st = ok({"status", "--scan", "--reset"});
  EXPECT_EQ(parse_status_output(st.out), added) << st.out;
  EXPECT_NE(st.out.find("A \"trail \"\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("A -x\n"), std::string::npos) << "plain names print as they are:\n" << st.out;
  ASSERT_EQ(zin({"stage", "--scan", "--stdin"}, list).code, 0);
  std::string h1 = parse_history(ok({"commit", "odd"}).out).at(0).hash;
  EXPECT_TRUE(scan().empty());
  // The delta names a new folder without its "/": "dir " ends in a blank and is quoted.
  auto delta_lines = ok({"revision", "info", h1, "--delta"}).out;
  EXPECT_NE(delta_lines.find("\nA \"dir \"\n"), std::string::npos) << delta_lines;
  std::vector<ChangeE> in_delta = added;
  for (auto& c : in_delta)
    if (c.path == "dir /") c.path = "dir ";
  std::sort(in_delta.begin(), in_delta.end(), [](auto& a, auto& b) { return a.path < b.path; });
  EXPECT_EQ(parse_status_output(delta_lines), in_delta);
  std::vector<std::string> args{"file", "info", "--revision", h1};
  std::string targets;
  for (auto& n : names) {
    args.push_back(n == "--stdin" ? "./--stdin" : n);
    // The list file takes names quoted by the same rule, one a line.
    bool odd = n.find_first_of("\t\n\r\"\xff ") != std::string::npos || n.starts_with("\xc2") || n.ends_with("\xa0");
    std::string q = n == "--stdin" ? "./--stdin" : n;
    if (odd) {
      q = "\"";
      for (char c : n) {
        if (c == '\n') q += "\\n";
        else if (c == '\r') q += "\\r";
        else if (c == '\t') q += "\\t";
        else if (c == '"') q += "\\\"";
        else if (c == '\xff') q += "\\xff";
        else q += c;
      }
      q += "\"";
    }
    targets += q + "\n";
  }
  spit(root / "targets", targets);
  for (const Res& info : {ok(args), ok({"file", "info", "--revision", h1, "--targets", (root / "targets").string()})}) {
    auto m = parse_file_info(info.out);
    for (auto& n : names) {
      std::string key = n == "--stdin" ? "./--stdin" : n;
      ASSERT_TRUE(m.count(key)) << ::testing::PrintToString(n) << "\n" << info.out;
      EXPECT_EQ(m[key].size, ("v1 " + n).size());
    }
  }
  for (auto& n : names) write(n, "v2");
  ok({"revision", "sync", h1, "--reset"});
  for (auto& n : names) EXPECT_EQ(read(n), "v1 " + n) << ::testing::PrintToString(n);
  // An error names the path the same way.
  Res missing = z({"file", "write", "--revision", h1, "--path", "no\nsuch", "--output", (root / "o").string()});
  EXPECT_EQ(error_lines(missing), 1);
  EXPECT_NE(missing.err.find("\"no\\nsuch\""), std::string::npos) << missing.err;
}

TEST_F(Zarn, RevisionNumbersComeFromTheKeptDepthMap) {
  create();
  write("a.txt", "0");
  std::string first = save("s1");
  ok({"test-fake-history", "40"});
  write("a.txt", "1");
  save("s42");
  auto revision_of = [&] {
    std::smatch m;
    std::string out = ok({"status"}).out;
    EXPECT_TRUE(std::regex_search(out, m, std::regex("revision ([0-9]+) ->"))) << out;
    return std::stoul(m[1]);
  };
  EXPECT_EQ(revision_of(), 42u);
  EXPECT_EQ(fs::file_size(proj / ".zarn/state/depths") % 28, 0u);
  ok({"revision", "sync", first, "--reset"});
  EXPECT_EQ(revision_of(), 1u);
  std::string head = parse_history(ok({"history", "--head", "1"}).out).at(0).hash;
  ok({"revision", "sync", head, "--reset"});
  EXPECT_EQ(revision_of(), 42u);
  // A map that is missing, torn or contradicts the history is not believed.
  fs::remove(proj / ".zarn/state/depths");
  EXPECT_EQ(revision_of(), 42u);
  write("a.txt", "2");
  save("s43");
  EXPECT_EQ(revision_of(), 43u);
  std::string map = slurp((proj / ".zarn/state/depths").string());
  ASSERT_GE(map.size(), 28u);
  uint64_t wrong = 1;  // depth 1 claims a root
  std::memcpy(map.data() + map.size() - 8, &wrong, 8);
  spit(proj / ".zarn/state/depths", map + "torn");
  EXPECT_EQ(revision_of(), 43u);
  write("a.txt", "3");
  save("s44");
  EXPECT_EQ(revision_of(), 44u);
  EXPECT_EQ(parse_history(ok({"history", "--head", "100"}).out).size(), 44u);
}

// Runs under valgrind when it is installed: no invalid reads (gc once read the staged records
// through a destroyed journal) and nothing left allocated but libstdc++'s start-up pool.
TEST_F(Zarn, RunsFreeWhatTheyAllocate) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "valgrind cannot run a sanitized zarn; the leak checker covers every run of it instead";
#endif
  if (std::system("valgrind --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "valgrind is not installed";
  create();
  write("a.txt", "a");
  save("one");
  write("b.txt", std::string(5000, 'b'));
  ok({"stage", "--scan", "b.txt"});
  for (std::vector<std::string> args : {std::vector<std::string>{"repository", "gc"}, {"status", "--scan", "--reset"},
                                        {"history", "--branch", "main", "5"}}) {
    args.push_back("--offline");
    Res r = zarn(proj, args, {}, std::nullopt, "valgrind");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("ERROR SUMMARY: 0 errors"), std::string::npos) << args[0] << "\n" << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(in use at exit: ([0-9,]+) bytes)"))) << r.err;
    std::string bytes = m[1];
    std::erase(bytes, ',');
    EXPECT_LE(std::stoul(bytes), 72704u) << args[0] << " leaves memory allocated:\n" << r.err;
  }
}

// ---- loopback server ----
int free_port() {
  int port = 0;
  ::close(bound_loopback(port));
  return port;
}

class ZarnRemote : public Zarn {
 protected:
  fs::path server, pidfile;
  std::string url;
  int port = 0;
  void SetUp() override {
    Zarn::SetUp();
    server = root / "server";
    fs::create_directories(server);
    pidfile = root / "daemon.pid";
    ASSERT_EQ(zarn(root, {"test-server-repo", server.string(), "proj"}).code, 0);
    start();
    url = project_url(port);
  }
  void start() {
    if (!port) port = free_port();
    Res r = zarn(root, {"test-serve", "--root", server.string(), "--listen", "127.0.0.2", "--port", std::to_string(port),
                        "--pid-file", pidfile.string()});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  void stop() {
    pid_t pid = std::stoi(slurp(pidfile.string()));
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fs::remove(pidfile);
  }
  void TearDown() override {
    if (fs::exists(pidfile)) stop();
    Zarn::TearDown();
  }
  Res at(const fs::path& dir, std::vector<std::string> args, bool offline = false) {
    if (offline) args.push_back("--offline");
    return zarn(dir, args);
  }
};

TEST_F(ZarnRemote, SaveSyncRestorePushClone) {
  create();
  ok({"test-set-remote", url});
  EXPECT_NE(read(".zarn/config.toml").find("remote_url = \"" + url + "\""), std::string::npos);
  write("a.txt", "one");
  write("art/p.png", "png");
  std::string h1 = save("first");
  Res push = ok({"branch", "push"}, {}, false);
  // Clone into an existing folder B.
  fs::path b = root / "b";
  fs::create_directories(b);
  spit(b / "mine.txt", "user file");
  Res cr = at(b, {"repository", "create", url});
  ASSERT_EQ(cr.code, 0) << cr.err;
  EXPECT_NE(slurp((b / ".zarn/config.toml").string()).find("remote_url = \"" + url + "\""), std::string::npos);
  auto hb = parse_status_header(at(b, {"status"}).out);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->branch, "main");
  auto latest = parse_history(at(b, {"history", "--branch", "main", "1"}).out);
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0].hash, h1);
  ASSERT_EQ(at(b, {"revision", "sync", h1, "--reset"}).code, 0);
  EXPECT_EQ(slurp((b / "a.txt").string()), "one");
  EXPECT_EQ(slurp((b / "art/p.png").string()), "png");
  EXPECT_EQ(slurp((b / "mine.txt").string()), "user file");
  EXPECT_NE(parse_repository_id(at(b, {"status"}).out), parse_repository_id(ok({"status"}).out));
  // A saves and pushes again; B's online history sees it, a sync without reset moves B.
  write("a.txt", "two");
  std::string h2 = save("second");
  ok({"branch", "push"}, {}, false);
  // Missing locally: an online revision info / history --revision reads the server; offline fails.
  Res ri = at(b, {"revision", "info", h2, "--delta"});
  EXPECT_EQ(ri.code, 0) << ri.err;
  EXPECT_EQ(parse_status_output(ri.out), (std::vector<ChangeE>{{'M', "a.txt"}}));
  EXPECT_EQ(parse_history(at(b, {"history", "--revision", h2, "2"}).out).size(), 2u);
  EXPECT_NE(at(b, {"revision", "info", h2}, true).code, 0);
  auto hist = parse_history(at(b, {"history", "--branch", "main", "5"}).out);
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[0].hash, h2);
  ASSERT_EQ(at(b, {"revision", "sync", h2}).code, 0);
  EXPECT_EQ(slurp((b / "a.txt").string()), "two");
  EXPECT_EQ(parse_status_header(at(b, {"status"}).out)->current, h2);
  // Divergence: server down, B commits (history falls back to local), A pushes, B is rejected.
  stop();
  auto down = at(b, {"history", "--branch", "main", "1"});
  EXPECT_EQ(down.code, 0);
  EXPECT_EQ(parse_history(down.out).at(0).hash, h2);
  EXPECT_NE(down.err.find("[Warn]"), std::string::npos);
  spit(b / "b.txt", "from b");
  ASSERT_EQ(at(b, {"stage", "--scan", "b.txt"}).code, 0);
  ASSERT_EQ(at(b, {"commit", "b work"}).code, 0);
  Res refused = at(b, {"branch", "push"});
  EXPECT_TRUE(classify(refused).starts_with("remoteConnectFailed::")) << refused.err;
  start();
  write("c.txt", "from a");
  save("a work");
  ok({"branch", "push"}, {}, false);
  fs::remove(b / ".zarn/state/reach");  // B's remembered "down" would otherwise last a few seconds more
  Res adv = at(b, {"branch", "push"});
  EXPECT_TRUE(classify(adv).starts_with("branchAdvanced::")) << adv.err;
  // B's history keeps its own save point (diverged).
  EXPECT_EQ(parse_history(at(b, {"history", "--branch", "main", "1"}).out).at(0).message, "b work");
}

// A shell command's standard output; `status` gets its exit status.
std::string shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) out.append(chunk, n);
  int st = ::pclose(f);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string git_dir(const fs::path& dir) { return "git --git-dir='" + dir.string() + "' "; }

// ---- a plain git client as the other peer ----
// git in `cwd`, with no configuration of the user's or the system's.
Res git_peer(const fs::path& cwd, std::vector<std::string> args) {
  static std::atomic<int> seq{0};
  fs::path log = fs::temp_directory_path() / ("zarn-test-git-" + std::to_string(::getpid()) + "-" + std::to_string(++seq));
  args.insert(args.begin(), {"git", "-c", "user.name=peer", "-c", "user.email=peer@localhost", "-c", "init.defaultBranch=main"});
  const ChildCommand child(std::move(args), {{"HOME", cwd.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}});
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    child.exec();
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  Res r;
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = slurp(log.string());
  fs::remove(log);
  return r;
}

// Every id in the store with how many times it is stored: loose, and in each pack as a plain git
// client reads its index (of either version).
std::map<std::string, int> stored_ids(const fs::path& proj) {
  std::map<std::string, int> ids;
  const fs::path objects = proj / ".zarn/git/objects";
  for (auto& e : fs::directory_iterator(objects)) {
    const std::string dir = e.path().filename().string();
    if (dir.size() == 2)
      for (auto& f : fs::directory_iterator(e.path())) ++ids[dir + f.path().filename().string()];
  }
  for (auto& e : fs::directory_iterator(objects / "pack")) {
    if (e.path().extension() != ".idx") continue;
    int status = -1;
    const std::string listed = shell("git show-index < '" + e.path().string() + "'", &status);
    EXPECT_EQ(status, 0) << e.path();
    for (const std::string& line : lines_of(listed)) ++ids[line.substr(line.find(' ') + 1, 40)];
  }
  return ids;
}

uint64_t run_count(const std::string& log_line, const std::string& what) {
  const std::string key = "\"" + what + "\":";
  const size_t at = log_line.find(key);
  return at == std::string::npos ? 0 : std::stoull(log_line.substr(at + key.size()));
}

// A large first save point is staged in runs that each leave a pack, and each run looks up every
// version before it stores it: it searches the packs' indexes only for versions they may hold, yet
// stores none twice, whether an earlier run packed it or kept it loose, or a pack's index is one
// (version 1, as git can still write) that only an exact search reads.
TEST_F(PackedStaging, StageRunsSearchThePacksOnlyForVersionsTheyMayHold) {
  struct Case {
    const char* name;
    int packed_twins, loose_twins;
    bool version_1;
  };
  const std::vector<Case> cases = {
      {"new versions only", 0, 0, false},
      {"versions an earlier run packed", 40, 0, false},
      {"versions an earlier run kept loose", 0, 10, false},
      {"packs indexed as version 1", 40, 0, true},
  };
  constexpr int kRuns = 6, kPerRun = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    files.clear();
    create();
    for (int run = 0; run < kRuns; ++run) ASSERT_EQ(stage(write_small("r" + std::to_string(run), kPerRun, "run " + std::to_string(run))).code, 0);
    ASSERT_EQ(stage(write_small("few", 12, "few")).code, 0);
    ASSERT_EQ(count_store(proj).packs, size_t{kRuns});
    if (c.version_1) {
      for (auto& e : fs::directory_iterator(proj / ".zarn/git/objects/pack")) {
        if (e.path().extension() != ".pack") continue;
        const fs::path idx = fs::path(e.path()).replace_extension(".idx"), v1 = root / "v1.idx";
        int status = -1;
        const std::string out = shell(git_dir(proj / ".zarn/git") + "index-pack --index-version=1 -o '" + v1.string() + "' '" +
                                      e.path().string() + "' 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
        fs::remove(idx);
        fs::rename(v1, idx);
      }
    }
    std::string list = write_small("last", kPerRun, "last");
    for (int i = 0; i < c.packed_twins; ++i) {
      const std::string rel = "last/packed-twin" + std::to_string(i) + ".txt";
      put(rel, files["r" + std::to_string(i % kRuns) + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt"]);
      list += rel + '\0';
    }
    for (int i = 0; i < c.loose_twins; ++i) {
      const std::string rel = "last/loose-twin" + std::to_string(i) + ".txt";
      put(rel, files["few/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt"]);
      list += rel + '\0';
    }
    const fs::path log = root / "runs.log";
    Res r = stage(list, {{"ZARN_TEST_LOG", log.string()}});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string line = lines_of(slurp(log.string())).back();
    const uint64_t lookups = run_count(line, "version-lookups"), searches = run_count(line, "pack-searches");
    EXPECT_EQ(lookups, uint64_t(kPerRun + c.packed_twins + c.loose_twins)) << line;
    if (c.version_1) EXPECT_EQ(searches, lookups) << "an index it cannot read leaves every version to an exact search";
    else EXPECT_LE(searches, uint64_t(c.packed_twins + kPerRun / 8)) << line;
    EXPECT_GE(searches, uint64_t(c.packed_twins)) << line;
    for (auto& [id, times] : stored_ids(proj)) EXPECT_EQ(times, 1) << id;
    int status = -1;
    const std::string fsck = shell(git_dir(proj / ".zarn/git") + "fsck --no-dangling 2>&1", &status);
    EXPECT_EQ(status, 0) << fsck;
    expect_versions_at(commit("first"));
  }
}

class ZarnServerTree : public ZarnRemote {
 protected:
  fs::path peer, b;
  void SetUp() override {
    ZarnRemote::SetUp();
    peer = root / "peer";
    b = root / "b";
    fs::create_directories(b);
    Res cloned = git_peer(root, {"clone", "git://127.0.0.2:" + std::to_string(port) + "/proj", "peer"});
    ASSERT_EQ(cloned.code, 0) << cloned.out;
  }
  void peer_write(const std::string& rel, const std::string& data) { spit(peer / rel, data); }
  void peer_exec(const std::string& rel, bool on) {
    fs::permissions(peer / rel, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    on ? fs::perm_options::add : fs::perm_options::remove);
  }
  // Commits everything in the peer's folder and pushes it; the new save point's hash.
  std::string peer_push(const std::string& message) {
    for (std::vector<std::string> step : {std::vector<std::string>{"add", "-A"}, {"commit", "-q", "-m", message},
                                          {"push", "-q", "origin", "HEAD:refs/heads/main"}}) {
      Res r = git_peer(peer, step);
      EXPECT_EQ(r.code, 0) << step[0] << ": " << r.out;
    }
    return trim(git_peer(peer, {"rev-parse", "HEAD"}).out);
  }
  // "<mode> <path>" of every entry of the server's branch, as a git client reads it back.
  std::set<std::string> server_entries() {
    EXPECT_EQ(git_peer(peer, {"pull", "-q", "--ff-only", "origin", "main"}).code, 0);
    std::set<std::string> out;
    for (auto& l : lines_of(git_peer(peer, {"ls-tree", "-r", "origin/main"}).out))
      if (auto tab = l.find('\t'); tab != std::string::npos) out.insert(l.substr(0, 6) + " " + l.substr(tab + 1));
    return out;
  }
  bool executable(const fs::path& p) { return (fs::status(p).permissions() & fs::perms::owner_exec) != fs::perms::none; }
};

// What another client pushes lands in the folder only where a folder may hold it: no links; an
// executable file stays executable. The save point keeps all of it, and so does the next one.
TEST_F(ZarnServerTree, ServerTreeWritesOnlyWhatAFolderMayHold) {
  peer_write("a.txt", "peer");
  peer_write("docs/readme.md", "docs");
  peer_write("tool.sh", "#!/bin/sh\n");
  peer_exec("tool.sh", true);
  fs::create_directories(peer / "links");
  fs::create_symlink("/etc/passwd", peer / "outside");
  fs::create_symlink("../a.txt", peer / "links/inside");
  const std::string h1 = peer_push("from a git client");

  spit(b / ".corvane/settings.json", "{\"own\":true}");
  ASSERT_EQ(at(b, {"repository", "create", url}).code, 0);
  const std::string config = slurp((b / ".zarn/config.toml").string());
  Res synced = at(b, {"revision", "sync", h1, "--reset"});
  ASSERT_EQ(synced.code, 0) << synced.err;
  EXPECT_EQ(slurp((b / ".zarn/config.toml").string()), config);
  EXPECT_EQ(slurp((b / ".corvane/settings.json").string()), "{\"own\":true}");
  for (const char* gone : {"outside", "links"}) EXPECT_FALSE(fs::exists(fs::symlink_status(b / gone))) << gone;
  EXPECT_EQ(slurp((b / "a.txt").string()), "peer");
  EXPECT_TRUE(executable(b / "tool.sh"));
  EXPECT_FALSE(executable(b / "a.txt"));
  // Said once, naming them.
  EXPECT_NE(synced.err.find("[Warn] not written into the folder, the save point keeps them: links: links/inside, outside\n"),
            std::string::npos)
      << synced.err;
  // The folder, its status and the save point's changes agree.
  EXPECT_EQ(parse_status_output(at(b, {"status", "--scan", "--reset"}).out), std::vector<ChangeE>{});
  EXPECT_EQ(parse_status_output(at(b, {"status", "--check-dirty"}).out), std::vector<ChangeE>{});
  EXPECT_EQ(parse_status_output(at(b, {"revision", "info", h1, "--delta"}).out),
            (std::vector<ChangeE>{{'A', "a.txt"}, {'A', "docs"}, {'A', "docs/readme.md"}, {'A', "tool.sh"}}));

  // The peer changes a file and a link, and takes the execute bit away.
  peer_write("a.txt", "peer 2");
  fs::remove(peer / "outside");
  fs::create_symlink("/etc/hosts", peer / "outside");
  peer_exec("tool.sh", false);
  const std::string h2 = peer_push("second from a git client");
  Res moved = at(b, {"revision", "sync", h2});
  ASSERT_EQ(moved.code, 0) << moved.err;
  EXPECT_EQ(parse_status_header(at(b, {"status"}).out)->current, h2);
  EXPECT_EQ(slurp((b / "a.txt").string()), "peer 2");
  EXPECT_FALSE(executable(b / "tool.sh"));
  EXPECT_NE(moved.err.find("links: outside\n"), std::string::npos) << moved.err;

  // A save point of the folder keeps what it never saw, and records the mode it holds.
  spit(b / "tool.sh", "#!/bin/sh\necho b\n");
  fs::permissions(b / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_EQ(parse_status_output(at(b, {"status", "--scan", "--reset"}).out), (std::vector<ChangeE>{{'M', "tool.sh"}}));
  ASSERT_EQ(at(b, {"stage", "--scan", "tool.sh"}).code, 0);
  ASSERT_EQ(at(b, {"commit", "from b"}).code, 0);
  Res pushed = at(b, {"branch", "push"});
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  std::set<std::string> entries = server_entries();
  for (const char* kept : {"120000 outside", "120000 links/inside", "100755 tool.sh", "100644 a.txt"})
    EXPECT_TRUE(entries.count(kept)) << kept;
}

// Everything of a project a refused fetch must leave as it was: branch, position, working files,
// refs, packs, and nothing in the temp folder.
std::string project_state(const fs::path& dir) {
  std::string s = zarn(dir, {"status", "--offline"}).out;
  std::vector<std::string> rels;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    bool kept = !rel.starts_with(".zarn") || rel.starts_with(".zarn/git/refs") || rel.starts_with(".zarn/git/objects/pack") ||
                rel.starts_with(".zarn/tmp/");
    if (!kept) continue;
    const bool file = e.is_regular_file() && !e.is_symlink() && !rel.starts_with(".zarn");
    rels.push_back(rel + (file ? " " + slurp(e.path().string()) : e.is_symlink() ? " -> link" : ""));
  }
  std::sort(rels.begin(), rels.end());
  for (auto& rel : rels) s += rel + "\n";
  return s;
}

void expect_fsck_clean(const fs::path& project, const std::string& when) {
  int status = -1;
  std::string report = shell(git_dir(project / ".zarn/git") + "fsck --full --strict 2>&1", &status);
  EXPECT_EQ(status, 0) << when << ":\n" << report;
  for (const char* bad : {"missing", "broken", "error"}) EXPECT_EQ(report.find(bad), std::string::npos) << when << ":\n" << report;
}

// Raw bytes of a hex object id.
std::string raw_oid(const std::string& hex) {
  std::string raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return raw;
}

// Objects made the way a plain git client makes them when told to take them literally, in the
// git repository `git_repo`: whatever names, modes and order the test gives.
struct LiteralObjects {
  fs::path git_repo, scratch;
  std::vector<std::string> written;
  std::string write(const std::string& type, const std::string& bytes) {
    const fs::path file = scratch / ("object-" + std::to_string(written.size()));
    spit(file, bytes);
    written.push_back(trim(shell(git_dir(git_repo) + "hash-object -w --literally -t " + type + " '" + file.string() + "'")));
    return written.back();
  }
  std::string blob(const std::string& data) { return write("blob", data); }
  // Entries as (mode, name, id), in the order given.
  std::string tree(const std::vector<std::array<std::string, 3>>& entries) {
    std::string bytes;
    for (const auto& [mode, name, id] : entries) bytes += mode + " " + name + std::string(1, '\0') + raw_oid(id);
    return write("tree", bytes);
  }
  std::string commit(const std::string& tree, const std::string& parent, const std::string& note = "from a git client") {
    return write("commit", "tree " + tree + "\nparent " + parent +
                               "\nauthor peer <peer@localhost> 1700000000 +0000\ncommitter peer <peer@localhost> 1700000000 +0000\n\n" +
                               note + "\n");
  }
};

// A tree no folder may take, as a plain git client pushes it to a real `git daemon` (which, as
// git's default, checks nothing it is sent): a checkout, a sync of an open project and a later
// move all refuse it whole. Nothing outside the project is made, changed or removed, the project's
// remote and settings stay its own, and it still saves. With the gate turned off, the writer
// beneath it refuses or keeps out the same trees.
TEST_F(ZarnServerTree, TreesThatWouldLeaveTheFolderAreRefusedWhole) {
  peer_write("a.txt", "base");
  const std::string h0 = peer_push("base");
  ASSERT_EQ(at(b, {"repository", "create", url}).code, 0);
  ASSERT_EQ(at(b, {"revision", "sync", h0, "--reset"}).code, 0);
  spit(b / ".corvane/settings.json", "{\"own\":true}");
  spit(root / "outside/keep.txt", "canary");
  // What lies outside the project: every entry of the test's folder but the project and the
  // server's, the peer's and the test's objects.
  auto outside = [&] {
    std::string listing;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), root).string();
      if (rel == "b" || rel == "server" || rel == "peer" || rel == "objects" || rel.starts_with("c-")) {
        it.disable_recursion_pending();
        continue;
      }
      listing += rel + (it->is_regular_file() ? " " + slurp(it->path().string()) : "") + "\n";
    }
    return listing;
  };
  const std::string before_outside = outside();
  const std::string config = slurp((b / ".zarn/config.toml").string());

  LiteralObjects git{peer / ".git", root / "objects"};
  const std::string note = git.blob(std::string("remote_url = \"grpc://127.0.0.2:") + std::to_string(port) + "/stolen\"\n");
  const std::string excluding = git.blob("{\"excluded_patterns\":[\"*\"]}");
  const std::string file = git.blob("from the server");
  const std::string escape = git.tree({{"100644", "escape.txt", file}});
  const std::string long_name = [] {
    std::string name;
    for (int i = 0; i < 90; ++i) name += "\xe7\xb5\xb5";  // 絵, three bytes each
    return name + ".png";                                  // 274 bytes
  }();
  // `unguarded`: how the writer beneath the gate refuses the tree ("": it keeps the entry out).
  struct Case {
    std::string what;
    std::vector<std::array<std::string, 3>> top;
    std::string reason, unguarded;
  };
  const std::string outside_files = "it does not name a place inside the project's own files";
  const std::vector<Case> cases = {
      {"a name with ../", {{"100644", "../escape.txt", file}}, "a name that holds a \"/\" at ../escape.txt",
       "Invalid path ../escape.txt: " + outside_files},
      {"a name climbing twice", {{"100644", "x/../../y", file}}, "a name that holds a \"/\" at x/../../y",
       "Invalid path x/../../y: " + outside_files},
      {"an absolute name", {{"100644", (root / "outside/abs.txt").string(), file}}, "a name that holds a \"/\"",
       "Invalid path " + (root / "outside/abs.txt").string() + ": " + outside_files},
      {"a .. folder", {{"40000", "..", escape}}, "an entry named \"..\" at ..", "Invalid path ../escape.txt: " + outside_files},
      {"a . folder", {{"40000", ".", escape}}, "an entry named \".\"", "Invalid path ./escape.txt: " + outside_files},
      {"the engine's config as one name", {{"100644", ".zarn/config.toml", note}}, "a name that holds a \"/\"",
       "Invalid path .zarn/config.toml: " + outside_files},
      {"the project's settings as one name", {{"100644", ".corvane/settings.json", excluding}}, "a name that holds a \"/\"",
       "Invalid path .corvane/settings.json: " + outside_files},
      {"the engine's config as one name at depth",
       {{"40000", "docs", git.tree({{"100644", ".zarn/config.toml", note}})}},
       "a name that holds a \"/\" at docs/.zarn/config.toml", "Invalid path docs/.zarn/config.toml: " + outside_files},
      {"a climbing name at depth",
       {{"40000", "docs", git.tree({{"100644", "../../escape.txt", file}})}},
       "a name that holds a \"/\" at docs/../../escape.txt", "Invalid path docs/../../escape.txt: " + outside_files},
      {"the engine's folder", {{"40000", ".zarn", git.tree({{"100644", "config.toml", note}})}}, "a name zarn keeps for itself at .zarn",
       ""},
      {"the project's folder under another spelling",
       {{"40000", ".Corvane.", git.tree({{"100644", "settings.json", excluding}})}},
       "a name zarn keeps for itself", ""},
      {"the engine's folder as HFS+ reaches it", {{"40000", ".za\xe2\x80\x8crn", git.tree({{"100644", "config.toml", note}})}},
       "a name zarn keeps for itself", ""},
      {"a name longer than the file system holds", {{"100644", long_name, file}}, "a name of 274 bytes, longer than this file system holds",
       "File name too long"},
  };
  const std::string before = project_state(b);
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    const std::string repo = "case" + std::to_string(k);
    ASSERT_EQ(shell("git init -q --bare -b main '" + (server / repo).string() + "' 2>&1"), "");
    const std::string tip = git.commit(git.tree(c.top), h0);
    Res pushed = git_peer(peer, {"push", "-q", "git://127.0.0.2:" + std::to_string(port) + "/" + repo, tip + ":refs/heads/main"});
    ASSERT_EQ(pushed.code, 0) << pushed.out;
    const std::string there = "grpc://127.0.0.2:" + std::to_string(port) + "/" + repo;

    // A sync of the open project, and the reader of its history.
    ASSERT_EQ(at(b, {"test-set-remote", there}, true).code, 0);
    fs::remove(b / ".zarn/state/reach");
    const std::string pointed = project_state(b);
    Res synced = at(b, {"revision", "sync", tip});
    EXPECT_EQ(synced.code, 1);
    EXPECT_TRUE(classify(synced).starts_with("serverHistoryRefused::The server sent a history zarn refuses: ")) << synced.err;
    EXPECT_NE(synced.err.find(c.reason), std::string::npos) << synced.err;
    Res listed = at(b, {"history", "--branch", "main", "5"});
    EXPECT_EQ(parse_history(listed.out).size(), 1u) << listed.out;
    EXPECT_NE(listed.err.find("[Warn] cannot read the server, listing local save points: The server sent a history zarn refuses"),
              std::string::npos)
        << listed.err;
    EXPECT_EQ(project_state(b), pointed);
    expect_fsck_clean(b, c.what);

    // A checkout into a folder of its own leaves it empty.
    const fs::path fresh = root / ("c-" + std::to_string(k));
    fs::create_directories(fresh);
    Res cloned = at(fresh, {"repository", "create", there});
    EXPECT_EQ(cloned.code, 1);
    EXPECT_TRUE(classify(cloned).starts_with("serverHistoryRefused::")) << cloned.err;
    EXPECT_TRUE(fs::is_empty(fresh));
    EXPECT_EQ(outside(), before_outside);

    // Had the gate let it through, the writer beneath it still writes nothing outside the
    // project or into its managed folders.
    const fs::path unguarded = root / ("c-" + std::to_string(k) + "-unguarded");
    fs::create_directories(unguarded);
    const std::vector<std::pair<std::string, std::string>> gate_off = {{"ZARN_TEST_TREE_GATE", "off"}};
    Res created = zarn(unguarded, {"repository", "create", there}, gate_off);
    ASSERT_EQ(created.code, 0) << created.err;
    Res written = zarn(unguarded, {"revision", "sync", tip, "--reset"}, gate_off);
    if (c.unguarded.empty()) {
      EXPECT_EQ(written.code, 0) << written.err;
      EXPECT_NE(written.err.find("not written into the folder, the save point keeps them"), std::string::npos) << written.err;
    } else {
      EXPECT_EQ(written.code, 1);
      EXPECT_NE(written.err.find(c.unguarded), std::string::npos) << written.err;
    }
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(unguarded), {}), std::vector<fs::path>{unguarded / ".zarn"});
    EXPECT_EQ(outside(), before_outside);
    EXPECT_NE(slurp((unguarded / ".zarn/config.toml").string()).find("/" + repo + "\""), std::string::npos);
    EXPECT_FALSE(fs::exists(unguarded / ".corvane"));
  }
  ASSERT_EQ(at(b, {"test-set-remote", url}, true).code, 0);
  fs::remove(b / ".zarn/state/reach");
  EXPECT_EQ(project_state(b), before);
  EXPECT_EQ(slurp((b / ".zarn/config.toml").string()), config);
  EXPECT_EQ(slurp((b / ".corvane/settings.json").string()), "{\"own\":true}");

  // The project still saves, pushes to its own server, and moves between its save points.
  spit(b / "mine.txt", "private work");
  ASSERT_EQ(at(b, {"stage", "--scan", "mine.txt"}).code, 0);
  auto saved = parse_history(at(b, {"commit", "mine"}).out);
  ASSERT_EQ(saved.size(), 1u);
  Res pushed = at(b, {"branch", "push"});
  EXPECT_EQ(pushed.code, 0) << pushed.err;
  EXPECT_EQ(trim(shell(git_dir(server / "proj") + "rev-parse refs/heads/main")), saved[0].hash);
  ASSERT_EQ(at(b, {"revision", "sync", h0}).code, 0);
  EXPECT_FALSE(fs::exists(b / "mine.txt"));
  ASSERT_EQ(at(b, {"revision", "sync", saved[0].hash}).code, 0);
  EXPECT_EQ(slurp((b / "mine.txt").string()), "private work");
  EXPECT_EQ(outside(), before_outside);
  EXPECT_EQ(at(b, {"repository", "verify"}, true).code, 0);
}

TEST_F(ZarnRemote, ServerErrors) {
  fs::path c = root / "c";
  fs::create_directories(c);
  Res nf = at(c, {"repository", "create", "grpc://127.0.0.2:" + std::to_string(port) + "/nosuch"});
  EXPECT_TRUE(classify(nf).starts_with("repoNotFound::")) << nf.err;
  EXPECT_FALSE(fs::exists(c / ".zarn"));
  Res refused = at(c, {"repository", "create", project_url(free_port())});
  EXPECT_TRUE(classify(refused).starts_with("remoteConnectFailed::")) << refused.err;
  EXPECT_FALSE(fs::exists(c / ".zarn"));
  Res bad = at(c, {"repository", "create", "grpc://127.0.0.2/proj"});
  EXPECT_TRUE(classify(bad).starts_with("remoteConnectFailed::")) << bad.err;
  // Empty server: clone succeeds with no save point; history is empty.
  Res empty = at(c, {"repository", "create", url});
  ASSERT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(at(c, {"history", "--branch", "main", "1"}).out, "");
  EXPECT_EQ(parse_status_header(at(c, {"status"}).out)->current, std::string(40, '0'));
}

// The project `c` under test is behind its server: A pushed h1, which c holds, then h2 (a new
// file and a new folder) and h3, which c has yet to fetch.
class ZarnFetch : public ZarnRemote {
 protected:
  fs::path c;
  std::string h1, h2, h3;
  void SetUp() override {
    ZarnRemote::SetUp();
    if (HasFatalFailure()) return;
    create();
    ok({"test-set-remote", url});
    write("a.txt", "one");
    h1 = save("first");
    ok({"branch", "push"}, {}, false);
    c = root / "c";
    fs::create_directories(c);
    ASSERT_EQ(at(c, {"repository", "create", url}).code, 0);
    ASSERT_EQ(at(c, {"revision", "sync", h1, "--reset"}).code, 0);
    write("b.txt", "bee");
    write("d/e.txt", "deep");
    h2 = save("second");
    write("a.txt", "two");
    h3 = save("third");
    ok({"branch", "push"}, {}, false);
  }
  void point_c_at(const std::string& where) {
    ASSERT_EQ(at(c, {"test-set-remote", where}, true).code, 0);
    fs::remove(c / ".zarn/state/reach");
  }
  std::string state_of_c() { return project_state(c); }
};

// A server that sends part of the history: the reader shows none of it, the sync fails saying so
// and keeps nothing, and a correct server then brings the save points whole.
TEST_F(ZarnFetch, AnIncompleteHistoryIsNotKept) {
  // What the server should send c: every object of h2 and h3.
  const std::string objects = shell(git_dir(server / "proj") + "rev-list --objects " + h3 + " ^" + h1);
  ASSERT_FALSE(objects.empty());
  struct Case {
    std::string what;
    std::function<bool(const std::string& id, const std::string& path)> dropped;
  };
  const std::vector<Case> cases = {
      {"a file version", [](auto&, auto& path) { return path == "b.txt"; }},
      {"a folder", [](auto&, auto& path) { return path == "d"; }},
      {"a parent save point", [&](auto& id, auto&) { return id == h2; }},
  };
  const std::string before = state_of_c();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::string kept;
    int dropped = 0;
    for (const auto& line : lines_of(objects)) {
      std::string id = line.substr(0, 40), path = line.size() > 41 ? line.substr(41) : "";
      if (k.dropped(id, path)) ++dropped;
      else kept += id + "\n";
    }
    ASSERT_EQ(dropped, 1);
    spit(root / "objects.txt", kept);
    const std::string pack = shell(git_dir(server / "proj") + "pack-objects --stdout < '" + (root / "objects.txt").string() + "'");
    ASSERT_TRUE(pack.starts_with("PACK"));
    LoopbackServer broken;
    broken.listen(scripted_upload_pack(h3, pack));
    point_c_at(broken.url());
    Res listed = at(c, {"history", "--branch", "main", "5"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    auto records = parse_history(listed.out);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].hash, h1);
    EXPECT_NE(listed.err.find("The server sent an incomplete history"), std::string::npos) << listed.err;
    Res synced = at(c, {"revision", "sync", h3});
    EXPECT_EQ(synced.code, 1);
    EXPECT_EQ(error_lines(synced), 1) << synced.err;
    EXPECT_TRUE(classify(synced).starts_with("serverHistoryIncomplete::The server sent an incomplete history: ")) << synced.err;
    broken.stop();
    EXPECT_EQ(state_of_c(), before);
    expect_fsck_clean(c, k.what);
  }
  point_c_at(url);
  Res healed = at(c, {"revision", "sync", h3});
  ASSERT_EQ(healed.code, 0) << healed.err;
  EXPECT_EQ(slurp((c / "a.txt").string()), "two");
  EXPECT_EQ(slurp((c / "b.txt").string()), "bee");
  EXPECT_EQ(slurp((c / "d/e.txt").string()), "deep");
  EXPECT_EQ(parse_status_header(at(c, {"status"}, true).out)->current, h3);
  EXPECT_EQ(at(c, {"repository", "verify"}, true).code, 0);
  expect_fsck_clean(c, "after the healing sync");
}

// A transfer that ends early is a connection failure, never a missing repository, and leaves
// nothing behind.
TEST_F(ZarnFetch, ACutTransferIsAConnectionFailure) {
  const std::string before = state_of_c();
  auto expect_connection_failure = [&](const std::string& what) {
    SCOPED_TRACE(what);
    Res synced = at(c, {"revision", "sync", h3});
    EXPECT_EQ(synced.code, 1);
    EXPECT_TRUE(classify(synced).starts_with("remoteConnectFailed::Failed connecting to remote ")) << synced.err;
    Res listed = at(c, {"history", "--branch", "main", "5"});
    EXPECT_EQ(parse_history(listed.out).size(), 1u) << listed.err;
    EXPECT_NE(listed.err.find("[Warn] cannot read the server, listing local save points: Failed connecting to remote"),
              std::string::npos)
        << listed.err;
    EXPECT_EQ(state_of_c(), before);
    expect_fsck_clean(c, what);
  };
  {
    CuttingRelay relay(port, "PACK", 12);
    point_c_at(relay.url());
    expect_connection_failure("cut after the pack's header");
    EXPECT_TRUE(relay.cut());
  }
  // The server's own process dies: a version it should send is gone from its store.
  const std::string blob = trim(shell(git_dir(server / "proj") + "rev-parse " + h2 + ":b.txt"));
  ASSERT_TRUE(fs::remove(server / "proj/objects" / blob.substr(0, 2) / blob.substr(2)));
  point_c_at(url);
  expect_connection_failure("server dies on a missing object");
}

// A push whose answer is cut is done when the server holds it, and fails as a connection failure
// when it does not.
TEST_F(ZarnFetch, APushTheServerTookIsDoneEvenWhenItsAnswerIsCut) {
  write("f.txt", "four");
  const std::string h4 = save("fourth");
  auto server_main = [&] { return trim(shell(git_dir(server / "proj") + "rev-parse refs/heads/main")); };
  {
    CuttingRelay relay(port, "refs/heads/main", 0);  // before the server hears what to push
    ok({"test-set-remote", relay.url()});
    Res refused = z({"branch", "push"}, {}, false);
    EXPECT_TRUE(relay.cut());
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(classify(refused).starts_with("remoteConnectFailed::")) << refused.err;
    EXPECT_EQ(server_main(), h3);
  }
  {
    CuttingRelay relay(port, "ok refs/heads/main", 0);  // the server's report that it took the push
    ok({"test-set-remote", relay.url()});
    Res pushed = z({"branch", "push"}, {}, false);
    EXPECT_TRUE(relay.cut());
    EXPECT_EQ(pushed.code, 0) << pushed.err;
    EXPECT_NE(pushed.out.find("Pushed refs/heads/main"), std::string::npos);
    EXPECT_EQ(server_main(), h4);
  }
}

// A pack holding every object of `base` and each object listed.
std::string pack_of(const fs::path& repo, const std::string& base, const std::vector<std::string>& more) {
  std::string ids = shell(git_dir(repo) + "rev-list --objects " + base + " | cut -c1-40");
  for (const auto& id : more) ids += id + "\n";
  spit(repo / "pack-list.txt", ids);
  return shell(git_dir(repo) + "pack-objects -q --stdout < '" + (repo / "pack-list.txt").string() + "'");
}

// A fresh folder for a checkout; empty again when the checkout left nothing behind.
fs::path fresh_folder(const fs::path& root, const std::string& name) {
  fs::create_directories(root / name);
  return root / name;
}

// What a plain git client cannot even push (its own walk of the objects refuses them), as a
// scripted server sends it: every breach is refused whole, by a sync, a reader and a checkout.
TEST_F(ZarnFetch, EntriesOfTheWrongTypeOrShapeAreRefusedWhole) {
  const fs::path scratch = root / "scratch.git";
  ASSERT_EQ(shell("git clone -q --bare '" + (server / "proj").string() + "' '" + scratch.string() + "' 2>&1"), "");
  LiteralObjects git{scratch, root / "objects"};
  const std::string file = git.blob("x");
  const std::string folder = git.tree({{"100644", "f.txt", file}});
  struct Case {
    std::string what, tip, reason;
  };
  auto on_h1 = [&](const std::vector<std::array<std::string, 3>>& top) { return git.commit(git.tree(top), h1); };
  const std::vector<Case> cases = {
      {"a file entry naming a folder", on_h1({{"100644", "a.txt", folder}}),
       "an entry that should be a file version names a folder (" + folder + ") at a.txt"},
      {"a folder entry naming a file", on_h1({{"40000", "d", file}}), "an entry that should be a folder names a file version"},
      {"a link naming a folder", on_h1({{"120000", "l", folder}}), "an entry that should be a file version names a folder"},
      {"an unknown mode", on_h1({{"100664", "a.txt", file}}), "an entry of the unknown mode 100664 at a.txt"},
      {"a zero-padded mode", on_h1({{"040000", "d", folder}}), "the unknown mode 040000"},
      {"entries out of order", on_h1({{"100644", "b.txt", file}, {"100644", "a.txt", file}}), "entries out of order at a.txt"},
      {"a file and a folder of one name", on_h1({{"100644", "a", file}, {"100644", "a.txt", file}, {"40000", "a", folder}}),
       "two entries of one name at a"},
      {"an entry without a name", on_h1({{"100644", "", file}}), "an entry without a name"},
      {"a damaged folder record", git.commit(git.write("tree", "100644 a.txt"), h1), "a damaged folder record"},
      {"a save point whose folder is a file", git.commit(file, h1), "the top folder that should be a folder names a file version"},
      {"a parent that is a folder", git.commit(folder, folder), "a parent that should be a save point names a folder"},
  };
  const std::string before = state_of_c();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    LoopbackServer hostile;
    hostile.listen(scripted_upload_pack(k.tip, pack_of(scratch, h1, git.written)));
    point_c_at(hostile.url());
    Res synced = at(c, {"revision", "sync", k.tip});
    EXPECT_EQ(synced.code, 1);
    EXPECT_EQ(error_lines(synced), 1) << synced.err;
    EXPECT_TRUE(classify(synced).starts_with("serverHistoryRefused::")) << synced.err;
    EXPECT_NE(synced.err.find(k.reason), std::string::npos) << synced.err;
    Res listed = at(c, {"history", "--branch", "main", "5"});
    EXPECT_EQ(parse_history(listed.out).size(), 1u);
    EXPECT_NE(listed.err.find("The server sent a history zarn refuses"), std::string::npos) << listed.err;
    EXPECT_EQ(state_of_c(), before);
    expect_fsck_clean(c, k.what);
    const fs::path fresh = fresh_folder(root, "fresh");
    Res cloned = at(fresh, {"repository", "create", hostile.url()});
    EXPECT_TRUE(classify(cloned).starts_with("serverHistoryRefused::")) << cloned.err;
    EXPECT_TRUE(fs::is_empty(fresh));
  }
}

// A checkout fetches and keeps the branch it checks out, nothing else the server advertises (a ref
// it never backed with objects would read as damaged history); a server whose HEAD names none of
// its branches is refused rather than checked out as an empty folder.
TEST_F(ZarnFetch, ACheckoutKeepsOnlyTheBranchItChecksOut) {
  spit(root / "tip.txt", h3 + "\n");
  const std::string pack =
      shell(git_dir(server / "proj") + "pack-objects -q --revs --stdout < '" + (root / "tip.txt").string() + "'");
  std::string unbacked;
  for (int i = 0; i < 200; ++i) unbacked += packet(std::string(40, 'e') + " refs/heads/nobody-" + std::to_string(i) + "\n");
  LoopbackServer lying;
  lying.listen(scripted_upload_pack(h3, pack, unbacked));
  const fs::path fresh = fresh_folder(root, "fresh");
  Res cloned = at(fresh, {"repository", "create", lying.url()});
  ASSERT_EQ(cloned.code, 0) << cloned.err;
  EXPECT_EQ(trim(shell(git_dir(fresh / ".zarn/git") + "for-each-ref --format='%(refname) %(objectname)'")), "refs/heads/main " + h3);
  EXPECT_EQ(at(fresh, {"repository", "verify"}, true).code, 0);
  expect_fsck_clean(fresh, "after the checkout");
  ASSERT_EQ(at(fresh, {"revision", "sync", h3, "--reset"}, true).code, 0);
  EXPECT_EQ(slurp((fresh / "d/e.txt").string()), "deep");

  // git daemon advertises no HEAD whose branch is missing; the server holds only "trunk".
  ASSERT_EQ(shell("git init -q --bare -b main '" + (server / "trunk").string() + "' 2>&1"), "");
  ASSERT_EQ(shell(git_dir(server / "proj") + "push -q '" + (server / "trunk").string() + "' " + h3 + ":refs/heads/trunk 2>&1"), "");
  const fs::path other = fresh_folder(root, "other");
  Res refused = at(other, {"repository", "create", "grpc://127.0.0.2:" + std::to_string(port) + "/trunk"});
  EXPECT_EQ(classify(refused),
            "serverBranchMissing::The server names no branch to check out: its HEAD names none of the branches it holds (trunk)")
      << refused.err;
  EXPECT_TRUE(fs::is_empty(other));
}

// A server that keeps the connection alive with a byte now and then is ended once the transfer has
// run its time without carrying what that time allows, and then says why.
TEST_F(ZarnFetch, ATrickleOfBytesEndsTheTransfer) {
  LoopbackServer trickle;
  trickle.listen([&](int connection) {
    const std::string refs = packet(h3 + " HEAD" + std::string(1, '\0') + "side-band-64k symref=HEAD:refs/heads/main\n") +
                             packet(h3 + " refs/heads/main\n") + "0000";
    for (char byte : refs) {
      if (::send(connection, &byte, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(connection);
  });
  point_c_at(trickle.url());
  const std::string before = state_of_c();
  const std::vector<std::pair<std::string, std::string>> short_grace = {{"ZARN_TEST_TRANSFER_GRACE_MS", "300"}};
  Res synced = zarn(c, {"revision", "sync", h3}, short_grace);
  EXPECT_EQ(synced.code, 1);
  EXPECT_TRUE(classify(synced).starts_with("serverTooSlow::The server sent too little for too long (")) << synced.err;
  EXPECT_NE(synced.err.find("below the 4 KiB/s a transfer must average once it has run 300 ms"), std::string::npos) << synced.err;
  Res listed = zarn(c, {"history", "--branch", "main", "5"}, short_grace);
  EXPECT_EQ(parse_history(listed.out).size(), 1u);
  EXPECT_NE(listed.err.find("[Warn] cannot read the server, listing local save points: The server sent too little"), std::string::npos)
      << listed.err;
  EXPECT_EQ(state_of_c(), before);
}

// An answer the engine cannot take (a garbled pack, an advertisement that is no list of refs) is
// said to be the server's, changes nothing, and leaves the store sound.
TEST_F(ZarnFetch, AnAnswerThatCannotBeReadIsTheServersAndChangesNothing) {
  auto advertising = [](const std::string& lines) {
    return [lines](int connection) {
      ::send(connection, lines.data(), lines.size(), MSG_NOSIGNAL);
      char chunk[4096];
      while (::recv(connection, chunk, sizeof chunk, 0) > 0) {
      }
      ::close(connection);
    };
  };
  const std::vector<std::pair<std::string, std::function<void(int)>>> cases = {
      {"a garbled pack", scripted_upload_pack(h3, std::string("PACK\0\0\0\2\0\0\0\1", 12) + std::string(64, '\x7f'))},
      {"a ref line without its name", advertising(packet(h3 + "\n") + "0000")},
      {"a line that is no pkt-line", advertising("zzzz" + h3 + " refs/heads/main\n0000")},
  };
  const std::string before = state_of_c();
  for (const auto& [what, answer] : cases) {
    SCOPED_TRACE(what);
    LoopbackServer odd;
    odd.listen(answer);
    point_c_at(odd.url());
    Res synced = at(c, {"revision", "sync", h3});
    EXPECT_EQ(synced.code, 1);
    EXPECT_TRUE(classify(synced).starts_with("serverAnswerUnreadable::The server's answer cannot be read (" + odd.url() + "): "))
        << synced.err;
    Res listed = at(c, {"history", "--branch", "main", "5"});
    EXPECT_EQ(parse_history(listed.out).size(), 1u);
    EXPECT_NE(listed.err.find("The server's answer cannot be read"), std::string::npos) << listed.err;
    EXPECT_EQ(state_of_c(), before);
    expect_fsck_clean(c, what);
  }
}

// A reader's fetch lives in the project's `.zarn/tmp`: a writing run keeps it while the reader is
// alive, and removes what a killed reader left.
TEST_F(ZarnFetch, AKilledReadersFetchIsClearedByTheNextWritingRun) {
  LoopbackServer stalling;
  stalling.listen([&](int connection) {
    const std::string refs = packet(h3 + " HEAD" + std::string(1, '\0') + "multi_ack side-band-64k symref=HEAD:refs/heads/main\n") +
                             packet(h3 + " refs/heads/main\n") + "0000";
    ::send(connection, refs.data(), refs.size(), MSG_NOSIGNAL);
    char chunk[4096];
    while (::recv(connection, chunk, sizeof chunk, 0) > 0) {
    }
    ::close(connection);
  });
  point_c_at(stalling.url());
  auto fetch_folders = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(c / ".zarn/tmp"))
      if (e.path().filename().string().starts_with("fetch-")) names.push_back(e.path().filename().string());
    return names;
  };
  // Waited for however the test ends: the stalled reader gives up after the server's silence.
  auto reader = std::async(std::launch::async, [&] { return at(c, {"history", "--branch", "main", "5"}); });
  std::vector<std::string> folders;
  for (int i = 0; i < 2000 && folders.empty(); ++i) {
    folders = fetch_folders();
    if (folders.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(folders.size(), 1u);
  const pid_t pid = std::stoi(folders[0].substr(6));
  ASSERT_EQ(at(c, {"stage", "--scan", "a.txt"}, true).code, 0);
  EXPECT_EQ(fetch_folders(), folders) << "a live reader's fetch is kept";
  ::kill(pid, SIGKILL);
  EXPECT_EQ(reader.get().code, -SIGKILL);
  EXPECT_EQ(fetch_folders(), folders);
  EXPECT_TRUE(std::none_of(fs::directory_iterator(fs::temp_directory_path()), fs::directory_iterator(), [&](const auto& e) {
    return e.path().filename().string().starts_with("zarn-fetch-" + std::to_string(pid) + "-");
  })) << "nothing in the system's temp folder";
  ASSERT_EQ(at(c, {"stage", "--scan", "a.txt"}, true).code, 0);
  EXPECT_TRUE(fetch_folders().empty());
}

// A server branch that neither holds the project's nor is held by it (replaced by a force push,
// or saved on both sides) is said to have diverged, not answered as "up to date".
TEST_F(ZarnFetch, ADivergedServerBranchIsSaidSo) {
  spit(c / "mine.txt", "local work");
  ASSERT_EQ(at(c, {"stage", "--scan", "mine.txt"}, true).code, 0);
  ASSERT_EQ(at(c, {"commit", "local"}, true).code, 0);
  const std::string before = state_of_c();
  Res listed = at(c, {"history", "--branch", "main", "1"});
  EXPECT_EQ(parse_history(listed.out).at(0).message, "local");
  EXPECT_NE(listed.err.find("[Warn] the server's branch has diverged, listing local save points: The server's branch main has "
                            "diverged from the project's: the server is at " + h3),
            std::string::npos)
      << listed.err;
  Res synced = at(c, {"revision", "sync", h3});
  EXPECT_TRUE(classify(synced).starts_with("serverBranchDiverged::The server's branch main has diverged")) << synced.err;
  EXPECT_EQ(state_of_c(), before);
}

// A move to the server's save point that something in the folder stands in the way of is refused
// before anything changes, naming the paths; one whose step fails midway is undone. Either way
// branch, position, folder, refs and packs stay as they were.
TEST_F(ZarnFetch, AMoveThatCannotBeDoneChangesNothing) {
  fs::create_directories(root / "elsewhere");
  struct Obstacle {
    std::string what;
    std::function<void()> put, take;
    std::string says;
  };
  const std::vector<Obstacle> obstacles = {
      {"an untracked file where the server adds one", [&] { spit(c / "b.txt", "mine"); }, [&] { fs::remove(c / "b.txt"); },
       "folderMoveBlocked::b.txt"},
      {"the user's link where the server adds a folder", [&] { fs::create_symlink(root / "elsewhere", c / "d"); },
       [&] { fs::remove(c / "d"); }, "folderMoveBlocked::d/e.txt"},
      {"a local edit of a file the server changes", [&] { spit(c / "a.txt", "edited"); }, [&] { spit(c / "a.txt", "one"); },
       "folderMoveBlocked::a.txt"},
  };
  for (const auto& o : obstacles) {
    SCOPED_TRACE(o.what);
    o.put();
    const std::string before = state_of_c();
    Res synced = at(c, {"revision", "sync", h3});
    EXPECT_EQ(synced.code, 1);
    EXPECT_EQ(classify(synced), o.says) << synced.err;
    EXPECT_EQ(state_of_c(), before);
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
    expect_fsck_clean(c, o.what);
    o.take();
  }
  // A folder nothing may be written into: the move fails at its last write and is undone.
  fs::create_directories(c / "d");
  const bool as_root = ::geteuid() == 0;
  int locked = -1;
  if (as_root) shell("chattr +i '" + (c / "d").string() + "' 2>/dev/null", &locked);
  else fs::permissions(c / "d", fs::perms::owner_read | fs::perms::owner_exec);
  if (!as_root || locked == 0) {
    const std::string before = state_of_c();
    Res synced = at(c, {"revision", "sync", h3});
    EXPECT_EQ(synced.code, 1);
    EXPECT_NE(synced.err.find("[Error] cannot write d/e.txt: "), std::string::npos) << synced.err;
    EXPECT_EQ(state_of_c(), before);
    EXPECT_EQ(slurp((c / "a.txt").string()), "one");
    EXPECT_FALSE(fs::exists(c / "b.txt"));
  }
  if (as_root) shell("chattr -i '" + (c / "d").string() + "' 2>/dev/null");
  fs::permissions(c / "d", fs::perms::owner_all);
  fs::remove(c / "d");
  Res synced = at(c, {"revision", "sync", h3});
  ASSERT_EQ(synced.code, 0) << synced.err;
  EXPECT_EQ(slurp((c / "a.txt").string()), "two");
  EXPECT_EQ(slurp((c / "d/e.txt").string()), "deep");
  EXPECT_EQ(parse_status_header(at(c, {"status"}, true).out)->current, h3);
  expect_fsck_clean(c, "after the move");

  // A checkout into a folder whose own folder stands where the server keeps a file writes nothing.
  const fs::path fresh = fresh_folder(root, "fresh");
  spit(fresh / "a.txt/mine.txt", "the user's");
  ASSERT_EQ(at(fresh, {"repository", "create", url}).code, 0);
  Res checked_out = at(fresh, {"revision", "sync", h3, "--reset"});
  EXPECT_EQ(classify(checked_out), "folderMoveBlocked::a.txt") << checked_out.err;
  EXPECT_FALSE(fs::exists(fresh / "b.txt"));
  EXPECT_FALSE(fs::exists(fresh / "d"));
  EXPECT_EQ(slurp((fresh / "a.txt/mine.txt").string()), "the user's");
}

// A version of many megabytes that a fetch brings packed (a run of zeros deflates a thousandfold)
// is written through a fixed buffer, never read whole.
TEST_F(ZarnServerTree, APackedLargeVersionIsWrittenInBoundedMemory) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer's shadow and quarantine make resident size meaningless";
#endif
  {
    std::ofstream big(peer / "big.bin", std::ios::binary);
    const std::string mib(1u << 20, '\0');
    for (int i = 0; i < 96; ++i) big << mib;
  }
  const std::string h1 = peer_push("a large version");
  ASSERT_EQ(at(b, {"repository", "create", url}).code, 0);
  Res synced = at(b, {"revision", "sync", h1, "--reset"});
  ASSERT_EQ(synced.code, 0) << synced.err;
  EXPECT_LT(synced.max_rss_kb, 40 * 1024) << "well below the 96 MiB version";
  EXPECT_EQ(fs::file_size(b / "big.bin"), 96u << 20);
  EXPECT_EQ(parse_status_output(at(b, {"status", "--scan", "--reset"}).out), std::vector<ChangeE>{});
}

}  // namespace
