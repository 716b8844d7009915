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

// Turns a text value that is not valid UTF-8 into the program's own text: the file was
// written in the system's legacy ANSI code page before it was read and written as UTF-8.
// Writes at most capacity bytes to out and their count to length; false when the text
// cannot be converted or its conversion needs more than capacity bytes.
typedef bool (*SettingsLegacyDecoder)(const StrView* text, char* out, u32 capacity,
                                      u32* length);

struct SettingsStore {
  HashMap* map;  // the entries' own key copies -> entries
  u8 needsSort;  // a key was added since the key list was last sorted
  PtrVector* keys;  // the key copies, in binding order until the writer sorts them
  SettingsLegacyDecoder legacyDecoder;  // NULL: every text value is taken as its bytes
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
// The reader hands each text value that is not valid UTF-8 to the decoder, and takes the
// decoder's text when it fits the value's line (key, "=" and value within kSettingsLineMax
// bytes, so that the writer's line for it reads back); otherwise the bytes as they are.
void SettingsStoreSetLegacyDecoder(SettingsStore* store, SettingsLegacyDecoder decoder);
void SettingsStoreCommitAll(SettingsStore* store);
void SettingsStoreDiscardAll(SettingsStore* store);

void SettingsEntryCommit(void* entry);
void SettingsEntryDiscard(void* entry);
void SettingsEntryFree(void* entry);

// Reads the stream to its end into pending values. False at the first rejected line (longer
// than kSettingsLineMax, without "=", or an integer outside the i32 range); the caller then
// discards every pending value. Unknown keys, blank lines and comment lines (whose first
// non-blank character is "#") are skipped; a leading UTF-8 byte-order mark is passed over.
// Text values are UTF-8; one that is not goes through the store's legacy decoder.
bool ReadSettingsFile(SettingsStore* store, FILE* stream);
// Writes "key = value" lines with the current values, sorted by key; "key=value" where the
// blanks would pass kSettingsLineMax, and no line where even that would. A failed stream
// write is a failed check.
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
