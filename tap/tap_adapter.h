// Finding the TAP-Windows adapter ("taptovra") in the registry, its hardware address in
// the system's adapter list, and its device: opened for overlapped I/O, set connected,
// with the first frame read started.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdio>

#include "support/basic_types.h"
#include "support/ptr_vector.h"
#include "tap/tap_frame.h"

// The driver's media-status control; its input and output are one ULONG, 1 = connected.
const DWORD TAP_WIN_IOCTL_SET_MEDIA_STATUS = 0x220018;

// Under HKEY_LOCAL_MACHINE.
extern const char kTapAdapterClassKey[];
extern const char kTapConnectionsKey[];
// Compared with its terminating NUL.
extern const char kTapComponentId[];

// One adapter whose component identifier is "taptovra".
struct TapAdapter {
  u32 index;             // position in the list's adapters
  char instance_id[64];  // "NetCfgInstanceId", a GUID in braces
  u8 mac[6];             // all zero unless the system's adapter list has the adapter
};

// One network connection of a TAP adapter.
struct NetConnection {
  char instance_id[64];        // the connection's subkey name
  char connection_name[256];   // its "Name"
  i32 adapter_index;           // index of the matching TapAdapter
};

// The result of one discovery.
struct TapAdapterList {
  PtrVector* adapters;     // of TapAdapter
  u32 adapter_count;
  PtrVector* connections;  // of NetConnection, in the connections key's order
  u32 connection_count;
};

// The open device. The OVERLAPPEDs and read buffers are used by the driver while an
// operation is outstanding, so the record must outlive every operation issued on it.
struct TapDevice {
  char device_name[256];  // instance id and ".tap"
  HANDLE file;            // overlapped
  HANDLE read_event;      // manual-reset, the event of read_overlapped
  HANDLE write_event;     // auto-reset, the event of write_overlapped
  OVERLAPPED read_overlapped;
  OVERLAPPED write_overlapped;  // the media-status control and every frame write
  u32 read_pending;       // 1 while the current read was left pending
  u8 read_buffer_a[kTapFrameMax];
  u8 read_buffer_b[kTapFrameMax];
  u8* read_buffer;        // the buffer the current read fills
  u8* spare_buffer;       // the other one
  u32 bytes_read;         // length of a read that completed at once
  u8 mac[6];
};

// Finds, opens and brings the adapter online and starts the first read, whose completion
// signals read_event. NULL on failure, after a warning box where there is a text for it.
// The box is modal and holds the calling thread until dismissed, or until a stop of the
// connection closes it (ThreadJoinClosingBoxes).
TapDevice* TapCreate(void);
// Cancels the device's I/O, waits until the cancelled operations have ended, closes the
// handles and frees the record. Must run on the thread that issued the I/O. NULL is
// allowed.
void TapClose(TapDevice* device);
void TapGetMac(TapDevice* device, u8** mac, u32* length);

TapAdapterList* TapAdapterListNew(void);
// Frees the entries too. NULL is allowed.
void TapAdapterListFree(TapAdapterList* list);

// Pass 1: the adapters of the class key with component identifier "taptovra". 1 or 0;
// on failure *text may point to an error text.
int EnumTapAdapters(TapAdapterList* list, const char** text);
// Pass 2: hardware addresses from GetAdaptersInfo. 1 or 0 (no text).
int FillAdapterAddresses(TapAdapterList* list);
// Pass 3: the connections of the found adapters, in the connections key's order. 1 or 0,
// with a text as pass 1.
int EnumNetConnections(TapAdapterList* list, const char** text);

u32 TapAdapterCount(const TapAdapterList* list);
u32 NetConnectionCount(const TapAdapterList* list);
// An index not below the count is a failed check.
TapAdapter* TapAdapterAt(const TapAdapterList* list, u32 index);
NetConnection* NetConnectionAt(const TapAdapterList* list, u32 index);

// Formats into one static 1024-byte buffer (cut at 1023 characters, always terminated),
// points *text at it and gives the number of characters stored; each call overwrites the
// previous text.
int TapFormatError(const char** text, const char* format, ...)
    __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)));

// Test seam: when set, is handed each warning text just before its box is shown.
extern void (*g_tapWarningObserver)(const char* text);
