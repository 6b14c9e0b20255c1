/*
 * Turns log records into finished lines and writes them to a size-limited file, stdout or stderr,
 * as configured. Installing builds a new logger and swaps it in under a mutex; recording takes a
 * shared copy of the current one, formats the line and passes it on. The sinks write the payload
 * as it stands, so spdlog's own pattern adds nothing. Recording applies no threshold itself:
 * callers ask for that separately.
 */
#include "core/log.hpp"

#include "base/unique_fd.hpp"
#include "core/file_writes.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>

namespace corvane::log {
namespace {

constexpr std::string_view own_target = "corvane";

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "INFO";
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  // localtime_r fills a local struct, so threads logging at once share no buffer.
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &local);
  return fmt::format("{}[{}][{}] {}\n", stamp, level_name(level), target, message);
}

// A file that keeps one generation: when a line would take a non-empty file
// past the limit, the file is begun anew and the older records are gone.
class KeepOneFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  KeepOneFileSink(std::filesystem::path path, std::uintmax_t limit) : path_(std::move(path)), limit_(limit) {}

 protected:
  // base_sink holds its mutex during this call, so the size check, removal and append of one
  // thread are not mixed with another's.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view line(msg.payload.data(), msg.payload.size());
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    auto size = std::filesystem::file_size(path_, ec);
    // A file that does not exist yet reports an error here and counts as empty.
    if (ec) size = 0;
    // With a limit of 1000 and 900 bytes on disk, a line of 100 is appended, while one of 101
    // starts the file anew. A line longer than the limit is still written whole.
    if (size > 0 && size + line.size() > limit_) std::filesystem::remove(path_, ec);
    // Opened for each line, close-on-exec: a program started meanwhile holds none of it.
    base::UniqueFd out(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (out.valid())
      (void)write_all(out.get(), {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
  }
  // Nothing is buffered between lines, so there is nothing to flush.
  void flush_() override {}

 private:
  std::filesystem::path path_;
  std::uintmax_t limit_;
};

class StreamSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StreamSink(std::FILE* stream) : stream_(stream) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::fwrite(msg.payload.data(), 1, msg.payload.size(), stream_);
    std::fflush(stream_);
  }
  void flush_() override { std::fflush(stream_); }

 private:
  std::FILE* stream_;
};

std::mutex logger_mutex;
std::shared_ptr<spdlog::logger> logger;

// The returned copy keeps the logger alive for a record in progress even if install replaces it
// meanwhile.
std::shared_ptr<spdlog::logger> current() {
  std::lock_guard lock(logger_mutex);
  return logger;
}

}  // namespace

void install(const Config& config) {
  std::vector<spdlog::sink_ptr> sinks;
  if (!config.file.empty()) sinks.push_back(std::make_shared<KeepOneFileSink>(config.file, config.max_file_bytes));
  if (config.to_stdout) sinks.push_back(std::make_shared<StreamSink>(stdout));
  if (config.to_stderr) sinks.push_back(std::make_shared<StreamSink>(stderr));
  auto made = std::make_shared<spdlog::logger>("corvane", sinks.begin(), sinks.end());
  // Every record is logged as info whatever its own level, so spdlog filters none out.
  made->set_level(spdlog::level::trace);
  std::lock_guard lock(logger_mutex);
  logger = std::move(made);
}

bool enabled(Level level, std::string_view target) {
  // "corvane" and "corvane::log" count as own targets, "corvanex" does not.
  bool own = target == own_target ||
             (target.starts_with(own_target) && target.substr(own_target.size()).starts_with("::"));
  Level threshold = own ? Level::Warn : Level::Info;
  // Relies on the order in which Level declares its values.
  return level <= threshold;
}

void record(Level level, std::string_view target, std::string_view message) {
  auto sink_owner = current();
  // Records made before install are dropped.
  if (!sink_owner) return;
  // The line is formatted here once, so every sink writes the same bytes.
  auto line = format_line(level, target, message);
  // Passed as an argument, so braces in a message are not read as a format.
  sink_owner->log(spdlog::level::info, "{}", line);
}

}  // namespace corvane::log
