#include "usb_plugs.h"

#include <cstdio>

#include "ehci.h"
#include "usb_hub.h"
#include "usb_stick.h"

namespace sim {

namespace {

std::unique_ptr<UsbDevice> build(const UsbPlugConfig& c, std::string& problem) {
  switch (c.kind) {
    case UsbPlugConfig::Kind::kStorage: {
      UsbStickOptions options;
      options.image = c.image;
      auto stick = std::make_unique<UsbStick>(options);
      if (!stick->ok() || stick->sectors() == 0) {
        problem = "cannot use the image " + c.image;
        return nullptr;
      }
      return stick;
    }
    case UsbPlugConfig::Kind::kHub:
      return std::make_unique<UsbHub>(false, false, UsbHub::kDefaultVendor, c.ports);
    case UsbPlugConfig::Kind::kNone: break;
  }
  problem = "no such kind of device";
  return nullptr;
}

}  // namespace

UsbPlugs::UsbPlugs(Ehci& root1, Ehci& root2, const std::vector<UsbPlugConfig>& devices) : root_{&root1, &root2} {
  entries_.resize(devices.size());
  // Hubs first, so that what sits behind them has a port to go in.
  for (int pass = 0; pass < 2; ++pass)
    for (size_t i = 0; i < devices.size(); ++i) {
      const UsbPlugConfig& c = devices[i];
      if ((c.kind == UsbPlugConfig::Kind::kHub) != (pass == 0)) continue;
      Entry& e = entries_[i];
      e.config = c;
      std::string problem;
      e.held = build(c, problem);
      if (!e.held) {
        std::fprintf(stderr, "usb: %s: %s\n", c.name.c_str(), problem.c_str());
        continue;
      }
      e.device = e.held.get();
      if (c.kind == UsbPlugConfig::Kind::kHub) e.hub = static_cast<UsbHub*>(e.device);
      if (c.plugged) insert(e);
    }
}

UsbHub* UsbPlugs::parent_of(const Entry& e) const {
  if (e.config.hub_port == 0) return nullptr;
  for (const Entry& h : entries_)
    if (h.hub && h.config.root_port == e.config.root_port && h.config.hub_port == 0) return h.hub;
  return nullptr;
}

// A device behind a hub that is itself out goes into the hub's port all
// the same: it shows when the hub is plugged back.
void UsbPlugs::insert(Entry& e) {
  if (e.config.hub_port == 0) {
    root_[e.config.root_port - 1]->plug(std::move(e.held));
  } else {
    UsbHub* hub = parent_of(e);
    if (!hub) return;
    hub->plug(e.config.hub_port, std::move(e.held));
  }
  e.plugged = true;
}

bool UsbPlugs::remove(Entry& e) {
  if (e.config.hub_port == 0) {
    Ehci& c = *root_[e.config.root_port - 1];
    if (c.device() != e.device) return false;
    e.held = c.unplug();
  } else {
    UsbHub* hub = parent_of(e);
    if (!hub || hub->child(e.config.hub_port) != e.device) return false;
    e.held = hub->unplug(e.config.hub_port);
  }
  e.plugged = false;
  return true;
}

std::string UsbPlugs::list() const {
  std::string out;
  if (entries_.empty()) return "usb: the board file names no usb devices\n";
  out = "usb devices (Ctrl-A U and a number plugs or pulls one):\n";
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    char line[160];
    const char* state = !e.device ? "missing" : e.plugged ? "plugged" : "out";
    std::snprintf(line, sizeof line, "  %zu  %-12s %-8s port %-4s %s\n", i + 1, e.config.name.c_str(),
                  usb_kind_name(e.config.kind), e.config.where().c_str(), state);
    out += line;
  }
  return out;
}

bool UsbPlugs::toggle(size_t n, std::string& message) {
  if (n < 1 || n > entries_.size()) {
    message = "usb: no device " + std::to_string(n);
    return false;
  }
  Entry& e = entries_[n - 1];
  std::string who = e.config.name + " (port " + e.config.where() + ")";
  if (!e.device) {
    message = "usb: " + who + " is missing";
    return false;
  }
  if (e.plugged) {
    if (!remove(e)) {
      message = "usb: " + who + " is no longer in its port";
      return false;
    }
    message = "usb: " + who + " pulled";
    return true;
  }
  insert(e);
  message = "usb: " + who + " plugged in";
  return true;
}

}  // namespace sim
