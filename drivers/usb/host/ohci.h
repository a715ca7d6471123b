// The OHCI driver's records: the controller with its registers and HCCA,
// and the endpoint and transfer descriptors that the controller reads from
// memory, each with the software state the driver keeps beside it.
#pragma once

#include <zelvo/dmapool.h>
#include <zelvo/io.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/usb_hcd.h>

namespace zelvo {

// Register offsets.
inline constexpr u32 OHCI_CONTROL = 0x04, OHCI_CMDSTATUS = 0x08, OHCI_INTRSTATUS = 0x0C, OHCI_INTRENABLE = 0x10,
                     OHCI_INTRDISABLE = 0x14, OHCI_HCCA = 0x18, OHCI_ED_CONTROLHEAD = 0x20,
                     OHCI_ED_CONTROLCURRENT = 0x24, OHCI_ED_BULKHEAD = 0x28, OHCI_ED_BULKCURRENT = 0x2C,
                     OHCI_FMINTERVAL = 0x34, OHCI_FMNUMBER = 0x3C, OHCI_PERIODICSTART = 0x40,
                     OHCI_RH_A = 0x48, OHCI_RH_B = 0x4C, OHCI_RH_STATUS = 0x50, OHCI_RH_PORTSTATUS = 0x54;

// HcControl
inline constexpr u32 OHCI_CTRL_CBSR = 3u << 0, OHCI_CTRL_PLE = 1u << 2, OHCI_CTRL_IE = 1u << 3,
                     OHCI_CTRL_CLE = 1u << 4, OHCI_CTRL_BLE = 1u << 5, OHCI_CTRL_HCFS = 3u << 6,
                     OHCI_CTRL_IR = 1u << 8, OHCI_CTRL_RWC = 1u << 9;
inline constexpr u32 OHCI_USB_RESET = 0u << 6, OHCI_USB_RESUME = 1u << 6, OHCI_USB_OPER = 2u << 6,
                     OHCI_USB_SUSPEND = 3u << 6;
// HcCommandStatus
inline constexpr u32 OHCI_HCR = 1u << 0, OHCI_CLF = 1u << 1, OHCI_BLF = 1u << 2, OHCI_OCR = 1u << 3;
// Interrupt bits
inline constexpr u32 OHCI_INTR_SO = 1u << 0, OHCI_INTR_WDH = 1u << 1, OHCI_INTR_SF = 1u << 2,
                     OHCI_INTR_RD = 1u << 3, OHCI_INTR_UE = 1u << 4, OHCI_INTR_FNO = 1u << 5,
                     OHCI_INTR_RHSC = 1u << 6, OHCI_INTR_OC = 1u << 30, OHCI_INTR_MIE = 1u << 31;
// HcRhDescriptorA and HcRhStatus
inline constexpr u32 RH_A_NDP = 0xffu, RH_A_PSM = 1u << 8, RH_A_NPS = 1u << 9, RH_A_OCPM = 1u << 11,
                     RH_A_NOCP = 1u << 12;
inline constexpr u32 RH_HS_DRWE = 1u << 15, RH_HS_LPSC = 1u << 16, RH_HS_OCIC = 1u << 17, RH_HS_CRWE = 1u << 31;
// HcRhPortStatus
inline constexpr u32 RH_PS_CCS = 1u << 0, RH_PS_PES = 1u << 1, RH_PS_PSS = 1u << 2, RH_PS_POCI = 1u << 3,
                     RH_PS_PRS = 1u << 4, RH_PS_PPS = 1u << 8, RH_PS_LSDA = 1u << 9, RH_PS_CSC = 1u << 16,
                     RH_PS_PESC = 1u << 17, RH_PS_PSSC = 1u << 18, RH_PS_OCIC = 1u << 19, RH_PS_PRSC = 1u << 20;
inline constexpr u32 RH_PS_CHANGES = RH_PS_CSC | RH_PS_PESC | RH_PS_PSSC | RH_PS_OCIC | RH_PS_PRSC;

// The host controller communications area (256 bytes, 256-byte aligned).
struct ohci_hcca {
  u32 int_table[32];
  u16 frame_no;
  u16 pad1;
  u32 done_head;
  u8 reserved_for_hc[116];
  u8 what[4];
};
static_assert(sizeof(ohci_hcca) == 256, "the HCCA is 256 bytes");

// Hardware endpoint descriptor.
struct ohci_ed_hw {
  u32 hwINFO;
  u32 hwTailP;
  u32 hwHeadP;
  u32 hwNextED;
};
inline constexpr u32 ED_DEQUEUE = 1u << 27, ED_ISO = 1u << 15, ED_SKIP = 1u << 14, ED_LOWSPEED = 1u << 13,
                     ED_OUT = 1u << 11, ED_IN = 2u << 11, ED_C = 0x02, ED_H = 0x01;
inline constexpr u32 TD_MASK = ~0xfu;

// Hardware transfer descriptor; isochronous ones use the packet status word.
struct ohci_td_hw {
  u32 hwINFO;
  u32 hwCBP;
  u32 hwNextTD;
  u32 hwBE;
  u16 hwPSW[2];
};
inline constexpr u32 TD_CC = 0xfu << 28, TD_DI = 7u << 21, TD_DONE = 1u << 17, TD_ISO = 1u << 16,
                     TD_R = 1u << 18, TD_DP_SETUP = 0u << 19, TD_DP_OUT = 1u << 19, TD_DP_IN = 2u << 19,
                     TD_T_DATA0 = 2u << 24, TD_T_DATA1 = 3u << 24, TD_T_TOGGLE = 0u << 24;
inline u32 TD_CC_GET(u32 info) { return (info >> 28) & 0xf; }
inline u32 TD_DI_SET(u32 frames) { return (frames & 7) << 21; }
inline constexpr u32 TD_CC_NOERROR = 0, TD_CC_STALL = 4, TD_DATAOVERRUN = 8, TD_DATAUNDERRUN = 9, TD_NOTACCESSED = 15;
inline constexpr u32 TD_ISO_CC_NOTACCESSED = 0xe;

struct ed;
struct urb_priv;

struct td {
  ohci_td_hw* hw;
  int index;  // its number within the URB
  ed* ed_;
  td* td_hash;      // next in its hash chain
  td* next_dl_td;   // done list, while the done queue is processed
  urb* u;
  dma_addr_t td_dma;
  dma_addr_t data_dma;
  list_head td_list;  // in its ED's list
};

enum : u8 { ED_IDLE = 0, ED_UNLINK = 1, ED_OPER = 2 };

struct ed {
  ohci_ed_hw* hw;
  dma_addr_t dma;
  td* dummy;
  ed* ed_next;  // control and bulk list order; interrupt tree link
  ed* ed_prev;
  list_head td_list;
  ed* ed_rm_next;  // on the controller's list of EDs being unlinked
  u8 state;
  u8 type;
  u8 branch;
  u16 interval;
  u16 load;
  u16 last_iso;
  u16 tick;
};

struct urb_priv {
  ed* ed_;
  u16 length;
  u16 td_cnt;
  list_head pending;
  td* tds[];
};

inline constexpr int NUM_INTS = 32, TD_HASH_SIZE = 64;
inline int TD_HASH_FUNC(dma_addr_t a) { return static_cast<int>((a ^ (a >> 6)) % TD_HASH_SIZE); }

struct ohci_hcd {
  spinlock lock;
  void __iomem* regs;
  ohci_hcca* hcca;
  dma_addr_t hcca_dma;
  ed* ed_rm_list;
  ed* ed_bulktail;
  ed* ed_controltail;
  ed* periodic[NUM_INTS];
  dma_pool* td_cache;
  dma_pool* ed_cache;
  td* td_hash[TD_HASH_SIZE];
  list_head pending;
  int rh_state;  // 0 halted, 1 suspended, 2 running
  int num_ports;
  int load[NUM_INTS];
  u32 hc_control;
  u32 next_statechange;
  u32 fminterval;
  bool autostop;
  u32 flags;
  ed* ed_to_check;
  // A done queue was cut short at a bad entry: TDs the controller retired
  // may never show up, so unlinks do not wait for them.
  bool done_queue_broken;
};

inline constexpr int OHCI_RH_HALTED = 0, OHCI_RH_SUSPENDED = 1, OHCI_RH_RUNNING = 2;
inline constexpr u32 OHCI_QUIRK_INITRESET = 0x04, OHCI_QUIRK_BE_MMIO = 0x10;
inline constexpr u32 OHCI_PRIV_SIZE = 1152;
static_assert(sizeof(ohci_hcd) <= OHCI_PRIV_SIZE, "the controller record must fit the private area");

inline ohci_hcd* hcd_to_ohci(usb_hcd* hcd) { return static_cast<ohci_hcd*>(hcd_priv_of(hcd)); }
inline usb_hcd* ohci_to_hcd(ohci_hcd* ohci) {
  return reinterpret_cast<usb_hcd*>(reinterpret_cast<u8*>(ohci) - __builtin_offsetof(usb_hcd, hcd_priv));
}
inline u32 ohci_readl(const ohci_hcd* ohci, u32 offset) {
  return readl(static_cast<u8 __iomem*>(ohci->regs) + offset);
}
inline void ohci_writel(const ohci_hcd* ohci, u32 val, u32 offset) {
  writel(val, static_cast<u8 __iomem*>(ohci->regs) + offset);
}
inline u16 ohci_frame_no(const ohci_hcd* ohci) { return *static_cast<volatile u16*>(&ohci->hcca->frame_no); }
// 16-bit frame numbers, wrap-aware.
inline bool tick_before(u16 t1, u16 t2) { return static_cast<s16>(t1 - t2) < 0; }

// URB status by condition code.
extern const int cc_to_error[16];

// Controller and root hub (ohci_hcd.cpp).
int ohci_init(ohci_hcd* ohci);
void ohci_stop(usb_hcd* hcd);
irqreturn_t ohci_irq(usb_hcd* hcd);
int ohci_get_frame(usb_hcd* hcd);
int ohci_hub_status_data(usb_hcd* hcd, char* buf);
int ohci_hub_control(usb_hcd* hcd, u16 typeReq, u16 wValue, u16 wIndex, char* buf, u16 wLength);
// Endpoints and transfers (ohci_q.cpp).
int ohci_urb_enqueue(usb_hcd* hcd, urb* u, gfp_t mem_flags);
int ohci_urb_dequeue(usb_hcd* hcd, urb* u, int status);
void ohci_endpoint_disable(usb_hcd* hcd, usb_host_endpoint* ep);
void dl_done_list(ohci_hcd* ohci);
void finish_unlinks(ohci_hcd* ohci, u16 tick);
// The TD count an URB needs, or -EMSGSIZE for an oversized control transfer.
int ohci_td_count(const urb* u);
// The interrupt-tree branch for an ED of this interval and load, or -ENOSPC.
int balance(ohci_hcd* ohci, int interval, int load);

}  // namespace zelvo
