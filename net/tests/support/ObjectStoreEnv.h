// The local object store of a test run, as the tests see it.
//
// The CTest fixture "objectstore" starts one store (Swift with the S3 layer,
// on 127.0.0.1) before the tests of a run and sets OBJSTORE_ENV to the file
// in which the store describes itself: lines `export NAME='value'`. Tests
// share the store, so every test works in buckets (containers) of its own,
// named by UniqueBucketName.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace objectstore {

// How long a vault run under test waits for the store to list a database
// copy it has just written. The local store usually lists it at once, and
// the wait ends with the first listing that holds it; on a crowded machine
// the container server can answer a listing from before its last updates.
constexpr int kListingWaitMs = 30000;

struct ObjectStoreEnv {
  bool loaded = false;
  std::string error;  // why loading failed
  std::map<std::string, std::string> values;

  // A value of the env file; "" when absent.
  std::string Get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }

  // Swift: auth URL, user "account:user", key.
  std::string SwiftAuthURL() const { return Get("OBJSTORE_SWIFT_AUTH_URL"); }
  std::string SwiftUser() const { return Get("OBJSTORE_SWIFT_USER"); }
  std::string SwiftKey() const { return Get("OBJSTORE_SWIFT_KEY"); }
  // S3: "127.0.0.1:port" of the plain endpoint, access key and secret.
  std::string S3Host() const { return Get("OBJSTORE_S3_HOST"); }
  std::string S3AccessKey() const { return Get("OBJSTORE_S3_ACCESS_KEY"); }
  std::string S3SecretKey() const { return Get("OBJSTORE_S3_SECRET_KEY"); }
  // The Swift account that holds the S3 key's buckets as its containers:
  // the store's account prefix "AUTH_" and the key's part before ':'
  // ("test:tester" is account "AUTH_test").
  std::string S3SwiftAccount() const {
    const std::string key = S3AccessKey();
    return "AUTH_" + key.substr(0, key.find(':'));
  }
  // TLS: "localhost:port" of the HTTPS endpoint and the CA file that
  // verifies its certificate.
  std::string TLSHost() const { return Get("OBJSTORE_TLS_S3_HOST"); }
  std::string CAFile() const { return Get("OBJSTORE_CA_FILE"); }
  // The data folder of the store (its TLS key lies in tls/).
  std::string DataDir() const { return Get("OBJSTORE_DIR"); }
};

// Reads the env file named by the environment variable variable (lines
// `export NAME='value' ...`); a file that cannot be read, or no variable,
// gives an environment that is not loaded and says why.
inline ObjectStoreEnv LoadEnvFile(const char* variable) {
  ObjectStoreEnv e;
  const char* path = std::getenv(variable);
  if (path == nullptr || *path == 0) {
    e.error = std::string(variable) + " is not set: run the test through ctest, whose fixture starts the store";
    return e;
  }
  std::ifstream in(path);
  if (!in) {
    e.error = std::string("cannot read ") + path + " (did the store's start fail?)";
    return e;
  }
  std::string line;
  while (std::getline(in, line)) {
    // export NAME='value' [NAME='value' ...]
    size_t pos = line.rfind("export ", 0) == 0 ? 7 : 0;
    while (pos < line.size()) {
      const size_t eq = line.find('=', pos);
      if (eq == std::string::npos) break;
      const std::string name = line.substr(pos, eq - pos);
      if (eq + 1 >= line.size() || line[eq + 1] != '\'') break;
      const size_t close = line.find('\'', eq + 2);
      if (close == std::string::npos) break;
      e.values[name] = line.substr(eq + 2, close - eq - 2);
      pos = close + 1;
      while (pos < line.size() && line[pos] == ' ') ++pos;
    }
  }
  e.loaded = !e.values.empty();
  if (!e.loaded) e.error = std::string(path) + " holds no values";
  return e;
}

// Reads the file named by OBJSTORE_ENV once per process.
inline const ObjectStoreEnv& GetObjectStoreEnv() {
  static const ObjectStoreEnv env = LoadEnvFile("OBJSTORE_ENV");
  return env;
}

// Fails the current test (and returns) when the store is not there.
#define REQUIRE_OBJECT_STORE(env)                                  \
  const ::objectstore::ObjectStoreEnv& env = ::objectstore::GetObjectStoreEnv(); \
  ASSERT_TRUE(env.loaded) << env.error

// A bucket name no other test of any process uses: the running test's name,
// the process id and a counter, made DNS-compliant (lower case, digits and
// '-', 3 to 63 characters), which both S3 and Swift accept.
inline std::string UniqueBucketName() {
  static std::atomic<int> counter{0};
  std::string base;
  if (const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    base = std::string(info->test_suite_name()) + "-" + info->name();
  } else {
    base = "test";
  }
  std::string name;
  for (char c : base) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) {
      name += static_cast<char>(std::tolower(u));
    } else if (!name.empty() && name.back() != '-') {
      name += '-';
    }
  }
  const std::string suffix = "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  if (name.size() + suffix.size() > 63) name.resize(63 - suffix.size());
  while (!name.empty() && name.back() == '-') name.pop_back();
  if (name.empty()) name = "b";
  return name + suffix;
}

}  // namespace objectstore
