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
// descriptor, 3 MAC or channel stopped, 4 the PHY has no link.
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
// As zs_ktest_emac_backend(unit, 1, pcap), with the guest's TCP port
// guest_port at guest_addr (host order) joined to 127.0.0.1:host_port.
int zs_ktest_emac_backend_forward(int unit, const char* pcap, uint32_t guest_addr, uint16_t guest_port,
                                  uint16_t host_port);
// For a test run as one of two boards: when the runner's environment has
// ZELVO_TWO_BOARD=ROLE:LOCAL_PORT:PEER_PORT (ROLE "listen" or "connect"),
// cables the MAC to the other board's process by datagrams on 127.0.0.1
// and returns 1 (listen) or 2 (connect); 0 without that variable, -1 when
// it is malformed or the link could not be made.
int zs_ktest_emac_two_board(int unit, const char* pcap);
// One millisecond of a test's clock that must not outrun the host's (a
// board talking to another process): waits on the host until as many
// milliseconds have passed since the first call as there were calls.
void zs_ktest_host_pace_ms(void);
// A small HTTP/1.0 server on 127.0.0.1 (a host thread): every GET is
// answered with the same body of size bytes, the bytes zs_http_body_byte
// yields from the state seed (seed not 0). Its port, or
// 0 when it could not listen. When save is not null the body is also
// written to that file. At most one runs; stop ends it.
uint16_t zs_ktest_http_start(uint32_t size, uint32_t seed, const char* save);
// The requests it answered since it started.
int zs_ktest_http_stop(void);
// The body generator (xorshift32 from the seed, one byte per step).
static inline uint8_t zs_http_body_byte(uint32_t* state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  return (uint8_t)(x >> 24);
}
// One fault command for the frames between the MAC and the link it is
// cabled to ("drop 3 tcp 80", "cut", "release", "loss 1 7", ...:
// sim/net_link_faults.h). 0, or -1 for a bad command.
int zs_ktest_emac_fault(int unit, const char* command);
// What the faults did to frames going in (to the MAC, dir 0) or out (1):
// what (0 dropped, 1 duplicated, 2 reordered, 3 delayed, 4 lost to a cut).
uint64_t zs_ktest_emac_fault_count(int unit, int dir, int what);
// The model's receive statistics word n.
uint32_t zs_ktest_emac_rx_stat(int unit, int n);

#ifdef __cplusplus
}
#endif
