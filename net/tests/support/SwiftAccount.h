// The test store's Swift API on its plain endpoint, for fixtures that put
// many objects in place or names that other clients would change: one login
// per object, then plain requests. Names go into the path percent-encoded
// but with their "." and ".." segments as they are (the HTTP client sends
// the path as given), so an object is stored under exactly the name asked
// for.
//
// PutMany stores a set of objects with Swift's bulk upload: a tar archive
// whose members become the objects, a few archives at once, so that a
// fixture of a thousand objects costs the store a handful of requests
// instead of a thousand signed ones. DeleteMany removes objects the same
// way with the bulk delete.
//
// Failures: the test's own (ADD_FAILURE with the store's answer); the
// calls return false then.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/strings/CStr.h"
#include "foundation/strings/TamberText.h"
#include "net/HTTPResult.h"
#include "net/TamberHTTP.h"
#include "net/tests/support/ObjectStoreEnv.h"

namespace swifttest {

class SwiftAccount {
 public:
  explicit SwiftAccount(const objectstore::ObjectStoreEnv& env) : SwiftAccount(env, env.SwiftUser(), env.SwiftKey()) {}
  // Another account of the store: its Swift user ("account:user", also its
  // S3 access key) and key (its S3 secret key).
  SwiftAccount(const objectstore::ObjectStoreEnv& env, std::string user, std::string key)
      : env_(env), user_(std::move(user)), key_(std::move(key)) {
    CStr authPath;
    bool ssl = false;
    if (!ParseHTTPURL(env.SwiftAuthURL().c_str(), host_, authPath, ssl) || ssl) {
      ADD_FAILURE() << "the store's Swift login address does not read: " << env.SwiftAuthURL();
      return;
    }
    authPath_ = static_cast<const char*>(authPath);
    std::string why;
    for (int attempt = 1; attempt <= kAttempts && !LogIn(&why); ++attempt) Pause(attempt);
    if (token_.empty()) ADD_FAILURE() << "the store refused the Swift login: " << why;
  }

  bool ok() const { return !token_.empty(); }

  // Stores data under name, exactly as named.
  bool Put(const std::string& container, const std::string& name, const std::string& data) {
    HTTPResult result;
    SendWithRetries(TamberHTTP::kPut, ObjectPath(container, name), "", data, nullptr, result);
    return Check(result, "PUT " + name);
  }

  // The container's names under prefix, in the store's order.
  std::vector<std::string> Names(const std::string& container, const std::string& prefix = "") {
    std::vector<std::string> names;
    std::string marker;
    for (;;) {
      std::string query = "?format=plain&prefix=" + Encode(prefix, true);
      if (!marker.empty()) query += "&marker=" + Encode(marker, true);
      HTTPResult result;
      SendWithRetries(TamberHTTP::kGet, ContainerPath(container) + query, "", "", nullptr, result);
      if (!Check(result, "listing " + container)) return names;
      const std::string text(static_cast<const char*>(result.body), static_cast<size_t>(result.body.Len()));
      size_t added = 0;
      for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        names.push_back(text.substr(pos, end - pos));
        ++added;
        pos = end + 1;
      }
      if (added == 0) return names;
      marker = names.back();
    }
  }

  // Stores every object of objects (name to content) with the bulk upload,
  // in `archives` archives sent at once.
  bool PutMany(const std::string& container, const std::map<std::string, std::string>& objects,
               int archives = 16) {
    std::vector<std::string> tars(static_cast<size_t>(std::max(1, archives)));
    size_t i = 0;
    for (const auto& [name, data] : objects) {
      if (!AddTarMember(tars[i++ % tars.size()], name, data)) return false;
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (std::string& tar : tars) {
      if (tar.empty()) continue;
      tar.append(1024, '\0');  // the archive's end
      senders.emplace_back([&, this] {
        HTTPResult result;
        // Storing a member again is harmless: a failed archive is sent whole.
        SendWithRetries(TamberHTTP::kPut, ContainerPath(container) + "?extract-archive=tar",
                        "Accept: application/json\r\n", tar, "\"Number Files Created\"", result);
        if (!CheckBulk(result, "\"Number Files Created\"", true)) ++failures;
      });
    }
    for (std::thread& t : senders) t.join();
    return failures == 0;
  }

  // Deletes the named objects of container with the bulk delete, in
  // `requests` requests at once (each takes up to a thousand names): the
  // store works through one request's names a few at a time.
  bool DeleteMany(const std::string& container, const std::vector<std::string>& names, int requests = 8) {
    if (names.empty()) return true;
    const size_t per = std::min<size_t>(1000, (names.size() + static_cast<size_t>(std::max(1, requests)) - 1) /
                                                  static_cast<size_t>(std::max(1, requests)));
    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (size_t start = 0; start < names.size(); start += per) {
      senders.emplace_back([&, start, this] {
        std::string body;
        for (size_t i = start; i < std::min(names.size(), start + per); ++i) {
          body += "/" + Encode(container, false) + "/" + Encode(names[i], false) + "\n";
        }
        HTTPResult result;
        SendWithRetries(TamberHTTP::kPost, accountPath_ + "?bulk-delete",
                        "Accept: application/json\r\nContent-Type: text/plain\r\n", body, "\"Number Deleted\"", result);
        if (!CheckBulk(result, "\"Number Deleted\"", true)) ++failures;
      });
    }
    for (std::thread& t : senders) t.join();
    return failures == 0;
  }

 private:
  struct Body {
    const std::string* data;
    size_t at = 0;
    static bool Read(char* buffer, int* count, int capacity, void* self) {
      Body* b = static_cast<Body*>(self);
      const size_t n = std::min(b->data->size() - b->at, static_cast<size_t>(std::max(capacity, 0)));
      memcpy(buffer, b->data->data() + b->at, n);
      b->at += n;
      *count = static_cast<int>(n);
      return true;
    }
    static bool Rewind(void* self) {
      static_cast<Body*>(self)->at = 0;
      return true;
    }
  };

  // Percent-encodes a name for a path (slashes kept) or a query value.
  static std::string Encode(const std::string& text, bool query) {
    return static_cast<const char*>(URLEncode(text.c_str(), false, query, kURLSafeCharacters));
  }
  std::string ContainerPath(const std::string& container) const { return accountPath_ + "/" + Encode(container, false); }
  std::string ObjectPath(const std::string& container, const std::string& name) const {
    return ContainerPath(container) + "/" + Encode(name, false);
  }

  // A crowded machine's store answers 503 when its servers do not answer in
  // time, and 401 when its token cache does not: each request is made again
  // a few times (after a fresh login for a 401), as a real client would.
  static constexpr int kAttempts = 5;
  static void Pause(int attempt) { std::this_thread::sleep_for(std::chrono::seconds(attempt)); }

  bool LogIn(std::string* why) {
    TamberHTTP http;
    const CStr login(("X-Auth-User: " + user_ + "\r\nX-Auth-Key: " + key_ + "\r\n").c_str());
    HTTPResult result;
    http.MakeGetRequest(result, false, host_, authPath_.c_str(), &login, 60);
    CStr url, token;
    if (result.status / 100 != 2 || !GetHeaderValue("X-Storage-Url: ", result.headers, url) ||
        !GetHeaderValue("X-Auth-Token: ", result.headers, token)) {
      *why = std::to_string(result.status) + " " + static_cast<const char*>(result.headers);
      return false;
    }
    // The account's path is set by the first login, before any thread
    // shares this object; a later login only renews the token.
    if (accountPath_.empty()) {
      CStr urlHost, urlPath;
      bool ssl = false;
      ParseHTTPURL(url, urlHost, urlPath, ssl);
      accountPath_ = static_cast<const char*>(urlPath);
    }
    std::lock_guard<std::mutex> hold(tokenLock_);
    token_ = static_cast<const char*>(token);
    return true;
  }

  // bulkCountField: the request is a bulk one, whole when its answer's body
  // says so (see CheckBulk).
  void SendWithRetries(int method, const std::string& path, const std::string& headers, const std::string& body,
                       const char* bulkCountField, HTTPResult& result) {
    for (int attempt = 1;; ++attempt) {
      Send(method, path, headers, body, result);
      const bool done = bulkCountField != nullptr ? CheckBulk(result, bulkCountField, false) : result.status / 100 == 2;
      if (done || attempt == kAttempts || (result.status / 100 == 4 && result.status != 401)) return;
      const std::string text(static_cast<const char*>(result.body), static_cast<size_t>(result.body.Len()));
      if (result.status == 401 || text.find("401 Unauthorized") != std::string::npos) {
        std::string why;
        LogIn(&why);
      }
      Pause(attempt);
    }
  }

  void Send(int method, const std::string& path, const std::string& headers, const std::string& body,
            HTTPResult& result) {
    TamberHTTP http;
    std::string token;
    {
      std::lock_guard<std::mutex> hold(tokenLock_);
      token = token_;
    }
    const CStr extra(("X-Auth-Token: " + token + "\r\n" + headers).c_str());
    Body source{&body};
    const bool withBody = method == TamberHTTP::kPut || method == TamberHTTP::kPost;
    // A bulk request answers once it has handled every member: no stall
    // limit shorter than the test's own.
    http.MakeRequest(result, false, method, host_, path.c_str(), &extra, 600, withBody ? &source : nullptr, nullptr,
                     nullptr, withBody ? &Body::Read : nullptr, withBody ? static_cast<int64>(body.size()) : 0,
                     nullptr, 0, false, withBody ? &Body::Rewind : nullptr, withBody ? &source : nullptr, nullptr,
                     nullptr, 0);
  }

  static bool Check(const HTTPResult& result, const std::string& what) {
    if (result.status / 100 == 2) return true;
    ADD_FAILURE() << what << ": the store answered " << result.status << " "
                  << static_cast<const char*>(result.body);
    return false;
  }

  // A bulk answer is 200 at once; whether every member was handled is in
  // its body: an empty error list and a 2xx "Response Status".
  static bool CheckBulk(const HTTPResult& result, const char* countField, bool report) {
    const std::string body(static_cast<const char*>(result.body), static_cast<size_t>(result.body.Len()));
    const bool whole = result.status / 100 == 2 && body.find(countField) != std::string::npos &&
                       body.find("\"Errors\": []") != std::string::npos &&
                       body.find("\"Response Status\": \"2") != std::string::npos;
    if (!whole && report) ADD_FAILURE() << "bulk request: the store answered " << result.status << " " << body;
    return whole;
  }

  // A ustar member: a long name is split at a slash into prefix and name.
  static bool AddTarMember(std::string& tar, const std::string& name, const std::string& data) {
    char header[512] = {};
    std::string prefix;
    std::string base = name;
    if (name.size() > 100) {
      const size_t slash = name.rfind('/', name.size() - 1);
      if (slash == std::string::npos || slash > 155 || name.size() - slash - 1 > 100) {
        ADD_FAILURE() << "a name too long for a tar member: " << name;
        return false;
      }
      prefix = name.substr(0, slash);
      base = name.substr(slash + 1);
    }
    memcpy(header, base.data(), base.size());
    snprintf(header + 100, 8, "%07o", 0644);
    snprintf(header + 108, 8, "%07o", 0);
    snprintf(header + 116, 8, "%07o", 0);
    snprintf(header + 124, 12, "%011llo", static_cast<unsigned long long>(data.size()));
    snprintf(header + 136, 12, "%011o", 0);
    header[156] = '0';
    memcpy(header + 257, "ustar", 6);
    memcpy(header + 263, "00", 2);
    memcpy(header + 345, prefix.data(), prefix.size());
    memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    snprintf(header + 148, 8, "%06o", sum);
    header[155] = ' ';
    tar.append(header, sizeof(header));
    tar += data;
    tar.append((512 - data.size() % 512) % 512, '\0');
    return true;
  }

  const objectstore::ObjectStoreEnv& env_;
  std::string user_;
  std::string key_;
  CStr host_;
  std::string authPath_;
  std::string accountPath_;
  std::mutex tokenLock_;
  std::string token_;
};

}  // namespace swifttest
