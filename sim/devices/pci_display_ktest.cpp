// The kernel tests' seam to the PCI display and serial-card models.
#include <zelvo/fb_ktest_seam.h>

#include <cstring>

#include "board.h"
#include "pci_display.h"
#include "pci_serial.h"
#include "soc.h"

namespace {

template <typename Model> Model* model_at(int slot) {
  sim::PciFunction* f = sim::Board::current().soc().pci.function(slot, 0);
  return f ? dynamic_cast<Model*>(f->model()) : nullptr;
}

}  // namespace

extern "C" uint32_t zs_ktest_pci_display_reg(int slot, uint32_t offset) {
  sim::PciDisplay* d = model_at<sim::PciDisplay>(slot);
  return d ? d->reg(offset) : 0xFFFFFFFFu;
}

extern "C" uint32_t zs_ktest_pci_display_palette(int slot, int index) {
  sim::PciDisplay* d = model_at<sim::PciDisplay>(slot);
  return d ? d->palette(index) : 0xFFFFFFFFu;
}

extern "C" int zs_ktest_pci_serial_feed(int slot, const char* bytes, uint32_t len) {
  sim::PciSerial* s = model_at<sim::PciSerial>(slot);
  if (!s) return -1;
  s->feed(std::string_view(bytes, len));
  return 0;
}

extern "C" int zs_ktest_pci_serial_take(int slot, char* buf, uint32_t size) {
  sim::PciSerial* s = model_at<sim::PciSerial>(slot);
  if (!s) return -1;
  std::string out = s->take_output();
  uint32_t n = out.size() < size ? static_cast<uint32_t>(out.size()) : size;
  std::memcpy(buf, out.data(), n);
  return static_cast<int>(n);
}

extern "C" int zs_ktest_pci_serial_echo(int slot, int on) {
  sim::PciSerial* s = model_at<sim::PciSerial>(slot);
  if (!s) return -1;
  s->set_echo(on != 0);
  return 0;
}
