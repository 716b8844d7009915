// The registry keys that the adapter search reads, written for one test into the Wine
// prefix the test runs in and removed afterwards. Only entries of our own (subkeys named
// 7E57... and {7E57...}) are added and removed; a key that did not exist before is
// created with a marker value and removed whole.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tap/tap_adapter.h"

class TapRegistry {
 public:
  TapRegistry() {
    classExisted_ = KeyExistsUnmarked(kTapAdapterClassKey);
    connectionsExisted_ = KeyExistsUnmarked(kTapConnectionsKey);
    networkExisted_ = connectionsExisted_ || KeyExistsUnmarked(NetworkKey().c_str());
    Clean();
  }
  ~TapRegistry() { Clean(); }
  TapRegistry(const TapRegistry&) = delete;
  TapRegistry& operator=(const TapRegistry&) = delete;

  // Whether the keys were there before the test (then they are never removed).
  bool ClassKeyExisted() const { return classExisted_; }
  bool ConnectionsKeyExisted() const { return connectionsExisted_; }

  void CreateKeys() {
    Close(Ensure(kTapAdapterClassKey));
    Close(Ensure(kTapConnectionsKey));
  }

  // An adapter subkey "7E57<n>" with a ComponentId of the given bytes and type; a NULL
  // instance id leaves NetCfgInstanceId out.
  void AddAdapter(int n, const void* component, DWORD componentBytes, DWORD componentType,
                  const char* instanceId) {
    HKEY classKey = Ensure(kTapAdapterClassKey);
    HKEY key = Create(classKey, ("7E57" + std::to_string(n)).c_str());
    ASSERT_EQ(RegSetValueExA(key, "ComponentId", 0, componentType,
                             static_cast<const BYTE*>(component), componentBytes),
              ERROR_SUCCESS);
    if (instanceId != NULL) SetString(key, "NetCfgInstanceId", instanceId, REG_SZ);
    Close(key);
    Close(classKey);
  }

  void AddAdapter(int n, const char* componentId, const char* instanceId) {
    AddAdapter(n, componentId, static_cast<DWORD>(strlen(componentId) + 1), REG_SZ, instanceId);
  }

  // A connection subkey named by the instance id, with Connection\Name of the given type;
  // a NULL name leaves the value out.
  void AddConnection(const char* instanceId, const char* name, DWORD type = REG_SZ) {
    HKEY connections = Ensure(kTapConnectionsKey);
    std::string path = std::string(instanceId) + "\\Connection";
    HKEY key = Create(connections, path.c_str());
    if (name != NULL) SetString(key, "Name", name, type);
    Close(key);
    Close(connections);
  }

  // The "Descriptions" subkey that Windows keeps beside the connections; left in place
  // when it is there already.
  void AddDescriptions() {
    HKEY connections = Ensure(kTapConnectionsKey);
    HKEY existing;
    bool had = RegOpenKeyExA(connections, "Descriptions", 0, KEY_READ, &existing) == ERROR_SUCCESS;
    if (had) RegCloseKey(existing);
    Close(Create(connections, "Descriptions"));
    Close(connections);
    if (!had && connectionsExisted_) descriptionsMine_ = true;
  }

 private:
  static bool KeyExistsUnmarked(const char* path) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    bool marked = RegQueryValueExA(key, kMarker, NULL, NULL, NULL, NULL) == ERROR_SUCCESS;
    RegCloseKey(key);
    return !marked;
  }

  HKEY Ensure(const char* path) {
    HKEY key;
    DWORD disposition = 0;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key,
                              &disposition),
              ERROR_SUCCESS);
    if (disposition == REG_CREATED_NEW_KEY) {
      DWORD one = 1;
      RegSetValueExA(key, kMarker, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    }
    return key;
  }

  static HKEY Create(HKEY parent, const char* path) {
    HKEY key = NULL;
    EXPECT_EQ(RegCreateKeyExA(parent, path, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL),
              ERROR_SUCCESS);
    return key;
  }

  static void SetString(HKEY key, const char* name, const char* value, DWORD type) {
    EXPECT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(value),
                             static_cast<DWORD>(strlen(value) + 1)),
              ERROR_SUCCESS);
  }

  static void Close(HKEY key) {
    if (key != NULL) RegCloseKey(key);
  }

  // Removes our subkeys of a key that was there before, or the whole key we created.
  void CleanKey(const char* path, bool existed, const char* prefix) {
    if (!existed) {
      RegDeleteTreeA(HKEY_LOCAL_MACHINE, path);
      return;
    }
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    std::vector<std::string> ours;
    for (DWORD i = 0;; i++) {
      char name[256];
      DWORD length = sizeof name;
      if (RegEnumKeyExA(key, i, name, &length, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) break;
      if (strncmp(name, prefix, strlen(prefix)) == 0) ours.push_back(name);
    }
    for (const std::string& name : ours) RegDeleteTreeA(key, name.c_str());
    RegCloseKey(key);
  }

  // The parent of the connections key, which a prefix may lack as well.
  static std::string NetworkKey() {
    std::string path = kTapConnectionsKey;
    return path.substr(0, path.find_last_of('\\'));
  }

  void Clean() {
    CleanKey(kTapAdapterClassKey, classExisted_, "7E57");
    CleanKey(kTapConnectionsKey, connectionsExisted_, "{7E57");
    if (!networkExisted_) RegDeleteKeyA(HKEY_LOCAL_MACHINE, NetworkKey().c_str());
    if (descriptionsMine_) {
      std::string path = std::string(kTapConnectionsKey) + "\\Descriptions";
      RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
      descriptionsMine_ = false;
    }
  }

  static constexpr const char* kMarker = "TetherTestCreated";
  bool classExisted_;
  bool connectionsExisted_;
  bool networkExisted_;
  bool descriptionsMine_ = false;
};
