// TCP: the header, the TCP sock (`tcp_sock`), the per-segment control block,
// the settings, and the calls the IPv4 family and the TCP files share.
#pragma once

#include <zelvo/interrupt.h>
#include <zelvo/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/jiffies.h>
#include <zelvo/net/inet_hashtables.h>
#include <zelvo/slab.h>
#include <zelvo/net/ip.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>

namespace zelvo {

struct __attribute__((packed)) tcphdr {
  u16 source;
  u16 dest;
  u32 seq;
  u32 ack_seq;
  u8 doff_res;  // high nibble: header length in words
  u8 flags;     // TCPHDR_* bits
  u16 window;
  u16 check;
  u16 urg_ptr;
  u32 doff() const { return doff_res >> 4; }
};
static_assert(sizeof(tcphdr) == 20);
inline tcphdr* tcp_hdr(const sk_buff* skb) { return reinterpret_cast<tcphdr*>(skb_transport_header(skb)); }

inline constexpr u8 TCPHDR_FIN = 0x01, TCPHDR_SYN = 0x02, TCPHDR_RST = 0x04, TCPHDR_PSH = 0x08, TCPHDR_ACK = 0x10,
                    TCPHDR_URG = 0x20, TCPHDR_ECE = 0x40, TCPHDR_CWR = 0x80;

// Option kinds and lengths.
enum : u8 {
  TCPOPT_EOL = 0,
  TCPOPT_NOP = 1,
  TCPOPT_MSS = 2,
  TCPOPT_WINDOW = 3,
  TCPOPT_SACK_PERM = 4,
  TCPOPT_SACK = 5,
  TCPOPT_TIMESTAMP = 8,
  TCPOPT_COOKIE = 253,
  TCPOPT_EXP = 254,
};
inline constexpr u8 TCPOLEN_MSS = 4, TCPOLEN_WINDOW = 3, TCPOLEN_SACK_PERM = 2, TCPOLEN_TIMESTAMP = 10,
                    TCPOLEN_SACK_BASE = 2, TCPOLEN_SACK_PERBLOCK = 8;
// The cookie option: kind and length, then 8 to 16 bytes of cookie, even.
inline constexpr u8 TCPOLEN_COOKIE_BASE = 2, TCPOLEN_COOKIE_MIN = 10, TCPOLEN_COOKIE_MAX = 18;
// The SACK option's kind and length behind two no-operation bytes.
inline constexpr u8 TCPOLEN_SACK_BASE_ALIGNED = 4;
inline constexpr int TCP_MAX_WSCALE = 14;
inline constexpr int TCP_NUM_SACKS = 4;
inline constexpr u32 TCP_MSS_DEFAULT = 536;
inline constexpr u32 TCP_MIN_MSS = 88;
inline constexpr u32 TCP_MAX_WINDOW = 65535;

// Times (jiffies at HZ 1000).
inline constexpr u32 TCP_RTO_MAX = 120 * 1000, TCP_RTO_MIN = 200, TCP_TIMEOUT_INIT = 1000;
// How often a listener's timer looks at its pending requests.
inline constexpr u32 TCP_SYNQ_INTERVAL = 200;
inline constexpr u32 TCP_DELACK_MAX = 200, TCP_DELACK_MIN = 40, TCP_ATO_MIN = 40;
// The most ACKs quick-ACK mode sends at once.
inline constexpr u32 TCP_MAX_QUICKACKS = 16;
inline constexpr u32 TCP_TIMEWAIT_LEN = 60 * 1000, TCP_FIN_TIMEOUT = TCP_TIMEWAIT_LEN;
inline constexpr u32 TCP_RESOURCE_PROBE_INTERVAL = 500;
inline constexpr u32 TCP_KEEPALIVE_TIME = 7200 * 1000, TCP_KEEPALIVE_INTVL = 75 * 1000;
inline constexpr int TCP_KEEPALIVE_PROBES = 9;
inline constexpr u32 TCP_INFINITE_SSTHRESH = 0x7fffffff;
inline constexpr u32 TCP_INIT_CWND = 10;
// The smallest window limit a user may set (TCP_WINDOW_CLAMP).
inline constexpr u32 TCP_MIN_WINDOW_CLAMP = 1112;

// Options at level SOL_TCP.
inline constexpr int SOL_TCP = 6;
enum : int {
  TCP_NODELAY = 1,
  TCP_MAXSEG = 2,
  TCP_CORK = 3,
  TCP_KEEPIDLE = 4,
  TCP_KEEPINTVL = 5,
  TCP_KEEPCNT = 6,
  TCP_SYNCNT = 7,
  TCP_LINGER2 = 8,
  TCP_DEFER_ACCEPT = 9,
  TCP_WINDOW_CLAMP = 10,
  TCP_INFO = 11,
  TCP_QUICKACK = 12,
  TCP_CONGESTION = 13,
  TCP_THIN_LINEAR_TIMEOUTS = 16,
  TCP_THIN_DUPACK = 17,
  TCP_USER_TIMEOUT = 18,
  TCP_REPAIR = 19,
  TCP_REPAIR_QUEUE = 20,
  TCP_QUEUE_SEQ = 21,
  TCP_REPAIR_OPTIONS = 22,
  TCP_FASTOPEN = 23,
  TCP_TIMESTAMP = 24,
};
// The queue a sock in repair mode addresses (repair_queue_id).
enum : u8 { TCP_NO_QUEUE = 0, TCP_RECV_QUEUE = 1, TCP_SEND_QUEUE = 2 };
// Ioctls.
inline constexpr u32 SIOCINQ = 0x467F, SIOCOUTQ = 0x7472, SIOCATMARK = 0x40047307, SIOCOUTQNSEND = 0x894B;

// nagle_mode bits.
inline constexpr u8 TCP_NAGLE_OFF = 1, TCP_NAGLE_CORK = 2, TCP_NAGLE_PUSH = 4;
// score_bits of a sent segment.
inline constexpr u8 SEG_SACKED = 0x01, SEG_RETRANS = 0x02, SEG_LOST = 0x04,
                    SEG_TAGBITS = 0x07, SEG_EVER_RETRANS = 0x80;
// urgent_data bits.
inline constexpr u16 TCP_URG_VALID = 0x100, TCP_URG_NOTYET = 0x200, TCP_URG_READ = 0x400;
// Congestion-avoidance states (ca_state).
enum : u8 { CA_OPEN = 0, CA_DISORDER = 1, CA_CWR = 2, CA_RECOVERY = 3, CA_LOSS = 4 };

// TCP's view of a packet's control area.
struct tcp_segment_cb {
  inet_skb_parm header;
  u32 seq_start;
  u32 seq_end;
  u32 sent_time;
  u8 header_flags;
  u8 score_bits;
  u8 ds_byte;
  u32 ack_number;
};
static_assert(sizeof(tcp_segment_cb) <= sizeof(sk_buff::cb));
inline tcp_segment_cb* TCP_SKB_CB(const sk_buff* skb) {
  return reinterpret_cast<tcp_segment_cb*>(const_cast<char*>(skb->cb));
}

// Sequence-number comparison modulo 2^32.
inline bool before(u32 a, u32 b) { return static_cast<s32>(a - b) < 0; }
inline bool after(u32 a, u32 b) { return before(b, a); }
inline bool between(u32 seq, u32 low, u32 high) { return high - low >= seq - low; }

// A Fast Open cookie: a signed length (-1: none) and up to 16 bytes.
inline constexpr u32 TCP_FASTOPEN_KEY_LENGTH = 16, TCP_FASTOPEN_COOKIE_SIZE = 8, TCP_FASTOPEN_COOKIE_MAX = 16;
struct msghdr;
struct request_sock;
struct request_sock_ops;
struct tcp_fastopen_request;
struct tcp_cookie_values;
struct tcp_option_plan;
struct tcp_fastopen_cookie {
  s8 len;
  u8 val[TCP_FASTOPEN_COOKIE_MAX];
};

struct tcp_sack_block {
  u32 start_seq;
  u32 end_seq;
};

// The peer's options as received and negotiated.
struct tcp_options_received {
  s32 peer_ts_stamp;
  u32 peer_ts_recent;
  u32 last_tsval;
  u32 last_tsecr;
  u16 ts_seen : 1;
  u16 ts_enabled : 1;
  u16 dsack_pending : 1;
  u16 wscale_enabled : 1;
  u16 sack_mode : 4;
  u16 send_wscale : 4;
  u16 recv_wscale : 4;
  // Cookie transactions: the cookie option's length in the last SYN or
  // SYN-ACK; never send a cookie; always expect one from the peer.
  u8 cookie_len : 6;
  u8 cookie_never_out : 1;
  u8 cookie_always_in : 1;
  u8 sack_block_count;
  u16 user_mss_limit;
  u16 peer_mss_limit;
  // Of the segment being parsed.
  u8 saw_wscale : 1;
  u8 saw_sack_perm : 1;
  u8 num_sacks;
  u16 sack_offset;  // offset of the SACK option from the TCP header, 0: none
};

struct tcp_sock {
  inet_connection_sock inet_conn;
  u16 header_len;
  // Header prediction: the fourth header word (data offset, flags,
  // window; network order, reserved bits and PSH masked out) of the
  // segment a connection in steady flow expects next; 0: every segment
  // takes the full checks.
  u32 fast_path_word;
  u32 recv_next;
  u32 read_seq;
  u32 update_recv_seq;
  u32 send_next;
  u32 send_unacked;
  u32 small_end_seq;
  u32 last_ack_time;
  u32 last_send_time;
  u32 window_update_seq;
  u32 send_window;
  u32 max_peer_window;
  u32 current_mss;
  u32 recv_window_limit;
  u32 recv_window_threshold;
  u16 advertised_mss;
  u8 nagle_mode;
  u16 size_goal_segs;  // MSS-sized segments in a queued buffer on an offloading route
  u32 smoothed_rtt;
  u32 rtt_deviation;
  u32 rtt_deviation_max;
  u32 rtt_variance;
  u32 rtt_period_seq;
  u32 in_flight;
  u32 retrans_in_flight;
  u16 urgent_data;
  u8 reorder_degree;
  u32 send_urgent_seq;
  u8 send_urgent_mode;  // urgent data queued and not yet acknowledged
  u8 keepalive_probe_limit;
  u8 syn_retries_limit;
  tcp_options_received rx_opt;
  u32 ssthresh;
  u32 cwnd;
  u32 cwnd_count;
  u32 cwnd_limit;
  u32 cwnd_stamp;
  // When a multi-segment buffer began to wait for a fuller send (jiffies
  // shifted left by one, bit 0 set while it waits); 0: none waits.
  u32 tso_defer_stamp;
  u32 cwnd_used;  // most of cwnd in flight while the application held the flow back
  u32 recv_window;
  // The receiver's own RTT estimate (jiffies x 8) and its window-based
  // measurement in progress; what the reader took in the current RTT.
  u32 recv_rtt;
  u32 recv_rtt_seq;
  u32 recv_rtt_time;
  u32 recv_space;
  u32 recv_space_seq;
  u32 recv_space_time;
  u32 write_end_seq;
  u32 last_pushed_seq;
  u32 lost_count;
  u32 sacked_count;
  u32 fack_count;
  // Where the last walks over the sent segments stopped, so that the next
  // one starts there and per-ACK work follows what is new rather than the
  // queue's length. Every code path that frees, merges or splits a
  // write-queue buffer keeps them pointing at live buffers (or clears
  // them: null means "from the head").
  sk_buff* lost_hint;        // loss marking; lost_count_hint counted up to it
  s32 lost_count_hint;
  sk_buff* scoreboard_hint;  // first sent segment not yet timed out (FACK)
  sk_buff* retransmit_hint;  // first segment the resend walk has to look at
  u32 retransmit_limit_seq;  // highest sequence number that may carry the lost mark
  // The buffer after the highest SACKed one (valid while sacked_count is
  // not 0; null: the highest SACKed one is the last of the queue).
  sk_buff* highest_sacked;
  skb_queue reorder_queue;
  // A reader asleep in recvmsg: the segments the receive path hands it
  // (their true size in reader_queue_mem), and where in-order data may go
  // straight while it runs the sock's queues (reader_len bytes more).
  skb_queue reader_queue;
  task_struct* reader_task;
  iovec* reader_iov;
  int reader_queue_mem;
  int reader_len;
  tcp_sack_block dsack_block;  // a range received twice, reported once ahead of the SACK blocks
  tcp_sack_block sack_blocks[TCP_NUM_SACKS];
  // The usable SACK blocks of the last ACK that had some, sorted, at the
  // end of the array (unused leading entries are zero): the next ACK
  // passes what they covered without tagging it again.
  tcp_sack_block prev_sack_blocks[TCP_NUM_SACKS];
  u32 recovery_start_ssthresh;
  u32 recovery_point;
  u32 first_retrans_time;
  u32 retrans_total;
  u32 recv_urgent_seq;
  u32 keepalive_idle;
  u32 keepalive_interval;
  s32 fin_wait2_timeout;
  u32 user_timeout;
  u32 bytes_acked;
  u32 segs_in;
  u32 segs_out;
  u32 data_segs_out;
  u32 total_retrans;
  u32 last_data_recv;
  // Loss recovery: the window reduction in progress (proportional rate
  // reduction), the undo record of the episode, and F-RTO.
  u32 recovery_start_cwnd;
  u32 recovery_delivered;
  u32 recovery_sent;
  u32 undo_seq;    // start of the undoable episode; 0: no undo possible
  u32 undo_count;  // retransmissions not yet shown to be needless
  u8 frto_ack_count;  // 0: F-RTO not running; 1, 2: ACKs after the time-out
  // Early retransmit: allowed (no reordering seen); its delayed timer is pending.
  u8 early_retrans_enabled : 1;
  u8 early_retrans_armed : 1;
  // Thin streams (a few segments in flight): linear retransmission
  // time-outs, fast retransmit on the first duplicate ACK.
  u8 thin_linear_timeouts : 1;
  u8 thin_first_dupack : 1;
  // Of the SYN this sock sent: it carried data; it carried the Fast Open
  // option; its data was acknowledged with the SYN-ACK (for a passive Fast
  // Open child: the SYN's data was taken).
  u8 syn_has_data : 1;
  u8 syn_has_fastopen : 1;
  u8 syn_data_was_acked : 1;
  // Repair mode (checkpoint and restore): sequence numbers, options and
  // queues are rewritten by the owner, closing sends nothing; the queue
  // that sends and peeks address.
  u8 repair_mode : 1;
  u8 repair_queue_id;
  u32 timestamp_shift;  // added to the clock in the timestamps this sock sends
  u32 retrans_low_seq;  // send_next when the first outstanding retransmission went out
  u32 frto_high_seq;
  u8 ecn_state;  // TCP_ECN_* bits
  u8 fastopen_flags;  // TCP_FO_SEND_OPTION
  tcp_cookie_values* cookie_record;  // shared cookie-transaction record (counted), or null
  tcp_fastopen_cookie fastopen_cookie;  // what the SYN's Fast Open option carries
  tcp_fastopen_request* fastopen_request;  // a send with MSG_FASTOPEN connecting
  request_sock* fastopen_req_sock;  // a passive Fast Open child's request until its handshake ends
  u32 mtu_probe_start;  // sequence range of the path-MTU probe in flight
  u32 mtu_probe_end;
  u32 pending_mtu;  // next-hop MTU of the last fragmentation-needed error
  u32 small_queue_flags;  // TSQ_* bits, changed atomically
  list_head small_queue_link;  // on a CPU's list of socks to send again
};
// small_queue_flags bits: sending stopped for the bytes below TCP; on a
// CPU's small-queue list; work a process holding the sock defers to
// tcp_release_cb (small-queue sending, the retransmit and delayed-ACK
// timers, a path-MTU reduction).
inline constexpr int TSQ_THROTTLED = 0, TSQ_QUEUED = 1, TCP_TSQ_DEFERRED = 2, TCP_WRITE_TIMER_DEFERRED = 3,
                     TCP_DELACK_TIMER_DEFERRED = 4, TCP_MTU_REDUCED_DEFERRED = 5;
// fastopen_flags bit: the next SYN carries the Fast Open option.
inline constexpr u8 TCP_FO_SEND_OPTION = 2;
// ecn_state bits: negotiated; CWR to send on the next new data; the peer's
// packets were marked, ECE to send until it answers with CWR.
inline constexpr u8 TCP_ECN_OK = 1, TCP_ECN_QUEUE_CWR = 2, TCP_ECN_DEMAND_CWR = 4, TCP_ECN_SEEN = 8;
// The ECN field of the IP header's TOS byte.
inline constexpr u8 INET_ECN_MASK = 3, INET_ECN_ECT_0 = 2, INET_ECN_CE = 3;
extern int sysctl_tcp_ecn;
inline tcp_sock* tcp_sk(const sock* sk) { return reinterpret_cast<tcp_sock*>(const_cast<sock*>(sk)); }

// ---- Settings (net.ipv4.tcp_*) ---------------------------------------------------

extern int sysctl_tcp_syn_retries;
extern int sysctl_tcp_synack_retries;
extern int sysctl_tcp_retries1;
extern int sysctl_tcp_retries2;
extern int sysctl_tcp_orphan_retries;
extern int sysctl_tcp_fin_timeout;
extern int sysctl_tcp_keepalive_time;
extern int sysctl_tcp_keepalive_probes;
extern int sysctl_tcp_keepalive_intvl;
extern int sysctl_tcp_window_scaling;
extern int sysctl_tcp_sack;
extern int sysctl_tcp_timestamps;
extern int sysctl_tcp_dsack;
extern int sysctl_tcp_max_syn_backlog;
extern int sysctl_tcp_max_orphans;
extern int sysctl_tcp_rfc1337;
extern int sysctl_tcp_abort_on_overflow;
extern int sysctl_tcp_reordering;
extern int sysctl_tcp_wmem[3];
extern int sysctl_tcp_rmem[3];
extern long sysctl_tcp_mem[3];
extern u32 thash_entries;
extern int sysctl_tcp_mtu_probing;
extern int sysctl_tcp_base_mss;
// Settings of the sending and receiving paths shown under net.ipv4.
extern int sysctl_tcp_stdurg;
extern int sysctl_tcp_retrans_collapse;
extern int sysctl_tcp_slow_start_after_idle;
extern int sysctl_tcp_tso_win_divisor;
extern int sysctl_tcp_app_win;
extern int sysctl_tcp_workaround_signed_windows;
extern int sysctl_tcp_max_ssthresh;
extern int sysctl_tcp_cookie_size;

extern inet_hashinfo tcp_hashinfo;

// The connection information record of TCP_INFO (fixed layout).
struct tcp_info {
  u8 tcpi_state;
  u8 tcpi_ca_state;
  u8 tcpi_retransmits;
  u8 tcpi_probes;
  u8 tcpi_backoff;
  u8 tcpi_options;
  u8 tcpi_snd_rcv_wscale;  // send scale in the low nibble, receive scale in the high one
  u8 tcpi_pad;
  u32 tcpi_rto;
  u32 tcpi_ato;
  u32 tcpi_snd_mss;
  u32 tcpi_rcv_mss;
  u32 tcpi_unacked;
  u32 tcpi_sacked;
  u32 tcpi_lost;
  u32 tcpi_retrans;
  u32 tcpi_fackets;
  u32 tcpi_last_data_sent;
  u32 tcpi_last_ack_sent;
  u32 tcpi_last_data_recv;
  u32 tcpi_last_ack_recv;
  u32 tcpi_pmtu;
  u32 tcpi_rcv_ssthresh;
  u32 tcpi_rtt;
  u32 tcpi_rttvar;
  u32 tcpi_snd_ssthresh;
  u32 tcpi_snd_cwnd;
  u32 tcpi_advmss;
  u32 tcpi_reordering;
  u32 tcpi_rcv_rtt;
  u32 tcpi_rcv_space;
  u32 tcpi_total_retrans;
};
static_assert(sizeof(tcp_info) == 104);
// Fills the record for TCP_INFO and socket diagnostics.
void tcp_get_info(const sock* sk, tcp_info* info);
extern inet_twdr tcp_death_row;
extern proto tcp_prot;
extern atomic_t tcp_orphan_count;
extern atomic_t tcp_sockets_allocated;
extern atomic_t tcp_memory_allocated;
extern int tcp_memory_pressure;

// TCP counters of /proc/net/snmp ("Tcp:" line after its four constants).
enum tcp_mib : int {
  TCP_MIB_ACTIVEOPENS,
  TCP_MIB_PASSIVEOPENS,
  TCP_MIB_ATTEMPTFAILS,
  TCP_MIB_ESTABRESETS,
  TCP_MIB_CURRESTAB,
  TCP_MIB_INSEGS,
  TCP_MIB_OUTSEGS,
  TCP_MIB_RETRANSSEGS,
  TCP_MIB_INERRS,
  TCP_MIB_OUTRSTS,
  TCP_MIB_INCSUMERRORS,
  TCP_MIB_MAX
};
extern u32 tcp_statistics[TCP_MIB_MAX];
inline void tcp_inc_stats(tcp_mib m) { __atomic_add_fetch(&tcp_statistics[m], 1, __ATOMIC_RELAXED); }
inline void tcp_add_stats(tcp_mib m, u32 n) { __atomic_add_fetch(&tcp_statistics[m], n, __ATOMIC_RELAXED); }
// The extended counters TCP keeps (names of /proc/net/netstat).
enum tcp_ext_mib : int {
  TCPEXT_TW,
  TCPEXT_TWRECYCLED,
  TCPEXT_TIMEOUTS,
  TCPEXT_FASTRETRANS,
  TCPEXT_SACKRECOVERY,
  TCPEXT_RENORECOVERY,
  TCPEXT_OFOQUEUE,
  TCPEXT_ABORTONDATA,
  TCPEXT_ABORTONCLOSE,
  TCPEXT_ABORTONTIMEOUT,
  TCPEXT_ABORTONLINGER,
  TCPEXT_LISTENOVERFLOWS,
  TCPEXT_LISTENDROPS,
  TCPEXT_RCVCOLLAPSED,
  TCPEXT_PAWSACTIVE,
  TCPEXT_PAWSESTAB,
  TCPEXT_DELAYEDACKLOST,
  TCPEXT_DSACKOLDSENT,
  TCPEXT_DSACKOFOSENT,
  TCPEXT_DSACKRECV,
  TCPEXT_OFOMERGE,
  TCPEXT_PRUNECALLED,
  TCPEXT_RCVPRUNED,
  TCPEXT_OFOPRUNED,
  TCPEXT_SACKRENEGING,
  TCPEXT_FULLUNDO,
  TCPEXT_PARTIALUNDO,
  TCPEXT_DSACKUNDO,
  TCPEXT_LOSSUNDO,
  TCPEXT_SPURIOUSRTOS,
  TCPEXT_RENOREORDER,
  TCPEXT_SACKREORDER,
  TCPEXT_CHALLENGEACK,
  TCPEXT_SYNCHALLENGE,
  TCPEXT_HPHITS,
  TCPEXT_HPACKS,
  TCPEXT_PUREACKS,
  TCPEXT_FACKREORDER,
  TCPEXT_FASTOPENACTIVE,
  TCPEXT_FASTOPENPASSIVE,
  TCPEXT_FASTOPENPASSIVEFAIL,
  TCPEXT_FASTOPENLISTENOVERFLOW,
  TCPEXT_FASTOPENCOOKIEREQD,
  TCPEXT_BACKLOGDROP,
  TCPEXT_LOSTRETRANSMIT,
  TCPEXT_MINTTLDROP,
  TCPEXT_OUTOFWINDOWICMPS,
  TCPEXT_LOCKDROPPEDICMPS,
  TCPEXT_ABORTONMEMORY,
  TCPEXT_PAWSPASSIVE,
  TCPEXT_TIMEWAITOVERFLOW,
  TCPEXT_DELAYEDACKS,
  TCPEXT_DELAYEDACKLOCKED,
  TCPEXT_PREQUEUED,
  TCPEXT_DIRECTCOPYFROMBACKLOG,
  TCPEXT_DIRECTCOPYFROMPREQUEUE,
  TCPEXT_PREQUEUEDROPPED,
  TCPEXT_SCHEDULERFAILED,
  TCPEXT_HPHITSTOUSER,
  TCPEXT_REQQFULLDROP,
  TCPEXT_SACKDISCARD,
  TCPEXT_DSACKIGNOREDOLD,
  TCPEXT_DSACKIGNOREDNOUNDO,
  TCPEXT_SACKSHIFTED,
  TCPEXT_SACKMERGED,
  TCPEXT_SACKSHIFTFALLBACK,
  TCPEXT_IPREVERSEPATHFILTER,
  TCPEXT_DSACKOFORECV,
  TCPEXT_TWKILLED,
  TCPEXT_FORWARDRETRANS,
  TCPEXT_SLOWSTARTRETRANS,
  TCPEXT_RETRANSFAIL,
  TCPEXT_TSREORDER,
  TCPEXT_RCVCOALESCE,
  TCPEXT_OFODROP,
  TCPEXT_MEMORYPRESSURES,
  TCPEXT_DEFERACCEPTDROP,
  TCPEXT_EMBRYONICRSTS,
  TCPEXT_MAX
};
extern u32 tcp_ext_statistics[TCPEXT_MAX];
// The value of the extended counter shown under that name (0 for those not kept).
u32 tcp_ext_stat(const char* name);
inline void tcp_ext_inc(tcp_ext_mib m) { __atomic_add_fetch(&tcp_ext_statistics[m], 1, __ATOMIC_RELAXED); }
inline void tcp_ext_add(tcp_ext_mib m, u32 n) { __atomic_add_fetch(&tcp_ext_statistics[m], n, __ATOMIC_RELAXED); }

// ---- Options -------------------------------------------------------------------

// A 32-bit big-endian option field, unaligned.
inline u32 tcp_get_be32(const u8* p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}

// Parses the options of a received header (len bytes after the fixed 20,
// taken from opts) into opt_rx: MSS, window scale, SACK permitted, SACK
// blocks and timestamps; malformed options end the parse without harm.
// syn: the segment is a SYN (only then are MSS and window scale taken).
// foc, when given (its length preset to -1), takes the cookie of a SYN's
// Fast Open option: 0 bytes for a request, -1 for an invalid length.
// A cookie option of a valid length sets cookie_len, and *cookie (when
// given) points at its value within opts.
void tcp_parse_options_raw(const u8* opts, int len, tcp_options_received* opt_rx, bool syn, tcp_sack_block* sacks,
                           tcp_fastopen_cookie* foc = nullptr, const u8** cookie = nullptr);

// ---- Life of a sock ------------------------------------------------------------

void tcp_set_state(sock* sk, int state);
void tcp_done(sock* sk);
void tcp_init_sock(sock* sk);
int tcp_v4_init_sock(sock* sk);
void tcp_v4_destroy_sock(sock* sk);
void tcp_close(sock* sk, long timeout);
void tcp_shutdown(sock* sk, int how);
int tcp_disconnect(sock* sk, int flags);
void tcp_reset(sock* sk);
bool tcp_check_oom(sock* sk, int shift);
// The memory-pressure hook of tcp_prot: sets tcp_memory_pressure (counted
// once per episode); the socket core clears it.
void tcp_enter_memory_pressure(sock* sk);
// The "tcp_mem" triple from the free buffer pages (an eighth of them, at
// least 128 pages, as the middle value; three quarters and one and a half
// times that around it).
void tcp_init_mem(net* n);
// The "tcp_wmem" and "tcp_rmem" triples from the free buffer pages.
void tcp_init_buffer_limits();
// Destructor of a sock that owns a Fast Open queue: the inet destructor,
// then the queue record.
void tcp_sock_destruct(sock* sk);
// Frees a pending connect-with-data request, if any.
void tcp_free_fastopen_req(tcp_sock* tp);

// ---- Cookie transactions ------------------------------------------------------

inline constexpr int TCP_COOKIE_MIN = 8, TCP_COOKIE_MAX = 16, TCP_COOKIE_PAIR_SIZE = 2 * TCP_COOKIE_MAX;
inline constexpr int TCP_S_DATA_IN = 1 << 12, TCP_S_DATA_OUT = 1 << 13;
// Digest and message words of the cookie workspace.
inline constexpr int COOKIE_DIGEST_WORDS = 5, COOKIE_MESSAGE_WORDS = 16,
                     COOKIE_WORKSPACE_WORDS = COOKIE_DIGEST_WORDS + COOKIE_MESSAGE_WORDS;
// The cookie-transaction record shared by a sock and the children of a
// listener: the cookie pair of the last exchange, the wanted cookie and
// SYN-data sizes, and constant SYN data (syn_data_len bytes after it when
// syn_data_fixed is set).
struct tcp_cookie_values {
  kref refcount;  // first: tcp_cookie_values_release gets its address
  u8 cookie_bytes[TCP_COOKIE_PAIR_SIZE];
  u8 cookie_bytes_len;
  u8 cookie_wanted_len;
  u16 syn_data_len : 11;
  u16 syn_data_fixed : 1;
  u16 syn_data_in : 1;
  u16 syn_data_out : 1;
  u16 : 2;
  u8 syn_data[];
};
// A new zeroed record of one reference with extra bytes of SYN data, or null.
tcp_cookie_values* tcp_cookie_values_alloc(u32 extra, gfp_t gfp);
// Release function of the record's reference count: frees the record.
void tcp_cookie_values_release(kref* ref);
inline void tcp_cookie_values_put(tcp_cookie_values* cv) {
  if (cv) kref_put(&cv->refcount, tcp_cookie_values_release);
}
// Fills the workspace (COOKIE_WORKSPACE_WORDS words) with the current
// cookie secret, renewing the secret when it expired; 0.
int tcp_cookie_generator(u32* workspace);
// Start-up of the cookie secret: both records cleared and due at boot.
void tcp_cookie_secret_init();

// What a listener answers a SYN's cookie option with: the secret's words
// (a digest, then the message to hash) mixed with the connection, the
// length of the SYN's option (its 2 header bytes included; 0: none),
// whether no cookie may be sent, and whether the listener insists on one.
struct tcp_cookie_extension {
  u32 workspace[COOKIE_WORKSPACE_WORDS];
  u8 cookie_len : 6;
  u8 cookie_never_out : 1;
  u8 cookie_always_in : 1;
};
// The cookie size the sock's SYN asks for: 0 for none.
int tcp_cookie_size_wanted(const tcp_sock* tp);
// Adds the cookie option to the plan of tp's SYN when a cookie is wanted
// and timestamps go with it, shrunk to the remaining option bytes.
void tcp_syn_cookie_option(tcp_sock* tp, tcp_option_plan* opts, u32 remaining);
// Adds the responder cookie to the plan of a SYN-ACK when the SYN asked for
// one and it fits; otherwise marks xvp as sending none.
void tcp_synack_cookie_option(tcp_cookie_extension* xvp, tcp_option_plan* opts, u32 remaining);
// Makes the responder cookie of a SYN-ACK into xvp's digest words, which
// the plan's cookie bytes point at.
void tcp_synack_cookie_make(const sock* listener, tcp_cookie_extension* xvp, u32 ports_word, u32 own_isn,
                            u32 peer_isn, u32 tsval);
// The listener's answer to a SYN's cookie option (cookie: its value, or
// null) into xvp; false when the listener demands a cookie the SYN lacks.
bool tcp_cookie_request_values(const sock* listener, const sk_buff* syn, const tcp_options_received& opt,
                               const u8* cookie, tcp_cookie_extension* xvp);
// Keeps the responder cookie of a SYN-ACK after our own in the cookie pair.
void tcp_take_synack_cookie(tcp_sock* tp, u8 cookie_len, const u8* cookie);
// Fixes the constant data of req's SYN-ACKs from the listener's cookie
// record, once, at the first SYN-ACK: none when the record holds none.
void tcp_synack_data_choose(const sock* listener, request_sock* req);
// The constant data req's SYN-ACKs carry (null when none).
inline const u8* tcp_synack_data(const request_sock* req) {
  return req->synack_data_record ? req->synack_data_record->syn_data : nullptr;
}
// Drops req's reference on the record of its constant data.
void tcp_synack_data_release(request_sock* req);

// ---- User calls ----------------------------------------------------------------

int tcp_sendmsg(kiocb* iocb, sock* sk, msghdr* m, size_t size);
// The current MSS; *size_goal gets the bytes one queued buffer may grow to
// (several MSS on a route that segments offloaded packets, one for urgent
// data).
u32 tcp_send_mss(sock* sk, u32* size_goal, u32 flags);
// Appends an empty buffer to the write queue as its new tail, starting at
// write_end_seq, charged to the sock.
void tcp_entail(sock* sk, sk_buff* skb);
// sendfile and splice into a TCP sock: size bytes of a page at offset.
int tcp_sendpage(sock* sk, page* pg, int offset, size_t size, int flags);
ssize_t do_tcp_sendpages(sock* sk, page* pg, int offset, size_t size, int flags);
// A sendpage flag: more pages of the same request follow at once.
inline constexpr u32 MSG_SENDPAGE_NOTLAST = 0x20000;
int tcp_recvmsg(kiocb* iocb, sock* sk, msghdr* m, size_t len, int nonblock, int flags, int* addr_len);
u32 tcp_poll(file* f, socket* sock, poll_table* wait);
int tcp_ioctl(sock* sk, int cmd, u32 arg);
int tcp_setsockopt(sock* sk, int level, int optname, u32 optval, u32 optlen);
int tcp_getsockopt(sock* sk, int level, int optname, u32 optval, u32 optlen);
int tcp_v4_connect(sock* sk, sockaddr* uaddr, int addr_len);
void tcp_cleanup_rbuf(sock* sk, int copied);
// A kernel reader of the in-order stream: the bytes it still accepts (0
// ends the read) and its own argument. The callback gets a queued segment,
// the offset of the next unread byte in it and the bytes available there,
// and returns what it consumed or a negative error.
struct read_descriptor_t {
  size_t count;
  void* data;
};
using sk_read_actor_t = int (*)(read_descriptor_t* desc, sk_buff* skb, u32 offset, size_t len);
int tcp_read_sock(sock* sk, read_descriptor_t* desc, sk_read_actor_t recv_actor);
ssize_t tcp_splice_read(socket* sock, s64* ppos, pipe_inode_info* pipe, size_t len, u32 flags);

// ---- Input ---------------------------------------------------------------------

int tcp_v4_rcv(sk_buff* skb);
// Before routing: attaches the established connection (or TIME_WAIT sock)
// a segment is for and, while still valid, the route it cached.
void tcp_v4_early_demux(sk_buff* skb);
// Caches the route of a received segment as the sock's input route.
void inet_sk_rx_dst_set(sock* sk, const sk_buff* skb);
void tcp_v4_err(sk_buff* skb, u32 info);
int tcp_v4_do_rcv(sock* sk, sk_buff* skb);
// The state machine for a full sock other than a listener; 1 when the
// caller must answer with a reset, 0 when the segment was consumed.
int tcp_rcv_state_process(sock* sk, sk_buff* skb, const tcphdr* th, u32 len);
void tcp_rcv_established(sock* sk, sk_buff* skb, const tcphdr* th, u32 len);
// Header prediction on, expecting the window field send_window shows.
void tcp_fast_path_on(tcp_sock* tp);
// Header prediction on again if nothing calls for the full checks:
// nothing out of order, a window offered, receive memory left, no urgent data.
void tcp_fast_path_check(sock* sk);
// The fourth word of a TCP header as it is on the wire.
inline u32 tcp_flag_word(const tcphdr* th) {
  u32 w;
  __builtin_memcpy(&w, reinterpret_cast<const u8*>(th) + 12, sizeof w);
  return w;
}
// A segment for a TIME_WAIT sock; TCP_TW_* of what to do.
enum tcp_tw_status { TCP_TW_SUCCESS = 0, TCP_TW_RST = 1, TCP_TW_ACK = 2, TCP_TW_SYN = 3 };
tcp_tw_status tcp_timewait_state_process(tw_sock* tw, sk_buff* skb, const tcphdr* th);
void tcp_time_wait(sock* sk, int state, int timeo);
// A received segment's options into the sock's record (and SACK blocks).
void tcp_parse_options(const sk_buff* skb, tcp_options_received* opt_rx, bool syn, tcp_sack_block* sacks,
                       tcp_fastopen_cookie* foc = nullptr, const u8** cookie = nullptr);
// The timestamp of a header whose only option is the aligned timestamp
// (NOP, NOP, timestamp), taken into the received options; false when the
// header's first option word is anything else.
bool tcp_parse_aligned_timestamp(tcp_sock* tp, const tcphdr* th);
void tcp_rcv_space_adjust(sock* sk);
void tcp_sndbuf_expand(sock* sk);
// After ACKs freed sent buffers: a writer waiting for room may get a
// larger send buffer, and is told that there is room.
void tcp_check_space(sock* sk);
// Receive memory charged per segment of mss bytes: the segment plus its
// buffer overhead, grown until its window share covers the segment.
inline constexpr u32 TCP_SEGMENT_OVERHEAD = 656;
// How much of the receive memory the window may offer (net.ipv4.tcp_adv_win_scale):
// a positive s keeps 1/2^s of it for the buffers' overhead, a negative s
// offers only 1/2^-s of it.
extern int sysctl_tcp_adv_win_scale;
// The window that space bytes of receive memory may offer. With the default
// scale 1 that is half of it, the rest covering the buffers' overhead (a
// received Ethernet segment costs well over 4/3 of its payload), so that data
// sent into the offered window always finds memory.
inline u32 tcp_win_from_space(u32 space) {
  int s = sysctl_tcp_adv_win_scale;
  return s <= 0 ? space >> -s : space - (space >> s);
}
// The window the whole receive buffer of sk may offer.
inline u32 tcp_full_space(const sock* sk) { return tcp_win_from_space(static_cast<u32>(sk->sk_rcvbuf)); }
// Head room for the TCP, IP and link headers in front of a queued segment,
// so that it can be sent without copying its payload.
inline constexpr u32 MAX_TCP_HEADER = 272;
u32 tcp_segment_memory(u32 mss);
void tcp_init_buffer_space(sock* sk);
// Feeds one round-trip sample (jiffies; 0 counts as 1) to the smoothed
// RTT and its deviation, and recomputes the retransmission time-out.
void tcp_valid_rtt_meas(sock* sk, u32 sample);
// rto from the smoothed RTT and its variance, at most TCP_RTO_MAX.
void tcp_set_rto(sock* sk);
// The SYN-ACK of an active open was taken (skb, or null when the open
// completes without one): the connection is established.
void tcp_finish_connect(sock* sk, sk_buff* skb);
extern int sysctl_tcp_challenge_ack_limit;
void tcp_send_challenge_ack(sock* sk);

// ---- Loss recovery ---------------------------------------------------------------

// What an ACK did, as tcp_ack gathers it for loss recovery.
enum : u32 {
  ACK_DATA = 0x0001,
  ACK_WIN_UPDATE = 0x0002,
  ACK_DATA_ACKED = 0x0004,
  ACK_RETRANS_DATA_ACKED = 0x0008,
  ACK_SYN_ACKED = 0x0010,
  ACK_DATA_SACKED = 0x0020,
  ACK_ECE = 0x0040,
  ACK_DATA_LOST = 0x0080,
  ACK_SLOWPATH = 0x0100,
  ACK_ONLY_ORIG_SACKED = 0x0200,
  ACK_UNA_ADVANCED = 0x0400,
  ACK_DSACKING = 0x0800,
  ACK_NONHEAD_RETRANS_ACKED = 0x1000,
  ACK_SACK_RENEGING = 0x2000,
  ACK_UPDATE_TS_RECENT = 0x4000,
  ACK_ACKED = ACK_DATA_ACKED | ACK_SYN_ACKED,
  ACK_NOT_DUP = ACK_DATA | ACK_WIN_UPDATE | ACK_ACKED,
  ACK_CA_ALERT = ACK_DATA_SACKED | ACK_ECE,
  ACK_FORWARD_PROGRESS = ACK_ACKED | ACK_DATA_SACKED,
  ACK_ANY_PROGRESS = ACK_FORWARD_PROGRESS | ACK_UNA_ADVANCED,
};
extern int sysctl_tcp_frto;
extern int sysctl_tcp_frto_response;
// Forward acknowledgement (SACK state bit): what lies below the highest
// SACKed segment and is not SACKed counts as lost once the reordering
// degree is passed.
inline constexpr u16 TCP_SACK_FACK = 2;
extern int sysctl_tcp_fack;
// Early retransmit: 0 off, 1 at once, 2 delayed by a quarter RTT.
extern int sysctl_tcp_early_retrans;
inline bool tcp_is_fack(const tcp_sock* tp) { return tp->rx_opt.sack_mode & TCP_SACK_FACK; }
// Whether a new connection may use early retransmit (no reordering expected).
extern int sysctl_tcp_thin_dupack;
extern int sysctl_tcp_thin_linear_timeouts;
inline bool tcp_early_retrans_allowed() {
  return sysctl_tcp_early_retrans && !sysctl_tcp_thin_dupack && sysctl_tcp_reordering == 3;
}
// Reordering of metric segments seen (from_timestamps: an echoed
// timestamp showed it): the degree grows (FACK goes off then) and early
// retransmit goes off.
void tcp_update_reordering(sock* sk, u32 metric, bool from_timestamps);
// Marks a sent segment lost unless it is lost or SACKed already.
void tcp_skb_mark_lost(tcp_sock* tp, sk_buff* skb);
// The segments a queued buffer stands for: one, or, for a buffer that
// SACKed neighbours were merged into, their number (its offload count).
inline u32 tcp_skb_pcount(const sk_buff* skb) {
  const u32 n = skb_shinfo(skb)->gso_segs;
  return n ? n : 1;
}
// The length of one of its segments.
inline u32 tcp_skb_seglen(const sk_buff* skb) {
  return tcp_skb_pcount(skb) == 1 ? skb->len : skb_shinfo(skb)->gso_size;
}
// Makes skb count as segments of mss bytes when it is longer and sk's
// route segments offloaded packets of the sock's kind (a buffer without
// checksum offload cannot be): else one segment, no segment size.
void tcp_set_skb_tso_segs(const sock* sk, sk_buff* skb, u32 mss);
// The segments skb stands for at mss, counted again only when unknown
// (0) or cut at another size.
u32 tcp_init_tso_segs(const sock* sk, sk_buff* skb, u32 mss);
// Takes n segments of skb, sent, out of the counters its bits are in.
void tcp_uncount_segs(tcp_sock* tp, const sk_buff* skb, u32 n);
// A sent skb now counts decr fewer segments (more when negative): the
// in-flight counters its bits are in, and those that stand for positions
// in the queue below it, follow.
void tcp_adjust_pcount(sock* sk, const sk_buff* skb, s32 decr);
// Tags the sent segments an ACK's SACK blocks cover (prior_una: the
// acknowledged edge before the ACK); the ACK flags of what it found.
u32 tcp_sacktag_write_queue(sock* sk, const tcp_sack_block* blocks, int n, u32 ack, u32 prior_una);
// Unlinks and frees a write-queue buffer, its memory no longer the sock's.
// Hints that named it are dropped and the highest-SACK mark moves to the
// buffer after it; callers that merge it into a neighbour move them first.
void tcp_write_queue_free(sock* sk, sk_buff* skb);
// Frees the whole write queue (close, disconnect) and forgets every hint.
void tcp_write_queue_purge(sock* sk);
// The hints of loss marking and of the time-out scoreboard; with the
// resend hint as well.
inline void tcp_clear_retrans_hints_partial(tcp_sock* tp) {
  tp->lost_hint = nullptr;
  tp->scoreboard_hint = nullptr;
}
inline void tcp_clear_all_retrans_hints(tcp_sock* tp) {
  tcp_clear_retrans_hints_partial(tp);
  tp->retransmit_hint = nullptr;
}
// The sequence number above the highest SACKed segment: send_unacked
// while nothing is SACKed, send_next when that segment is the last.
u32 tcp_highest_sack_seq(const tcp_sock* tp);
// A segment about to be (or just) marked lost: the resend walk must not
// start beyond it, and the lost mark may reach its end.
void tcp_verify_retransmit_hint(tcp_sock* tp, sk_buff* skb);
// The same, then the segment is marked lost unless lost or SACKed already
// (a segment whose resend was lost keeps its lost mark but must be seen
// by the resend walk again).
void tcp_skb_mark_lost_uncond_verify(tcp_sock* tp, sk_buff* skb);
// The true size of what the write queue holds, kept both as the queued
// bytes the send buffer limits and as a charge to the sock's share of
// TCP's memory (its forward allocation).
inline void tcp_wmem_charge(sock* sk, int size) {
  sk->wmem_queued += size;
  sk_mem_charge(sk, size);
}
inline void tcp_wmem_uncharge(sock* sk, int size) {
  sk->wmem_queued -= size;
  sk_mem_uncharge(sk, size);
}
// New data could go out now: queued, within cwnd and the peer's window.
bool tcp_may_send_now(const sock* sk);
// The delayed early retransmit is due: recovery starts and the head goes again.
void tcp_resume_early_retransmit(sock* sk);
// Segments estimated to be in the network.
inline u32 tcp_pipe(const tcp_sock* tp) {
  s32 pipe = static_cast<s32>(tp->in_flight - tp->sacked_count - tp->lost_count + tp->retrans_in_flight);
  return pipe < 0 ? 0 : static_cast<u32>(pipe);
}
// A dubious ACK (duplicate, SACKing, ECE, or outside CA_Open): decides on
// fast recovery, marks and resends what is lost, reduces the window and
// undoes a reduction that proves needless.
void tcp_fastretrans_alert(sock* sk, u32 acked, u32 prior_sacked, bool is_dupack, u32 flag);
// A retransmission time-out (forget_sacks: the peer dropped what it SACKed).
void tcp_enter_loss(sock* sk, bool forget_sacks);
bool tcp_use_frto(sock* sk);
void tcp_enter_frto(sock* sk);
// An ACK while F-RTO runs; true when cwnd must not grow on it.
bool tcp_process_frto(sock* sk, u32 flag);
void tcp_enter_cwr(sock* sk, bool set_ssthresh);
void tcp_clear_retrans(tcp_sock* tp);
u32 tcp_current_ssthresh(const sock* sk);
// Starts a window reduction from the current cwnd (new ssthresh from the
// algorithm when set_ssthresh); tcp_cwnd_reduction then sizes cwnd on
// each ACK by proportional rate reduction.
void tcp_init_cwnd_reduction(sock* sk, bool set_ssthresh);
void tcp_cwnd_reduction(sock* sk, u32 newly_delivered, bool fast_rexmit);
// Enters fast recovery; the ssthresh to undo to is kept unless ECE came.
void tcp_enter_recovery(sock* sk, bool ece);
// Gives back a reduction that proved needless.
void tcp_undo_cwr(sock* sk, bool restore_ssthresh);
// The recovery point was reached: undoes what may be undone; true while
// a Reno sender holds the state until data above the point is acknowledged.
bool tcp_try_undo_recovery(sock* sk);
// A duplicate ACK without SACK counts as one segment that left the network.
void tcp_add_reno_sack(sock* sk);
// Keeps emulated SACKs below what is in flight; more means reordering.
void tcp_check_reno_reordering(sock* sk, u32 addend);
// A retransmission is outstanding or the queue head was resent.
bool tcp_any_retrans_done(const sock* sk);
// F-RTO found the time-out real: what is not SACKed is lost.
void tcp_enter_frto_loss(sock* sk, u32 extra, u32 flag);
// Turns forward acknowledgement off (its loss-marking hint goes with it).
void tcp_disable_fack(sock* sk);
// Merges the small sent segments behind skb into it, up to mss bytes,
// before it is resent (when tcp_retrans_collapse is set).
void tcp_retrans_try_collapse(sock* sk, sk_buff* skb, u32 mss);
// The initial cwnd over dst: its initial-window metric, else 10, within
// cwnd_limit.
u32 tcp_init_cwnd(const tcp_sock* tp, const dst_entry* dst);
// Before a data segment leaves: a connection idle for longer than its RTO
// restarts its window (when tcp_slow_start_after_idle is set).
void tcp_cwnd_restart_if_idle(sock* sk);
// After sending: tracks how much of cwnd is used, and moderates a window the
// application left unused for an RTO.
void tcp_cwnd_validate(sock* sk);
void tcp_cwnd_application_limited(sock* sk);
// A segment of the write queue counted as sent during a window reduction.
inline void tcp_note_recovery_send(sock* sk) {
  u8 st = inet_csk(sk)->ca_state;
  if (st == CA_CWR || st == CA_RECOVERY) tcp_sk(sk)->recovery_sent++;
}

// ---- Output --------------------------------------------------------------------

// The options chosen for one outgoing segment: the present bits say which
// are written; mss 0 writes none.
inline constexpr u16 OPTION_SACK_ADVERTISE = 1u << 0, OPTION_TS = 1u << 1, OPTION_WSCALE = 1u << 3,
                     OPTION_COOKIE_EXTENSION = 1u << 4, OPTION_FAST_OPEN_COOKIE = 1u << 8;
struct tcp_option_plan {
  u16 present;
  u16 mss;
  u8 window_shift;
  u8 sack_blocks;  // written from the sock's D-SACK and SACK blocks
  u8 cookie_len;   // bytes of the cookie option's value
  const u8* cookie_bytes;
  u32 tsval;
  u32 tsecr;
  const tcp_fastopen_cookie* fastopen_cookie;
};
// The options of a segment of a synchronised connection (timestamps, SACK
// blocks as many as fit); their bytes. Without skb the timestamp value is 0.
int tcp_established_options(sock* sk, sk_buff* skb, tcp_option_plan* opts);
// Writes the planned options right after the 20-byte header; a pending
// D-SACK block of tp goes out with them and is then forgotten.
void tcp_options_write(u8* ptr, tcp_sock* tp, const tcp_option_plan* opts);
int tcp_transmit_skb(sock* sk, sk_buff* skb, bool clone_it);
// Sends what the window and Nagle mode allow of the unsent queue; when the
// peer's window holds it all back, the zero-window probe timer starts.
void __tcp_push_pending_frames(sock* sk, u32 cur_mss, int nonagle);
// The same with the current MSS and the sock's own Nagle mode added.
void tcp_push(sock* sk, int nonagle);
// Sends what the windows, Nagle, the deferral of multi-segment buffers
// and the small-queue limit allow (push_one: the send head only, not
// deferred); true when nothing went, nothing is in flight and data waits
// (the zero-window probe is then due).
bool tcp_write_xmit(sock* sk, u32 mss_now, int nonagle, bool push_one = false);
// Sends the send head, at least one MSS long, alone and without Nagle.
void tcp_push_one(sock* sk, u32 mss_now);
// Sends a queued segment again (its acknowledged head trimmed, split to
// the MSS); tcp_retransmit_skb adds the retransmission's accounting.
int __tcp_retransmit_skb(sock* sk, sk_buff* skb);
int tcp_retransmit_skb(sock* sk, sk_buff* skb);
void tcp_xmit_retransmit_queue(sock* sk);
void tcp_send_ack(sock* sk);
// Acknowledges the next segments at once instead of delaying.
void tcp_enter_quickack_mode(sock* sk);
// Merges from (header removed) into to, the tail of the receive or the
// reorder queue, when it follows it exactly and carries no FIN: the memory
// delta is charged to sk. *fragstolen: from's head page now belongs to to
// (free from with kfree_skb_partial).
bool tcp_try_coalesce(sock* sk, sk_buff* to, sk_buff* from, bool* fragstolen);
// Takes in-order data (hdrlen header bytes first) into the receive
// queue, merged into its tail when possible; recv_next moves past it.
// True when merged: the caller frees skb (kfree_skb_partial).
bool tcp_queue_rcv(sock* sk, sk_buff* skb, u32 hdrlen, bool* fragstolen);
// Bookkeeping of in-order data just taken: an ACK is scheduled, the peer's
// segment size, the receiver RTT and the delayed-ACK time are updated.
void tcp_event_data_recv(sock* sk, sk_buff* skb);
// Sends the scheduled ACK now or arms the delayed ACK; out-of-order data
// counts for sending now when ofo_possible.
void __tcp_ack_snd_check(sock* sk, bool ofo_possible);
// Sends (again) the SYN-ACK of a simultaneous open: the SYN at the head of
// the write queue, now acknowledging the peer's. -EFAULT when the queue
// does not start with a SYN.
int tcp_send_synack(sock* sk);
void tcp_send_delayed_ack(sock* sk);
void tcp_send_fin(sock* sk);
void tcp_send_active_reset(sock* sk, gfp_t priority);
// The MSS, windows and sequence state of an active open, from its route.
void tcp_connect_init(sock* sk);
// Appends a SYN (or the data sent with it) to the write queue as already
// sent; write_end_seq moves past it.
void tcp_connect_queue_skb(sock* sk, sk_buff* skb);
int tcp_connect(sock* sk);
// Repair mode: the socket options, the restored receive data, a peek at
// the send queue, the open that completes without a handshake, and the
// probe that tells the peer our state when repair ends.
int tcp_repair_setsockopt(sock* sk, int optname, s32 val, u32 optval, u32 optlen);
int tcp_repair_getsockopt(const sock* sk, int optname, s32* val);
int tcp_send_rcvq(sock* sk, msghdr* m, size_t size);
int tcp_peek_sndq(sock* sk, msghdr* m, size_t len);
void tcp_repair_finish_connect(sock* sk);
void tcp_send_window_probe(sock* sk);
int tcp_write_wakeup(sock* sk);
// A bare ACK one below the acknowledged sequence (at it when urgent, to
// carry the urgent pointer): the peer answers it. The send result.
int tcp_xmit_probe_skb(sock* sk, bool urgent);
void tcp_send_probe0(sock* sk);
// The SYN-ACK of a request over the route dst (whose reference the buffer
// takes; released when no buffer can be had); foc: a Fast Open cookie to
// hand the client, or null. The caller sums and sends it.
// xvp: the answer to the SYN's cookie option (first SYN-ACK only), or null.
sk_buff* tcp_make_synack(sock* sk, dst_entry* dst, request_sock* req, const tcp_fastopen_cookie* foc,
                         tcp_cookie_extension* xvp = nullptr);
// Routes, builds and sends a request's SYN-ACK: 0 or a negative error.
int tcp_v4_send_synack(sock* listener, request_sock* req, const tcp_fastopen_cookie* foc = nullptr,
                       tcp_cookie_extension* xvp = nullptr);
// Judges a segment for the pending request req. By the listener sk (req
// reached through its SYN-queue link prev): the child sock when the
// segment completes the handshake, sk when the segment must be answered
// with a reset, null when it is consumed or to be dropped. By a Fast Open
// child sk in SYN-RECEIVED (fast_open, prev null): sk when the child's own
// input takes the segment on, else null.
sock* tcp_check_req(sock* sk, sk_buff* skb, request_sock* req, request_sock** prev, bool fast_open);
// The child sock of a request whose handshake completed, cloned from the
// listener; returned with its spinlock held.
sock* tcp_create_openreq_child(sock* sk, request_sock* req);
// The child of a completed request, routed (over dst when given, whose
// reference it takes) and hashed; null when the accept queue is full or
// the child cannot be made. Returned with its spinlock held.
sock* tcp_v4_syn_recv_sock(sock* sk, sk_buff* skb, request_sock* req, dst_entry* dst);
// The family operations of a TCP sock over IPv4.
extern const inet_csk_af_ops ipv4_specific;
// Counts a SYN the full SYN table refused and reports the first one of a
// listener; false: no request is made in its place.
bool tcp_syn_flood_action(sock* sk, const sk_buff* skb, const char* proto);
// A reset or a bare ACK answering a segment without a sock (or for a
// TIME_WAIT one): built from the received headers.
void tcp_v4_send_reset(sock* sk, sk_buff* skb);
// With tsecr not 0 the ACK carries a timestamp option (tsval, tsecr).
// oif: the interface the reply is bound to (0: any); reply_flags: those
// of ip_reply_arg; tos: the reply's TOS.
void tcp_v4_send_ack(sk_buff* skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif, int reply_flags, u8 tos);
// Fills the checksum of an outgoing segment (the TCP header at the data,
// skb->csum the payload's sum) for the addresses, or with a partial
// checksum state leaves the device the sum over the pseudo-header's.
void __tcp_v4_send_check(sk_buff* skb, u32 saddr, u32 daddr);

// Segmentation and receive offloads of TCP over IPv4. tcp_tso_segment
// cuts a super-packet (data at its TCP header) into segments of its
// segment size: the list, null when the device can take it whole, or an
// error pointer (-EINVAL for a short header, a payload of at most one
// segment or a type TCP cannot carry). tcp4_gro_receive checks the sum of
// a received segment and tcp_gro_receive merges it into a held packet of
// its flow; the completions make the merged packet a super-packet whose
// checksum is left partial.
// The "tcp_low_latency" setting: when on, segments are never held for a
// waiting reader.
extern int sysctl_tcp_low_latency;
// Hands a segment (softirq, sock not owned) to the reader waiting in
// recvmsg, waking it; false when none waits and TCP must take it now.
bool tcp_prequeue(sock* sk, sk_buff* skb);
// Runs the segments held for the reader through TCP (reader's context).
void tcp_prequeue_process(sock* sk);
// In-order payload copied straight to the waiting reader when it is the
// one running TCP; true when the reader took all of it.
bool tcp_copy_to_reader(sock* sk, sk_buff* skb);

sk_buff* tcp_tso_segment(sk_buff* skb, u64 features);
int tcp_v4_gso_send_check(sk_buff* skb);
sk_buff** tcp_gro_receive(sk_buff** head, sk_buff* skb);
int tcp_gro_complete(sk_buff* skb);
sk_buff** tcp4_gro_receive(sk_buff** head, sk_buff* skb);
int tcp4_gro_complete(sk_buff* skb);
void tcp_v4_send_check(sock* sk, sk_buff* skb);
// TCP's requests: freed with reqsk_free, which drops their saved options.
extern request_sock_ops tcp_request_sock_ops;
void tcp_v4_reqsk_destructor(request_sock* req);
// The ACK answering a segment that does not fit a pending request's window.
void tcp_v4_reqsk_send_ack(sock* sk, sk_buff* skb, request_sock* req);
u32 tcp_current_mss(sock* sk);
// Sizes of segments and packets: the MSS a path MTU leaves (fixed options
// and IP options taken out), the MTU an MSS needs; tcp_sync_mss sizes the
// connection for a path MTU (remembered in pmtu_cookie) and returns
// the new MSS; tcp_mtup_init starts the path-MTU search.
u32 tcp_mtu_to_mss(const sock* sk, u32 pmtu);
u32 tcp_mss_to_mtu(const sock* sk, u32 mss);
u32 tcp_sync_mss(sock* sk, u32 pmtu);
void tcp_mtup_init(sock* sk);
// Sends a path-MTU probe from the write queue when one is due: 1 sent,
// 0 not probing, -1 wait (nothing else may go now).
int tcp_mtu_probe(sock* sk);
// An acknowledged or refuted probe moves the search bounds.
void tcp_mtup_probe_success(sock* sk);
void tcp_mtup_probe_failed(sock* sk);
// Retransmission time-outs suggest a black hole for large packets: probing
// goes on, or its lower bound drops.
void tcp_mtu_probing(sock* sk);
// After the path MTU shrank: what was sent too large is resent.
void tcp_simple_retransmit(sock* sk);
// Applies pending_mtu, the MTU of a fragmentation-needed error.
void tcp_v4_mtu_reduced(sock* sk);
// Work deferred while a process held the sock, done as it releases it.
void tcp_release_cb(sock* sk);
// Small queues: the most bytes of sent segments a sock keeps below TCP
// (0: no limit); the destructor of those segments, which restarts a
// throttled sock; the per-CPU tasklets that do it (start-up).
extern int sysctl_tcp_limit_output_bytes;
void tcp_wfree(sk_buff* skb);
void tcp_tasklet_init();
// An orphan that outlived the orphan or memory limits is reset and closed
// (1); do_reset says whether the peer may still be told (0 otherwise).
int tcp_out_of_resources(sock* sk, bool do_reset);
// Splits a queued segment after len bytes, both parts counted at its
// segment size (0, -EINVAL for a len past its end, or -ENOMEM).
int tcp_fragment(sock* sk, sk_buff* skb, u32 len);
// Splits an unsent buffer holding only page data after len bytes without
// copying any, both parts counted at mss (0, -EINVAL or -ENOMEM).
int tso_fragment(sock* sk, sk_buff* skb, u32 len, u32 mss);
// Drops the first len bytes of a queued segment (the peer has them); a
// segment of page fragments lets go of its references on them. 0 or
// -ENOMEM.
int tcp_trim_head(sock* sk, sk_buff* skb, u32 len);
void tcp_event_new_data_sent(sock* sk, sk_buff* skb);
// The window the receive buffer can offer now (0 rather than a few bytes),
// a multiple of the window scale.
u32 __tcp_select_window(sock* sk);
// The window field of the next segment: the offer, never shrinking what
// was advertised before; remembered as advertised.
u32 tcp_select_window(sock* sk);
u32 tcp_space(const sock* sk);
// The MSS to advertise over rt: its advertised-MSS metric, else the
// device's MTU less the headers.
u16 advertised_mss_of(const ipv4_route* rt);
// The first window a connection offers (*rcv_wnd), its own window scale and
// the largest window it may advertise (*window_clamp; 0 on entry means no
// limit). init_rcv_wnd: the route's initial receive window in segments, 0
// for the default.
void tcp_select_initial_window(int space, u32 mss, u32* rcv_wnd, u32* window_clamp, bool wscale_ok, u8* rcv_wscale,
                               u32 init_rcv_wnd);
void tcp_initialize_rcv_mss(sock* sk);
void tcp_init_xmit_timers(sock* sk);
// The retransmission time-out: the head goes again and the RTO backs off.
void tcp_retransmit_timer(sock* sk);
// The work of the retransmit and delayed-ACK timers, run by the timers or,
// when a process held the sock then, by tcp_release_cb.
void tcp_write_timer_handler(sock* sk);
void tcp_delack_timer_handler(sock* sk);
void tcp_clear_xmit_timers(sock* sk);
void tcp_reset_keepalive_timer(sock* sk, u32 len);
void tcp_set_keepalive(sock* sk, int val);
u32 keepalive_time_when(const tcp_sock* tp);
u32 keepalive_intvl_when(const tcp_sock* tp);
int keepalive_probes(const tcp_sock* tp);
void tcp_rearm_rto(sock* sk);
u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport);
// The timestamp clock: milliseconds (one jiffy at HZ 1000), and the
// seconds clock the age of a remembered peer timestamp is measured by.
inline u32 tcp_time_stamp() { return jiffies; }
// The clock value this sock puts in the timestamps it sends.
inline u32 tcp_sock_clock(const tcp_sock* tp) { return tcp_time_stamp() + tp->timestamp_shift; }
inline s32 tcp_ts_seconds() { return static_cast<s32>(jiffies / 1000); }
// A remembered peer timestamp older than this (24 days) no longer rejects segments.
inline constexpr s32 TCP_PAWS_24DAYS = 60 * 60 * 24 * 24;
// Whether a segment carrying timestamp tsval belongs to an earlier pass
// through the sequence space: it is older than the recent value heard
// (stored at the seconds clock stamp), and that value is still trusted.
inline bool tcp_ts_rejected(u32 recent, s32 stamp, u32 tsval, bool rst) {
  if (static_cast<s32>(recent - tsval) <= 0 || !recent) return false;
  const s32 age = tcp_ts_seconds() - stamp;
  if (age >= TCP_PAWS_24DAYS) return false;
  // A reset is believed once the value is a minute old: the peer may
  // have restarted its clock with its host.
  return !(rst && age >= 60);
}
// Bytes of the timestamp option as every segment of a connection that uses it carries it.
inline constexpr u32 TCPOLEN_TSTAMP_ALIGNED = 12;
// Links skb into a queue right after pos (first when pos is null).
inline void tcp_skb_link_after(skb_queue* list, sk_buff* pos, sk_buff* skb) {
  sk_buff* next = pos ? pos->next : list->next;
  skb->prev = pos;
  skb->next = next;
  if (next) next->prev = skb;
  else list->prev = skb;
  if (pos) pos->next = skb;
  else list->next = skb;
  list->qlen++;
}
inline u32 tcp_packets_in_flight(const tcp_sock* tp) { return tp->in_flight; }
inline u32 tcp_wnd_end(const tcp_sock* tp) { return tp->send_unacked + tp->send_window; }
inline u32 tcp_receive_window(const tcp_sock* tp) {
  s32 win = static_cast<s32>(tp->update_recv_seq + tp->recv_window - tp->recv_next);
  return win < 0 ? 0 : static_cast<u32>(win);
}
inline sk_buff* tcp_send_head(const sock* sk) { return sk->send_head; }
inline sk_buff* tcp_write_queue_head(const sock* sk) { return skb_peek(&sk->write_queue); }
// ---- /proc/net/tcp ------------------------------------------------------------

// Where a /proc/net/tcp reader stands: among the listeners, among one
// listener's pending requests, among full socks or time-wait socks of the
// established hash.
enum tcp_seq_states : u8 {
  TCP_SEQ_STATE_LISTENING,
  TCP_SEQ_STATE_OPENREQ,
  TCP_SEQ_STATE_ESTABLISHED,
  TCP_SEQ_STATE_TIME_WAIT,
};

// A TCP table file of one address family; tcp_proc_register fills the walk
// (start, next, stop) in seq_ops, the family brings its own show.
struct tcp_seq_afinfo {
  const char* name;
  u16 family;
  const file_operations* seq_fops;
  seq_operations seq_ops;
};

// Per open file: the walk's position, kept between reads so that the next
// read can resume in the same bucket instead of walking from the start.
struct tcp_proc_iter {
  seq_net_private p;
  u16 family;
  tcp_seq_states state;
  sock* syn_wait_sk;  // the listener whose requests are being shown
  int bucket;
  int offset;   // of the current entry within its bucket
  int sbucket;  // SYN-table slot of syn_wait_sk
  int num;      // line number
  kuid_t uid;   // owner of syn_wait_sk
  s64 last_pos;
};

int tcp_proc_register(net* n, tcp_seq_afinfo* afinfo);
void tcp_proc_unregister(net* n, tcp_seq_afinfo* afinfo);
int tcp_seq_open(inode* ino, file* f);
void* tcp_seq_start(seq_file* seq, s64* pos);
void* tcp_seq_next(seq_file* seq, void* v, s64* pos);
void tcp_seq_stop(seq_file* seq, void* v);
// The "tcp" file of every namespace, registered by the IPv4 start-up.
int tcp4_proc_init();
void tcp4_proc_exit();
void tcp_v4_init();
void tcp_init();
// The sockstat numbers: socks in use, orphans, TIME_WAIT socks, allocated.
void tcp_sockstat(int* inuse, int* orphans, int* tw, int* alloc, long* mem);

// ---- Fast Open -----------------------------------------------------------------

// The Fast Open option: kind 254 with this 16-bit magic ahead of the cookie.
inline constexpr u16 TCPOPT_FASTOPEN_MAGIC = 0xF989;
inline constexpr u32 MSG_FASTOPEN = 0x20000000;
// net.ipv4.tcp_fastopen: client enabled; server enabled; a client sends
// data in its SYN without a cookie; a server takes any cookie unchecked;
// takes a SYN with data but no cookie; takes every SYN without a cookie.
extern int sysctl_tcp_fastopen;
inline constexpr int TFO_CLIENT_ENABLE = 0x1, TFO_SERVER_ENABLE = 0x2, TFO_CLIENT_NO_COOKIE = 0x4,
                     TFO_SERVER_COOKIE_NOT_CHKED = 0x100, TFO_SERVER_COOKIE_NOT_REQD = 0x200, TFO_SERVER_ALWAYS = 0x1000,
                     TFO_SERVER_QLEN_BACKLOG = 0x400, TFO_SERVER_QLEN_SETTING = 0x800;
// A listener without a Fast Open queue gets one when it starts listening,
// as the setting says (its limit the backlog, or the setting's top 16
// bits); 0 or -ENOMEM.
int tcp_fastopen_listen_queue(sock* sk, int backlog);
// The connect of a send with MSG_FASTOPEN: the cookie its SYN carries, the
// message whose data may ride on the SYN (null once all of it did) and the
// bytes that did.
struct tcp_fastopen_request {
  tcp_fastopen_cookie cookie;
  msghdr* data;
  u32 size;
  u16 copied;
};
// The cookie a listener returns for a SYN's Fast Open option (foc, as
// parsed): its valid cookie when the SYN asked for one or brought a wrong
// one, none (length -1) when the SYN's cookie is right or the listener does
// not take Fast Open.
// Sends the SYN of a send with MSG_FASTOPEN (already on the write queue):
// with the cached cookie it carries the data, else it asks for a cookie;
// recent losses of such SYNs send a plain one. The result of sending.
int tcp_send_syn_data(sock* sk, sk_buff* syn);
// The connect of a send with MSG_FASTOPEN: 0 or an error (-EINPROGRESS
// when it does not wait); *copied is the data the SYN carried.
int tcp_sendmsg_fastopen(sock* sk, msghdr* m, u32 size, int* copied);
// The reply to our SYN carried by a send with MSG_FASTOPEN: updates the
// cookie cache and resends SYN data the peer did not take; true when
// such data was resent.
bool tcp_rcv_fastopen_synack(sock* sk, const tcp_fastopen_cookie* cookie);
// A listener's verdict on a SYN's Fast Open option (foc, as parsed; no
// option: length -1) or on its data without one: true when the SYN opens a
// child at once (its data is then acknowledged by req->recv_next); reply is
// the cookie the SYN-ACK returns (length -1: none).
bool tcp_fastopen_check(sock* listener, sk_buff* syn, request_sock* req, tcp_fastopen_cookie* foc,
                        tcp_fastopen_cookie* reply);
// Makes the child of an accepted Fast Open SYN, sends its SYN-ACK and puts
// it in the accept queue with the SYN's data; false when it could not be.
bool tcp_fastopen_create_child(sock* listener, sk_buff* syn, request_sock* req);
// The SYN-ACK timer of a passive Fast Open child: resent with back-off
// until tcp_synack_retries + 1 times, then the connection fails.
void tcp_fastopen_synack_timer(sock* sk);
// Ends the child's tie to its request: the listener's Fast Open queue
// shrinks; a request already accepted is freed, or kept on the listener's
// reset list for a minute when the peer reset it (reset true).
void reqsk_fastopen_remove(sock* sk, request_sock* req, bool reset);
// Frees the requests of a listener's reset list (all of them, or only
// the first when it has expired): whether one went.
bool fastopen_queue_prune(fastopen_queue* fq, bool all);
// Installs a new server key (0 or a negative error; the old key stays then).
int tcp_fastopen_reset_cipher(const void* key, unsigned int len);
// The server cookie of a client address (network order); untouched without a key.
void tcp_fastopen_cookie_gen(u32 addr, tcp_fastopen_cookie* foc);
struct ctl_table;
int proc_tcp_fastopen_key(ctl_table* ctl, int write, u32 buffer, size_t* lenp, s64* ppos);

// ---- TIME_WAIT socks --------------------------------------------------------------

// A connection in FIN-WAIT-2 or TIME-WAIT whose full sock was closed: the
// generic time-wait sock, then what TCP needs to keep answering the peer.
struct tcp_timewait_sock {
  tw_sock tw_sk;
  u32 tw_recv_next;
  u32 tw_send_next;
  u32 tw_recv_window;  // still open when the sock closed, unscaled bytes
  u32 tw_ts_shift;     // the closed sock's timestamp offset
  u32 tw_peer_ts;      // the peer's last timestamp value
  s32 tw_peer_ts_stamp;  // seconds clock when it was stored; 0: the peer used no timestamps
};
inline tcp_timewait_sock* tcp_twsk(const tw_sock* tw) {
  return reinterpret_cast<tcp_timewait_sock*>(const_cast<tw_sock*>(tw));
}
extern timewait_sock_ops tcp_timewait_sock_ops;
// Nothing of TCP's own is held by a time-wait sock.
void tcp_twsk_destructor(sock* sk);

// ---- TIME_WAIT reuse --------------------------------------------------------------

// "tcp_tw_reuse": a connect that searches a local port may take over a
// TIME_WAIT pair whose peer used timestamps, once a second has passed.
extern int sysctl_tcp_tw_reuse;
// Whether sk may take over tw's address and port pair: with twp null the
// caller asked for that port itself. On yes sk starts beyond the old
// sequence space with the old peer timestamp, and tw has one more reference.
int tcp_twsk_unique(sock* sk, tw_sock* tw, tw_sock** twp);
// The peer timestamps the metrics cache keeps for TIME_WAIT recycling:
// stored from a closing sock or a TIME_WAIT sock (true when the cache
// took it), and preloaded into a connecting sock.
bool tcp_remember_stamp(sock* sk);
bool tcp_tw_remember_stamp(tw_sock* tw);
void tcp_fetch_timewait_stamp(sock* sk, dst_entry* dst);
// Whether the cache vouches for a request's peer: with paws, that its
// timestamp is not older than the last one seen from it within a minute.
bool tcp_peer_is_proven(sock* listener, u32 raddr, u32 tsval, dst_entry* dst, bool paws);

// ---- Metrics cache ---------------------------------------------------------------

// What TCP learned about the path to one remote address on earlier
// connections: RTT (ms times 8), RTT variance (ms times 4), slow-start
// threshold, window and reordering, learned at close and applied at set-up.
enum : int { TCP_METRIC_RTT, TCP_METRIC_RTTVAR, TCP_METRIC_SSTHRESH, TCP_METRIC_CWND, TCP_METRIC_REORDERING,
             TCP_METRIC_MAX };
struct tcp_metrics_addr {
  u32 a[4];  // 4 bytes for IPv4, 16 for IPv6
  u16 family;
};
struct tcp_metrics_entry {
  tcp_metrics_entry* next;
  tcp_metrics_addr peer_addr;
  u32 stamp;     // jiffies of the last fill or update
  u32 ts_value;  // the peer's last timestamp
  u32 ts_stamp;  // seconds when it was stored, 0: none
  u32 locked;    // bit i: metric i fixed by the route
  u32 values[TCP_METRIC_MAX];
  u16 fo_mss;
  u16 fo_syn_losses;  // 10 bits, wrapping
  u32 fo_last_loss;
  tcp_fastopen_cookie fo_cookie;
  rcu_head rcu;
};
extern int sysctl_tcp_no_metrics_save;
extern int sysctl_tcp_moderate_rcvbuf;
// The receiver's RTT estimate: a sample in jiffies, window-based or from
// an echoed timestamp.
void tcp_rcv_rtt_update(tcp_sock* tp, u32 sample, bool window_based);
extern u32 tcp_metrics_hash_slots;  // "tcpmhash_entries=", 0: sized by memory
// Applies the cache to a connection that just became established.
void tcp_init_metrics(sock* sk);
// Stores what a closing connection learned.
void tcp_update_metrics(sock* sk);
// The client's cached Fast Open state for the socket's destination: the
// peer's MSS (left alone when none is known), its cookie, SYN losses and
// the time of the last one.
void tcp_fastopen_cache_get(sock* sk, u16* mss, tcp_fastopen_cookie* cookie, int* syn_loss, u32* last_syn_loss);
void tcp_fastopen_cache_set(sock* sk, u16 mss, const tcp_fastopen_cookie* cookie, bool syn_lost);
// The entry of an IPv4 address in the namespace's cache (under RCU), or null.
tcp_metrics_entry* tcp_metrics_find(net* n, u32 daddr);
// Forgets every entry of the namespace (what a delete without an address does).
void tcp_metrics_flush(net* n);
int tcp_metrics_init();

// ---- Congestion control --------------------------------------------------------

struct congestion_ops {
  list_head link;
  u32 option_bits;  // TCP_CONG_NON_RESTRICTED, TCP_CONG_RTT_STAMP
  void (*setup)(sock* sk);
  void (*teardown)(sock* sk);
  u32 (*next_ssthresh)(sock* sk);
  u32 (*cwnd_floor)(sock* sk);
  void (*grow_cwnd)(sock* sk, u32 ack, u32 in_flight);
  void (*state_changed)(sock* sk, u8 new_state);
  void (*on_event)(sock* sk, u8 event);
  // The window to restore when a reduction is undone (optional).
  u32 (*undo_window)(sock* sk);
  // Segments acknowledged, with an RTT in microseconds or -1.
  void (*on_segments_acked)(sock* sk, u32 num_acked, s32 rtt_us);
  // Adds the algorithm's own rows to a socket-diagnostics reply.
  void (*put_info)(sock* sk, u32 ext, sk_buff* skb);
  char name[16];
  module* owner;  // kept loaded while sockets use the algorithm
};
static_assert(sizeof(void*) != 4 || sizeof(congestion_ops) == 72);
// An algorithm any user may choose; the others need CAP_NET_ADMIN.
inline constexpr u32 TCP_CONG_NON_RESTRICTED = 0x1;
// The algorithm wants real-time RTT samples in on_segments_acked.
inline constexpr u32 TCP_CONG_RTT_STAMP = 0x2;
// Events handed to on_event.
enum : u8 {
  CA_EVENT_TX_START = 0,
  CA_EVENT_CWND_RESTART = 1,
  CA_EVENT_COMPLETE_CWR = 2,
  CA_EVENT_FRTO = 3,
  CA_EVENT_LOSS = 4,
  CA_EVENT_FAST_ACK = 5,
  CA_EVENT_SLOW_ACK = 6,
};
// Tells sk's algorithm about an event, if it listens for events.
void tcp_ca_event(sock* sk, u8 event);
// The longest list the congestion-control sysctls show.
inline constexpr int TCP_CA_LIST_MAX = 2048;
extern congestion_ops tcp_reno;
// What a new sock points to until its connection is established and
// takes the default algorithm; never in the list.
extern congestion_ops tcp_init_congestion_ops;
extern congestion_ops cubictcp;
int tcp_register_congestion_control(congestion_ops* ca);
void tcp_unregister_congestion_control(congestion_ops* ca);
void tcp_get_available_congestion_control(char* buf, size_t maxlen);
void tcp_get_default_congestion_control(char* name);
void tcp_get_allowed_congestion_control(char* buf, size_t maxlen);
int tcp_set_allowed_congestion_control(char* val);
const congestion_ops* tcp_ca_find(const char* name);
int tcp_set_congestion_control(sock* sk, const char* name);
int tcp_set_default_congestion_control(const char* name);
void tcp_init_congestion_control(sock* sk);
// Releases sk's algorithm state and its hold on the algorithm's module.
void tcp_cleanup_congestion_control(sock* sk);
// Makes CUBIC the default once start-up registered it.
int tcp_congestion_default();
// Whether cwnd is what holds a sender with in_flight segments out back
// (growth is pointless otherwise).
bool tcp_is_cwnd_limited(const sock* sk, u32 in_flight);
void tcp_slow_start(tcp_sock* tp);
void tcp_cong_avoid_ai(tcp_sock* tp, u32 w);
u32 tcp_reno_ssthresh(sock* sk);
u32 tcp_reno_min_cwnd(sock* sk);
void tcp_reno_cong_avoid(sock* sk, u32 ack, u32 in_flight);
// CUBIC's per-socket state, kept in the socket's congestion-control area.
struct cubic_state {
  u32 acks_per_step;   // ACKs per one-segment growth in congestion avoidance
  u32 window_max;      // window before the last reduction, after fast convergence
  u32 cwnd_at_loss;    // cwnd when the last reduction started
  u32 prev_cwnd;       // cwnd at the last recomputation
  u32 prev_time;       // jiffies of the last recomputation
  u32 origin_cwnd;     // window at the cubic curve's plateau
  u32 time_to_origin;  // from the epoch start to the plateau, in 1/1024 s
  u32 min_delay;       // smallest RTT seen, ms x 8 (0 = none)
  u32 epoch_begin;     // jiffies when the growth epoch started (0 = none)
  u32 ack_count;       // segments acknowledged in the epoch
  u32 reno_cwnd;       // Reno-equivalent window
  u16 ack_ratio;       // segments per ACK x 16
  u8 sample_count;     // HyStart RTT samples taken in this round
  u8 found_flags;      // HyStart exits found
  u32 round_begin;     // ms at the start of the HyStart round
  u32 round_end_seq;   // the round ends when this is acknowledged
  u32 last_ack_ms;     // ms of the last ACK of the current ACK train
  u32 round_min_rtt;   // smallest RTT of the round, ms x 8
};
// HyStart's exits, as bits of found_flags and of "tcp_cubic.hystart_detect".
inline constexpr int HYSTART_ACK_TRAIN = 1;
inline constexpr int HYSTART_DELAY = 2;
extern int cubic_fast_convergence, cubic_beta, cubic_initial_ssthresh, cubic_bic_scale, cubic_tcp_friendliness,
    cubic_hystart, cubic_hystart_detect, cubic_hystart_low_window, cubic_hystart_ack_delta;
u32 cubic_root(u64 a);
int cubictcp_register();
void cubictcp_unregister();

}  // namespace zelvo
