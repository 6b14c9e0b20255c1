// The suites' hooks, compiled only into `zarn-test`. Every hook is an environment variable
// ZARN_TEST_<name>; see test_seams.hpp.
#include "test_seams.hpp"

#include "repo.hpp"
#include "util.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn::seams {

std::string value(std::string_view name) { return getenv_str(("ZARN_TEST_" + std::string(name)).c_str()); }

namespace {

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The suite's own files: nobody else on the machine reads or moves them.
int open_private(const std::string& path, int flags) { return ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0600); }

struct RunLog {
  std::vector<std::string> argv;
  int64_t start = 0;
  std::map<std::string, uint64_t, std::less<>> counts;
} run;

[[noreturn]] void malformed_rule(int line, const std::string& what) {
  write_fully(2, "[Error] ZARN_TEST_FAULTS line " + std::to_string(line) + ": " + what + "\n");
  end_run(1);
  std::_Exit(1);
}

// A rule: {"argv":[prefix…], "nth":k, "stdout":…, "stderr":…, "exit":n, "delay_ms":n,
// "signal":n}; every member is optional. Checked whole before any is applied, so that a typo
// fails the test that wrote it instead of leaving the run unfaulted.
nlohmann::json read_rule(const std::string& text, int line) {
  nlohmann::json rule = nlohmann::json::parse(text, nullptr, false);
  if (rule.is_discarded() || !rule.is_object()) malformed_rule(line, "not a JSON object");
  for (auto& [key, value] : rule.items()) {
    bool fits = false;
    if (key == "argv")
      fits = value.is_array() && std::all_of(value.begin(), value.end(), [](const auto& e) { return e.is_string(); });
    else if (key == "stdout" || key == "stderr")
      fits = value.is_string();
    else if (key == "nth" || key == "exit" || key == "delay_ms" || key == "signal")
      fits = value.is_number_integer() && value.template get<int64_t>() >= 0 && value.template get<int64_t>() <= 1'000'000;
    else
      malformed_rule(line, "unknown member \"" + key + "\"");
    if (!fits) malformed_rule(line, "\"" + key + "\" has the wrong type");
  }
  return rule;
}

// Counts the runs a rule with "nth" has matched, across runs, in a file beside the rules.
long count_match(const std::string& counter) {
  int fd = open_private(counter, O_RDWR);
  if (fd < 0) return -1;
  ::flock(fd, LOCK_EX);
  char buffer[32] = {0};
  ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
  long count = (got > 0 ? std::strtol(buffer, nullptr, 10) : 0) + 1;
  std::string text = std::to_string(count);
  (void)!::ftruncate(fd, 0);
  (void)!::pwrite(fd, text.data(), text.size(), 0);
  ::close(fd);
  return count;
}

void apply_faults(const std::string& path) {
  auto text = read_file(path);
  if (!text) return;
  std::vector<std::pair<int, nlohmann::json>> rules;
  int line_number = 0;
  for (size_t pos = 0; pos < text->size();) {
    size_t end = std::min(text->find('\n', pos), text->size());
    std::string line = text->substr(pos, end - pos);
    pos = end + 1;
    ++line_number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    rules.emplace_back(line_number, read_rule(line, line_number));
  }
  for (size_t index = 1; index <= rules.size(); ++index) {
    const nlohmann::json& rule = rules[index - 1].second;
    auto prefix = rule.value("argv", std::vector<std::string>{});
    if (prefix.size() > run.argv.size() || !std::equal(prefix.begin(), prefix.end(), run.argv.begin())) continue;
    if (rule.contains("nth") && count_match(path + ".count-" + std::to_string(index)) != rule["nth"].get<long>())
      continue;
    if (rule.contains("delay_ms")) ::usleep(static_cast<useconds_t>(rule["delay_ms"].get<long>() * 1000));
    if (rule.contains("signal")) {
      int signal_number = rule["signal"].get<int>();
      end_run(-signal_number);
      ::signal(signal_number, SIG_DFL);
      ::kill(::getpid(), signal_number);
      ::pause();
    }
    if (rule.contains("stdout") || rule.contains("stderr") || rule.contains("exit")) {
      write_fully(1, as_written(rule.value("stdout", std::string())));
      write_fully(2, rule.value("stderr", std::string()));
      int code = rule.value("exit", 0);
      end_run(code);
      std::_Exit(code);
    }
    return;  // a delay-only rule: run for real
  }
}

}  // namespace

void start_run(const std::vector<std::string>& argv) {
  run.argv = argv;
  run.start = now_ms();
  if (std::string faults = value("FAULTS"); !faults.empty()) apply_faults(faults);
}

std::string as_written(std::string text) {
  if (value("CRLF") != "1") return text;
  std::string written;
  for (char c : text) {
    if (c == '\n') written += '\r';
    written += c;
  }
  return written;
}

void mid_read(const std::string& rel) {
  static const std::string at = value("REWRITE_AT");
  if (at.empty() || at != rel) return;
  static const std::string times = value("REWRITE_TIMES");
  static long left = times.empty() ? 1 : std::strtol(times.c_str(), nullptr, 10);
  if (left <= 0) return;
  --left;
  auto bytes = read_file(value("REWRITE_WITH"));
  int fd = ::open(rel.c_str(), O_WRONLY | O_CLOEXEC);
  if (!bytes || fd < 0) throw Fail("ZARN_TEST_REWRITE_AT: cannot rewrite " + rel);
  struct stat info;
  bool done = ::fstat(fd, &info) == 0 && ::pwrite(fd, bytes->data(), bytes->size(), 0) == static_cast<ssize_t>(bytes->size());
  // A later time whatever the clock's step, so that the rewrite shows however soon it follows.
  struct timespec when[2] = {{0, UTIME_OMIT}, info.st_mtim};
  when[1].tv_sec += 1;
  done = done && ::futimens(fd, when) == 0;
  ::close(fd);
  if (!done) throw Fail("ZARN_TEST_REWRITE_AT: cannot rewrite " + rel);
}

void count(std::string_view what) {
  auto at = run.counts.find(what);
  if (at == run.counts.end()) at = run.counts.emplace(std::string(what), 0).first;
  ++at->second;
}

void end_run(int code) {
  std::string path = value("LOG");
  if (path.empty()) return;
  nlohmann::json log;
  log["argv"] = run.argv;
  log["cwd"] = display_cwd();
  log["exit"] = code;
  if (!stdin_seen().empty()) log["stdin"] = stdin_seen();
  log["start_ms"] = run.start;
  log["end_ms"] = now_ms();
  // What the run read, of files and everything else: the cost of a run a suite can compare.
  if (auto io = read_file("/proc/self/io"); io && io->starts_with("rchar: ")) log["rchar"] = std::strtoull(io->c_str() + 7, nullptr, 10);
  if (!run.counts.empty()) log["counts"] = run.counts;
  std::string line = log.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = open_private(path, O_WRONLY | O_APPEND);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());  // one write, so parallel runs' lines stay whole
  ::close(fd);
}

}  // namespace zarn::seams
