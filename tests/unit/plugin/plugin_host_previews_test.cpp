/*
 * Runs previews and comparisons of saved revisions through two installed plugins, ext-preview and
 * ext-compare. The fixture builds a plugin host in a scratch folder on top of a versions project,
 * and the provider object made from that host is passed to each call together with the client.
 * Files are written and saved first, since the calls read them by revision.
 */
#include "error_of.hpp"
#include "plugin/preview_providers.hpp"
#include "plugin/registry.hpp"
#include "plugin_host_fixture.hpp"
#include "versions_fixture.hpp"

using namespace corvane;
using namespace corvane::testkit;

namespace {

class PluginHostPreviews : public VersionsProject {
 protected:
  void SetUp() override {
    VersionsProject::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the plugin setup would go on without a usable project.
    if (IsSkipped() || HasFatalFailure()) return;
    plugin::set_host_keychain(std::make_shared<MemoryKeychain>());
    host = std::make_shared<plugin::PluginHost>(scratch / "plugins");
    for (const char* name : {"ext-preview", "ext-compare"}) install_test_plugin(host->plugins_folder, name, scratch.path());
    providers = std::make_unique<plugin::PluginPreviewProviders>(host);
  }
  void TearDown() override { plugin::set_host_keychain(nullptr); }

  TempDir scratch;
  std::shared_ptr<plugin::PluginHost> host;
  std::unique_ptr<plugin::PluginPreviewProviders> providers;
};

}  // namespace

TEST_F(PluginHostPreviews, ProvidersTakePartInPreviewsAndComparisons) {
  write("art.PSD", "layers v1");
  write("notes.txt", "x");
  auto first = *RevisionId::parse(savepoint("first"));
  write("art.PSD", "layers, second version");
  auto second = *RevisionId::parse(savepoint("second"));

  auto listed = list_preview_images_body(*client_, providers.get(), project_, first);
  ASSERT_TRUE(listed) << listed.error();
  // The upper-case extension must match as well, and notes.txt is left out because no plugin
  // previews it.
  EXPECT_EQ(*listed, std::vector<std::string>{"art.PSD"});
  auto preview = preview_through_plugin(*client_, providers.get(), project_, first, "art.PSD");
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(*preview, encode_preview_base64("image/png", "preview:layers v1"));

  auto compared = compare_through_plugin(*client_, providers.get(), project_, first, second, "art.PSD", "ja");
  ASSERT_TRUE(compared) << compared.error();
  // The sizes prove which revision lands on which side: "layers v1" has 9 bytes and "layers,
  // second version" has 22.
  EXPECT_EQ(compared->description, "left 9 bytes, right 22 bytes");
  EXPECT_TRUE(compared->image.starts_with("data:image/png;base64,")) << compared->image;
  // With "bad" as the last argument the plugin's result is too short to use, and that must surface
  // as an error, not as a broken image.
  EXPECT_EQ(error_of(compare_through_plugin(*client_, providers.get(), project_, first, second, "art.PSD", "bad")),
            "badCompareResult::too short");

  // The provider object is not rebuilt, so the switch has to take effect on the existing one. A
  // direct preview then fails, while the listing succeeds and is empty.
  ASSERT_TRUE(plugin::set_plugin_enabled(host->plugins_folder, "ext-preview", false));
  EXPECT_EQ(error_of(preview_through_plugin(*client_, providers.get(), project_, first, "art.PSD")),
            "noPreviewProvider::no plugin can preview this file type");
  EXPECT_TRUE(list_preview_images_body(*client_, providers.get(), project_, first)->empty());
}

TEST_F(PluginHostPreviews, ASideOverTheCompareLimitIsRefused) {
  // One byte over the limit. The left side is absent in the call below, so a single oversized side
  // is enough for the refusal.
  write("big.psd", std::string(plugin_compare_limit + 1, 'z'));
  auto first = *RevisionId::parse(savepoint("big"));
  auto compared = compare_through_plugin(*client_, providers.get(), project_, std::nullopt, first, "big.psd", "en");
  ASSERT_FALSE(compared);
  EXPECT_EQ(error_code(compared.error()), "compareTooLarge") << compared.error();
}
