/*
 * Shows a file in the desktop's file manager through a session bus call, or opens its folder when
 * that call fails. Paths become URIs first, and GLib errors are turned into returned texts.
 */
#include "platform/file_manager.hpp"

#include <gio/gio.h>

namespace tolvdl::platform {
namespace {

constexpr std::string_view kUnknownError = "未知错误";

// Takes ownership of the error: the message is copied before the error is freed. A null error
// gives the generic text.
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : std::string(kUnknownError);
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

std::expected<std::string, std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) return std::unexpected(take_error(error));
  std::string text = uri;
  g_free(uri);
  return text;
}

// Blocks the calling thread until the file manager answers or `timeout_ms` runs out.
std::expected<void, std::string> show_items(const std::filesystem::path& file, int timeout_ms) {
  auto uri = file_uri(file);
  if (!uri) return std::unexpected(uri.error());

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return std::unexpected(take_error(error));
  // The "^as" format reads a null-terminated array, so the closing nullptr is required.
  const gchar* items[] = {uri->c_str(), nullptr};
  // The bus may start the file manager on demand; that is how most desktops provide it.
  GVariant* result = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  // Drops this function's reference before the result is examined, so success and failure both
  // release it.
  g_object_unref(bus);
  if (result == nullptr) return std::unexpected(take_error(error));
  g_variant_unref(result);
  return {};
}

std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& file,
                                                        const UriOpener& open_uri) {
  // The reason for a failure is dropped here; the caller sees only the outcome of the fallback.
  if (show_items(file)) return {};
  auto folder = file_uri(file.parent_path());
  if (!folder) return std::unexpected(folder.error());
  return open_uri(*folder);
}

}  // namespace tolvdl::platform
