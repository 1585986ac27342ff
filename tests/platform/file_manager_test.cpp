/*
 * Checks that revealing a file asks the desktop's file manager over D-Bus to select it, and that
 * the containing folder is opened instead when there is no file manager, when it reports an error
 * or when no bus can be reached. The bus tests run against a private daemon, where a fake manager
 * answers on its own thread and records what it was asked; the fallback is a passed-in function
 * that records URIs. The fake must own its name before the reveal call, so it is started first.
 * The bus is found through a process-wide environment variable, which each test puts back.
 */
#include "platform/file_manager.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvdl::platform {
namespace {

// GDBus checks incoming calls against this description before on_call runs, so the argument types
// here must agree with the format string used there.
constexpr char kIntrospection[] =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup_id' direction='in'/></method>"
    "</interface></node>";

// A file manager on a private session bus: it owns org.freedesktop.FileManager1 from a thread of
// its own and records every ShowItems call, answering it or failing it.
class FakeFileManager {
 public:
  // Waits until serve has either obtained the name or given up. By then context_ and loop_ are
  // set, so the destructor can read them without a lock.
  FakeFileManager(std::string address, bool fail) : address_(std::move(address)), fail_(fail) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { serve(ready); });
    ready_ = started.get();
  }
  ~FakeFileManager() {
    if (loop_ != nullptr) {
      // The serving thread owns the context, so the quit is queued for it and takes effect even if
      // the loop has not begun to run. Without a loop, serve ends by itself and joining is enough.
      g_main_context_invoke(
          context_,
          +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    thread_.join();
  }

  bool ready() const { return ready_; }
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard guard(lock_);
    return calls_;
  }

 private:
  void serve(std::promise<bool>& ready) {
    context_ = g_main_context_new();
    // GDBus delivers calls to the context that is the thread's default at registration, so this
    // must come before the object is registered.
    g_main_context_push_thread_default(context_);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
    bool owned = false;
    // The object is registered before the name is requested, so whoever can see the name also
    // finds an object that answers.
    if (connection != nullptr && node != nullptr &&
        g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                          node->interfaces[0], &vtable, this, nullptr,
                                          nullptr) != 0) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 0u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply != nullptr) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        owned = answer == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
        g_variant_unref(reply);
      }
    }
    if (owned) loop_ = g_main_loop_new(context_, FALSE);
    ready.set_value(owned);
    if (loop_ != nullptr) g_main_loop_run(loop_);

    if (node != nullptr) g_dbus_node_info_unref(node);
    if (connection != nullptr) {
      // Closing the connection also gives up the name on the bus.
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    // Must happen on the thread that pushed the context, and before the last reference is dropped.
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeFileManager*>(data);
    std::vector<std::string> call = {method};
    GVariantIter* uris = nullptr;
    const gchar* startup_id = nullptr;
    // With "&s" the strings are borrowed from parameters and are copied into call below; the
    // iterator is allocated for us and has to be freed.
    g_variant_get(parameters, "(as&s)", &uris, &startup_id);
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) call.push_back(uri);
    g_variant_iter_free(uris);
    call.push_back(std::string("startup:") + startup_id);
    {
      // Recorded before the reply is sent, so a caller that has its answer will find the call in
      // calls().
      std::lock_guard guard(self->lock_);
      self->calls_.push_back(std::move(call));
    }
    if (self->fail_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "cannot show");
    } else {
      // A null value stands for an empty result, as ShowItems has no output arguments.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::string address_;
  bool fail_;
  bool ready_ = false;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Guards calls_, which the serving thread appends to while a test may be copying it. Mutable so
  // that the const calls() can lock it.
  mutable std::mutex lock_;
  std::vector<std::vector<std::string>> calls_;
};

// What the fallback opener was asked to open.
struct RecordingOpener {
  std::vector<std::string> opened;
  UriOpener opener() {
    // The function keeps a pointer to this object, so the recorder must outlive it.
    return [this](const std::string& uri) -> std::expected<void, std::string> {
      opened.push_back(uri);
      return {};
    };
  }
};

// A private session bus (its own dbus-daemon) for each test; the variable that names the bus
// is restored afterwards.
class SessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read before the daemon starts, because g_test_dbus_up overwrites the variable. The text is
    // copied, since the pointer from getenv need not survive that.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = address;
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    ASSERT_NE(g_test_dbus_get_bus_address(bus_), nullptr) << "dbus-daemon did not start";
  }
  void TearDown() override {
    // The fake's thread and connection end while the daemon is still running.
    manager.reset();
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
    // A variable that was not set before is removed again, not left as an empty string.
    if (saved_) {
      g_setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), TRUE);
    } else {
      g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

  void start_file_manager(bool fail) {
    // Built in place because its thread holds a pointer to the object, which therefore may not
    // move.
    manager.emplace(g_test_dbus_get_bus_address(bus_), fail);
    ASSERT_TRUE(manager->ready()) << "the fake file manager did not get its name";
  }

  std::optional<FakeFileManager> manager;

 private:
  GTestDBus* bus_ = nullptr;
  std::optional<std::string> saved_;
};

const std::filesystem::path kFile = "/srv/下载/a b.txt";
// Slashes stay, while a space and each UTF-8 byte outside ASCII are percent-encoded: the space
// becomes %20 and 下 becomes %E4%B8%8B.
constexpr char kFileUri[] = "file:///srv/%E4%B8%8B%E8%BD%BD/a%20b.txt";
constexpr char kFolderUri[] = "file:///srv/%E4%B8%8B%E8%BD%BD";

TEST(FileUri, EncodesAnAbsolutePath) {
  EXPECT_EQ(file_uri(kFile), std::string(kFileUri));
  EXPECT_FALSE(file_uri("relative/a.txt"));
}

TEST_F(SessionBus, TheFileManagerShowsTheFileSelected) {
  start_file_manager(false);
  RecordingOpener opener;
  EXPECT_TRUE(reveal_in_file_manager(kFile, opener.opener()));
  // Exactly one call, with one URI and an empty startup id.
  EXPECT_EQ(manager->calls(),
            (std::vector<std::vector<std::string>>{{"ShowItems", kFileUri, "startup:"}}));
  EXPECT_TRUE(opener.opened.empty());
}

TEST_F(SessionBus, WithoutAFileManagerTheFolderIsOpened) {
  RecordingOpener opener;
  // show_items only reports that nobody answered; turning to the folder is the work of
  // reveal_in_file_manager.
  EXPECT_FALSE(show_items(kFile));
  EXPECT_TRUE(reveal_in_file_manager(kFile, opener.opener()));
  EXPECT_EQ(opener.opened, std::vector<std::string>{kFolderUri});
}

TEST_F(SessionBus, AFileManagerThatFailsLeavesItToTheFolder) {
  start_file_manager(true);
  RecordingOpener opener;
  EXPECT_TRUE(reveal_in_file_manager(kFile, opener.opener()));
  // The manager was asked once and not again after its error.
  EXPECT_EQ(manager->calls().size(), 1u);
  EXPECT_EQ(opener.opened, std::vector<std::string>{kFolderUri});

  const UriOpener failing = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected("no handler");
  };
  // When the fallback fails too, its error reaches the caller unchanged.
  EXPECT_EQ(reveal_in_file_manager(kFile, failing), std::unexpected(std::string("no handler")));
}

TEST(NoSessionBus, TheFolderIsOpened) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> restore =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  // An address that cannot be connected to, rather than an unset variable, for which GLib could
  // still look for a bus elsewhere.
  g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolvdl-test-bus", TRUE);
  RecordingOpener opener;
  EXPECT_TRUE(reveal_in_file_manager(kFile, opener.opener()));
  EXPECT_EQ(opener.opened, std::vector<std::string>{kFolderUri});
  if (restore) {
    g_setenv("DBUS_SESSION_BUS_ADDRESS", restore->c_str(), TRUE);
  } else {
    g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace tolvdl::platform
