// Binds the settings file's keys to the controller's setting holders and reads and writes
// the file through them. A store lives for one read or one write; it owns its entries and
// key copies, never the holders.
#pragma once

#include <cstdio>

#include "client/setting_value.h"
#include "support/basic_types.h"
#include "support/hash_map.h"
#include "support/ptr_vector.h"

enum SettingKind {
  kSettingInt = 0,
  kSettingString = 1,
};

struct SettingsEntry {
  char* key;  // owned, NUL-terminated
  i32 kind;   // SettingKind
  void* setting;  // IntSetting or StringSetting, not owned
};

struct SettingsStore {
  HashMap* map;  // the entries' own key copies -> entries
  u8 needsSort;  // a key was added since the key list was last sorted
  PtrVector* keys;  // the key copies, in binding order until the writer sorts them
};

// What the name of a rejected settings file's kept copy adds to the file's own name.
const char kSettingsRejectedSuffix[] = ".bad";

// The longest line the reader takes, without its newline.
const u32 kSettingsLineMax = 1022;

SettingsStore* SettingsStoreNew(void);
void SettingsStoreFree(SettingsStore* store);
// A key bound before keeps its place and takes the new kind and holder.
void SettingsStoreBindString(SettingsStore* store, const char* key, StringSetting* setting);
void SettingsStoreBindInt(SettingsStore* store, const char* key, IntSetting* setting);
void SettingsStoreCommitAll(SettingsStore* store);
void SettingsStoreDiscardAll(SettingsStore* store);

void SettingsEntryCommit(void* entry);
void SettingsEntryDiscard(void* entry);
void SettingsEntryFree(void* entry);

// Reads the stream to its end into pending values. False at the first rejected line (longer
// than kSettingsLineMax, without "=", or an integer outside the i32 range); the caller then
// discards every pending value. Unknown keys, blank lines and comment lines (whose first
// non-blank character is "#") are skipped; a leading UTF-8 byte-order mark is passed over.
bool ReadSettingsFile(SettingsStore* store, FILE* stream);
// Writes "key = value" lines with the current values, sorted by key. A failed stream write
// is a failed check.
void WriteSettingsFile(SettingsStore* store, FILE* stream);
// strcmp of the keys that the two arguments point at.
int SettingsCompareKeys(const void* a, const void* b);

// Writes the file at path through a temporary file beside it, which then replaces path, so
// an interrupted or failed write leaves the earlier file whole. False when path was not
// replaced (the temporary file could not be made, written out or moved).
bool WriteSettingsFileReplacing(SettingsStore* store, const char* path);

// Copies the file at path byte for byte to path followed by kSettingsRejectedSuffix,
// replacing an older copy only once the new one is whole. False when no copy was made.
bool KeepRejectedSettingsFile(const char* path);
