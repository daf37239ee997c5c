// The relay's signal as the file-manager extension receives it: on a
// session bus of the test's own, Changed(ay) with the path's bytes exactly.
#include <gtest/gtest.h>
#include <signal.h>

#include <gio/gio.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tests/support/TestEnv.h"
#include "monitor/app/SyncBadgeRelay.h"

namespace {

// Collects the signals the relay sends over a private D-Bus session bus, so the test can compare
// them with the paths it passed in. The test starts a daemon, points the process at it, subscribes
// a listener and then calls the relay. GLib runs this callback from the main context that the test
// iterates, on the test's own thread, so the shared vector needs no lock. A signal of another type
// is recorded as text and makes the final comparison fail.
void OnChanged(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
               gpointer data) {
  auto* received = static_cast<std::vector<std::string>*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ay)"))) {
    received->push_back("wrong type " + std::string(g_variant_get_type_string(parameters)));
    return;
  }
  GVariant* bytes = g_variant_get_child_value(parameters, 0);
  gsize length = 0;
  const char* data_ = static_cast<const char*>(g_variant_get_fixed_array(bytes, &length, 1));
  // Built with the explicit length, so the bytes are taken as they are, with no search for a
  // terminating zero.
  received->emplace_back(data_, length);
  g_variant_unref(bytes);
}

TEST(SyncBadgeRelayTest, ChangedCarriesThePathBytes) {
  const testenv::CommandResult daemon =
      testenv::RunCommand("dbus-daemon --session --fork --print-address=1 --print-pid=1");
  const size_t newline = daemon.output.find('\n');
  ASSERT_NE(std::string::npos, newline) << "dbus-daemon did not start";
  const std::string address = daemon.output.substr(0, newline);
  // The daemon prints its address on the first line and its process id on the second, so the
  // number starts just after the newline.
  const int pid = atoi(daemon.output.c_str() + newline + 1);
  // Set before the relay is made, so that a session bus lookup in this process finds the test's
  // daemon.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  GError* error = nullptr;
  GDBusConnection* listener = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(nullptr, listener) << error->message;
  std::vector<std::string> received;
  g_dbus_connection_signal_subscribe(listener, nullptr, "org.orvane.SyncBadge1", "Changed", "/org/orvane/SyncBadge",
                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnChanged, &received, nullptr);
  // The subscription is in place at the bus once a call behind it returns.
  g_dbus_connection_call_sync(listener, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);

  // The byte \xe9 followed by a space is not valid UTF-8, which a D-Bus string must be; a byte
  // array can carry it.
  const std::vector<std::string> paths = {"/home/u/Sync/a.txt", "/home/u/Sync/caf\xe9 (latin-1).txt",
                                          "/home/u/Sync/two\nlines"};
  SyncBadgeRelay relay;
  for (const std::string& path : paths) EXPECT_TRUE(relay.PathChanged(path.c_str())) << path;
  EXPECT_FALSE(relay.PathChanged(""));
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (received.size() < paths.size() && std::chrono::steady_clock::now() < end) {
    // The iteration does not block. When nothing was ready the loop sleeps 5 ms, and the
    // one-minute limit ends the wait if a signal never comes.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Compares order as well as content.
  EXPECT_EQ(paths, received);
  g_object_unref(listener);
  kill(pid, SIGTERM);
}

}  // namespace
