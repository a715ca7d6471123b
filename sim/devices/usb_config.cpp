#include "usb_config.h"

#include <cstdlib>

namespace sim {

namespace {

// The SoC's two EHCI controllers have one root port each.
constexpr int kRootPorts = 2;
constexpr int kMaxHubPorts = 7;

bool small_number(const std::string& text, int lo, int hi, int& out) {
  if (text.empty() || text.size() > 3) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  int v = std::atoi(text.c_str());
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

const std::vector<UsbKindRow> usb_kinds = {
    {"storage", UsbPlugConfig::Kind::kStorage},
    {"hub", UsbPlugConfig::Kind::kHub},
};

const char* usb_kind_name(UsbPlugConfig::Kind kind) {
  for (const UsbKindRow& row : usb_kinds)
    if (row.kind == kind) return row.name;
  return "none";
}

bool UsbPlugConfig::set(const std::string& key, const std::string& value) {
  if (key == "name") {
    if (value.empty() || value.find_first_of(" \t") != std::string::npos) return false;
    name = value;
    return true;
  }
  if (key == "device") {
    for (const UsbKindRow& row : usb_kinds)
      if (value == row.name) {
        kind = row.kind;
        return true;
      }
    return false;
  }
  if (key == "image") {
    if (value.empty()) return false;
    image = value;
    return true;
  }
  if (key == "ports") return small_number(value, 1, kMaxHubPorts, ports);
  if (key == "plugged") {
    if (value != "yes" && value != "no") return false;
    plugged = value == "yes";
    return true;
  }
  if (key == "port") {
    size_t dot = value.find('.');
    int root = 0, behind = 0;
    if (!small_number(value.substr(0, dot), 1, kRootPorts, root)) return false;
    if (dot != std::string::npos && !small_number(value.substr(dot + 1), 1, kMaxHubPorts, behind)) return false;
    root_port = root;
    hub_port = behind;
    return true;
  }
  return false;
}

bool UsbPlugConfig::valid(std::string& why) const {
  std::string who = name.empty() ? std::string("a usb device") : "usb device " + name;
  if (name.empty()) return why = "a usb device without a name", false;
  if (kind == Kind::kNone) return why = who + ": no device kind (device = storage or hub)", false;
  if (root_port == 0) return why = who + ": no port", false;
  if (kind == Kind::kStorage && image.empty()) return why = who + ": a storage device needs an image", false;
  if (kind != Kind::kStorage && !image.empty()) return why = who + ": only a storage device takes an image", false;
  if (kind == Kind::kHub && hub_port != 0) return why = who + ": a hub sits on a root port", false;
  return true;
}

std::string UsbPlugConfig::where() const {
  std::string w = std::to_string(root_port);
  if (hub_port) w += "." + std::to_string(hub_port);
  return w;
}

bool usb_plugs_valid(const std::vector<UsbPlugConfig>& devices, std::string& why) {
  for (size_t i = 0; i < devices.size(); ++i) {
    const UsbPlugConfig& d = devices[i];
    if (!d.valid(why)) return false;
    for (size_t j = 0; j < i; ++j) {
      if (devices[j].name == d.name) return why = "two usb devices named " + d.name, false;
      if (devices[j].where() == d.where()) return why = "two usb devices on port " + d.where(), false;
    }
    if (d.hub_port == 0) continue;
    const UsbPlugConfig* hub = nullptr;
    for (const UsbPlugConfig& h : devices)
      if (h.root_port == d.root_port && h.hub_port == 0) hub = &h;
    if (!hub || hub->kind != UsbPlugConfig::Kind::kHub)
      return why = "usb device " + d.name + ": no hub on root port " + std::to_string(d.root_port), false;
    if (d.hub_port > hub->ports)
      return why = "usb device " + d.name + ": hub " + hub->name + " has no port " + std::to_string(d.hub_port),
             false;
  }
  return true;
}

}  // namespace sim
