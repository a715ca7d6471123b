// The C entry points between the printing benchmark's kernel-world half and
// its host program. Fixed-width types only: both worlds include this.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int bench_format_device_line(char* buf, uint32_t size, uint32_t number);
int bench_format_network_line(char* buf, uint32_t size, const uint8_t* mac, const uint8_t* ip);

#ifdef __cplusplus
}
#endif
