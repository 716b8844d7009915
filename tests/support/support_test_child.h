// Shared between the helper program and the tests that start it: the check site whose
// line number the fatal texts must carry.
#pragma once

#include "support/fatal.h"

constexpr int kHelperCheckLine = __LINE__ + 1;
inline void HelperFailingCheck(int value) { CHECK(value == 0); }
