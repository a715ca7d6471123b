// Test-only seam to the board's VGA text adapter (sim/devices/vga_text*):
// kernel tests attach it, point the port base at its registers and look at
// what it holds and shows. The kernel proper never includes it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Physical bases of the adapter's video memory (the ISA range 0xA0000 to
// 0xBFFFF) and of its register block (offsets are port numbers).
#define ZS_KTEST_VGA_MEMORY 0x100A0000u
#define ZS_KTEST_VGA_PORTS 0x100C0000u

// Attaches the adapter at its first use and puts it in its power-on state;
// present 0 makes its memory answer nothing.
void zs_ktest_vga_attach(int present);
// Bytes of text memory (characters at even, attributes at odd offsets).
void zs_ktest_vga_text(uint32_t offset, uint8_t* out, uint32_t n);
// Bytes of the font plane (plane 2).
void zs_ktest_vga_font(uint32_t offset, uint8_t* out, uint32_t n);
// A register: kind 'c' CRT controller, 's' sequencer, 'g' graphics
// controller, 'a' attribute controller, 'm' miscellaneous output (index
// unused), 'k' DAC mask (index unused), 'd' DAC entry 0x00RRGGBB (6 bits
// each).
uint32_t zs_ktest_vga_reg(int kind, int index);
// Writes the picture as a PNG file at path; 0, or -1 when it cannot.
int zs_ktest_vga_render(const char* path);
// Where the picture goes when the run ends, from ZELVO_VGA_PNG; "" without.
const char* zs_ktest_vga_png_path(void);

#ifdef __cplusplus
}
#endif
