// The settings store read from a file the way the controller loads one, for the tests and
// the fuzz target of the settings file.
#pragma once

#include <cstdio>

#include "client/settings_store.h"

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
