// The failure check of the tests: runs a call that must fail and hands back
// its OVException, so a test can look at the code, the message and the
// locations the failure passed.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "foundation/errors/OVException.h"

namespace testenv {

// Runs f and returns a copy of the OVException it throws; fails the test
// (and returns an empty exception) when it throws nothing.
template <typename F>
OVException ExpectFailure(F&& f) {
  try {
    f();
  } catch (OVException& e) {
    return e;
  }
  ADD_FAILURE() << "no OVException was thrown";
  return OVException();
}

// The failure's details text up to its first 0 byte, as a test compares it.
inline std::string ErrorDetails(const OVException& e) { return static_cast<const char*>(e.GetErrorDetails()); }

}  // namespace testenv
