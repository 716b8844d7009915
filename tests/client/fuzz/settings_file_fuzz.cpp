// Feeds arbitrary bytes as a settings file to the ten settings of the controller. A rejected
// file must leave every default in force; a file that is taken must survive being written
// and read back unchanged. Text values that are not UTF-8 go through a legacy decoder as
// the controller's do (here ISO 8859-1, which refuses a text that starts with "!").
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/settings_store.h"
#include "tests/client/settings_load.h"

namespace {


struct Holders {
  StringSetting* strings[3];
  IntSetting* ints[7];

  Holders() {
    strings[0] = StringSettingNew(259, "C:\\tether\\adb.exe");
    strings[1] = StringSettingNew(64, "Global\\{F58BBF3E-C9Cf-11E0-A8DB-0000001A2B3C}");
    strings[2] = StringSettingNew(256, "");
    const i32 defaults[7] = {0, 0, 0, 1, 4081, 0, 0};
    for (int i = 0; i < 7; ++i) ints[i] = IntSettingNew(defaults[i]);
  }
  ~Holders() {
    for (StringSetting* s : strings) StringSettingFree(s);
    for (IntSetting* s : ints) IntSettingFree(s);
  }
  SettingsStore* Store() {
    static const char* const kInts[7] = {"adb_persists", "adb_poll",    "auto_connect",
                                         "autostart_activity", "listen_port", "htc_enabled",
                                         "manual_forward"};
    SettingsStore* store = SettingsStoreNew();
    SettingsStoreBindString(store, "adb_path", strings[0]);
    for (int i = 0; i < 7; ++i) SettingsStoreBindInt(store, kInts[i], ints[i]);
    SettingsStoreBindString(store, "mutex_name", strings[1]);
    SettingsStoreBindString(store, "device", strings[2]);
    SettingsStoreSetLegacyDecoder(store, Latin1Decoder);
    return store;
  }
};

// Reads the bytes as the controller loads a file: commit when taken, discard when not.
bool Load(Holders& h, const void* data, size_t size) {
  if (size == 0) return true;
  FILE* f = fmemopen(const_cast<void*>(data), size, "r");
  if (f == NULL) abort();
  bool ok = LoadSettingsAsController(h.Store(), f);
  fclose(f);
  return ok;
}

std::string Save(Holders& h) {
  char* buffer = NULL;
  size_t size = 0;
  FILE* f = open_memstream(&buffer, &size);
  if (f == NULL) abort();
  SettingsStore* store = h.Store();
  WriteSettingsFile(store, f);
  SettingsStoreFree(store);
  fclose(f);
  std::string out(buffer, size);
  free(buffer);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  static const std::string kDefaults = [] {
    Holders h;
    return Save(h);
  }();

  Holders h;
  bool ok = Load(h, data, size);
  std::string written = Save(h);
  if (!ok) {
    if (written != kDefaults) __builtin_trap();
    return 0;
  }
  Holders back;
  if (!Load(back, written.data(), written.size())) __builtin_trap();
  if (Save(back) != written) __builtin_trap();
  return 0;
}
