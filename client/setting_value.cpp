/*
 * Implements the integer and text setting holders, each with a default, a pending value and a
 * current value. Setters and the reset functions only fill the pending value; a commit makes it
 * current, and a discard drops it. For text, the pending value lives in spareBuf and the current
 * one in currentBuf, and a commit swaps the two pointers instead of copying. Any allocation
 * failure ends the program through FatalErrorCode.
 */
#include "client/setting_value.h"

#include <cstdlib>
#include <cstring>

#include "support/fatal.h"

namespace {

// Never asks for zero bytes, so a NULL result always means failure.
char* AllocBytes(u32 size) {
  char* bytes = static_cast<char*>(malloc(size != 0 ? size : 1));
  if (bytes == NULL) FatalErrorCode(kErrorMalloc);
  return bytes;
}

char* ReallocBytes(char* bytes, u32 size) {
  // As in AllocBytes, a size of 0 becomes 1 so that NULL means only failure. On failure the
  // program ends, and the old block is left as it was.
  char* grown = static_cast<char*>(realloc(bytes, size != 0 ? size : 1));
  if (grown == NULL) FatalErrorCode(kErrorMalloc);
  return grown;
}

// Puts length bytes at the start of the spare buffer as the pending value.
void StringSettingSetBytes(StringSetting* setting, const char* data, u32 length) {
  // The capacity bounds the copy, so a longer value must go through StringSettingGrow first, as
  // the settings-file reader does.
  CHECK(length <= setting->capacity);
  // memmove: the caller may hand back a view of the pending value itself.
  if (length != 0) memmove(setting->spareBuf, data, length);
  setting->pendingView.data = setting->spareBuf;
  setting->pendingView.length = length;
  setting->hasPending = 1;
}

}  // namespace

IntSetting* IntSettingNew(i32 value) {
  IntSetting* setting = static_cast<IntSetting*>(malloc(sizeof(IntSetting)));
  if (setting == NULL) FatalErrorCode(kErrorMalloc);
  setting->defaultValue = value;
  setting->pending = 0;
  setting->current = value;
  setting->hasPending = 0;
  return setting;
}

void IntSettingFree(IntSetting* setting) { free(setting); }

void IntSettingSet(IntSetting* setting, i32 value) {
  setting->pending = value;
  setting->hasPending = 1;
}

void IntSettingCommit(IntSetting* setting) {
  if (setting->hasPending == 0) return;
  setting->current = setting->pending;
  setting->hasPending = 0;
}

void IntSettingDiscard(IntSetting* setting) { setting->hasPending = 0; }

i32 IntSettingGet(const IntSetting* setting) { return setting->current; }

i32 IntSettingDefault(const IntSetting* setting) { return setting->defaultValue; }

// This does not check hasPending, so after a commit or a discard it still returns the last value
// set, or 0 if none was set.
i32 IntSettingPending(const IntSetting* setting) { return setting->pending; }

void IntSettingResetToDefault(IntSetting* setting) {
  IntSettingSet(setting, setting->defaultValue);
}

StringSetting* StringSettingNew(u32 capacity, const char* initial) {
  StringSetting* setting = static_cast<StringSetting*>(malloc(sizeof(StringSetting)));
  if (setting == NULL) FatalErrorCode(kErrorMalloc);
  setting->capacity = capacity;
  setting->spareBuf = AllocBytes(capacity);
  setting->currentBuf = AllocBytes(capacity);
  setting->defaultBuf = NULL;
  setting->defaultView = StrView{NULL, 0};
  setting->pendingView = StrView{NULL, 0};
  setting->currentView = StrView{NULL, 0};
  setting->hasPending = 0;
  if (initial == NULL) return setting;

  size_t length = strlen(initial);
  CHECK(length <= capacity);
  u32 n = static_cast<u32>(length);
  // The default is stored at exact length, so an empty initial gets a 1-byte block with
  // defaultView {block, 0}, not {NULL, 0}.
  setting->defaultBuf = AllocBytes(n);
  if (n != 0) memcpy(setting->defaultBuf, initial, n);
  setting->defaultView = StrView{setting->defaultBuf, n};
  // The value goes into the spare buffer, which then takes the current buffer's role.
  if (n != 0) memcpy(setting->spareBuf, initial, n);
  // For example, with capacity 16 and initial "adb", the 3 bytes fill one 16-byte block, the
  // pointers swap, currentView becomes {that block, 3}, and the other block is spare.
  char* filled = setting->spareBuf;
  setting->spareBuf = setting->currentBuf;
  setting->currentBuf = filled;
  setting->currentView = StrView{filled, n};
  return setting;
}

void StringSettingFree(StringSetting* setting) {
  if (setting == NULL) return;
  free(setting->defaultBuf);
  free(setting->spareBuf);
  free(setting->currentBuf);
  free(setting);
}

void StringSettingSet(StringSetting* setting, const StrView* value) {
  StringSettingSetBytes(setting, value->data, value->length);
}

void StringSettingCommit(StringSetting* setting) {
  if (setting->hasPending == 0) return;
  // For example, pending "xyz" sits in block A and the current value in block B. After the swap, A
  // is current with view {A, 3} and B is spare, so the next Set overwrites the text that an
  // earlier Get pointed to.
  char* pendingBuf = setting->spareBuf;
  setting->spareBuf = setting->currentBuf;
  setting->currentBuf = pendingBuf;
  setting->currentView = setting->pendingView;
  // The view now belongs to the current buffer; none is left pointing into it as pending.
  setting->pendingView = StrView{NULL, 0};
  setting->hasPending = 0;
}

void StringSettingDiscard(StringSetting* setting) {
  setting->pendingView = StrView{NULL, 0};
  setting->hasPending = 0;
}

StrView StringSettingGet(const StringSetting* setting) { return setting->currentView; }

StrView StringSettingDefault(const StringSetting* setting) { return setting->defaultView; }

u32 StringSettingCapacity(const StringSetting* setting) { return setting->capacity; }

void StringSettingGrow(StringSetting* setting, u32 size) {
  // Capacity never shrinks, so the default, which was checked against the creation capacity,
  // always fits; defaultBuf is never resized.
  if (size <= setting->capacity) return;
  // Offsets are taken before the blocks move; the views follow their own buffers.
  bool hasCurrent = setting->currentView.data != NULL;
  size_t currentOffset = hasCurrent ? setting->currentView.data - setting->currentBuf : 0;
  bool hasPendingView = setting->hasPending != 0 && setting->pendingView.data != NULL;
  size_t pendingOffset = hasPendingView ? setting->pendingView.data - setting->spareBuf : 0;

  // realloc may move either block, so the views are rebuilt only after both calls. Growing from 16
  // to 40, for example, keeps both texts and their lengths.
  setting->currentBuf = ReallocBytes(setting->currentBuf, size);
  setting->spareBuf = ReallocBytes(setting->spareBuf, size);
  if (hasCurrent) setting->currentView.data = setting->currentBuf + currentOffset;
  if (hasPendingView) setting->pendingView.data = setting->spareBuf + pendingOffset;
  setting->capacity = size;
}

char* StringSettingReserve(StringSetting* setting, u32 length) {
  // Only the length is recorded, and the pending value is whatever spareBuf holds. The caller must
  // write it before any commit.
  CHECK(length <= setting->capacity);
  setting->pendingView.data = setting->spareBuf;
  setting->pendingView.length = length;
  setting->hasPending = 1;
  return setting->spareBuf;
}

void StringSettingResetToDefault(StringSetting* setting) {
  // With no default the view is {NULL, 0}: the copy is skipped, and the pending value becomes an
  // empty view over spareBuf.
  StringSettingSetBytes(setting, setting->defaultView.data, setting->defaultView.length);
}
