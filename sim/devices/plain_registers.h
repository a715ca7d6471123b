// A block of registers without behaviour: each word reads back what was last
// written to it (or its reset value), and every write is kept in a log. It
// stands for control registers whose effect the board does not model (the
// USB control block, the external-bus chip selects) and for the words that
// start-up writes without the board knowing their meaning.
#pragma once

#include <cstdint>
#include <vector>

#include "register_device.h"

namespace sim {

class PlainRegisters : public RegisterDevice {
 public:
  struct Reset {
    uint32_t offset, value;
  };

  PlainRegisters(uint32_t base, uint32_t size, std::string name, std::vector<Reset> reset = {});

  // The word at a physical address of the block, as software would read it.
  uint32_t word(uint32_t phys) const;
  const RegisterLog& writes() const { return writes_; }

 protected:
  bool read_register(uint32_t offset, uint32_t& value) override;
  bool write_register(uint32_t offset, uint32_t value) override;

 private:
  std::vector<uint32_t> words_;
  RegisterLog writes_;
};

}  // namespace sim
