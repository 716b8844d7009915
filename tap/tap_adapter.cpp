/*
 * Finds TAP adapters in the registry and opens the one behind the first named network connection
 * as an overlapped device. TapCreate runs EnumTapAdapters, FillAdapterAddresses and
 * EnumNetConnections in order over one TapAdapterList. They collect adapters by ComponentId, copy
 * MAC addresses matched by instance id, and keep connections whose key names a listed adapter.
 * TapStart sets the media status and issues the first read. Failure texts go through the static
 * buffer of TapFormatError and appear in a warning box. TapClose waits for cancelled operations
 * before freeing the record.
 */
#include "tap/tap_adapter.h"

#include <iphlpapi.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/message_table.h"
#include "support/fatal.h"

const char kTapAdapterClassKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
const char kTapConnectionsKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
// The comparison includes this string's NUL, so a longer ComponentId that merely starts with it
// does not match.
const char kTapComponentId[] = "taptovra";

void (*g_tapWarningObserver)(const char* text) = NULL;

namespace {

const u32 kRegNameMax = 256;
const u32 kRegValueMax = 256;
const DWORD kFirstAdaptersInfoSize = 640;
const char kDescriptionsKey[] = "Descriptions";
const char kDevicePathPrefix[] = "\\\\.\\Global\\";
const char kDeviceSuffix[] = ".tap";

// Shared by every TapFormatError call, so a returned text holds only until the next formatted
// error.
char g_errorText[1024];

// Reads a value into a zeroed buffer of kRegValueMax bytes, whatever its type.
bool ReadValue(HKEY key, const char* name, char* buffer, DWORD* type) {
  // Zeroing first leaves a NUL after any value shorter than the buffer.
  memset(buffer, 0, kRegValueMax);
  DWORD size = kRegValueMax;
  return RegQueryValueExA(key, name, NULL, type, reinterpret_cast<BYTE*>(buffer), &size) ==
         ERROR_SUCCESS;
}

// Linear, case-sensitive search; the first adapter with the id wins.
TapAdapter* FindAdapter(const TapAdapterList* list, const char* instance_id) {
  for (u32 i = 0; i < list->adapter_count; i++) {
    TapAdapter* adapter = TapAdapterAt(list, i);
    if (lstrcmpA(adapter->instance_id, instance_id) == 0) return adapter;
  }
  return NULL;
}

void ShowWarning(const char* text) {
  if (g_tapWarningObserver != NULL) g_tapWarningObserver(text);
  MessageBoxA(NULL, text, kMessageTable[kMsgErrorTitle], MB_ICONWARNING);
}

// Steps 5 to 8 of the open, on a device record that already holds the file. NULL or the
// text of the failure.
const char* TapStart(TapDevice* device) {
  // The write event is auto-reset and the read event manual-reset. On failure TapStart returns
  // early and TapCreate closes whichever events exist.
  device->write_event = CreateEventA(NULL, FALSE, FALSE, NULL);
  if (device->write_event == NULL) return "TapCreate(): CreateEvent() (write) failed";
  device->read_event = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (device->read_event == NULL) return "TapCreate(): CreateEvent() (read) failed";

  memset(&device->read_overlapped, 0, sizeof device->read_overlapped);
  memset(&device->write_overlapped, 0, sizeof device->write_overlapped);
  device->read_overlapped.hEvent = device->read_event;
  device->write_overlapped.hEvent = device->write_event;
  device->read_buffer = device->read_buffer_a;
  device->spare_buffer = device->read_buffer_b;

  // A driver may leave the control pending; it is then waited for below like one that
  // completed at once, and never left running on the OVERLAPPED and the stack value.
  ULONG status = 1;
  if (!DeviceIoControl(device->file, TAP_WIN_IOCTL_SET_MEDIA_STATUS, &status, sizeof status,
                       &status, sizeof status, NULL, &device->write_overlapped) &&
      GetLastError() != ERROR_IO_PENDING) {
    return "TapCreate(): DeviceIoControl()";
  }
  DWORD bytes = 0;
  if (!GetOverlappedResult(device->file, &device->write_overlapped, &bytes, TRUE)) {
    return "TapCreate(): TAP device couldn't be brought online";
  }

  DWORD read = 0;
  // A read that completes at once records its byte count. A pending one sets read_pending, and its
  // completion must later be collected through read_overlapped, as TapClose does.
  if (ReadFile(device->file, device->read_buffer, kTapFrameMax, &read, &device->read_overlapped)) {
    device->bytes_read = read;
    device->read_pending = 0;
  } else if (GetLastError() == ERROR_IO_PENDING) {
    device->read_pending = 1;
  } else {
    return "TapCreate(): ReadFile()";
  }
  return NULL;
}

}  // namespace

int TapFormatError(const char** text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(g_errorText, sizeof g_errorText, format, args);
  va_end(args);
  g_errorText[sizeof g_errorText - 1] = '\0';
  *text = g_errorText;
  // On an encoding error the text becomes empty and 0 is returned; *text points at the buffer on
  // both paths.
  if (n < 0) {
    g_errorText[0] = '\0';
    return 0;
  }
  // Returns the length kept: a 2000-character message yields 1023.
  return n < static_cast<int>(sizeof g_errorText) ? n : static_cast<int>(sizeof g_errorText) - 1;
}

TapAdapterList* TapAdapterListNew(void) {
  TapAdapterList* list = static_cast<TapAdapterList*>(calloc(1, sizeof(TapAdapterList)));
  if (list == NULL) FatalErrorCode(kErrorMalloc);
  list->adapters = PtrVectorNew();
  list->connections = PtrVectorNew();
  return list;
}

void TapAdapterListFree(TapAdapterList* list) {
  if (list == NULL) return;
  for (u32 i = 0; i < list->adapters->count; i++) free(list->adapters->items[i]);
  for (u32 i = 0; i < list->connections->count; i++) free(list->connections->items[i]);
  PtrVectorFree(list->adapters);
  PtrVectorFree(list->connections);
  free(list);
}

u32 TapAdapterCount(const TapAdapterList* list) { return list->adapter_count; }

u32 NetConnectionCount(const TapAdapterList* list) { return list->connection_count; }

TapAdapter* TapAdapterAt(const TapAdapterList* list, u32 index) {
  CHECK(index < list->adapter_count);
  return static_cast<TapAdapter*>(PtrVectorAt(list->adapters, index));
}

NetConnection* NetConnectionAt(const TapAdapterList* list, u32 index) {
  CHECK(index < list->connection_count);
  return static_cast<NetConnection*>(PtrVectorAt(list->connections, index));
}

int EnumTapAdapters(TapAdapterList* list, const char** text) {
  HKEY classKey;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTapAdapterClassKey, 0, KEY_READ, &classKey) !=
      ERROR_SUCCESS) {
    TapFormatError(text, "Error opening adapter reg key %s", kTapAdapterClassKey);
    return 0;
  }
  int result = 1;
  list->adapter_count = 0;
  // Subkeys are numbered from 0 until ERROR_NO_MORE_ITEMS. Any other error stops the walk with
  // result 0, keeping the adapters already found.
  for (DWORD i = 0;; i++) {
    char name[kRegNameMax];
    DWORD nameLength = kRegNameMax;
    LONG status = RegEnumKeyExA(classKey, i, name, &nameLength, NULL, NULL, NULL, NULL);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) {
      TapFormatError(text, "Error enumerating adapter reg key %s", kTapAdapterClassKey);
      result = 0;
      break;
    }
    HKEY subkey;
    if (RegOpenKeyExA(classKey, name, 0, KEY_READ, &subkey) != ERROR_SUCCESS) continue;
    char componentId[kRegValueMax];
    char instanceId[kRegValueMax];
    // NetCfgInstanceId is read only when ComponentId was read; a subkey lacking either is skipped.
    bool found = ReadValue(subkey, "ComponentId", componentId, NULL) &&
                 ReadValue(subkey, "NetCfgInstanceId", instanceId, NULL);
    CHECK(RegCloseKey(subkey) == ERROR_SUCCESS);
    if (!found || memcmp(componentId, kTapComponentId, sizeof kTapComponentId) != 0) continue;

    TapAdapter* adapter = static_cast<TapAdapter*>(calloc(1, sizeof(TapAdapter)));
    if (adapter == NULL) FatalErrorCode(kErrorMalloc);
    // index is the adapter's vector position; EnumNetConnections copies it so TapCreate can reach
    // the adapter through TapAdapterAt.
    adapter->index = list->adapter_count;
    lstrcpynA(adapter->instance_id, instanceId, sizeof adapter->instance_id);
    PtrVectorPush(list->adapters, adapter);
    list->adapter_count++;
  }
  CHECK(RegCloseKey(classKey) == ERROR_SUCCESS);
  return result;
}

int FillAdapterAddresses(TapAdapterList* list) {
  ULONG size = kFirstAdaptersInfoSize;
  IP_ADAPTER_INFO* info = static_cast<IP_ADAPTER_INFO*>(malloc(size));
  // Unlike the other allocations here, a failure returns 0 instead of ending the program.
  if (info == NULL) return 0;
  DWORD status = GetAdaptersInfo(info, &size);
  // GetAdaptersInfo reports the needed size on ERROR_BUFFER_OVERFLOW. It is retried once at that
  // size; any other status, a second overflow included, returns 0.
  if (status == ERROR_BUFFER_OVERFLOW) {
    free(info);
    info = static_cast<IP_ADAPTER_INFO*>(malloc(size));
    if (info == NULL) return 0;
    status = GetAdaptersInfo(info, &size);
  }
  if (status != ERROR_SUCCESS) {
    free(info);
    return 0;
  }
  for (const IP_ADAPTER_INFO* entry = info; entry != NULL; entry = entry->Next) {
    TapAdapter* adapter = FindAdapter(list, entry->AdapterName);
    // Entries matching no adapter are ignored, and an address longer than mac is skipped, leaving
    // mac zeroed from calloc.
    if (adapter != NULL && entry->AddressLength <= sizeof adapter->mac) {
      memcpy(adapter->mac, entry->Address, entry->AddressLength);
    }
  }
  free(info);
  return 1;
}

int EnumNetConnections(TapAdapterList* list, const char** text) {
  HKEY connectionsKey;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTapConnectionsKey, 0, KEY_READ, &connectionsKey) !=
      ERROR_SUCCESS) {
    TapFormatError(text, "Error opening network connections key %s", kTapConnectionsKey);
    return 0;
  }
  int result = 1;
  list->connection_count = 0;
  for (DWORD i = 0;; i++) {
    char name[kRegNameMax];
    DWORD nameLength = kRegNameMax;
    LONG status = RegEnumKeyExA(connectionsKey, i, name, &nameLength, NULL, NULL, NULL, NULL);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) {
      TapFormatError(text, "Error enumerating network connections reg key %s", kTapConnectionsKey);
      result = 0;
      break;
    }
    // Only the nameLength characters that RegEnumKeyExA returned take part in this comparison.
    if (strncmp(name, kDescriptionsKey, nameLength) == 0) continue;
    // Only adapters that EnumTapAdapters found are kept, so that call must run first.
    TapAdapter* adapter = FindAdapter(list, name);
    if (adapter == NULL) continue;

    char subkeyPath[kRegNameMax];
    int n = snprintf(subkeyPath, sizeof subkeyPath, "%s\\%s", name, "Connection");
    // A name too long for the path is skipped rather than opened cut short.
    if (n < 0 || n >= static_cast<int>(sizeof subkeyPath)) continue;
    HKEY connectionKey;
    if (RegOpenKeyExA(connectionsKey, subkeyPath, 0, KEY_READ, &connectionKey) != ERROR_SUCCESS) {
      continue;
    }
    char connectionName[kRegValueMax];
    DWORD type = REG_NONE;
    bool read = ReadValue(connectionKey, "Name", connectionName, &type);
    RegCloseKey(connectionKey);
    // Only a REG_SZ Name is accepted; any other type or a failed read skips the connection.
    if (!read || type != REG_SZ) continue;

    NetConnection* connection = static_cast<NetConnection*>(calloc(1, sizeof(NetConnection)));
    if (connection == NULL) FatalErrorCode(kErrorMalloc);
    lstrcpynA(connection->instance_id, name, sizeof connection->instance_id);
    lstrcpynA(connection->connection_name, connectionName, sizeof connection->connection_name);
    connection->adapter_index = static_cast<i32>(adapter->index);
    PtrVectorPush(list->connections, connection);
    list->connection_count++;
  }
  CHECK(RegCloseKey(connectionsKey) == ERROR_SUCCESS);
  return result;
}

TapDevice* TapCreate(void) {
  const char* text = NULL;
  TapDevice* device = NULL;
  HANDLE file = INVALID_HANDLE_VALUE;
  TapAdapterList* list = TapAdapterListNew();

  // The steps stop at the first failure. Only FillAdapterAddresses sets no text, so its failure
  // leaves text NULL and shows no box.
  if (EnumTapAdapters(list, &text) && FillAdapterAddresses(list) &&
      EnumNetConnections(list, &text)) {
    if (NetConnectionCount(list) == 0) {
      text = kMessageTable[kMsgTapOpenProblem];
    } else {
      // Only the first connection is used, and its adapter is the device that gets opened.
      NetConnection* connection = NetConnectionAt(list, 0);
      TapAdapter* adapter = TapAdapterAt(list, static_cast<u32>(connection->adapter_index));
      char path[256];
      snprintf(path, sizeof path, "%s%s%s", kDevicePathPrefix, adapter->instance_id,
               kDeviceSuffix);
      path[sizeof path - 1] = '\0';
      // Share mode 0 asks for exclusive access. FILE_FLAG_OVERLAPPED is needed for the overlapped
      // control and read in TapStart.
      file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                         FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OVERLAPPED, NULL);
      if (file == INVALID_HANDLE_VALUE) {
        text = kMessageTable[kMsgTapOpenProblem];
      } else {
        device = static_cast<TapDevice*>(calloc(1, sizeof(TapDevice)));
        if (device == NULL) FatalErrorCode(kErrorMalloc);
        snprintf(device->device_name, sizeof device->device_name, "%s%s", adapter->instance_id,
                 kDeviceSuffix);
        device->device_name[sizeof device->device_name - 1] = '\0';
        device->file = file;
        memcpy(device->mac, adapter->mac, sizeof device->mac);
        text = TapStart(device);
        if (text == NULL) {
          // The list is freed on success too; the device has its own copies of the name and MAC.
          TapAdapterListFree(list);
          return device;
        }
      }
    }
  }

  TapAdapterListFree(list);
  if (text != NULL) ShowWarning(text);
  // Every operation issued on the record has ended by now (the media-status control was
  // waited for, a failed read never started), so the record can go after the file.
  if (file != INVALID_HANDLE_VALUE) {
    CancelIo(file);
    CloseHandle(file);
  }
  if (device != NULL) {
    if (device->read_event != NULL) CloseHandle(device->read_event);
    if (device->write_event != NULL) CloseHandle(device->write_event);
    free(device);
  }
  return NULL;
}

void TapClose(TapDevice* device) {
  if (device == NULL) return;
  CancelIo(device->file);
  // Cancelled operations end only after CancelIo has returned, and the driver writes
  // into the record until then.
  DWORD bytes;
  // Only a read that is actually pending is waited for; the write record is waited on in every
  // case.
  if (device->read_pending) GetOverlappedResult(device->file, &device->read_overlapped, &bytes, TRUE);
  GetOverlappedResult(device->file, &device->write_overlapped, &bytes, TRUE);
  // The events and the file are closed only after both waits, so no completion signals a closed
  // event.
  CloseHandle(device->read_event);
  CloseHandle(device->write_event);
  CloseHandle(device->file);
  free(device);
}

// The pointer leads into the device record and is valid until TapClose frees it.
void TapGetMac(TapDevice* device, u8** mac, u32* length) {
  *mac = device->mac;
  *length = sizeof device->mac;
}
