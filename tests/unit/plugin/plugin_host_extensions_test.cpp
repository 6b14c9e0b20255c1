/*
 * Runs the extension points of installed plugins: panels, translations, post-save hooks, settings
 * and the lookup of preview and compare providers. The test plugins take their replies from files
 * in their own data folders, so a test writes such a file, calls the host and checks the result. A
 * plugin that fails while panels or translations are gathered is left out and leaves a line in the
 * log, which the tests read back. Hooks and settings hand their errors to the caller instead.
 */
#include "core/log.hpp"
#include "error_of.hpp"
#include "plugin/extension_points.hpp"
#include "plugin/post_save_hooks.hpp"
#include "plugin_host_fixture.hpp"
#include "zarn_client/hooks.hpp"

#include <nlohmann/json.hpp>

using namespace corvane;
using namespace corvane::testkit;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class PluginHostExtensions : public PluginHostFixture {
 protected:
  void SetUp() override {
    PluginHostFixture::SetUp();
    // The log goes to a file below the temporary folder, which is how a test can see failures that
    // the host does not return.
    log::install({.file = log_file, .to_stdout = false});
  }
  void TearDown() override {
    // Logging is moved off the file before the temporary folder is removed along with the fixture.
    log::install({.file = {}, .to_stdout = false});
    PluginHostFixture::TearDown();
  }

  // Sets what a test plugin will answer, or read, on its next call.
  void data(const std::string& plugin, const std::string& file, std::string_view bytes) {
    write_text(host->plugins_folder / plugin / "data" / file, bytes);
  }
  std::string logged() { return read_text(log_file); }

  // Folds success and failure into one string, so that a table of cases can hold either.
  std::string configure(std::string_view config) {
    auto result = plugin::configure_plugin_settings(*host, "ext-settings", config, trusted_plugin_public_key());
    return result ? "ok" : result.error().text();
  }

  fs::path log_file = work / "logs" / "test.log";
};

}  // namespace

TEST_F(PluginHostExtensions, PanelsOfWorkingPluginsOnly) {
  EXPECT_TRUE(plugin::get_plugin_panels(*host, trusted_plugin_public_key()).empty());
  install("ext-panel-a");
  install("ext-panel-b");
  data("ext-panel-a", "panel.html", "<b>A</b>");
  // These two bytes are not valid UTF-8. The plugin is dropped from the list with a log line, and
  // the other panel is still returned.
  data("ext-panel-b", "panel.html", "\xff\xfe");
  auto panels = plugin::get_plugin_panels(*host, trusted_plugin_public_key());
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(panels[0].name, "ext-panel-a");
  EXPECT_EQ(panels[0].html, "<b>A</b>");
  // A sorted JSON object would put html first, so the exact text also checks that name is written
  // ahead of it.
  EXPECT_EQ(to_json(panels[0]).dump(), R"({"name":"ext-panel-a","html":"<b>A</b>"})");
  std::string log = logged();
  EXPECT_NE(log.find("[plugin:ext-panel-b] UIPanel failed: panel HTML is not valid UTF-8: "), std::string::npos) << log;

  // A module changed after installation no longer verifies.
  fs::path module = host->plugins_folder / "ext-panel-a" / "main.wasm";
  // One added space changes the signed bytes. The plugin worked a moment ago, so this shows that
  // the signature is checked again on a later call and not just at installation.
  write_text(module, read_text(module) + " ");
  EXPECT_TRUE(plugin::get_plugin_panels(*host, trusted_plugin_public_key()).empty());
  log = logged();
  EXPECT_NE(log.find("[plugin:ext-panel-a] UIPanel failed: pluginSignatureInvalid::"), std::string::npos) << log;
}

TEST_F(PluginHostExtensions, TranslationsMergeInNameOrder) {
  // With no plugins the answer is an empty object, not null, so callers can merge it as it is.
  EXPECT_EQ(plugin::get_plugin_translations(*host, "en", trusted_plugin_public_key()), json::object());
  install("ext-trans-a");
  install("ext-trans-b");
  data("ext-trans-a", "en.json", R"({"hello":"A","nested":{"x":1,"y":2},"only_a":1})");
  // The merge works on top-level keys, and the later plugin wins: hello becomes "B", and nested is
  // replaced as a whole, so y is lost. The key only_a has no rival and stays.
  data("ext-trans-b", "en.json", R"({"hello":"B","nested":{"x":3}})");
  // An array is valid JSON but not an object, and the other plugin's text below breaks off in the
  // middle. The two get different log messages, and the result is empty.
  data("ext-trans-b", "ja.json", R"([1,2])");
  data("ext-trans-a", "ja.json", R"({"hello":)");
  auto en = plugin::get_plugin_translations(*host, "en", trusted_plugin_public_key());
  EXPECT_EQ(en.dump(), R"({"hello":"B","nested":{"x":3},"only_a":1})");
  EXPECT_EQ(plugin::get_plugin_translations(*host, "ja", trusted_plugin_public_key()), json::object());
  std::string log = logged();
  EXPECT_NE(log.find("[plugin:ext-trans-b] Translation must return a JSON object"), std::string::npos) << log;
  EXPECT_NE(log.find("[plugin:ext-trans-a] Translation failed: invalid translation JSON: "), std::string::npos) << log;

  // A reply is read to its end: an object followed by a NUL and more text
  // is refused, not taken for the object alone.
  using namespace std::string_literals;
  // The s suffix keeps the length of the literal; as a plain C string it would end at the NUL and
  // the rest would never reach the file.
  data("ext-trans-a", "de.json", "{\"hello\":\"A\"}\0{\"x\":1}"s);
  EXPECT_EQ(plugin::get_plugin_translations(*host, "de", trusted_plugin_public_key()), json::object());
  log = logged();
  EXPECT_NE(log.find("[plugin:ext-trans-a] Translation failed: invalid translation JSON: syntax error while parsing "
                     "value - unexpected NUL byte"),
            std::string::npos)
      << log;
}

TEST_F(PluginHostExtensions, PostSaveHooksSeeTheEngineDataAndFailAlone) {
  install("ext-hook");
  install("ext-hook-missing");
  install("ext-hook-param");
  install("ext-hook-trap");
  install("ext-panel-a");  // not a hook: not called
  fs::path project = work / "project";
  // ext-hook copies what it reads here into seen.txt in its data folder, which proves that the
  // project was open to it.
  write_text(project / ".zarn" / "immutable" / "probe.txt", "fragment data");
  auto outcomes = plugin::run_post_save_hooks(*host, project, trusted_plugin_public_key());
  // Outcomes come in name order, one for each plugin that is a hook, whether it failed or not. The
  // tests below rely on those positions.
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[0].plugin, "ext-hook");
  EXPECT_EQ(outcomes[0].error, std::nullopt);
  EXPECT_EQ(read_text(host->plugins_folder / "ext-hook" / "data" / "seen.txt"), "fragment data");
  EXPECT_EQ(outcomes[1].error, "plugin does not export on_save_point(): failed to find function export `on_save_point`");
  // The export exists here but takes parameters, so it is told apart from one that is absent.
  EXPECT_EQ(outcomes[2].error, "plugin does not export on_save_point(): type mismatch with parameters");
  ASSERT_TRUE(outcomes[3].error);
  EXPECT_TRUE(outcomes[3].error->starts_with("plugin execution failed: ")) << *outcomes[3].error;

  ASSERT_TRUE(plugin::set_plugin_enabled(host->plugins_folder, "ext-hook-trap", false));
  // The disabled plugin is skipped, which leaves three. With no project given, ext-hook still runs
  // and notes that it found no data.
  EXPECT_EQ(plugin::run_post_save_hooks(*host, std::nullopt, trusted_plugin_public_key()).size(), 3u);
  EXPECT_EQ(read_text(host->plugins_folder / "ext-hook" / "data" / "seen.txt"), "no engine data");
}

TEST_F(PluginHostExtensions, SettingsAreCheckedBeforeThePluginSeesThem) {
  install("ext-settings");
  install("ext-panel-a");
  // The cases fix the order of the checks. Unknown names come before required ones, as zeta and
  // alpha are reported although token is absent too, and alpha is named first although it is
  // written second. A token of blanks counts as missing, the wide space U+3000 included. The
  // region setting may be left out or empty.
  struct Case {
    std::string_view config;
    std::string expected;
  } cases[] = {
      {"[]", "plugin settings must be a JSON object"},
      {R"({"token":"t","server":"s","colour":"red"})", "unknownPluginSetting::plugin does not declare setting colour"},
      {R"({"zeta":"1","alpha":"2"})", "unknownPluginSetting::plugin does not declare setting alpha"},
      {R"({"token":"  ","server":"s"})", "missingPluginSetting::setting token is required"},
      {R"({"token":"\u3000","server":"s"})", "missingPluginSetting::setting token is required"},
      {R"({"token":5,"server":"s"})", "invalidPluginSetting::setting token must be a string"},
      {R"({"region":"eu"})", "missingPluginSetting::setting token is required"},
      {R"({"token":"t"})", "missingPluginSetting::setting server is required"},
      {R"({"token":"t","server":"s","region":""})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(configure(c.config), c.expected) << c.config;
  EXPECT_TRUE(configure("{oops").starts_with("invalid plugin settings JSON: "));
  // The length is given by hand to carry the NUL: 2 bytes for {}, 1 for the NUL and 7 for the
  // second object.
  EXPECT_TRUE(configure(std::string_view("{}\0{\"x\":1}", 10)).starts_with("invalid plugin settings JSON: "));

  // The odd spacing and key order have to reach config.json unchanged, so the text is passed on as
  // given and not written out again from the parsed object.
  const std::string exact = "{ \"server\" : \"s\",\n \"token\":\"t\" }";
  EXPECT_EQ(configure(exact), "ok");
  EXPECT_EQ(read_text(host->plugins_folder / "ext-settings" / "data" / "config.json"), exact);
  // The checks pass now, so the plugin itself decides: its own error text comes back without a
  // prefix, while a reply that is not JSON gets one.
  data("ext-settings", "configure-reply.json", R"({"ok":false,"error":"token refused"})");
  EXPECT_EQ(configure(exact), "token refused");
  data("ext-settings", "configure-reply.json", "not json");
  EXPECT_TRUE(configure(exact).starts_with("invalid plugin response JSON: "));

  EXPECT_EQ(error_of(plugin::configure_plugin_settings(*host, "ext-panel-a", "{}", trusted_plugin_public_key())),
            "pluginHasNoSettings::this plugin does not declare configurable settings");
  EXPECT_EQ(error_of(plugin::configure_plugin_settings(*host, "missing", "{}", trusted_plugin_public_key())),
            "pluginNotFound::enabled plugin not found");
  // A disabled plugin gives the same answer as one that was never installed.
  ASSERT_TRUE(plugin::set_plugin_enabled(host->plugins_folder, "ext-settings", false));
  EXPECT_EQ(configure(exact), "pluginNotFound::enabled plugin not found");
}

TEST_F(PluginHostExtensions, ProvidersAreFoundByExtension) {
  install("ext-preview");
  install("ext-compare");
  // Gives the name of the provider, or "none", so that a hit and a miss compare alike.
  auto found = [&](std::string_view point, std::string_view extension) {
    auto info = plugin::find_provider_plugin(*host, point, extension);
    return info ? info->name : "none";
  };
  // Letter case does not matter in the extension, but a leading dot does, and the extension point
  // has to match as well.
  EXPECT_EQ(found("PreviewProvider", "PSD"), "ext-preview");
  EXPECT_EQ(found("PreviewProvider", "psd"), "ext-preview");
  EXPECT_EQ(found("CompareProvider", "Psd"), "ext-compare");
  EXPECT_EQ(found("PreviewProvider", "raw"), "none");  // listed as ".raw"
  EXPECT_EQ(found("PreviewProvider", ".raw"), "ext-preview");
  EXPECT_EQ(found("UIPanel", "psd"), "none");
  ASSERT_TRUE(plugin::set_plugin_enabled(host->plugins_folder, "ext-preview", false));
  EXPECT_EQ(found("PreviewProvider", "psd"), "none");
}

TEST_F(PluginHostExtensions, TheSavePointHookReportsFailuresOnly) {
  install("ext-hook");
  install("ext-hook-missing");
  App app(AppPaths{work / "app-data", work / "app-logs"}, nullptr);
  plugin::install_post_save_hooks();
  // This refers to the slot that installing the hooks fills for the whole process. It is cleared
  // after use so that later tests do not run it.
  auto& run = engine_client_hooks().run_post_save_hooks;
  EXPECT_TRUE(run(app, std::nullopt).empty());  // no plugin host yet
  app.manage(host);
  auto failures = run(app, (work / "project").string());
  run = nullptr;
  // Both hooks ran, but the success of ext-hook is not passed on.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].plugin, "ext-hook-missing");
  EXPECT_TRUE(failures[0].error.starts_with("plugin does not export on_save_point(): "));
}
