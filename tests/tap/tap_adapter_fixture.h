// The registry fixture shared by the adapter search and device tests: the warnings
// TapCreate shows are recorded in place of being looked at on screen.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tap/tap_adapter.h"
#include "tests/tap/tap_registry.h"

inline const char kGuidA[] = "{7E57AD01-0000-4000-8000-00000000000A}";
inline const char kGuidB[] = "{7E57AD01-0000-4000-8000-00000000000B}";
inline const char kGuidC[] = "{7E57AD01-0000-4000-8000-00000000000C}";

inline std::vector<std::string> g_warnings;
inline void RecordWarning(const char* text) { g_warnings.push_back(text); }

inline std::string DevicePath(const char* guid) {
  return std::string("\\\\.\\Global\\") + guid + ".tap";
}

class TapAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_warnings.clear();
    g_tapWarningObserver = RecordWarning;
  }
  void TearDown() override { g_tapWarningObserver = NULL; }

  // One TAP adapter with its connection, as an installed driver leaves it.
  void InstallAdapter(int n, const char* guid, const char* name) {
    registry_.AddAdapter(n, "taptovra", guid);
    registry_.AddConnection(guid, name);
  }

  // TapCreate is expected to fail with exactly this warning.
  void ExpectCreateFails(const std::string& warning) {
    EXPECT_EQ(TapCreate(), nullptr);
    EXPECT_EQ(g_warnings, std::vector<std::string>{warning});
    g_warnings.clear();
  }

  TapRegistry registry_;
};
