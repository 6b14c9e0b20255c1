#pragma once
// A project folder in a temporary place, opened through the engine client
// with the built `zarn-test`, and an application handle whose commands can be
// called and whose events are recorded. Engine runs can be logged and given
// faults through the engine's test variables, which the client passes on.

#include "core/app.hpp"
#include "core/dialogs.hpp"
#include "core/dispatcher.hpp"
#include "core/page_text.hpp"
#include "core/settings.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/open_projects.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

namespace corvane::testkit {

class RecordedEvents final : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, nlohmann::json>> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The payloads of one event, in order.
  std::vector<nlohmann::json> of(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> payloads;
    for (const auto& [name, payload] : events_)
      if (name == event) payloads.push_back(payload);
    return payloads;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

class EngineProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::filesystem::path(CORVANE_BIN_DIR) / "zarn-test";  // the engine build with the suites' hooks
    if (!std::filesystem::exists(engine_)) GTEST_SKIP() << "build/bin/zarn-test is not built yet";
    project_ = (dir_ / "work" / "My Project").string();
    std::filesystem::create_directories(project_);
    settings_ = std::make_shared<Settings>(dir_ / "data" / "settings.json");
    client_ = std::make_shared<ZarnClient>(engine_, settings_);
    events_ = std::make_shared<RecordedEvents>();
    app_ = std::make_unique<App>(AppPaths{dir_ / "data", dir_ / "logs"}, events_);
    app_->manage(client_);
    app_->manage(settings_);
    set_dialog_presenter([this](const DialogRequest& request) -> std::optional<std::string> {
      dialogs_.push_back(request.title);
      return request.confirm_label;
    });
  }

  void TearDown() override {
    set_dialog_presenter({});
    for (const char* name : {"ZARN_TEST_LOG", "ZARN_TEST_FAULTS", "ZARN_TEST_PAUSE_AT", "ZARN_TEST_PAUSE_RUN", "ZARN_TEST_PAUSED",
                             "ZARN_TEST_SERVER_WAIT_MS", "ZARN_TEST_REWRITE_AT", "ZARN_TEST_REWRITE_WITH",
                             "ZARN_TEST_REWRITE_TIMES"})
      ::unsetenv(name);
  }

  void open_project() {
    auto opened = open_folder_as_project(*client_, project_);
    ASSERT_TRUE(opened) << opened.error();
  }

  void write(const std::string& name, const std::string& text) {
    auto file = std::filesystem::path(project_) / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  // N save points made inside the engine in one run.
  void fake_history(std::size_t count) {
    auto made = run_zarn_command(*client_, project_, {"test-fake-history", std::to_string(count)});
    ASSERT_TRUE(made) << made.error();
  }

  // Every engine run from now on is logged.
  void log_engine_runs() {
    ::setenv("ZARN_TEST_LOG", (dir_ / "engine-log.jsonl").c_str(), 1);
  }

  // The next `run` (its first argument) to reach the engine's `point` waits
  // there until it is asked to stop; engine_paused() tells when one does.
  void pause_engine_at(const std::string& point, const std::string& run) {
    std::filesystem::remove(dir_ / "engine-paused");
    ::setenv("ZARN_TEST_PAUSE_AT", point.c_str(), 1);
    ::setenv("ZARN_TEST_PAUSE_RUN", run.c_str(), 1);
    ::setenv("ZARN_TEST_PAUSED", (dir_ / "engine-paused").c_str(), 1);
  }
  bool engine_paused() const { return std::filesystem::exists(dir_ / "engine-paused"); }

  // From now on each of an engine run's first `times` reads of the project file `name` meets a
  // rewrite of it in place to `content` (of its size), just after its first bytes are read.
  void rewrite_while_engine_reads(const std::string& name, const std::string& content, int times) {
    auto with = dir_ / "rewrite-with";
    std::ofstream(with, std::ios::binary) << content;
    ::setenv("ZARN_TEST_REWRITE_AT", name.c_str(), 1);
    ::setenv("ZARN_TEST_REWRITE_WITH", with.c_str(), 1);
    ::setenv("ZARN_TEST_REWRITE_TIMES", std::to_string(times).c_str(), 1);
  }

  // One JSON rule per line, in the engine's fault format.
  void inject_faults(const std::vector<nlohmann::json>& rules) {
    auto file = dir_ / "faults.jsonl";
    std::ofstream out(file);
    for (const auto& rule : rules) out << rule.dump() << '\n';
    out.close();
    ::setenv("ZARN_TEST_FAULTS", file.c_str(), 1);
  }

  // The argument lists of the logged runs, in order.
  std::vector<std::vector<std::string>> logged_runs() const {
    std::vector<std::vector<std::string>> runs;
    std::ifstream in(dir_ / "engine-log.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) runs.push_back(nlohmann::json::parse(line)["argv"].get<std::vector<std::string>>());
    return runs;
  }

  // The standard input of each logged run whose arguments start with the
  // prefix, in order ("" for a run that read none).
  std::vector<std::string> logged_inputs(const std::vector<std::string>& prefix) const {
    std::vector<std::string> inputs;
    std::ifstream in(dir_ / "engine-log.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto run = nlohmann::json::parse(line);
      auto argv = run["argv"].get<std::vector<std::string>>();
      if (argv.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), argv.begin()))
        inputs.push_back(run.value("stdin", std::string()));
    }
    return inputs;
  }

  // The paths of each staging run, the commit that stages its own last batch included.
  std::vector<std::vector<std::string>> logged_stage_batches() const {
    std::vector<std::vector<std::string>> batches;
    auto split = [&](std::string_view input) {
      std::vector<std::string> paths;
      for (std::size_t start = 0; start < input.size();) {
        auto end = std::min(input.find('\0', start), input.size());
        paths.emplace_back(input.substr(start, end - start));
        start = end + 1;
      }
      if (!paths.empty()) batches.push_back(std::move(paths));
    };
    for (const auto& input : logged_inputs({"stage", "--scan", "--stdin"})) split(input);
    for (const auto& input : logged_inputs({"commit", "--stage-stdin"}))
      if (auto nul = input.find('\0'); nul != std::string::npos) split(std::string_view(input).substr(nul + 1));
    return batches;
  }

  // The notes of the commits that stage their own last batch.
  std::vector<std::string> logged_notes() const {
    std::vector<std::string> notes;
    for (const auto& input : logged_inputs({"commit", "--stage-stdin"})) notes.push_back(input.substr(0, input.find('\0')));
    return notes;
  }

  void clear_log() { std::filesystem::remove(dir_ / "engine-log.jsonl"); }

  // A command body run through the dispatcher, waited for.
  ErrorOr<nlohmann::json> call(const std::string& name, nlohmann::json args) {
    std::promise<ErrorOr<nlohmann::json>> answer;
    auto future = answer.get_future();
    bool known = invoke_command_dispatch(*app_, name, std::move(args), "main",
                                         [&answer](ErrorOr<nlohmann::json> reply) { answer.set_value(std::move(reply)); });
    if (!known) return fail(not_found_error(name));
    // An answer written as the page's text is read back into the values a
    // json answer would have held.
    auto reply = future.get();
    if (!reply) return reply;
    auto text = page_json_answer_text(*reply);
    if (!text) return reply;
    auto value = nlohmann::json::parse(*text);
    from_page_json(value);
    return value;
  }

  TempDir dir_;
  std::filesystem::path engine_;
  std::string project_;
  std::shared_ptr<Settings> settings_;
  std::shared_ptr<ZarnClient> client_;
  std::shared_ptr<RecordedEvents> events_;
  std::unique_ptr<App> app_;
  std::vector<std::string> dialogs_;
};

inline std::size_t count_runs(const std::vector<std::vector<std::string>>& runs, const std::vector<std::string>& prefix) {
  std::size_t n = 0;
  for (const auto& run : runs)
    if (run.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), run.begin())) ++n;
  return n;
}

}  // namespace corvane::testkit
