// The holders behind the controller's settings: a default, a pending value that setters and
// the settings-file reader fill, and the current value that everything else reads. Pending
// values become current only at a commit, so a batch of changes is taken or dropped whole.
#pragma once

#include "support/basic_types.h"
#include "support/strview.h"

struct IntSetting {
  i32 defaultValue;
  i32 pending;  // meaningful only while hasPending is 1
  i32 current;
  u8 hasPending;
};

// Text values carry their length and are never NUL-terminated here. The two working
// buffers swap roles at each commit, so committing never copies text.
struct StringSetting {
  char* defaultBuf;  // exact-length copy of the creation value; NULL without one
  char* spareBuf;    // capacity bytes; holds the pending value
  char* currentBuf;  // capacity bytes; holds the current value
  u32 capacity;
  StrView defaultView;  // {NULL, 0} without a default
  StrView pendingView;  // over spareBuf while hasPending is 1, else {NULL, 0}
  StrView currentView;  // over currentBuf; {NULL, 0} until a value was committed
  u8 hasPending;
};

IntSetting* IntSettingNew(i32 value);
void IntSettingFree(IntSetting* setting);
void IntSettingSet(IntSetting* setting, i32 value);
void IntSettingCommit(IntSetting* setting);
void IntSettingDiscard(IntSetting* setting);
i32 IntSettingGet(const IntSetting* setting);
i32 IntSettingDefault(const IntSetting* setting);
i32 IntSettingPending(const IntSetting* setting);
void IntSettingResetToDefault(IntSetting* setting);

// initial may be NULL (no default, no current value); otherwise it becomes both the
// default and the current value, and must fit the capacity (a failed check otherwise).
StringSetting* StringSettingNew(u32 capacity, const char* initial);
void StringSettingFree(StringSetting* setting);
// A value longer than the capacity is a failed check: callers check the length first.
void StringSettingSet(StringSetting* setting, const StrView* value);
void StringSettingCommit(StringSetting* setting);
void StringSettingDiscard(StringSetting* setting);
// Valid until the setting is next committed, grown or freed.
StrView StringSettingGet(const StringSetting* setting);
StrView StringSettingDefault(const StringSetting* setting);
u32 StringSettingCapacity(const StringSetting* setting);
// Enlarges both working buffers to size bytes, keeping the current and pending values;
// a size not above the capacity changes nothing.
void StringSettingGrow(StringSetting* setting, u32 size);
// Makes a pending value of length bytes and returns the buffer for the caller to fill.
char* StringSettingReserve(StringSetting* setting, u32 length);
void StringSettingResetToDefault(StringSetting* setting);
