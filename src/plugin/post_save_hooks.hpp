#pragma once
// Connects the engine client's post-save hook to the plugin host. The setup
// step calls install_post_save_hooks() once, after `plugins` is managed.

namespace corvane::plugin {

void install_post_save_hooks();

}  // namespace corvane::plugin
