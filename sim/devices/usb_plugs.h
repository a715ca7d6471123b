// The USB devices of a board file, built at power-on and put in their ports
// (or held out of them, "plugged = no"), and plugged or pulled one at a
// time while the board runs: the console's Ctrl-A U lists them and toggles
// the one whose number follows. A pulled device keeps its state and its
// image, as a stick in a person's hand does; pulling a hub takes what is
// behind it along.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "usb_config.h"
#include "usb_device.h"

namespace sim {

class Ehci;
class UsbHub;

class UsbPlugs {
 public:
  // root[0] and root[1] serve root ports 1 and 2. Devices that cannot be
  // built (a stick's image that does not open) are reported on stderr and
  // listed as missing.
  UsbPlugs(Ehci& root1, Ehci& root2, const std::vector<UsbPlugConfig>& devices);
  UsbPlugs(const UsbPlugs&) = delete;
  UsbPlugs& operator=(const UsbPlugs&) = delete;

  size_t size() const { return entries_.size(); }
  // Whether device n (from 1, in board-file order) is in its port.
  bool plugged(size_t n) const { return n >= 1 && n <= entries_.size() && entries_[n - 1].plugged; }
  // One line per device: number, name, kind, port, state.
  std::string list() const;
  // Pulls device n if it is in its port, else plugs it in; what happened
  // (or why nothing did) in message. False when nothing changed.
  bool toggle(size_t n, std::string& message);

 private:
  struct Entry {
    UsbPlugConfig config;
    UsbDevice* device = nullptr;          // null: it could not be built
    std::unique_ptr<UsbDevice> held;      // the device while out of its port
    UsbHub* hub = nullptr;                // the device, when it is a hub
    bool plugged = false;
  };
  // The hub the device sits behind (null for a root port's device).
  UsbHub* parent_of(const Entry& e) const;
  void insert(Entry& e);
  bool remove(Entry& e);

  Ehci* root_[2];
  std::vector<Entry> entries_;
};

}  // namespace sim
