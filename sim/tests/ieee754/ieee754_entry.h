// Entry points between the two halves of the IEEE 754 comparison test.
#pragma once

#include <stdint.h>

extern "C" {
// The board's entry: moves onto a kernel stack and calls the host half.
void ieee754_test_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);
// Host half: runs the tests, then ends the board's run with their status.
void ieee754_test_host_main(void);
}
