#include "shell/folder_picker.hpp"

#include <memory>
#include <utility>

namespace tolvdl::shell {
namespace {

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  // Called once: the callback is emptied before it runs.
  FolderChosen done = std::exchange(*static_cast<FolderChosen*>(data), nullptr);
  std::optional<std::filesystem::path> folder;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
      folder = std::filesystem::path(name);
      g_free(name);
    }
  }
  if (done) done(std::move(folder));
  // The dialog kept the reference it was made with until the user answered.
  g_object_unref(native);
}

void free_callback(gpointer data, GClosure*) {
  const std::unique_ptr<FolderChosen> owned(static_cast<FolderChosen*>(data));
}

}  // namespace

void show_folder_picker(GtkWindow* parent, const std::string& title,
                        const std::optional<std::filesystem::path>& start, FolderChosen done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "选择", "取消");
  if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->c_str());
  // The signal's closure owns the callback and frees it with the dialog.
  auto callback = std::make_unique<FolderChosen>(std::move(done));
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), callback.release(),
                        free_callback, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace tolvdl::shell
