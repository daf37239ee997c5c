// The login of a Nimbox online disk at the local object store, for the tests
// of the helper-server clients: Swift's own login on the TLS endpoint gives
// what the account service hands the online-disk layer for such a disk.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "foundation/strings/CStr.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/HTTPResult.h"
#include "net/NXRequest.h"
#include "net/TamberHTTP.h"
#include "net/tests/support/ObjectStoreEnv.h"

namespace nimboxtest {

// The test store's certificate joins the program's CA bundle of this test
// process (its folders are private to the run).
inline void TrustStoreCertificate(const objectstore::ObjectStoreEnv& env) {
  static std::once_flag once;
  std::call_once(once, [&] {
    const std::string bundle(GetCACertificatePath());
    ASSERT_FALSE(bundle.empty());
    const std::string certificate = testenv::ReadWholeFile(env.CAFile());
    ASSERT_FALSE(certificate.empty()) << env.CAFile();
    const std::string current = testenv::ReadWholeFile(bundle);
    if (current.find(certificate) == std::string::npos) testenv::WriteWholeFile(bundle, current + "\n" + certificate);
  });
}

// The storage location without its scheme, and the token (the store's
// certificate trusted first). False when the store refuses the login or its
// answer lacks either value.
inline bool NimboxLogin(const objectstore::ObjectStoreEnv& env, std::string& location, std::string& token) {
  TrustStoreCertificate(env);
  CStr host, path;
  bool isSSL = false;
  if (!ParseHTTPURL(env.Get("OBJSTORE_TLS_AUTH_URL").c_str(), host, path, isSSL)) return false;
  TamberHTTP http;
  const CStr extra(("X-Auth-User: " + env.SwiftUser() + "\r\nX-Auth-Key: " + env.SwiftKey() + "\r\n").c_str());
  HTTPResult result;
  http.MakeGetRequest(result, isSSL, host, path, &extra, 20);
  CStr url, tokenText;
  if (result.status != 200 || !GetHeaderValue("X-Storage-Url: ", result.headers, url) ||
      !GetHeaderValue("X-Storage-Token: ", result.headers, tokenText)) {
    return false;
  }
  location = static_cast<const char*>(url);
  if (location.rfind("https://", 0) == 0) location.erase(0, 8);
  token = static_cast<const char*>(tokenText);
  return !location.empty() && !token.empty();
}

// A new request logged in at the store and pointed at a new container of
// that name. Null, with the reason in error, when the login fails; throws
// what creating the container throws.
inline std::unique_ptr<NXRequest> OpenNimboxContainer(const objectstore::ObjectStoreEnv& env,
                                                      const std::string& container, std::string& error) {
  std::string location, token;
  if (!NimboxLogin(env, location, token)) {
    error = "Nimbox login at the store failed";
    return nullptr;
  }
  auto request = std::make_unique<NXRequest>();
  request->SetStorageInfo(location.c_str(), token.c_str(), false);
  request->CreateAndSetBucket(container.c_str(), nullptr);
  return request;
}

}  // namespace nimboxtest
