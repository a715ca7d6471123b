// Sending from user buffers: the size of the buffers queued for the
// route (one MSS, or several when the route segments offloaded packets),
// copying into a buffer's linear head and then into page fragments, the
// sock's memory charge for what is queued, and the push rules that decide
// when queued data goes; and sending pages without copying them.
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_stream.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_offload.h>
#include <zelvo/sched.h>

namespace zelvo {

// ---- Sizes ------------------------------------------------------------------------

namespace {

// Linear bytes of a new buffer on a scatter-gather route: what a 2 KiB
// allocation holds beside the header room and the shared-info tail when
// the route segments offloaded packets (the rest goes into pages), else
// what a page holds for an MSS at least that large.
constexpr u32 SHINFO_TAIL = 192;
constexpr u32 HEAD_WITH_OFFLOAD = 2048 - MAX_TCP_HEADER - SHINFO_TAIL;
constexpr u32 HEAD_IN_PAGE = 4096 - MAX_TCP_HEADER - SHINFO_TAIL;
// IPv4's smallest MTU: a goal a tiny peer window bounds still fills such a
// packet once the TCP header is taken off.
constexpr s64 MIN_GOAL_WITH_HEADER = 68;

bool route_offloads_segmentation(const sock* sk) { return net_gso_ok(sk->sk_route_caps, SKB_GSO_TCPV4); }

bool route_sums(const sock* sk) {
  return sk->sk_route_caps & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM);
}

// Whether the route takes page data as it is: scatter-gather and a
// checksum the device (or lo) completes.
bool route_takes_pages(const sock* sk) { return (sk->sk_route_caps & NETIF_F_SG) && route_sums(sk); }

// The bytes of one queued buffer on a route that segments offloaded
// packets: as large as the device takes, half the small-queue limit at
// most, and no more than half the peer's largest window (a peer with a
// small window gets packets it can take whole). In whole MSS; the count of
// segments is kept and recomputed only when the goal leaves its MSS band.
u32 offload_goal(sock* sk, u32 mss) {
  tcp_sock* tp = tcp_sk(sk);
  s64 goal = static_cast<s64>(sk->sk_gso_max_size) - 1 - static_cast<s64>(sizeof(iphdr)) -
             inet_csk(sk)->ext_header_len - tp->header_len;
  const s64 output_limit = sysctl_tcp_limit_output_bytes >> 1;
  if (goal > output_limit) goal = output_limit;
  const s64 window = tp->max_peer_window;
  const s64 cutoff = window >= 512 ? window / 2 : window;
  if (cutoff && goal > cutoff) {
    const s64 least = MIN_GOAL_WITH_HEADER - tp->header_len;
    goal = cutoff > least ? cutoff : least;
  }
  if (goal < 0) goal = 0;
  const u32 old = tp->size_goal_segs * mss;
  if (old <= goal && goal < static_cast<s64>(old) + mss) return old;
  u32 segs = static_cast<u32>(goal) / mss;
  if (segs > sk->sk_gso_max_segs) segs = sk->sk_gso_max_segs;
  tp->size_goal_segs = static_cast<u16>(segs);
  return segs * mss;
}

// The linear room a new buffer of the sending path gets.
u32 new_head_size(const sock* sk, u32 mss) {
  if (!(sk->sk_route_caps & NETIF_F_SG)) return mss;
  if (route_offloads_segmentation(sk)) return HEAD_WITH_OFFLOAD;
  if (mss >= HEAD_IN_PAGE && mss <= HEAD_IN_PAGE + 65536) return HEAD_IN_PAGE;
  return mss;
}

}  // namespace

u32 tcp_send_mss(sock* sk, u32* size_goal, u32 flags) {
  const u32 mss = tcp_current_mss(sk);
  // Urgent data keeps to one MSS: the urgent pointer ends the packet.
  u32 goal = (flags & MSG_OOB) || !route_offloads_segmentation(sk) ? mss : offload_goal(sk, mss);
  *size_goal = goal > mss ? goal : mss;
  return mss;
}

void tcp_entail(sock* sk, sk_buff* skb) {
  tcp_sock* tp = tcp_sk(sk);
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  *cb = tcp_segment_cb{};
  cb->seq_start = cb->seq_end = tp->write_end_seq;
  cb->header_flags = TCPHDR_ACK;
  __skb_queue_tail(&sk->write_queue, skb);
  tcp_wmem_charge(sk, static_cast<int>(skb->truesize));
  if (!sk->send_head) sk->send_head = skb;
  tp->nagle_mode &= static_cast<u8>(~TCP_NAGLE_PUSH);
}

// ---- Push rules ----------------------------------------------------------------------

namespace {

// So much was written since the last PSH (half the peer's largest window)
// that the peer should deliver what it has without waiting for more.
bool forced_push(const tcp_sock* tp) {
  return after(tp->write_end_seq, tp->last_pushed_seq + (tp->max_peer_window >> 1));
}

// PSH on skb: the peer hands the data up when it gets there.
void mark_push(tcp_sock* tp, sk_buff* skb) {
  TCP_SKB_CB(skb)->header_flags |= TCPHDR_PSH;
  tp->last_pushed_seq = tp->write_end_seq;
}

// The end of a write: the last segment carries PSH unless more data is
// announced (MSG_MORE, which also corks) and no push is forced; then what
// is pending goes out.
void push_written(sock* sk, u32 flags, int nonagle) {
  tcp_sock* tp = tcp_sk(sk);
  if (!tcp_send_head(sk)) return;
  if (!(flags & MSG_MORE) || forced_push(tp)) mark_push(tp, skb_peek_tail(&sk->write_queue));
  tcp_push(sk, (flags & MSG_MORE) ? TCP_NAGLE_CORK : nonagle);
}

// A full segment in the middle of a write: it goes at once, with PSH when
// a push is forced.
void push_full_segment(sock* sk, sk_buff* skb) {
  tcp_sock* tp = tcp_sk(sk);
  if (forced_push(tp)) {
    mark_push(tp, skb);
    tcp_push(sk, tp->nagle_mode | TCP_NAGLE_PUSH);
  } else if (skb == tcp_send_head(sk)) {
    tcp_push_one(sk, tcp_current_mss(sk));
  } else {
    tcp_push(sk, tp->nagle_mode & ~TCP_NAGLE_PUSH);
  }
}

// The page fragment copies are cut from: the task's own when the sock
// may sleep to allocate, else the sock's (softirq senders share it).
page_frag* sk_page_frag(sock* sk) {
  return (sk->sk_allocation & __GFP_WAIT) ? &get_current()->task_frag : &sk->sk_frag;
}

// The unsent tail buffer that may take more of this call's bytes, or null.
// A buffer a clone shares keeps its area as it is.
sk_buff* writable_tail(sock* sk) {
  sk_buff* skb = skb_peek_tail(&sk->write_queue);
  if (!skb || !tcp_send_head(sk) || skb_cloned(skb)) return nullptr;
  if (TCP_SKB_CB(skb)->header_flags & (TCPHDR_FIN | TCPHDR_SYN)) return nullptr;
  return skb;
}

// A new buffer at the tail of the write queue, or null when the send
// buffer is full or memory is short (the caller waits).
sk_buff* new_tail(sock* sk, u32 mss) {
  if (!sk_stream_memory_free(sk)) {
    set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
    return nullptr;
  }
  sk_buff* skb = sk_stream_alloc_skb(sk, new_head_size(sk, mss), sk->sk_allocation);
  if (!skb) return nullptr;
  if (route_sums(sk)) skb->ip_summed = CHECKSUM_PARTIAL;
  tcp_entail(sk, skb);
  return skb;
}

// Results of appending to a buffer besides a byte count.
constexpr int APPEND_FULL = 0;  // no fragment slot left: a new buffer is needed

// Copies up to copy bytes of the user's data into the sock's page
// fragment and adds them to skb as page data, growing its last fragment
// when they continue it. Bytes added, APPEND_FULL, -ENOMEM (no page or no
// memory charge: wait) or -EFAULT.
int append_to_pages(sock* sk, sk_buff* skb, msghdr* m, u32 copy) {
  page_frag* pfrag = sk_page_frag(sk);
  if (!sk_page_frag_refill(sk, pfrag)) return -ENOMEM;
  skb_shared_info* shinfo = skb_shinfo(skb);
  const int i = shinfo->nr_frags;
  const bool merge = skb_can_coalesce(skb, i, pfrag->frag_page, static_cast<int>(pfrag->offset));
  if (!merge && (i >= MAX_SKB_FRAGS || !(sk->sk_route_caps & NETIF_F_SG))) {
    mark_push(tcp_sk(sk), skb);
    return APPEND_FULL;
  }
  const u32 room = pfrag->size - pfrag->offset;
  if (copy > room) copy = room;
  if (!sk_wmem_schedule(sk, static_cast<int>(copy))) return -ENOMEM;
  u8* to = static_cast<u8*>(page_address(pfrag->frag_page)) + pfrag->offset;
  if (memcpy_fromiovec(to, m->msg_iov, static_cast<int>(copy))) return -EFAULT;
  if (merge) {
    shinfo->frags[i - 1].size = static_cast<u16>(shinfo->frags[i - 1].size + copy);
  } else {
    __skb_fill_page_desc(skb, i, pfrag->frag_page, static_cast<int>(pfrag->offset), static_cast<int>(copy));
    shinfo->nr_frags = static_cast<u8>(i + 1);
    get_page(pfrag->frag_page);
  }
  pfrag->offset += copy;
  skb->len += copy;
  skb->data_len += copy;
  skb->truesize += copy;
  tcp_wmem_charge(sk, static_cast<int>(copy));
  return static_cast<int>(copy);
}

// Appends up to copy bytes to skb: into its linear room while it has
// some, then into page fragments. Bytes added, APPEND_FULL, -ENOMEM or
// -EFAULT (nothing of the failed copy stays in skb).
int append_to(sock* sk, sk_buff* skb, msghdr* m, u32 copy) {
  const int tailroom = skb_tailroom(skb);
  if (tailroom <= 0) return append_to_pages(sk, skb, m, copy);
  if (copy > static_cast<u32>(tailroom)) copy = static_cast<u32>(tailroom);
  if (memcpy_fromiovec(skb_put(skb, copy), m->msg_iov, static_cast<int>(copy))) {
    skb_trim(skb, skb->len - copy);
    return -EFAULT;
  }
  return static_cast<int>(copy);
}

// A buffer a failed copy left without data leaves the queue: nothing
// would ever send it, and it would hold the sock's memory.
void drop_empty_tail(sock* sk, sk_buff* skb) {
  if (skb->len) return;
  if (sk->send_head == skb) sk->send_head = nullptr;
  tcp_write_queue_free(sk, skb);
}

// The bytes left in the vector element the next copy starts in: copies
// stop at an element's end, so that a fault in a later element leaves the
// bytes before it queued and counted.
u32 element_left(const msghdr* m) {
  for (u32 i = 0; i < m->msg_iovlen; ++i)
    if (m->msg_iov[i].iov_len) return m->msg_iov[i].iov_len;
  return 0;
}

// Before a writer sleeps for memory, what it queued goes out.
int wait_for_memory(sock* sk, u32 flags, int copied, s32* timeo) {
  if (copied) push_written(sk, flags & ~MSG_MORE, tcp_sk(sk)->nagle_mode | TCP_NAGLE_PUSH);
  return sk_stream_wait_memory(sk, timeo);
}

}  // namespace

int tcp_sendmsg(kiocb*, sock* sk, msghdr* m, size_t size) {
  tcp_sock* tp = tcp_sk(sk);
  int copied = 0, err;
  if (m->msg_flags & MSG_FASTOPEN) {
    // The connect may carry the first bytes in its SYN: they count as sent.
    err = tcp_sendmsg_fastopen(sk, m, static_cast<u32>(size), &copied);
    if (err == -EINPROGRESS && copied) return copied;
    if (err) return err;
  }
  lock_sock(sk);
  u32 flags = m->msg_flags;
  s32 timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
  // A passive Fast Open child may send before its handshake ends.
  if ((1 << sk->sk_state) & ~(TCPF(TCP_ESTABLISHED) | TCPF(TCP_CLOSE_WAIT)) &&
      !(sk->sk_state == TCP_SYN_RECV && tp->fastopen_req_sock)) {
    err = sk_stream_wait_connect(sk, &timeo);
    if (err) goto do_error;
  }
  if (tp->repair_mode && tp->repair_queue_id != TCP_SEND_QUEUE) {
    // The receive queue takes the bytes as received; no queue: nothing.
    int res = tp->repair_queue_id == TCP_RECV_QUEUE ? tcp_send_rcvq(sk, m, size) : -EINVAL;
    release_sock(sk);
    return res;
  }
  clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
  err = -EPIPE;
  if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN)) goto do_error;
  {
    u32 size_goal;
    u32 mss = tcp_send_mss(sk, &size_goal, flags);
    size_t left = size - static_cast<size_t>(copied);
    bool tail_full = false;
    while (left > 0) {
      sk_buff* skb = tail_full ? nullptr : writable_tail(sk);
      // A buffer whose checksum is summed here stays within one MSS.
      u32 max = skb && skb->ip_summed != CHECKSUM_PARTIAL ? mss : size_goal;
      u32 copy = skb && max > skb->len ? max - skb->len : 0;
      if (!copy) {
        skb = new_tail(sk, mss);
        if (!skb) {
          err = wait_for_memory(sk, flags, copied, &timeo);
          if (err) goto do_error;
          mss = tcp_send_mss(sk, &size_goal, flags);
          continue;
        }
        tail_full = false;
        copy = max = size_goal;
      }
      if (copy > left) copy = static_cast<u32>(left);
      const u32 in_element = element_left(m);
      if (!in_element) break;  // the vector holds less than the size said
      if (copy > in_element) copy = in_element;
      const int added = append_to(sk, skb, m, copy);
      if (added == APPEND_FULL) {
        tail_full = true;
        continue;
      }
      if (added == -ENOMEM) {
        err = wait_for_memory(sk, flags, copied, &timeo);
        if (err) goto do_error;
        mss = tcp_send_mss(sk, &size_goal, flags);
        continue;
      }
      if (added < 0) {
        drop_empty_tail(sk, skb);
        err = added;
        goto do_error;
      }
      copy = static_cast<u32>(added);
      // The first bytes of the call: the push at its end sets PSH again.
      if (!copied) TCP_SKB_CB(skb)->header_flags &= static_cast<u8>(~TCPHDR_PSH);
      TCP_SKB_CB(skb)->seq_end += copy;
      tp->write_end_seq += copy;
      skb_shinfo(skb)->gso_segs = 0;  // counted again when it is sent
      copied += static_cast<int>(copy);
      left -= copy;
      // The last buffer of the write waits for the push at its end; a
      // full one goes now, urgent data and a repaired queue excepted.
      if (left && skb->len >= max && !(flags & MSG_OOB) && !tp->repair_mode) push_full_segment(sk, skb);
    }
  }
  if (flags & MSG_OOB) {
    tp->send_urgent_seq = tp->write_end_seq;
    tp->send_urgent_mode = 1;
  }
  if (copied) push_written(sk, flags, tp->nagle_mode | ((flags & MSG_OOB) ? TCP_NAGLE_PUSH : 0));
  release_sock(sk);
  return copied;
do_error:
  if (copied) {
    push_written(sk, flags, tp->nagle_mode);
    release_sock(sk);
    return copied;
  }
  err = sk_stream_error(sk, flags, err);
  release_sock(sk);
  return err;
}

namespace {

// A new tail segment for page data: it has no room for linear bytes,
// everything it carries is a page fragment, and its checksum is completed
// over the pages when it leaves.
sk_buff* tcp_entail_paged(sock* sk) {
  sk_buff* skb = sk_stream_alloc_skb(sk, 0, sk->sk_allocation);
  if (!skb) return nullptr;
  skb->ip_summed = CHECKSUM_PARTIAL;
  tcp_entail(sk, skb);
  return skb;
}

// The bytes the unsent tail segment may still take from offset in pg
// (0: a new segment). A tail whose fragment slots are all used and that
// cannot grow its last one is complete: it is marked for push.
u32 paged_tail_room(sock* sk, page* pg, int offset, u32 mss) {
  sk_buff* skb = skb_peek_tail(&sk->write_queue);
  // A tail whose area a clone shares (a probe of it may be under way)
  // keeps its fragments as they are.
  if (!skb || !tcp_send_head(sk) || (TCP_SKB_CB(skb)->header_flags & (TCPHDR_FIN | TCPHDR_SYN)) ||
      skb->len >= mss || skb_cloned(skb))
    return 0;
  const int i = skb_shinfo(skb)->nr_frags;
  u32 frag_room = 0xFFFF;  // a fragment's size is 16 bits
  if (skb_can_coalesce(skb, i, pg, offset)) {
    frag_room -= skb_frag_size(&skb_shinfo(skb)->frags[i - 1]);
  } else if (i >= MAX_SKB_FRAGS) {
    mark_push(tcp_sk(sk), skb);
    return 0;
  }
  const u32 room = mss - skb->len;
  return room < frag_room ? room : frag_room;
}

// Lends copy bytes at offset in pg to skb: they grow its last fragment
// when they continue it, else take a new slot holding a page reference.
void attach_page(sock* sk, sk_buff* skb, page* pg, int offset, u32 copy) {
  skb_shared_info* shinfo = skb_shinfo(skb);
  const int i = shinfo->nr_frags;
  if (skb_can_coalesce(skb, i, pg, offset)) {
    shinfo->frags[i - 1].size = static_cast<u16>(shinfo->frags[i - 1].size + copy);
  } else {
    get_page(pg);
    __skb_fill_page_desc(skb, i, pg, offset, static_cast<int>(copy));
    shinfo->nr_frags = static_cast<u8>(i + 1);
  }
  skb->len += copy;
  skb->data_len += copy;
  skb->truesize += copy;
  skb->ip_summed = CHECKSUM_PARTIAL;
  tcp_wmem_charge(sk, static_cast<int>(copy));
}

// Whatever is queued goes before a page sender sleeps for memory, even
// when this call queued nothing yet.
int wait_for_page_memory(sock* sk, u32 uflags, s32* timeo) {
  set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
  push_written(sk, uflags & ~MSG_MORE, tcp_sk(sk)->nagle_mode | TCP_NAGLE_PUSH);
  return sk_stream_wait_memory(sk, timeo);
}

}  // namespace

// Queues size bytes of a page without copying them: the segments at the
// tail of the write queue hold references on the page, and the caller may
// reuse the page only when the peer acknowledged the bytes. With
// MSG_SENDPAGE_NOTLAST more pages of the same request follow at once: the
// last partial segment is not pushed; with MSG_MORE it is held corked.
ssize_t do_tcp_sendpages(sock* sk, page* pg, int offset, size_t size, int flags) {
  tcp_sock* tp = tcp_sk(sk);
  u32 uflags = static_cast<u32>(flags);
  s32 timeo = sock_sndtimeo(sk, uflags & MSG_DONTWAIT);
  int copied = 0, err;
  if ((1 << sk->sk_state) & ~(TCPF(TCP_ESTABLISHED) | TCPF(TCP_CLOSE_WAIT))) {
    err = sk_stream_wait_connect(sk, &timeo);
    if (err) goto out_err;
  }
  clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
  err = -EPIPE;
  if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN)) goto out_err;
  {
    u32 mss = tcp_current_mss(sk);
    while (size > 0) {
      u32 copy = paged_tail_room(sk, pg, offset, mss);
      sk_buff* skb = copy ? skb_peek_tail(&sk->write_queue) : nullptr;
      if (!copy && sk_stream_memory_free(sk) && (skb = tcp_entail_paged(sk)) != nullptr)
        copy = mss < 0xFFFF ? mss : 0xFFFF;
      if (copy > size) copy = static_cast<u32>(size);
      // Lent page bytes count against the sock's memory as copied ones do.
      if (!copy || !sk_wmem_schedule(sk, static_cast<int>(copy))) {
        if (skb) drop_empty_tail(sk, skb);  // nothing must send it meanwhile
        err = wait_for_page_memory(sk, uflags, &timeo);
        if (err) goto do_error;
        mss = tcp_current_mss(sk);
        continue;
      }
      attach_page(sk, skb, pg, offset, copy);
      // The first bytes of the call: a later push sets PSH again.
      if (!copied) TCP_SKB_CB(skb)->header_flags &= static_cast<u8>(~TCPHDR_PSH);
      TCP_SKB_CB(skb)->seq_end += copy;
      tp->write_end_seq += copy;
      copied += static_cast<int>(copy);
      offset += static_cast<int>(copy);
      size -= copy;
      if (size && skb->len >= mss) push_full_segment(sk, skb);
    }
  }
do_error:
  if (copied) {
    if (!(uflags & MSG_SENDPAGE_NOTLAST)) push_written(sk, uflags, tp->nagle_mode);
    return copied;
  }
out_err:
  return sk_stream_error(sk, uflags, err);
}

int tcp_sendpage(sock* sk, page* pg, int offset, size_t size, int flags) {
  if (!route_takes_pages(sk)) return static_cast<int>(sock_no_sendpage(sk->sk_socket, pg, offset, size, flags));
  lock_sock(sk);
  ssize_t res = do_tcp_sendpages(sk, pg, offset, size, flags);
  release_sock(sk);
  return static_cast<int>(res);
}

}  // namespace zelvo
