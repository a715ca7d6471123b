// Test-only seam to the board's Ethernet MAC models (sim/devices/emac*):
// kernel tests feed frames in, take the sent ones out and drive the link,
// the PHY and the receive statuses. The kernel proper never includes it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The MAC (0 or 1) as after power-up: registers, rings, PHY, no frames kept.
void zs_ktest_emac_reset(int unit);
// A frame from the link (no FCS): 0 delivered, 1 filtered out, 2 no free
// descriptor, 3 MAC or channel stopped.
int zs_ktest_emac_receive(int unit, const uint8_t* frame, uint32_t length);
// The oldest frame the MAC sent, taken out: its length (at most cap bytes
// copied), or -1 when none is left.
int zs_ktest_emac_sent(int unit, uint8_t* out, uint32_t cap);
// Keeps owned transmit descriptors owned while hold is set; releasing sends them.
void zs_ktest_emac_hold_tx(int unit, int hold);
void zs_ktest_emac_link(int unit, int up);
void zs_ktest_emac_partner(int unit, uint16_t abilities);
void zs_ktest_emac_mute_mdio(int unit, int mute);
void zs_ktest_emac_phy_present(int unit, int present);
// The next received frame's descriptor also gets these error bits; a length
// of 0 or more replaces the written length; clear_end drops the end bit.
void zs_ktest_emac_inject(int unit, uint32_t error_bits, int32_t length, int clear_end);
// Cables the MAC to the user-mode network backend (on) or to nothing (off),
// writing every frame to the pcap file at pcap when it is not null. 0, or -1
// when the backend or the file could not be made.
int zs_ktest_emac_backend(int unit, int on, const char* pcap);
// The model's receive statistics word n.
uint32_t zs_ktest_emac_rx_stat(int unit, int n);

#ifdef __cplusplus
}
#endif
