// The failure check of the network tests: the foundation tests' own, under
// the name the network tests use.
#pragma once

#include "foundation/tests/support/ExpectFailure.h"

namespace nettest {

using testenv::ExpectFailure;

}  // namespace nettest
