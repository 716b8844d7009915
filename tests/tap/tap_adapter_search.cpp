// The adapter search against registry entries written into the prefix.
#include "tap/tap_adapter.h"

#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/message_table.h"
#include "tests/common/fatal_capture.h"
#include "tests/tap/tap_adapter_fixture.h"

namespace {

// The holder frees the list when it leaves scope, so an ASSERT that returns early from a loop pass
// still frees it.
struct ListHolder {
  TapAdapterList* list = TapAdapterListNew();
  ~ListHolder() { TapAdapterListFree(list); }
};

TEST_F(TapAdapterTest, ComponentIdIsComparedExactly) {
  struct Case {
    const char* what;
    const char* bytes;
    DWORD size;
    DWORD type;
    bool found;
  };
  // The size counts the terminating NUL, so it is 9 for the eight letters. A REG_BINARY entry is
  // still found, so only the bytes are compared, and they must match in case and length.
  const Case cases[] = {
      {"exact", "taptovra", 9, REG_SZ, true},
      {"type not looked at", "taptovra", 9, REG_BINARY, true},
      {"upper case", "TAPTOVRA", 9, REG_SZ, false},
      {"one capital", "Taptovra", 9, REG_SZ, false},
      {"longer", "taptovrax", 10, REG_SZ, false},
      {"shorter", "taptovr", 8, REG_SZ, false},
  };
  for (const Case& c : cases) {
    TapRegistry registry;
    registry.AddAdapter(0, c.bytes, c.size, c.type, kGuidA);
    ListHolder h;
    const char* text = NULL;
    // EnumTapAdapters returns 1 for a finished search even when nothing matched; the count tells
    // whether the adapter was taken.
    ASSERT_EQ(EnumTapAdapters(h.list, &text), 1) << c.what;
    ASSERT_EQ(TapAdapterCount(h.list), c.found ? 1u : 0u) << c.what;
    if (c.found) {
      EXPECT_STREQ(TapAdapterAt(h.list, 0)->instance_id, kGuidA);
      // index is the number the adapter was added under, which is 0 here.
      EXPECT_EQ(TapAdapterAt(h.list, 0)->index, 0u);
    }
  }
}

TEST_F(TapAdapterTest, AdapterWithoutInstanceIdIsSkipped) {
  // An adapter entry without an instance id is left out, and the adapter after it is still listed.
  registry_.AddAdapter(0, "taptovra", 9, REG_SZ, NULL);
  registry_.AddAdapter(1, "taptovra", kGuidB);
  ListHolder h;
  const char* text = NULL;
  ASSERT_EQ(EnumTapAdapters(h.list, &text), 1);
  ASSERT_EQ(TapAdapterCount(h.list), 1u);
  EXPECT_STREQ(TapAdapterAt(h.list, 0)->instance_id, kGuidB);
}

// The class key lists B before A; the connections key lists A before B.
TEST_F(TapAdapterTest, ConnectionsFollowTheConnectionsKeyOrder) {
  InstallAdapter(0, kGuidB, "Tap B");
  InstallAdapter(1, kGuidA, "Tap A");
  registry_.AddDescriptions();
  // C has a connection but no TAP adapter, so it is not among the two connections kept.
  registry_.AddConnection(kGuidC, "Not a TAP adapter");
  ListHolder h;
  const char* text = NULL;
  ASSERT_EQ(EnumTapAdapters(h.list, &text), 1);
  ASSERT_EQ(TapAdapterCount(h.list), 2u);
  EXPECT_STREQ(TapAdapterAt(h.list, 0)->instance_id, kGuidB);
  ASSERT_EQ(EnumNetConnections(h.list, &text), 1);
  ASSERT_EQ(NetConnectionCount(h.list), 2u);
  EXPECT_STREQ(NetConnectionAt(h.list, 0)->instance_id, kGuidA);
  EXPECT_STREQ(NetConnectionAt(h.list, 0)->connection_name, "Tap A");
  // adapter_index ties each connection to its adapter: 1 for A and 0 for B, the reverse of the
  // connection order.
  EXPECT_EQ(NetConnectionAt(h.list, 0)->adapter_index, 1);
  EXPECT_STREQ(NetConnectionAt(h.list, 1)->instance_id, kGuidB);
  EXPECT_EQ(NetConnectionAt(h.list, 1)->adapter_index, 0);
}

TEST_F(TapAdapterTest, ConnectionNeedsAStringName) {
  struct Case {
    const char* what;
    const char* name;
    DWORD type;
    u32 kept;
  };
  // Only a REG_SZ name keeps the connection; with no connection kept, TapCreate has no device to
  // open and shows the device warning.
  const Case cases[] = {
      {"string", "Local Area Connection 2", REG_SZ, 1},
      {"no name", NULL, REG_SZ, 0},
      {"expandable string", "Local Area Connection 2", REG_EXPAND_SZ, 0},
      {"binary", "Local Area Connection 2", REG_BINARY, 0},
  };
  for (const Case& c : cases) {
    TapRegistry registry;
    registry.AddAdapter(0, "taptovra", kGuidA);
    registry.AddConnection(kGuidA, c.name, c.type);
    ListHolder h;
    const char* text = NULL;
    ASSERT_EQ(EnumTapAdapters(h.list, &text), 1);
    ASSERT_EQ(EnumNetConnections(h.list, &text), 1);
    EXPECT_EQ(NetConnectionCount(h.list), c.kept) << c.what;
    if (c.kept == 0) ExpectCreateFails(kMessageTable[kMsgTapOpenProblem]);
  }
}

TEST_F(TapAdapterTest, NoAdapterShowsTheDeviceWarning) {
  // The keys exist but are empty, so the warning is the device warning and not a missing-key text.
  registry_.CreateKeys();
  ExpectCreateFails(kMessageTable[kMsgTapOpenProblem]);
  // An adapter of another kind, with a connection, changes nothing.
  registry_.AddAdapter(0, "tap0901", kGuidA);
  registry_.AddConnection(kGuidA, "Other VPN");
  ExpectCreateFails(kMessageTable[kMsgTapOpenProblem]);
}

TEST_F(TapAdapterTest, MissingKeysAreNamedInTheWarning) {
  // The missing-key texts can only appear if neither key was in the prefix before the fixture ran.
  if (registry_.ClassKeyExisted() || registry_.ConnectionsKeyExisted()) {
    GTEST_SKIP() << "the prefix has adapter keys of its own";
  }
  ExpectCreateFails(std::string("Error opening adapter reg key ") + kTapAdapterClassKey);
  // Once the class key exists, the search reaches the connections key, whose absence gets its own
  // text.
  registry_.AddAdapter(0, "taptovra", kGuidA);
  ExpectCreateFails(std::string("Error opening network connections key ") + kTapConnectionsKey);
}

// GetAdaptersInfo under Wine lists the host's interfaces; an adapter registered under the
// name of one of them takes its address, the others keep zeros.
TEST_F(TapAdapterTest, HardwareAddressComesFromTheSystemAdapterList) {
  ULONG size = 0;
  // A null buffer asks only for the size; any answer other than ERROR_BUFFER_OVERFLOW means there
  // is no list to read.
  if (GetAdaptersInfo(NULL, &size) != ERROR_BUFFER_OVERFLOW) GTEST_SKIP() << "no interfaces";
  std::vector<u8> buffer(size);
  IP_ADAPTER_INFO* info = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
  ASSERT_EQ(GetAdaptersInfo(info, &size), static_cast<DWORD>(ERROR_SUCCESS));
  const IP_ADAPTER_INFO* host = NULL;
  for (const IP_ADAPTER_INFO* e = info; e != NULL; e = e->Next) {
    // The first interface with a six-byte address that is not all zero, and a name under 64
    // characters, becomes adapter 1's instance id.
    if (e->AddressLength == 6 && strlen(e->AdapterName) < 64) {
      static const u8 zero[6] = {};
      if (memcmp(e->Address, zero, 6) != 0) {
        host = e;
        break;
      }
    }
  }
  if (host == NULL) GTEST_SKIP() << "no interface with a hardware address";

  registry_.AddAdapter(0, "taptovra", kGuidA);
  registry_.AddAdapter(1, "taptovra", host->AdapterName);
  ListHolder h;
  const char* text = NULL;
  ASSERT_EQ(EnumTapAdapters(h.list, &text), 1);
  ASSERT_EQ(TapAdapterCount(h.list), 2u);
  // A is not in the system list, so it keeps zeros; adapter 1 takes the host interface's address.
  ASSERT_EQ(FillAdapterAddresses(h.list), 1);
  EXPECT_EQ(std::vector<u8>(TapAdapterAt(h.list, 0)->mac, TapAdapterAt(h.list, 0)->mac + 6),
            std::vector<u8>(6, 0));
  EXPECT_EQ(std::vector<u8>(TapAdapterAt(h.list, 1)->mac, TapAdapterAt(h.list, 1)->mac + 6),
            std::vector<u8>(host->Address, host->Address + 6));
}

TEST(TapAdapterList, StartsEmptyAndChecksIndices) {
  TapAdapterList* list = TapAdapterListNew();
  EXPECT_EQ(TapAdapterCount(list), 0u);
  EXPECT_EQ(NetConnectionCount(list), 0u);
  // An index past the count fails a check instead of reading outside the list, and freeing NULL is
  // accepted.
  EXPECT_CHECK_FAILS(TapAdapterAt(list, 0));
  EXPECT_CHECK_FAILS(NetConnectionAt(list, 0));
  TapAdapterListFree(list);
  TapAdapterListFree(NULL);
}

TEST(TapAdapterList, ErrorTextIsCutAndTerminated) {
  const char* text = NULL;
  // The return value is the length written, here 31 for the formatted text.
  EXPECT_EQ(TapFormatError(&text, "Error opening adapter reg key %s", "K"), 31);
  EXPECT_STREQ(text, "Error opening adapter reg key K");
  std::string longText(2000, 'x');
  const char* second = NULL;
  // A 2000-character text is cut to 1023 characters plus the terminator, and the second call hands
  // back the same buffer, so a caller must copy one text before formatting the next.
  EXPECT_EQ(TapFormatError(&second, "%s", longText.c_str()), 1023);
  EXPECT_EQ(second, text);  // one buffer, overwritten
  EXPECT_EQ(std::string(second), longText.substr(0, 1023));
}

}  // namespace
