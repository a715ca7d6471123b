// The EHCI driver's records: the controller, its registers, and the
// hardware queue heads and transfer descriptors of the asynchronous
// schedule with the software state beside them.
#pragma once

#include <zelvo/dmapool.h>
#include <zelvo/io.h>
#include <zelvo/hrtimer.h>
#include <zelvo/usb_hcd.h>

namespace zelvo {

// USBCMD
inline constexpr u32 CMD_RUN = 1u << 0, CMD_RESET = 1u << 1, CMD_PSE = 1u << 4, CMD_ASE = 1u << 5,
                     CMD_IAAD = 1u << 6, CMD_LRESET = 1u << 7, CMD_PARK = 1u << 11, CMD_PPCEE = 1u << 15;
// USBSTS
inline constexpr u32 STS_INT = 1u << 0, STS_ERR = 1u << 1, STS_PCD = 1u << 2, STS_FLR = 1u << 3,
                     STS_FATAL = 1u << 4, STS_IAA = 1u << 5, STS_HALT = 1u << 12, STS_PSS = 1u << 14,
                     STS_ASS = 1u << 15;
inline constexpr u32 INTR_MASK = STS_IAA | STS_FATAL | STS_PCD | STS_ERR | STS_INT;
// PORTSC
inline constexpr u32 PORT_CONNECT = 1u << 0, PORT_CSC = 1u << 1, PORT_PE = 1u << 2, PORT_PEC = 1u << 3,
                     PORT_OC = 1u << 4, PORT_OCC = 1u << 5, PORT_RESUME = 1u << 6, PORT_SUSPEND = 1u << 7,
                     PORT_RESET = 1u << 8, PORT_LS_MASK = 3u << 10, PORT_POWER = 1u << 12,
                     PORT_OWNER = 1u << 13, PORT_RWC_BITS = PORT_CSC | PORT_PEC | PORT_OCC;
// Wake-up events of a suspended port: connect, disconnect, over-current.
inline constexpr u32 PORT_WKCONN_E = 1u << 20, PORT_WKDISC_E = 1u << 21, PORT_WKOC_E = 1u << 22,
                     PORT_WAKE_BITS = PORT_WKCONN_E | PORT_WKDISC_E | PORT_WKOC_E;
inline bool PORT_USB11(u32 portsc) { return (portsc & PORT_LS_MASK) == (1u << 10); }

// Hardware transfer descriptor (32-byte aligned).
struct ehci_qtd_hw {
  u32 hw_next;
  u32 hw_alt_next;
  u32 hw_token;
  u32 hw_buf[5];
};
inline constexpr u32 QTD_TOGGLE = 1u << 31, QTD_IOC = 1u << 15, QTD_STS_ACTIVE = 1u << 7, QTD_STS_HALT = 1u << 6,
                     QTD_STS_DBE = 1u << 5, QTD_STS_BABBLE = 1u << 4, QTD_STS_XACT = 1u << 3,
                     QTD_STS_MMF = 1u << 2, QTD_STS_STS = 1u << 1, QTD_STS_PING = 1u << 0;
inline constexpr u32 PID_CODE_OUT = 0, PID_CODE_IN = 1, PID_CODE_SETUP = 2;
inline constexpr u32 EHCI_LIST_END = 1;
inline u32 QTD_LENGTH(u32 tok) { return (tok >> 16) & 0x7fff; }
inline u32 QTD_PID(u32 tok) { return (tok >> 8) & 3; }
inline u32 QTD_CERR(u32 tok) { return (tok >> 10) & 3; }

// Hardware queue head: link, endpoint words and the overlay.
struct ehci_qh_hw {
  u32 hw_next;
  u32 hw_info1;
  u32 hw_info2;
  u32 hw_current;
  u32 hw_qtd_next;
  u32 hw_alt_next;
  u32 hw_token;
  u32 hw_buf[5];
  u32 hw_buf_hi[5];
};
inline constexpr u32 QH_HEAD = 1u << 15, QH_DTC = 1u << 14, QH_CONTROL_EP = 1u << 27;
// Element types of periodic link words (bits 2-1).
inline constexpr u32 Q_TYPE_ITD = 0u << 1, Q_TYPE_QH = 1u << 1, Q_TYPE_SITD = 2u << 1, Q_TYPE_FSTN = 3u << 1;
inline u32 Q_NEXT_TYPE(u32 link) { return link & (3u << 1); }
inline constexpr u32 QH_HIGH_SPEED = 2u << 12, QH_FULL_SPEED = 0u << 12, QH_LOW_SPEED = 1u << 12;

struct ehci_qtd {
  ehci_qtd_hw* hw;
  dma_addr_t qtd_dma;
  list_head qtd_list;  // in its URB's list
  u32 length;          // bytes this descriptor moves
};

// What the driver keeps of one queued URB.
struct ehci_urb_priv {
  list_head qtd_list;
  list_head node;  // in the QH's URB queue
  urb* u;
  bool started;
};

// A QH leaves the async ring through two doorbell cycles: UNLINK_WAIT
// until the first, UNLINK until the second; only then is it IDLE and may
// be linked again or freed. COMPLETING covers an URB's giveback, when the
// lock is dropped: the QH is then neither linked, unlinked nor freed, and
// an unlink asked for meanwhile is left in needs_rescan.
enum : u8 { QH_STATE_IDLE = 0, QH_STATE_LINKED, QH_STATE_UNLINK, QH_STATE_UNLINK_WAIT, QH_STATE_COMPLETING };

struct ehci_qh {
  ehci_qh_hw* hw;
  dma_addr_t qh_dma;
  ehci_qtd* dummy;  // inactive: where the controller stops after a short read
  ehci_qh* qh_next;  // the next QH on the ring, as software sees it
  list_head urbs;    // ehci_urb_priv, oldest first
  list_head unlink_node;
  usb_host_endpoint* ep;
  u8 qh_state;
  bool is_control;
  bool needs_rescan;
  // Interrupt QHs: in every period-th frame's list from start; qh_next is
  // then the successor in those lists.
  bool is_periodic;
  u16 period;  // frames; 0: every microframe of every frame
  u16 start;   // its first frame; QH_NOT_SCHEDULED before it is placed
  u8 usecs;    // start-split or transaction time in its microframe
  u8 c_usecs;  // completion-split time
  u8 gap_uf;   // microframes from the start split to the first completion split
  u16 tt_usecs;     // time the transaction takes on the full- or low-speed bus
  usb_device* dev;  // whose translator a split transaction uses
  list_head intr_node;  // in the controller's list of interrupt QHs
  // Async: the reaping cycle in which it was last seen empty. Interrupt:
  // the unlink cycle in which it left the frame lists.
  u32 unlink_cycle;
  // A hub is clearing its translator's buffer for this endpoint: the QH
  // stays off the ring until it is done.
  bool clearing_tt;
  // Transaction errors that used up the error counter of xacterr_qtd and
  // were tried again in software.
  u8 xacterrs;
  ehci_qtd* xacterr_qtd;
};
// Software retries of one descriptor whose error counter ran out on
// transaction errors, before its URB fails with EPROTO.
inline constexpr u8 QH_XACTERR_MAX = 32;

inline constexpr u16 QH_NOT_SCHEDULED = 0xffff;
// The frames between an interrupt QH's places in the frame lists.
inline u32 qh_frame_step(const ehci_qh* qh) { return qh->period ? qh->period : 1; }

struct ehci_itd;
struct ehci_sitd;
struct ehci_iso_stream;

// The software view of a periodic link: which one is valid follows from
// the type bits of the hardware word beside it.
union ehci_shadow {
  ehci_qh* qh;
  ehci_itd* itd;
  ehci_sitd* sitd;
  void* ptr;
};

// High-speed isochronous transfer descriptor: eight transactions, one per
// microframe of its frame, over up to seven buffer pages.
struct ehci_itd_hw {
  u32 hw_next;
  u32 hw_transaction[8];
  u32 hw_bufp[7];
  u32 hw_bufp_hi[7];
};
static_assert(sizeof(ehci_itd_hw) == 0x5C, "an iTD's hardware part is 92 bytes");
inline constexpr u32 EHCI_ISOC_ACTIVE = 1u << 31, EHCI_ISOC_BUF_ERR = 1u << 30, EHCI_ISOC_BABBLE = 1u << 29,
                     EHCI_ISOC_XACTERR = 1u << 28, EHCI_ITD_IOC = 1u << 15;
inline constexpr u32 ISO_ERRS = EHCI_ISOC_BUF_ERR | EHCI_ISOC_BABBLE | EHCI_ISOC_XACTERR;
inline u32 EHCI_ITD_LENGTH(u32 tok) { return (tok >> 16) & 0x0fff; }

// Full-speed isochronous transfer descriptor: one packet, carried by split
// transactions through a hub's transaction translator.
struct ehci_sitd_hw {
  u32 hw_next;
  u32 hw_fullspeed_ep;
  u32 hw_uframe;
  u32 hw_results;
  u32 hw_buf[2];
  u32 hw_backpointer;
  u32 hw_buf_hi[2];
};
static_assert(sizeof(ehci_sitd_hw) == 0x24, "an siTD's hardware part is 36 bytes");
inline constexpr u32 SITD_IOC = 1u << 31, SITD_PAGE = 1u << 30, SITD_STS_ACTIVE = 1u << 7, SITD_STS_ERR = 1u << 6,
                     SITD_STS_DBE = 1u << 5, SITD_STS_BABBLE = 1u << 4, SITD_STS_XACT = 1u << 3,
                     SITD_STS_MMF = 1u << 2, SITD_STS_STS = 1u << 1;
inline constexpr u32 SITD_ERRS = SITD_STS_ERR | SITD_STS_DBE | SITD_STS_BABBLE | SITD_STS_XACT | SITD_STS_MMF;
inline u32 SITD_LENGTH(u32 x) { return (x >> 16) & 0x3ff; }

inline constexpr u32 NOT_LINKED = 9999;  // an iTD's or siTD's frame before it is linked

// Hardware and software parts share one block of the descriptor pool.
struct ehci_itd {
  ehci_itd_hw hw;
  dma_addr_t itd_dma;
  ehci_shadow itd_next;
  urb* u;
  ehci_iso_stream* stream;
  list_head itd_list;  // in the stream's td_list or free_list, or a cache list
  u32 frame;
  u32 pg;        // the last buffer page used
  s32 index[8];  // the URB packet of each microframe, -1 for none
};

struct ehci_sitd {
  ehci_sitd_hw hw;
  dma_addr_t sitd_dma;
  ehci_shadow sitd_next;
  urb* u;
  ehci_iso_stream* stream;
  list_head sitd_list;
  u32 frame;
  s32 index;
};

// One per isochronous endpoint, on its hcpriv pointer.
struct ehci_iso_stream {
  void* hw;  // always null: a QH has its hardware part here
  u8 bEndpointAddress;
  bool highspeed;
  list_head td_list;    // descriptors in the schedule, oldest first
  list_head free_list;  // descriptors kept for reuse
  usb_device* udev;
  usb_host_endpoint* ep;
  s32 next_uframe;  // -1: never scheduled
  u32 splits;       // siTD microframe masks
  u16 usecs, c_usecs;
  u16 interval;     // microframes at high speed, frames at full speed
  u16 tt_usecs;
  u16 maxp;
  u32 raw_mask;     // split masks before shifting to the start microframe
  u32 bandwidth;    // average microseconds per frame
  u32 buf0, buf1, buf2;
  u32 address;      // the siTD endpoint word
};

// Delayed controller work runs on one timer as numbered events; a lower
// number is the more urgent one and the timer always serves the lowest
// armed event.
enum ehci_hrtimer_event : u32 {
  EV_POLL_ASYNC,        // wait for the async schedule status to follow ASE
  EV_POLL_PERIODIC,     // wait for the periodic schedule status to follow PSE
  EV_POLL_DEAD,         // wait for a dead controller to halt
  EV_UNLINK_INTR,       // let the controller leave unlinked interrupt QHs
  EV_FREE_ITDS,         // let the controller leave cached iTDs and siTDs
  EV_ASYNC_UNLINKS,     // reap async QHs that stayed empty
  EV_IAA_WATCHDOG,      // the async-advance interrupt may have been lost
  EV_DISABLE_PERIODIC,  // the periodic schedule stayed unused
  EV_DISABLE_ASYNC,     // the async schedule stayed unused
  EV_IO_WATCHDOG,       // scan the schedules in case an interrupt was lost
  EV_HRTIMER_NUM_EVENTS,
};
inline constexpr u32 EHCI_HRTIMER_NO_EVENT = 99;

struct ehci_hcd {
  // The event timer.
  u32 next_hrtimer_event;      // the event the timer is set for, or EHCI_HRTIMER_NO_EVENT
  u32 enabled_hrtimer_events;  // bit mask of armed events
  ktime_t hr_timeouts[EV_HRTIMER_NUM_EVENTS];
  hrtimer timer;
  u32 PSS_poll_count;
  u32 ASS_poll_count;
  u32 died_poll_count;
  spinlock lock;
  void __iomem* caps;
  void __iomem* regs;
  u32 hcs_params;
  u32 command;
  s32 rh_state;  // 0 halted, 1 suspended, 2 running, 3 stopping
  bool scanning;
  bool need_rescan;
  bool shutdown;
  bool iaa_pending;  // a doorbell cycle runs (async_iaa)
  bool async_unlinking;  // the end of a doorbell cycle is being processed
  bool intr_unlinking;   // the waiting interrupt QHs are being finished
  // The QH a schedule scan visits next; it stays valid while completions
  // drop the lock, because unlinking moves it past the QH that leaves.
  ehci_qh* qh_scan_next;
  ehci_qh* async;   // the permanent head of the ring
  list_head async_unlink;  // QHs waiting for the next doorbell
  list_head async_iaa;     // QHs of the doorbell cycle under way
  u32 async_count;         // QHs linked or on their way off the ring
  // Empty QHs stay linked for a reaping period, so that an endpoint used
  // command after command is not unlinked and linked again between URBs.
  u32 async_unlink_cycle;
  u32 uframe_periodic_max;
  u32 periodic_size;
  u32* periodic;
  dma_addr_t periodic_dma;
  ehci_shadow* pshadow;     // software view of each frame's first element
  list_head intr_qh_list;   // interrupt QHs in the schedule
  list_head intr_unlink;    // interrupt QHs waiting for the controller to let go
  u32 intr_unlink_cycle;
  u32 intr_count;
  u32 isoc_count;      // isochronous URBs in the schedule
  u32 periodic_count;  // users of the periodic schedule
  u32 i_thresh;        // isochronous scheduling threshold, microframes
  u32 now_frame;       // the frame the isochronous scan stops at
  u32 next_frame;      // the frame it starts at next time
  list_head cached_itd_list;   // completed iTDs waiting before they are freed
  list_head cached_sitd_list;
  ehci_itd* last_itd_to_free;  // the last of them the next freeing may take
  ehci_sitd* last_sitd_to_free;
  dma_pool* itd_pool;
  dma_pool* sitd_pool;
  u32 start_rotor;
  u32 reset_done[15];  // jiffies deadline of a port's reset or resume signalling
  u32 port_c_reset;  // reset-change bits to report, per port
  u32 port_c_suspend;   // ports whose resume ended: suspend change to report
  u32 suspended_ports;  // ports suspended by a hub request
  u32 resuming_ports;   // ports in resume signalling after a remote wake-up
  u32 companion_ports;
  u32 owned_ports;
  dma_pool* qh_pool;
  dma_pool* qtd_pool;
  u8 sbrn;
  bool need_io_watchdog;
  bool has_ppcd;
  bool ignore_oc;
};

inline constexpr u32 EHCI_PRIV_SIZE = 560;
static_assert(sizeof(ehci_hcd) <= EHCI_PRIV_SIZE, "the controller record must fit the private area");

inline ehci_hcd* hcd_to_ehci(usb_hcd* hcd) { return static_cast<ehci_hcd*>(hcd_priv_of(hcd)); }
inline usb_hcd* ehci_to_hcd(ehci_hcd* ehci) {
  return reinterpret_cast<usb_hcd*>(reinterpret_cast<u8*>(ehci) - __builtin_offsetof(usb_hcd, hcd_priv));
}

inline u32 ehci_readl(const ehci_hcd*, void __iomem* reg) { return readl(reg); }
inline void ehci_writel(const ehci_hcd*, u32 val, void __iomem* reg) { writel(val, reg); }
inline void __iomem* ehci_reg(const ehci_hcd* e, u32 offset) { return static_cast<u8 __iomem*>(e->regs) + offset; }
inline constexpr u32 EHCI_USBCMD = 0x00, EHCI_USBSTS = 0x04, EHCI_USBINTR = 0x08, EHCI_FRINDEX = 0x0C,
                     EHCI_CTRLDSSEGMENT = 0x10, EHCI_PERIODICLISTBASE = 0x14, EHCI_ASYNCLISTADDR = 0x18,
                     EHCI_CONFIGFLAG = 0x40, EHCI_PORTSC = 0x44;
inline u32 HCS_N_PORTS(u32 p) { return p & 0xf; }

// Core (ehci_hcd.cpp).
int handshake(ehci_hcd* ehci, void __iomem* ptr, u32 mask, u32 done, int usec);
int ehci_halt(ehci_hcd* ehci);
int ehci_init(usb_hcd* hcd);
int ehci_reset(ehci_hcd* ehci);
// For a module that builds its own EHCI table: the generic reset, working
// from the capability window the module's code stored in caps, and the
// table filler (room for extra_priv_size bytes after the controller record;
// a non-null reset replaces the generic one).
struct ehci_driver_overrides {
  u32 extra_priv_size;
  int (*reset)(usb_hcd* hcd);
};
int ehci_setup(usb_hcd* hcd);
void ehci_init_driver(hc_driver* drv, const ehci_driver_overrides* over);
// The controller's attribute files, there while it runs.
extern device_attribute ehci_dev_attr_companion, ehci_dev_attr_uframe_periodic_max;
int ehci_run(usb_hcd* hcd);
void ehci_stop(usb_hcd* hcd);
void ehci_shutdown(usb_hcd* hcd);
irqreturn_t ehci_irq(usb_hcd* hcd);
int ehci_get_frame(usb_hcd* hcd);
void ehci_work(ehci_hcd* ehci);
void ehci_handle_controller_death(ehci_hcd* ehci);
// Waits for the schedules to follow USBCMD, then turns both off.
void ehci_quiesce(ehci_hcd* ehci);
// The event timer (ehci_timer.cpp), all with the lock held.
void ehci_hrtimer_init(ehci_hcd* ehci);
void ehci_enable_event(ehci_hcd* ehci, u32 event, bool resched);
// The timer has fired: the handlers of the events that are due run.
hrtimer_restart ehci_hrtimer_func(hrtimer* t);
// Bring ASE and PSE in line with the schedules' users.
void ehci_poll_ASS(ehci_hcd* ehci);
void ehci_poll_PSS(ehci_hcd* ehci);
void ehci_disable_ASE(ehci_hcd* ehci);
void ehci_disable_PSE(ehci_hcd* ehci);
// Arms the I/O watchdog while transfers are queued.
void turn_on_io_watchdog(ehci_hcd* ehci);
// An event that is no longer wanted: its handler does not run.
void ehci_cancel_event(ehci_hcd* ehci, u32 event);
void ehci_urb_done(ehci_hcd* ehci, urb* u, int status);
// Asynchronous schedule (ehci_q.cpp).
int ehci_urb_enqueue(usb_hcd* hcd, urb* u, gfp_t mem_flags);
int ehci_urb_dequeue(usb_hcd* hcd, urb* u, int status);
void ehci_endpoint_disable(usb_hcd* hcd, usb_host_endpoint* ep);
void ehci_endpoint_reset(usb_hcd* hcd, usb_host_endpoint* ep);
ehci_qh* ehci_qh_alloc(ehci_hcd* ehci, gfp_t flags);
void qh_destroy(ehci_hcd* ehci, ehci_qh* qh);
void scan_async(ehci_hcd* ehci);
void end_unlink_async(ehci_hcd* ehci);
// The doorbell's interrupt did not come in time: the cycle ends anyway.
void ehci_iaa_watchdog(ehci_hcd* ehci);
// Unlinks one QH that has been empty for a whole reaping period.
void unlink_empty_async(ehci_hcd* ehci);
void ehci_clear_tt_buffer_complete(usb_hcd* hcd, usb_host_endpoint* ep);
ehci_qh* qh_make(ehci_hcd* ehci, urb* u, gfp_t flags);
void qh_refresh(ehci_hcd* ehci, ehci_qh* qh);
bool qh_completions(ehci_hcd* ehci, ehci_qh* qh);
// Gives back the URBs of an idle QH that were cancelled before they ran.
void qh_giveback_unlinked(ehci_hcd* ehci, ehci_qh* qh);
// Interrupt schedule (ehci_sched.cpp).
// Places an idle interrupt QH in a microframe that has time for it (and,
// behind a hub, whose translator is free) and links it; -ENOSPC when none.
int qh_schedule(ehci_hcd* ehci, ehci_qh* qh);
// Whether qh fits starting in microframe uframe of frame: 0 with its
// completion-split mask in *c_mask, or -ENOSPC.
int check_intr_schedule(ehci_hcd* ehci, u32 frame, u32 uframe, const ehci_qh* qh, u32* c_mask);
void start_unlink_intr(ehci_hcd* ehci, ehci_qh* qh);
// Finishes the interrupt QHs that the controller has left.
void ehci_handle_intr_unlinks(ehci_hcd* ehci);
void scan_intr(ehci_hcd* ehci);
// The microseconds a high-speed transaction of bytes takes on the bus.
u32 ehci_hs_usecs(u32 bytes);
// The periodic schedule's users: the first turns it on, the last off.
void ehci_periodic_get(ehci_hcd* ehci);
void ehci_periodic_put(ehci_hcd* ehci);
// Microseconds of periodic work frame's list holds in microframe uframe.
u32 periodic_usecs(ehci_hcd* ehci, u32 frame, u32 uframe);
// Whether usecs more fit microframe uframe of every period-th frame from
// frame (period 0: every microframe 0-6 of every frame).
bool check_period(ehci_hcd* ehci, u32 frame, u32 uframe, u32 period, u32 usecs);
// Links an iTD or siTD into frame's list: after the isochronous elements
// at its head (before them with at_head), before the interrupt QHs.
void periodic_link_iso(ehci_hcd* ehci, u32 frame, ehci_shadow elem, u32 type, bool at_head);
// Takes element ptr out of frame's list, shadow and hardware.
void periodic_unlink(ehci_hcd* ehci, u32 frame, void* ptr);
// Whether the translator dev sits behind is free in the microframes of
// uf_mask (start splits in bits 7-0, completions in 15-8) in every
// period-th frame from frame.
bool tt_no_collision(ehci_hcd* ehci, u32 period, usb_device* dev, u32 frame, u32 uf_mask);
// Whether two devices' split transactions go through the same translator.
bool same_tt(const usb_device* dev, const usb_device* other);
// Isochronous schedule (ehci_iso.cpp).
int ehci_iso_enqueue(ehci_hcd* ehci, urb* u, gfp_t mem_flags);
void scan_isoc(ehci_hcd* ehci);
// Frees the cached descriptors the controller has let go.
void end_free_itds(ehci_hcd* ehci);
// Frees an endpoint's stream; false while its descriptors are in use.
bool iso_stream_release(ehci_hcd* ehci, usb_host_endpoint* ep);
inline bool ep_has_iso_stream(const usb_host_endpoint* ep) {
  return ep->hcpriv && !*static_cast<void* const*>(ep->hcpriv);
}
// Root hub (ehci_hub.cpp).
int ehci_hub_status_data(usb_hcd* hcd, char* buf);
int ehci_hub_control(usb_hcd* hcd, u16 typeReq, u16 wValue, u16 wIndex, char* buf, u16 wLength);
void ehci_relinquish_port(usb_hcd* hcd, int portnum);
int ehci_port_handed_over(usb_hcd* hcd, int portnum);
// After a port change: a suspended port that shows resume (or no longer
// suspend) without software asking was woken by its device; it gets its
// resume time. Under the lock.
void ehci_check_remote_wakeup(ehci_hcd* ehci);
// Resume signalling lasts this long before it is ended (USB 2.0: 20 ms).
inline constexpr u32 EHCI_RESUME_MSECS = 20;

}  // namespace zelvo
