// Software Hamming ECC for NAND chips whose controller computes none: three
// ECC bytes per step of 256 or 512 data bytes, correcting one flipped bit
// and detecting two.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// Writes the three ECC bytes of a step of step_size (256 or 512) bytes; 0.
int __nand_calculate_ecc(const u8* data, u32 step_size, u8* ecc_code);
// Compares the ECC read from the flash with the ECC computed from the data
// read: 0 no error, 1 one bit corrected (in the data or in the ECC bytes),
// -1 uncorrectable.
int __nand_correct_data(u8* data, const u8* read_ecc, const u8* calc_ecc, u32 step_size);

}  // namespace zelvo
