// The settings store read from a file the way the controller loads one, for the tests and
// the fuzz target of the settings file.
#pragma once

#include <cstdio>

#include "client/settings_store.h"

// A legacy decoder for code page 28591 (ISO 8859-1, each byte its own code point) that
// refuses a text starting with "!", and counts the texts it was given.
inline int g_latin1Decoded = 0;
inline bool Latin1Decoder(const StrView* text, char* out, u32 capacity, u32* length) {
  ++g_latin1Decoded;
  if (text->length != 0 && text->data[0] == '!') return false;
  u32 n = 0;
  for (u32 i = 0; i < text->length; ++i) {
    u8 b = static_cast<u8>(text->data[i]);
    if (n + (b < 0x80 ? 1 : 2) > capacity) return false;
    if (b < 0x80) {
      out[n++] = static_cast<char>(b);
    } else {
      out[n++] = static_cast<char>(0xC0 | (b >> 6));
      out[n++] = static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  *length = n;
  return true;
}

// Reads the open file into the store, commits every setting when the file is taken and
// discards every change when it is not, then frees the store. True when the file was taken.
inline bool LoadSettingsAsController(SettingsStore* store, FILE* f) {
  bool ok = ReadSettingsFile(store, f);
  if (ok) {
    SettingsStoreCommitAll(store);
  } else {
    SettingsStoreDiscardAll(store);
  }
  SettingsStoreFree(store);
  return ok;
}
