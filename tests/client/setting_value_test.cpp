/*
 * Tests the two-stage setting holders: an int holder and a fixed-capacity string holder, where Set
 * only stages a pending value that Commit makes current and Discard drops. The string holder keeps
 * a default buffer plus a current and a spare buffer; the tests check by pointer that a pending
 * value is written into the spare buffer and that Commit swaps spare and current instead of
 * copying. Further cases cover the capacity limit, Reserve handing out the spare buffer for direct
 * writes, and Grow enlarging both buffers while keeping the current and pending values. The
 * helpers convert between StrView and std::string, and a null view reads as empty.
 */
#include "client/setting_value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/common/fatal_capture.h"

namespace {

// A null view gives an empty string, so a missing and an empty value look alike here; tests that
// must tell them apart check .data directly.
std::string Text(StrView view) {
  return view.data == NULL ? std::string() : std::string(view.data, view.length);
}

// The view points into the string's own bytes, so the string must outlive the view.
StrView View(const std::string& text) {
  return StrView{text.data(), static_cast<u32>(text.size())};
}

// Literals get a view of their own bytes, not of a temporary copy.
StrView View(const char* text) { return StrView{text, static_cast<u32>(strlen(text))}; }

TEST(IntSetting, StartsAtItsValueAndChangesOnlyAtCommit) {
  IntSetting* s = IntSettingNew(4081);
  EXPECT_EQ(IntSettingGet(s), 4081);
  EXPECT_EQ(IntSettingDefault(s), 4081);
  IntSettingCommit(s);  // nothing pending
  EXPECT_EQ(IntSettingGet(s), 4081);

  // With two Sets before a Commit, only the last pending value (7) is taken.
  IntSettingSet(s, 5);
  IntSettingSet(s, 7);
  EXPECT_EQ(IntSettingGet(s), 4081);
  EXPECT_EQ(IntSettingPending(s), 7);
  IntSettingCommit(s);
  EXPECT_EQ(IntSettingGet(s), 7);

  IntSettingSet(s, 5);
  IntSettingDiscard(s);
  IntSettingCommit(s);
  EXPECT_EQ(IntSettingGet(s), 7);

  // Reset only stages the default as pending; Get still reads 7 until the Commit below.
  IntSettingResetToDefault(s);
  EXPECT_EQ(IntSettingGet(s), 7);
  IntSettingCommit(s);
  EXPECT_EQ(IntSettingGet(s), 4081);
  EXPECT_EQ(IntSettingDefault(s), 4081);
  IntSettingFree(s);
  // Freeing NULL is expected to do nothing.
  IntSettingFree(NULL);
}

TEST(StringSetting, WithoutInitialValueHasNeitherDefaultNorCurrent) {
  StringSetting* s = StringSettingNew(16, NULL);
  EXPECT_EQ(StringSettingGet(s).data, nullptr);
  EXPECT_EQ(StringSettingGet(s).length, 0u);
  EXPECT_EQ(StringSettingDefault(s).data, nullptr);
  EXPECT_EQ(StringSettingDefault(s).length, 0u);
  StringSettingCommit(s);
  EXPECT_EQ(StringSettingGet(s).data, nullptr);
  EXPECT_EQ(StringSettingCapacity(s), 16u);

  // An empty value is a value: committed, it is current with length 0.
  StrView empty = {NULL, 0};
  // A NULL data pointer with length 0 still counts as a set value; after Commit the current view
  // points at a buffer, so its data is non-null.
  StringSettingSet(s, &empty);
  StringSettingCommit(s);
  EXPECT_NE(StringSettingGet(s).data, nullptr);
  EXPECT_EQ(StringSettingGet(s).length, 0u);

  // Resetting to a missing default gives an empty value too.
  StrView abc = View("abc");
  StringSettingSet(s, &abc);
  StringSettingCommit(s);
  StringSettingResetToDefault(s);
  StringSettingCommit(s);
  EXPECT_EQ(StringSettingGet(s).length, 0u);
  StringSettingFree(s);
  StringSettingFree(NULL);
}

TEST(StringSetting, InitialValueIsDefaultAndCurrentInSeparateBuffers) {
  // Capacity 8 holds "adb.exe" (7 bytes), and the default and the current value each get a buffer
  // of their own.
  StringSetting* s = StringSettingNew(8, "adb.exe");
  EXPECT_EQ(Text(StringSettingGet(s)), "adb.exe");
  EXPECT_EQ(Text(StringSettingDefault(s)), "adb.exe");
  EXPECT_EQ(s->hasPending, 0);
  EXPECT_EQ(StringSettingGet(s).data, s->currentBuf);
  EXPECT_EQ(StringSettingDefault(s).data, s->defaultBuf);
  EXPECT_NE(s->defaultBuf, s->currentBuf);

  StrView other = View("x");
  StringSettingSet(s, &other);
  StringSettingCommit(s);
  EXPECT_EQ(Text(StringSettingGet(s)), "x");
  EXPECT_EQ(Text(StringSettingDefault(s)), "adb.exe");
  StringSettingResetToDefault(s);
  StringSettingCommit(s);
  EXPECT_EQ(Text(StringSettingGet(s)), "adb.exe");
  StringSettingFree(s);

  // An empty initial value is a default of length 0 and an empty current value.
  s = StringSettingNew(4, "");
  EXPECT_EQ(StringSettingGet(s).length, 0u);
  EXPECT_EQ(StringSettingDefault(s).length, 0u);
  StringSettingFree(s);
}

TEST(StringSetting, PendingValueIsTakenOrDroppedAtOnce) {
  StringSetting* s = StringSettingNew(16, "old");
  StrView a = View("first");
  StrView b = View("second");
  StringSettingSet(s, &a);
  StringSettingSet(s, &b);
  EXPECT_EQ(Text(StringSettingGet(s)), "old");
  StringSettingDiscard(s);
  StringSettingCommit(s);
  EXPECT_EQ(Text(StringSettingGet(s)), "old");

  StringSettingSet(s, &a);
  // Setting the pending value from its own view keeps it.
  StrView pending = s->pendingView;
  // This view points into the spare buffer that Set writes to; the test checks that the staged
  // value survives being set from itself.
  StringSettingSet(s, &pending);
  StringSettingCommit(s);
  EXPECT_EQ(Text(StringSettingGet(s)), "first");
  StringSettingFree(s);
}

TEST(StringSetting, CommitSwapsBuffersWithoutCopying) {
  StringSetting* s = StringSettingNew(8, NULL);
  // Before any Set, the first pending value goes into the spare buffer; after Commit the two
  // buffers trade places.
  char* first = s->spareBuf;
  char* second = s->currentBuf;
  StrView three = View("abc");
  StringSettingSet(s, &three);
  EXPECT_EQ(s->pendingView.data, first);
  StringSettingCommit(s);
  EXPECT_EQ(s->currentBuf, first);
  EXPECT_EQ(s->spareBuf, second);

  StrView two = View("de");
  StringSettingSet(s, &two);
  EXPECT_EQ(s->pendingView.data, second);
  EXPECT_EQ(Text(StringSettingGet(s)), "abc");  // the current buffer was not touched
  StringSettingCommit(s);
  EXPECT_EQ(Text(StringSettingGet(s)), "de");
  EXPECT_EQ(s->currentBuf, second);
  EXPECT_EQ(s->spareBuf, first);
  // The old "abc" still sits in what is now the spare buffer: Commit swaps pointers and clears
  // nothing.
  EXPECT_EQ(memcmp(first, "abc", 3), 0);
  StringSettingFree(s);
}

TEST(StringSetting, ValueOfExactlyTheCapacityFitsOneMoreFails) {
  StringSetting* s = StringSettingNew(5, NULL);
  std::string five(5, 'a');
  StrView fits = View(five);
  // With capacity 5, five bytes fit; six fail the check in Set, Reserve and New alike.
  StringSettingSet(s, &fits);
  StringSettingCommit(s);
  EXPECT_EQ(Text(StringSettingGet(s)), five);

  std::string six(6, 'b');
  StrView tooLong = View(six);
  EXPECT_CHECK_FAILS(StringSettingSet(s, &tooLong));
  EXPECT_CHECK_FAILS(StringSettingReserve(s, 6));
  EXPECT_CHECK_FAILS(StringSettingNew(5, "123456"));
  StringSettingFree(s);
}

TEST(StringSetting, ReserveHandsOutThePendingBuffer) {
  StringSetting* s = StringSettingNew(8, "keep");
  // Reserve(3) returns the spare buffer with a pending length of 3, and the caller fills it before
  // Commit.
  char* buffer = StringSettingReserve(s, 3);
  EXPECT_EQ(buffer, s->spareBuf);
  memcpy(buffer, "new", 3);
  EXPECT_EQ(Text(StringSettingGet(s)), "keep");
  StringSettingCommit(s);
  EXPECT_EQ(Text(StringSettingGet(s)), "new");
  StringSettingFree(s);
}

TEST(StringSetting, GrowKeepsCurrentAndPendingValues) {
  StringSetting* s = StringSettingNew(4, "cur");
  StrView pending = View("pend");
  StringSettingSet(s, &pending);
  // Growing from 4 to 300 leaves both buffers at the new capacity, with the current "cur" and the
  // pending "pend" kept in them.
  StringSettingGrow(s, 300);
  EXPECT_EQ(StringSettingCapacity(s), 300u);
  EXPECT_EQ(Text(StringSettingGet(s)), "cur");
  EXPECT_EQ(Text(s->pendingView), "pend");
  EXPECT_EQ(StringSettingGet(s).data, s->currentBuf);
  EXPECT_EQ(s->pendingView.data, s->spareBuf);
  StringSettingDiscard(s);
  EXPECT_EQ(Text(StringSettingGet(s)), "cur");

  // Both buffers really hold the new size (the sanitizers catch a short one).
  std::string full(300, 'z');
  StrView big = View(full);
  // Two Set-and-Commit rounds write 300 bytes into each buffer in turn, because Commit swaps them.
  StringSettingSet(s, &big);
  StringSettingCommit(s);
  StringSettingSet(s, &big);
  StringSettingCommit(s);
  EXPECT_EQ(Text(StringSettingGet(s)), full);
  StringSettingFree(s);
}

TEST(StringSetting, GrowWithPendingValueOnlyAndNoCurrent) {
  StringSetting* s = StringSettingNew(2, NULL);
  StrView pending = View("ab");
  StringSettingSet(s, &pending);
  // With no current value, Grow keeps the pending "ab", and the current value stays null until
  // Commit.
  StringSettingGrow(s, 10);
  EXPECT_EQ(StringSettingGet(s).data, nullptr);
  StringSettingCommit(s);
  EXPECT_EQ(Text(StringSettingGet(s)), "ab");
  StringSettingFree(s);
}

TEST(StringSetting, GrowNotAboveCapacityChangesNothing) {
  StringSetting* s = StringSettingNew(8, "value");
  char* current = s->currentBuf;
  char* spare = s->spareBuf;
  // Sizes 0, 5 and 8 are all at or below capacity 8, so neither buffer is replaced.
  for (u32 size : {0u, 5u, 8u}) {
    StringSettingGrow(s, size);
    EXPECT_EQ(StringSettingCapacity(s), 8u);
    EXPECT_EQ(s->currentBuf, current);
    EXPECT_EQ(s->spareBuf, spare);
    EXPECT_EQ(Text(StringSettingGet(s)), "value");
  }
  StringSettingFree(s);
}

}  // namespace
