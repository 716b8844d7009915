// Readable forms of the client's device list, for the adb client tests.
#pragma once

#include <string>
#include <vector>

#include "adb/adb_client.h"

inline std::string ViewText(const StrView& view) {
  return view.data == NULL ? std::string() : std::string(view.data, view.length);
}

// Each device as "serial=state", in list order.
inline std::vector<std::string> DeviceTexts(const AdbClient* client) {
  std::vector<std::string> out;
  for (u32 i = 0; i < AdbDeviceCount(client); ++i) {
    const AdbDevice* device = AdbDeviceAt(client, i);
    out.push_back(ViewText(device->serial) + "=" + ViewText(device->state));
  }
  return out;
}
