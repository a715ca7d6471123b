// The USB devices a board file plugs in, one [usb] section each:
//
//   [usb]
//   name = stick        what the console's USB list calls it (unique)
//   device = storage    its kind: storage (a mass-storage stick) or hub
//   image = stick.img   storage: the stick's image file
//   ports = 4           hub: downstream ports (1-7)
//   port = 1            where it sits: a root port (1: EHCI 0, 2: EHCI 1),
//                       or 1.3 for port 3 of the hub on root port 1
//   plugged = yes       in its port at power-on (default yes); the console's
//                       Ctrl-A U plugs and pulls it at run time
//
// A kind is a row of a small table (usb_kinds) that names it; valid()
// checks the keys that belong to one kind only, and the board builds the
// device (sim/devices/usb_plugs.h). A new kind adds a row, its keys and
// its builder.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct UsbPlugConfig {
  enum class Kind { kNone, kStorage, kHub };

  std::string name;
  Kind kind = Kind::kNone;
  std::string image;  // storage
  int ports = 4;      // hub
  int root_port = 0;  // 1 or 2 (0: not given)
  int hub_port = 0;   // 0: on the root port itself
  bool plugged = true;

  // Sets key to value; false for an unknown key or a malformed value.
  bool set(const std::string& key, const std::string& value);
  // Whether the section holds together by itself; why not in why.
  bool valid(std::string& why) const;
  // "1" or "1.3".
  std::string where() const;
};

// One row per device kind: its name in board files.
struct UsbKindRow {
  const char* name;
  UsbPlugConfig::Kind kind;
};
extern const std::vector<UsbKindRow> usb_kinds;
const char* usb_kind_name(UsbPlugConfig::Kind kind);

// Whether the devices hold together as a set: unique names, one device per
// port, devices behind a hub only where a hub with that port sits on the
// root port. False with the reason in why.
bool usb_plugs_valid(const std::vector<UsbPlugConfig>& devices, std::string& why);

}  // namespace sim
