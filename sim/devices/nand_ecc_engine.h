// The NAND controller's ECC engines, as it applies them to one 512-byte
// step: a Hamming code over the step's data (3 bytes, one bit corrected),
// and a binary BCH code of strength t = 1..12 over GF(2^13) covering the
// data and the spare bytes before the ECC bytes (13t bits, filled up to
// whole bytes, at the end of the step's spare bytes).
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

// Bytes of ECC per step by level (0 none, 1..12 BCH, 15 Hamming).
uint32_t nand_ecc_bytes(int level);

// The controller's Hamming code of a 512-byte step: 24 parities over the
// step's 128 little-endian words.
void nand_hamming_calculate(const uint8_t* data, uint8_t ecc[3]);

struct EccVerdict {
  enum Kind { kClean, kCorrected, kUncorrectable } kind = kClean;
  int flips = 0;  // bits corrected
};

// Corrects data in place from the stored code; a flip in the code itself
// counts as corrected.
EccVerdict nand_hamming_correct(uint8_t* data, const uint8_t stored[3]);

class BchCode {
 public:
  explicit BchCode(int t);

  int strength() const { return t_; }
  uint32_t ecc_bytes() const { return (13 * t_ + 7) / 8; }
  // Parity of message (the data bits, first byte's most significant bit first).
  void encode(const uint8_t* message, uint32_t length, uint8_t* ecc) const;
  // Corrects message and ecc in place.
  EccVerdict correct(uint8_t* message, uint32_t length, uint8_t* ecc) const;

 private:
  int t_;
  uint32_t parity_bits_;
  std::vector<uint8_t> generator_;  // coefficients, degree parity_bits_ first
};

}  // namespace sim
