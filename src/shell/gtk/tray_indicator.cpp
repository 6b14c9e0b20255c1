/*
 * Shows the tray icon and its menu, whose top lines carry the tooltip text. create builds the
 * fixed part, a separator and two action items, and set_tooltip then puts the text's lines above
 * it, replacing those of the previous call. Parts holds the GTK objects together with the actions
 * that the menu items point to, so it has to outlive the menu. host_running stands apart and
 * touches only the session bus.
 */
#include "shell/gtk/tray_indicator.hpp"

#include "core/app_paths.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <vector>

namespace corvane {
namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

}  // namespace

// No bus, no watcher, an error, a reply later than 1000 ms and a value that is not a boolean all
// give false. The no-auto-start flag keeps the question itself from launching a watcher.
bool TrayIndicator::host_running() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  bool running = false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, watcher_name, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  if (reply) {
    GVariant* value = nullptr;
    // Properties.Get wraps its answer in a variant, so the value is unpacked first and its own
    // type is checked before it is read as a boolean.
    g_variant_get(reply, "(v)", &value);
    running = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return running;
}

namespace {

// The item keeps only the raw pointer to the actions, which must stay at the same address for as
// long as the item can be activated.
GtkWidget* menu_item(const char* label, TrayActions* actions, void (*on_activate)(GtkMenuItem*, gpointer)) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_signal_connect(item, "activate", G_CALLBACK(on_activate), actions);
  return item;
}

}  // namespace

// Kept on the heap, so moving the owning pointer into the TrayIndicator leaves the address of
// actions unchanged for the menu items.
struct TrayIndicator::Parts {
  TrayActions actions;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<GtkWidget*> info_lines;
};

ErrorOr<std::unique_ptr<TrayIndicator>> TrayIndicator::create(TrayActions actions) {
  auto parts = std::make_unique<Parts>();
  parts->actions = std::move(actions);
  parts->indicator = app_indicator_new("main-tray", fmt::format("{}-tray", app_identifier).c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!parts->indicator) return fail(codes::tray_unavailable, "the tray icon could not be created");
  parts->menu = gtk_menu_new();
  // A new menu has a floating reference; sinking it makes this object an owner, matched by the
  // unref in the destructor.
  g_object_ref_sink(parts->menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(parts->menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(parts->menu),
                        menu_item("Corvaneを表示", &parts->actions, [](GtkMenuItem*, gpointer data) {
                          static_cast<TrayActions*>(data)->show_main_window();
                        }));
  gtk_menu_shell_append(GTK_MENU_SHELL(parts->menu),
                        menu_item("Corvaneを終了", &parts->actions,
                                  [](GtkMenuItem*, gpointer data) { static_cast<TrayActions*>(data)->quit(); }));
  gtk_widget_show_all(parts->menu);
  app_indicator_set_menu(parts->indicator, GTK_MENU(parts->menu));
  app_indicator_set_status(parts->indicator, APP_INDICATOR_STATUS_ACTIVE);
  auto tray = std::unique_ptr<TrayIndicator>(new TrayIndicator(std::move(parts)));
  tray->set_tooltip(std::string(product_name));
  return tray;
}

TrayIndicator::TrayIndicator(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

TrayIndicator::~TrayIndicator() {
  // The menu is destroyed here, before parts_ releases the actions its items point to.
  app_indicator_set_status(parts_->indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(parts_->indicator);
  gtk_widget_destroy(parts_->menu);
  g_object_unref(parts_->menu);
}

void TrayIndicator::set_tooltip(const std::string& text) {
  app_indicator_set_title(parts_->indicator, text.c_str());
  // Destroying an item also takes it out of the menu, so the new lines can count their positions
  // from 0 again.
  for (GtkWidget* line : parts_->info_lines) gtk_widget_destroy(line);
  parts_->info_lines.clear();
  std::size_t start = 0;
  int position = 0;
  // With "a\n\nb" the passes start at 0, 2 and 3 and give "a", a separator and "b"; start then
  // becomes 5, past the size of 4. Because of the <=, empty text still makes one pass and adds a
  // separator.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    GtkWidget* item = line.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(line.c_str());
    gtk_widget_set_sensitive(item, FALSE);
    gtk_menu_shell_insert(GTK_MENU_SHELL(parts_->menu), item, position++);
    // The show_all in create covered only the items present then, so each later one is shown by
    // itself.
    gtk_widget_show(item);
    parts_->info_lines.push_back(item);
    start = end + 1;
  }
}

}  // namespace corvane
