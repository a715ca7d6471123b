#include "pci_host.h"

#include <map>

#include "bus.h"
#include "../../include/zelvo/pci_ids.h"

namespace sim {

// The control block: plain words apart from the SDRAM window sizing word.
class PciHost::Control : public PlainRegisters {
 public:
  explicit Control(uint32_t window_bytes) : PlainRegisters(kControlBase, 0x100, "pci2.3 bridge"), mask_(window_bytes - 1) {}

 protected:
  bool read_register(uint32_t offset, uint32_t& value) override {
    if (!PlainRegisters::read_register(offset, value)) return false;
    if (offset == 0x14) value &= ~mask_;
    return true;
  }

 private:
  uint32_t mask_;
};

class PciHost::ConfigPort : public RegisterDevice {
 public:
  explicit ConfigPort(PciHost& host) : RegisterDevice(kConfigBase, 12, "pci2.3 configuration"), host_(host) {}

 protected:
  bool read_register(uint32_t offset, uint32_t& value) override {
    if (offset == 4) value = index_;
    else if (offset == 8) value = host_.config_read(index_);
    else value = 0;
    return true;
  }
  bool write_register(uint32_t offset, uint32_t value) override {
    if (offset == 4) index_ = value;
    else if (offset == 8) host_.config_write(index_, value, 0xF);
    return true;
  }

 private:
  PciHost& host_;
  uint32_t index_ = 0;
};

// A window of bus space: bytes of the functions' BARs, all ones where none
// decodes (a master abort).
class PciHost::Window : public Device {
 public:
  Window(PciHost& host, PciFunction::Space space, uint32_t bus_base) : host_(host), space_(space), bus_base_(bus_base) {}
  uint32_t read(uint32_t offset, int width) override {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v |= uint32_t{host_.space_read(space_, bus_base_ + offset + i)} << (8 * i);
    return v;
  }
  void write(uint32_t offset, int width, uint32_t value) override {
    for (int i = 0; i < width; ++i) host_.space_write(space_, bus_base_ + offset + i, static_cast<uint8_t>(value >> (8 * i)));
  }

 private:
  PciHost& host_;
  PciFunction::Space space_;
  uint32_t bus_base_;
};

PciHost::PciHost(const std::vector<PciFunctionConfig>& functions, uint32_t sdram_window_mb)
    : control_(std::make_unique<Control>(sdram_window_mb << 20)),
      config_(std::make_unique<ConfigPort>(*this)),
      io_(std::make_unique<Window>(*this, PciFunction::kIoSpace, kIoBusBase)),
      mem_(std::make_unique<Window>(*this, PciFunction::kMemorySpace, kMemWindowBase)) {
  for (const PciFunctionConfig& f : functions) functions_.push_back(std::make_unique<PciFunction>(f));
  board_functions_ = functions_.size();
}

void PciHost::add_test_function(const PciFunctionConfig& config) {
  for (size_t i = board_functions_; i < functions_.size(); ++i)
    if (functions_[i]->config().slot == config.slot && functions_[i]->config().function == config.function) {
      functions_[i] = std::make_unique<PciFunction>(config);
      return;
    }
  functions_.push_back(std::make_unique<PciFunction>(config));
}

void PciHost::clear_test_functions() {
  functions_.resize(board_functions_);
  update_interrupts();
}

namespace {

// SoC lines by slot and pin (A first); 0 is none.
struct SlotWiring {
  int slot;
  int line[4];
};
constexpr SlotWiring kDocsisWiring[] = {{4, {35, 33}}, {7, {34}}, {13, {33, 34}}, {14, {35}}};
constexpr SlotWiring kWiring[] = {{4, {35, 33}}, {13, {33, 34}}, {14, {34}}};
constexpr int kWiredLines[] = {33, 34, 35};

}  // namespace

void PciHost::wire_interrupts(InterruptController& intc, const std::vector<std::pair<std::string, std::string>>& env) {
  intc_ = &intc;
  for (const auto& [name, value] : env)
    if (name == "TLX_BOARDNAME") docsis_ = value.compare(0, 7, "SVTBRD7") == 0;
  update_interrupts();
}

void PciHost::set_docsis_wiring(bool docsis) {
  docsis_ = docsis;
  update_interrupts();
}

int PciHost::irq_line(int slot, int pin) const {
  if (pin < 1 || pin > 4) return 0;
  auto find = [&](const auto& table) {
    for (const SlotWiring& w : table)
      if (w.slot == slot) return w.line[pin - 1];
    return 0;
  };
  return docsis_ ? find(kDocsisWiring) : find(kWiring);
}

int PciHost::set_intx(int slot, int fn, bool asserted) {
  PciFunction* f = function(slot, fn);
  if (!f) return -1;
  f->set_intx(asserted);
  update_interrupts();
  return irq_line(slot, static_cast<int>(f->config().pin));
}

void PciHost::update_interrupts() {
  if (!intc_) return;
  std::map<int, bool> level;
  for (int line : kWiredLines) level[line] = false;
  for (auto& f : functions_) {
    if (!f->intx() || (f->command() & 0x400)) continue;
    if (int line = irq_line(static_cast<int>(f->config().slot), static_cast<int>(f->config().pin))) level[line] = true;
  }
  for (const auto& [line, asserted] : level) intc_->set_line(line, asserted);
}

PciHost::~PciHost() = default;

void PciHost::attach(Bus& bus) {
  bus.map(control_->base(), control_->size(), control_.get(), control_->name());
  bus.map(config_->base(), config_->size(), config_.get(), config_->name());
  bus.map(kIoWindowBase, kIoWindowSize, io_.get(), "pci2.3 i/o window");
  bus.map(kMemWindowBase, kMemWindowSize, mem_.get(), "pci2.3 memory window");
}

const PlainRegisters& PciHost::control() const { return *control_; }

PciFunction* PciHost::function(int slot, int fn) {
  for (auto& f : functions_)
    if (f->config().slot == slot && f->config().function == fn) return f.get();
  return nullptr;
}

uint32_t PciHost::config_read(uint32_t index) {
  ++config_cycles_;
  PciFunction* f = function(index >> 11 & 31, index >> 8 & 7);
  return f ? f->read_config(index & 0xFC) : 0xFFFFFFFF;
}

void PciHost::config_write(uint32_t index, uint32_t value, uint32_t byte_mask) {
  ++config_cycles_;
  if (PciFunction* f = function(index >> 11 & 31, index >> 8 & 7)) {
    f->write_config(index & 0xFC, value, byte_mask);
    if ((index & 0xFC) == 0x04 && f->intx()) update_interrupts();  // INTx disable may have changed
  }
}

uint8_t PciHost::space_read(PciFunction::Space space, uint32_t bus_addr) {
  for (auto& f : functions_)
    if (f->decodes(space, bus_addr)) return f->read_space(space, bus_addr);
  return 0xFF;
}

void PciHost::space_write(PciFunction::Space space, uint32_t bus_addr, uint8_t value) {
  for (auto& f : functions_)
    if (f->decodes(space, bus_addr)) return f->write_space(space, bus_addr, value);
}

// The SATA bridge's control block: plain words, with an index/data pair
// onto the controller's configuration registers.
class SataBridge::Control : public PlainRegisters {
 public:
  Control(SataController& controller, uint32_t id)
      : PlainRegisters(kControlBase, 0x100, "sata bridge"), controller_(controller) {
    if (id) {
      config_[0x00] = id;
      config_[0x08] = 0x01010F00;  // IDE storage, both channels native, bus master
    }
  }
  uint32_t config(uint32_t reg) const {
    auto it = config_.find(reg);
    return it == config_.end() ? 0 : it->second;
  }

 protected:
  bool read_register(uint32_t offset, uint32_t& value) override {
    if (offset == 0x0C) {
      value = config(index_ & 0xFC);
      return true;
    }
    return PlainRegisters::read_register(offset, value);
  }
  bool write_register(uint32_t offset, uint32_t value) override {
    if (offset == 0x08) index_ = value;
    if (offset == 0x0C) {
      uint32_t reg = index_ & 0xFC;
      // The command word, cache-line word, the 4 KB register BAR and the
      // interrupt word are the controller's writable registers.
      if (reg == 0x04 || reg == 0x0C || reg == 0x3C) config_[reg] = value;
      else if (reg == 0x24) {
        config_[reg] = value & 0xFFFFF000u;
        if (config_.count(0x00)) controller_.set_bar(config_[reg]);
      }
    }
    return PlainRegisters::write_register(offset, value);
  }

 private:
  SataController& controller_;
  uint32_t index_ = 0;
  std::map<uint32_t, uint32_t> config_;
};

namespace {

uint32_t sata_id(int generation) {
  if (generation == 1) return zelvo::PCI_VENDOR_ID_SRVT | uint32_t(zelvo::PCI_DEVICE_ID_SRVT_SATA3) << 16;
  if (generation == 2) return zelvo::PCI_VENDOR_ID_SRVT | uint32_t(zelvo::PCI_DEVICE_ID_SRVT_SATA2) << 16;
  return 0;
}

}  // namespace

SataBridge::SataBridge(Board& board, InterruptController& intc, int generation)
    : controller_(std::make_unique<SataController>(board, intc, generation)),
      control_(std::make_unique<Control>(*controller_, sata_id(generation))) {}
SataBridge::~SataBridge() = default;

void SataBridge::attach(Bus& bus) {
  bus.map(control_->base(), control_->size(), control_.get(), control_->name());
  bus.map(SataController::kWindowBase, SataController::kWindowSize, controller_.get(), "sata registers");
}

uint32_t SataBridge::controller_config(uint32_t reg) const { return control_->config(reg); }

}  // namespace sim
