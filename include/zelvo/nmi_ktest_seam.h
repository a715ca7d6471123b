// Test-only seam to the board's NMI line: kernel tests raise a
// non-maskable interrupt on a chosen CPU. The kernel proper never includes
// it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Raises an NMI on cpu (0 or 1); that CPU takes it at its next check point.
void zs_ktest_raise_nmi(int cpu);

#ifdef __cplusplus
}
#endif
