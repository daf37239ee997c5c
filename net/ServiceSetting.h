// ServiceSetting: one process-wide text setting of the clients of outside
// services (a host name, a domain suffix, a shared key), with its default.
//
// The manager sets these from the configuration while requests may already
// run on other threads, so every read hands out a copy of its own.
//
// Thread rule: safe for concurrent use. Never throws.
#pragma once

#include <mutex>

#include "foundation/strings/CStr.h"

class ServiceSetting {
 public:
  // defaultValue must outlive the setting (a string literal).
  explicit ServiceSetting(const char* defaultValue) : defaultValue_(defaultValue), value_(defaultValue) {}
  ServiceSetting(const ServiceSetting&) = delete;
  ServiceSetting& operator=(const ServiceSetting&) = delete;

  // Null or "" restores the default.
  void Set(const char* value) {
    std::lock_guard<std::mutex> hold(lock_);
    value_ = value != nullptr && value[0] != 0 ? value : defaultValue_;
  }
  // A copy of its own, so that a later Set does not touch the caller's text.
  CStr Get() {
    std::lock_guard<std::mutex> hold(lock_);
    return CStr(static_cast<const char*>(value_));
  }

 private:
  const char* defaultValue_;
  std::mutex lock_;
  CStr value_;
};
