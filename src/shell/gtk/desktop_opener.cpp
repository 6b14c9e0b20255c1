#include "shell/gtk/desktop_opener.hpp"

#include <gio/gio.h>

namespace corvane {
namespace {

ErrorOr<std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    std::string text = error->message;
    g_error_free(error);
    return fail(codes::open_failed, text);
  }
  std::string result = uri;
  g_free(uri);
  return result;
}

bool file_manager_shows(const std::string& uri) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  const char* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

ErrorOr<void> open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    // GIO says "not supported" only when it found no handler at all; any
    // other failure is a handler that could not be started. Both get a code
    // the page puts in words: the system's text is English and, to a user,
    // often cryptic ("Unable to find terminal required for application").
    bool no_handler = !error || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
    std::string text = error ? error->message : "no application can open this";
    if (error) g_error_free(error);
    return fail(no_handler ? codes::no_default_application : codes::open_failed, text);
  }
  return {};
}

ErrorOr<void> open_path(const std::filesystem::path& path) { return open_uri(TRY(file_uri(path))); }

ErrorOr<void> DesktopOpener::open_path(const std::filesystem::path& path) { return corvane::open_path(path); }

ErrorOr<void> DesktopOpener::reveal_path(const std::filesystem::path& path) { return reveal_item_in_folder(path); }

ErrorOr<void> reveal_item_in_folder(const std::filesystem::path& path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return fail_without_code(ec.message());
  if (file_manager_shows(TRY(file_uri(real)))) return {};
  return open_path(real.parent_path());
}

}  // namespace corvane
