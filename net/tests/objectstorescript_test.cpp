// The local object store's own script (objectstore.sh), as the run command
// and the test runs use it: an object stored while its container server
// could not take the listing update is in the listing once the store has
// been stopped and started again, not only in the store.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/tests/support/TestEnv.h"

namespace {

using testenv::RunCommand;
using testenv::ShellQuote;

// Loopback ports nothing used a moment ago, all different.
std::vector<int> FreePorts(int count) {
  std::vector<int> sockets;
  std::vector<int> ports;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd >= 0) close(fd);
      break;
    }
    sockets.push_back(fd);
    ports.push_back(ntohs(address.sin_port));
  }
  for (int fd : sockets) close(fd);
  return ports;
}

// A store of its own in a folder of the test: started, stopped and wiped
// through the script.
class OwnStore {
 public:
  OwnStore() { PickPorts(); }
  ~OwnStore() { Script("wipe"); }

  // The first start. Another test running beside this one may have taken
  // one of the ports since they were found free: then the store starts
  // afresh on others.
  testenv::CommandResult Start() {
    testenv::CommandResult started = Script("start");
    for (int attempt = 1; attempt < 3 && started.exitCode != 0 &&
                          started.output.find("is taken by another program") != std::string::npos;
         ++attempt) {
      Script("wipe");
      PickPorts();
      started = Script("start");
    }
    return started;
  }

  testenv::CommandResult Script(const std::string& command) {
    return RunCommand(settings_ + " bash " + ShellQuote(ORVANE_OBJSTORE_SCRIPT) + " " + command + " " +
                      ShellQuote(dir_.path() + "/store") + " 2>&1");
  }
  // A shell command run with the store's env file and a Swift token in TOKEN
  // and the account's URL in URL.
  testenv::CommandResult WithToken(const std::string& command) {
    const std::string env = dir_.path() + "/store/env";
    return RunCommand(". " + ShellQuote(env) +
                      " && h=$(curl -s -D - -o /dev/null -H \"X-Auth-User: $OBJSTORE_SWIFT_USER\" -H \"X-Auth-Key: "
                      "$OBJSTORE_SWIFT_KEY\" \"$OBJSTORE_SWIFT_AUTH_URL\" | tr -d '\\r')"
                      " && TOKEN=$(printf '%s\\n' \"$h\" | sed -n 's/^[Xx]-[Aa]uth-[Tt]oken: //p')"
                      " && URL=$OBJSTORE_SWIFT_STORAGE_URL && " +
                      command + " 2>&1");
  }
  bool Ready() const { return !settings_.empty(); }
  std::string Dir() const { return dir_.path() + "/store"; }

 private:
  void PickPorts() {
    const std::vector<int> ports = FreePorts(6);
    if (ports.size() != 6) return;
    // No updaters: their passes each second only cost processor time here,
    // and what must list the update left pending is the next start itself.
    settings_ = "OBJSTORE_PROXY_PORT=" + std::to_string(ports[0]) + " OBJSTORE_TLS_PORT=0 OBJSTORE_UPDATER_INTERVAL=0" +
                " OBJSTORE_ACCOUNT_PORT=" + std::to_string(ports[1]) +
                " OBJSTORE_CONTAINER_PORT=" + std::to_string(ports[2]) +
                " OBJSTORE_OBJECT_PORT=" + std::to_string(ports[3]) +
                " OBJSTORE_MEMCACHED_PORT=" + std::to_string(ports[4]);
  }

  testenv::TempDir dir_;
  std::string settings_;
};

TEST(ObjectStoreScriptTest, UpdatesLeftPendingReachTheListingAtTheNextStart) {
  ASSERT_TRUE(testenv::HaveTool("curl"));
  OwnStore store;
  ASSERT_TRUE(store.Ready());
  const testenv::CommandResult started = store.Start();
  ASSERT_EQ(started.exitCode, 0) << started.output;

  // The container, and the proxy's knowledge of it, before its server goes.
  testenv::CommandResult made = store.WithToken(
      "curl -sf -o /dev/null -X PUT -H \"X-Auth-Token: $TOKEN\" \"$URL/pending\" && "
      "curl -sf -o /dev/null -H \"X-Auth-Token: $TOKEN\" \"$URL/pending\" && echo made");
  ASSERT_EQ(made.output, "made\n");
  // The container server goes (by the process id the script recorded); an
  // object stored now has its listing update left pending.
  ASSERT_EQ(RunCommand("kill -TERM $(cut -d' ' -f1 " + ShellQuote(store.Dir() + "/run/container-server.pid") +
                       ") && for i in $(seq 600); do kill -0 $(cut -d' ' -f1 " +
                       ShellQuote(store.Dir() + "/run/container-server.pid") + ") 2>/dev/null || exit 0; "
                       "sleep 0.05; done; exit 1")
                .exitCode,
            0);
  const testenv::CommandResult stored = store.WithToken(
      "curl -s -o /dev/null -w '%{http_code}' -X PUT --data-binary kept -H \"X-Auth-Token: $TOKEN\" "
      "\"$URL/pending/closed.txt\"");
  ASSERT_EQ(stored.output, "201") << "the object server did not store the object";
  // The object server writes the pending update as it answers, not before.
  const std::string pending = "find " + ShellQuote(store.Dir() + "/srv/node/d1") + " -path '*/async_pending*' -type f";
  ASSERT_EQ(RunCommand("for i in $(seq 600); do [ -n \"$(" + pending + ")\" ] && exit 0; sleep 0.05; done; exit 1")
                .exitCode,
            0)
      << "no listing update was left pending: the case is not made\n"
      << RunCommand("tail -n 5 " + ShellQuote(store.Dir() + "/log/object-server.log")).output;

  ASSERT_EQ(store.Script("stop").exitCode, 0);
  const testenv::CommandResult again = store.Script("start");
  ASSERT_EQ(again.exitCode, 0) << again.output;
  const testenv::CommandResult listed =
      store.WithToken("curl -s -H \"X-Auth-Token: $TOKEN\" \"$URL/pending\"");
  EXPECT_EQ(listed.output, "closed.txt\n");
  const testenv::CommandResult read =
      store.WithToken("curl -s -H \"X-Auth-Token: $TOKEN\" \"$URL/pending/closed.txt\"");
  EXPECT_EQ(read.output, "kept");
}

}  // namespace
