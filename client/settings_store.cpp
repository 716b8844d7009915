#include "client/settings_store.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "client/file_replace.h"
#include "support/fatal.h"
#include "support/strview.h"
#include "support/utf8.h"

namespace {

const i32 kSettingsMapCapacity = 32;
// One line of at most kSettingsLineMax bytes, its newline and the NUL.
const u32 kSettingsReadBuffer = 1024;
const char kSettingsTempSuffix[] = ".tmp";
const char kUtf8Bom[3] = {'\xEF', '\xBB', '\xBF'};

char* CopyKey(const char* key) {
  size_t length = strlen(key);
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy == NULL) FatalErrorCode(kErrorMalloc);
  memcpy(copy, key, length + 1);
  return copy;
}

void SettingsStoreBind(SettingsStore* store, const char* key, SettingKind kind, void* setting) {
  SettingsEntry* entry = static_cast<SettingsEntry*>(HashMapGet(store->map, key));
  if (entry != NULL) {
    entry->kind = kind;
    entry->setting = setting;
    return;
  }
  entry = static_cast<SettingsEntry*>(malloc(sizeof(SettingsEntry)));
  if (entry == NULL) FatalErrorCode(kErrorMalloc);
  entry->key = CopyKey(key);
  entry->kind = kind;
  entry->setting = setting;
  HashMapPut(store->map, entry->key, entry);
  PtrVectorPush(store->keys, entry->key);
  store->needsSort = 1;
}

// strtol over the NUL-terminated value; false when the number leaves the i32 range
// (long is 32 bits on Windows and 64 bits elsewhere, so both limits are checked).
bool ParseSettingInt(const char* text, i32* out) {
  errno = 0;
  long value = strtol(text, NULL, 10);
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
  *out = static_cast<i32>(value);
  return true;
}

// Bytes that end a line early when read back: LF everywhere, and on Windows Ctrl-Z, which
// ends a text-mode read. Written raw, the rest of the value would become a line of its own
// (which could set another key or get the whole file rejected) or hide the lines after it.
bool EndsLine(char byte) {
#ifdef _WIN32
  if (byte == 0x1A) return true;
#endif
  return byte == '\n';
}

// A NUL-terminated copy of a text value for fputs, cut before a byte that ends the line.
char* CopyValueForLine(const StrView* value) {
  u32 length = 0;
  while (length < value->length && !EndsLine(value->data[length])) ++length;
  char* copy = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (copy == NULL) FatalErrorCode(kErrorMalloc);
  if (length != 0) memcpy(copy, value->data, length);
  copy[length] = 0;
  return copy;
}

void PutChecked(const char* text, FILE* stream) { CHECK(fputs(text, stream) >= 0); }

// A heap copy of path followed by suffix.
char* PathWithSuffix(const char* path, const char* suffix) {
  size_t pathLength = strlen(path);
  size_t suffixLength = strlen(suffix);
  char* out = static_cast<char*>(malloc(pathLength + suffixLength + 1));
  if (out == NULL) FatalErrorCode(kErrorMalloc);
  memcpy(out, path, pathLength);
  memcpy(out + pathLength, suffix, suffixLength + 1);
  return out;
}

// Copies source byte for byte into the open stream; false on a read or write error.
bool CopyBytes(FILE* source, FILE* target) {
  char buffer[4096];
  for (;;) {
    size_t n = fread(buffer, 1, sizeof buffer, source);
    if (n != 0 && fwrite(buffer, 1, n, target) != n) return false;
    if (n < sizeof buffer) return ferror(source) == 0;
  }
}

}  // namespace

SettingsStore* SettingsStoreNew(void) {
  SettingsStore* store = static_cast<SettingsStore*>(malloc(sizeof(SettingsStore)));
  if (store == NULL) FatalErrorCode(kErrorMalloc);
  store->map = HashMapNew(kSettingsMapCapacity, StringHash, StringEqual);
  store->needsSort = 0;
  store->keys = PtrVectorNew();
  store->legacyDecoder = NULL;
  return store;
}

void SettingsEntryCommit(void* value) {
  SettingsEntry* entry = static_cast<SettingsEntry*>(value);
  if (entry->kind == kSettingInt) {
    IntSettingCommit(static_cast<IntSetting*>(entry->setting));
  } else if (entry->kind == kSettingString) {
    StringSettingCommit(static_cast<StringSetting*>(entry->setting));
  }
}

void SettingsEntryDiscard(void* value) {
  SettingsEntry* entry = static_cast<SettingsEntry*>(value);
  if (entry->kind == kSettingInt) {
    IntSettingDiscard(static_cast<IntSetting*>(entry->setting));
  } else if (entry->kind == kSettingString) {
    StringSettingDiscard(static_cast<StringSetting*>(entry->setting));
  }
}

void SettingsEntryFree(void* value) {
  SettingsEntry* entry = static_cast<SettingsEntry*>(value);
  free(entry->key);
  free(entry);
}

void SettingsStoreFree(SettingsStore* store) {
  if (store == NULL) return;
  HashMapForEachValue(store->map, SettingsEntryFree);
  HashMapFree(store->map);
  PtrVectorFree(store->keys);
  free(store);
}

void SettingsStoreBindString(SettingsStore* store, const char* key, StringSetting* setting) {
  SettingsStoreBind(store, key, kSettingString, setting);
}

void SettingsStoreBindInt(SettingsStore* store, const char* key, IntSetting* setting) {
  SettingsStoreBind(store, key, kSettingInt, setting);
}

void SettingsStoreSetLegacyDecoder(SettingsStore* store, SettingsLegacyDecoder decoder) {
  store->legacyDecoder = decoder;
}

void SettingsStoreCommitAll(SettingsStore* store) {
  HashMapForEachValue(store->map, SettingsEntryCommit);
}

void SettingsStoreDiscardAll(SettingsStore* store) {
  HashMapForEachValue(store->map, SettingsEntryDiscard);
}

int SettingsCompareKeys(const void* a, const void* b) {
  return strcmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

bool ReadSettingsFile(SettingsStore* store, FILE* stream) {
  char line[kSettingsReadBuffer];
  bool first = true;
  for (;;) {
    if (fgets(line, sizeof line, stream) == NULL) return true;
    bool atStart = first;
    first = false;
    size_t read = strlen(line);
    if (read == 0) continue;
    if (line[read - 1] != '\n' && feof(stream) == 0) {
      // A read error ends the read like the end of the file; its cut line is not taken.
      if (ferror(stream) != 0) return true;
      return false;  // longer than kSettingsLineMax, or a NUL inside the line
    }

    StrView content = {line, static_cast<u32>(read)};
    // Some editors put a UTF-8 byte-order mark before the first line.
    if (atStart && read >= sizeof kUtf8Bom && memcmp(line, kUtf8Bom, sizeof kUtf8Bom) == 0) {
      content.data += sizeof kUtf8Bom;
      content.length -= sizeof kUtf8Bom;
    }
    content = StrViewTrimSpace(&content);
    // Only a whole line is a comment: a "#" inside a value (a folder "app #1", a device
    // "my#phone") is part of it, and an integer's digits end before a trailing comment.
    if (content.length == 0 || content.data[0] == '#') continue;

    u32 cursor = 0;
    StrView key = StrViewNextTokenChar(&content, '=', &cursor);
    if (cursor >= content.length) return false;
    StrView value = {content.data + cursor + 1, content.length - cursor - 1};
    key = StrViewTrimSpace(&key);
    value = StrViewTrimSpace(&value);
    if (key.length == 0) continue;

    // Both ends lie inside the line buffer and the key ends before the value starts, so
    // terminating them in place touches neither.
    line[key.data - line + key.length] = 0;
    SettingsEntry* entry = static_cast<SettingsEntry*>(HashMapGet(store->map, key.data));
    if (entry == NULL) continue;

    if (entry->kind == kSettingInt) {
      i32 number = 0;
      if (value.length != 0) {
        line[value.data - line + value.length] = 0;
        if (!ParseSettingInt(value.data, &number)) return false;
      }
      IntSettingSet(static_cast<IntSetting*>(entry->setting), number);
    } else if (entry->kind == kSettingString) {
      StringSetting* setting = static_cast<StringSetting*>(entry->setting);
      // A value written before the file was UTF-8 is in the legacy code page as a whole,
      // also when some of its bytes happen to form UTF-8 sequences.
      char decoded[kSettingsReadBuffer];
      if (store->legacyDecoder != NULL && !Utf8Valid(&value)) {
        u32 room = kSettingsLineMax > key.length + 1 ? kSettingsLineMax - key.length - 1 : 0;
        u32 length = 0;
        if (store->legacyDecoder(&value, decoded, room, &length) && length <= room) {
          value = StrView{decoded, length};
        }
      }
      if (value.length > StringSettingCapacity(setting)) StringSettingGrow(setting, value.length);
      StringSettingSet(setting, &value);
    }
  }
}

void WriteSettingsFile(SettingsStore* store, FILE* stream) {
  PtrVector* keys = store->keys;
  if (store->needsSort != 0) {
    if (keys->count > 1) qsort(keys->items, keys->count, sizeof(void*), SettingsCompareKeys);
    store->needsSort = 0;
  }
  for (u32 i = 0; i < keys->count; ++i) {
    const char* key = static_cast<const char*>(keys->items[i]);
    SettingsEntry* entry = static_cast<SettingsEntry*>(HashMapGet(store->map, key));
    CHECK(entry != NULL);

    char number[12];
    char* copy = NULL;
    const char* text = NULL;
    if (entry->kind == kSettingInt) {
      IntToDecimal(IntSettingGet(static_cast<IntSetting*>(entry->setting)), number, sizeof number);
      text = number;
    } else if (entry->kind == kSettingString) {
      StrView value = StringSettingGet(static_cast<StringSetting*>(entry->setting));
      copy = CopyValueForLine(&value);
      text = copy;
    }

    // A value the file itself enlarged can be too long for " = " within the reader's line
    // limit; the blanks are optional to the reader, so such a line goes without them. A
    // line longer still would get the whole file refused at the next start: it is left out,
    // and the setting has its default there. Only a value the program made itself gets so
    // long (the default adb path of a program in a deep folder, made anew at every start).
    size_t lineLength = strlen(key) + 3 + (text != NULL ? strlen(text) : 0);
    if (lineLength - 2 <= kSettingsLineMax) {
      PutChecked(key, stream);
      PutChecked(lineLength <= kSettingsLineMax ? " = " : "=", stream);
      if (text != NULL) PutChecked(text, stream);
      PutChecked("\n", stream);
    }
    free(copy);
  }
}

bool WriteSettingsFileReplacing(SettingsStore* store, const char* path) {
  char* temp = PathWithSuffix(path, kSettingsTempSuffix);

  bool replaced = false;
  FILE* stream = fopen(temp, "w");
  if (stream != NULL) {
    WriteSettingsFile(store, stream);
    // Buffered write errors show only here; the earlier file stays until all is on disk.
    bool written = FileSyncStream(stream) && ferror(stream) == 0;
    if (fclose(stream) != 0) written = false;
    replaced = written && FileReplace(temp, path);
    if (!replaced) remove(temp);
  }
  free(temp);
  return replaced;
}

bool KeepRejectedSettingsFile(const char* path) {
  char* kept = PathWithSuffix(path, kSettingsRejectedSuffix);
  char* temp = PathWithSuffix(kept, kSettingsTempSuffix);
  bool done = false;
  FILE* source = fopen(path, "rb");
  if (source != NULL) {
    FILE* target = fopen(temp, "wb");
    if (target != NULL) {
      bool written = CopyBytes(source, target) && FileSyncStream(target);
      if (fclose(target) != 0) written = false;
      // An older copy is replaced only by a whole new one.
      done = written && FileReplace(temp, kept);
      if (!done) remove(temp);
    }
    fclose(source);
  }
  free(temp);
  free(kept);
  return done;
}
