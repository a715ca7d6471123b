// The kernel tests' seam to the PCI 2.3 bus model.
#include <zelvo/pci_ktest_seam.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "board.h"
#include "soc.h"

extern "C" int zs_ktest_pci_function(const char* words) {
  sim::PciFunctionConfig config;
  std::istringstream in(words ? words : "");
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos || !config.set(word.substr(0, eq), word.substr(eq + 1))) return -1;
  }
  if (!config.valid()) return -1;
  sim::Board::current().soc().pci.add_test_function(config);
  return 0;
}

extern "C" void zs_ktest_pci_clear(void) { sim::Board::current().soc().pci.clear_test_functions(); }

extern "C" int zs_ktest_pci_power_state(int slot, int function) {
  sim::PciFunction* f = sim::Board::current().soc().pci.function(slot, function);
  return f ? f->power_state() : -1;
}

extern "C" int zs_ktest_pci_resets(int slot, int function) {
  sim::PciFunction* f = sim::Board::current().soc().pci.function(slot, function);
  return f ? f->resets() : -1;
}

extern "C" void zs_ktest_pci_save(const char* text) {
  const char* path = std::getenv("ZELVO_PCI_DUMP");
  if (!path) return;
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

extern "C" int zs_ktest_pci_intx(int slot, int function, int asserted) {
  return sim::Board::current().soc().pci.set_intx(slot, function, asserted != 0);
}

extern "C" void zs_ktest_pci_docsis_wiring(int docsis) { sim::Board::current().soc().pci.set_docsis_wiring(docsis != 0); }
