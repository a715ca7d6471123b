// The sender's SACK scoreboard: the sent segments the peer reports
// holding are tagged, repeats (D-SACKs) are told from new reports, late
// segments measure reordering and retransmissions lost again are found.
// A SACKed range of a paged buffer that follows an already SACKed buffer
// is moved into that buffer ("shifting"), so that a run of SACKed
// segments becomes one buffer and the queue stays short to walk.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/net/tcp.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_offload.h>

namespace zelvo {

namespace {

// What one ACK's tagging gathers.
struct sacktag_state {
  u32 reorder_bound;   // lowest position of a late, never resent segment
  u32 fack;            // segments from the queue head before the current buffer
  u32 flag;
};

// In recovery with FACK: a retransmission whose later data (sent after
// it) the peer has SACKed while the retransmission itself is not was lost
// again. It goes back to lost, to be sent once more; the ACK flags say
// so (ACK_DATA_LOST) when it does.
u32 mark_lost_retrans(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  if (!tcp_is_fack(tp) || !tp->retrans_in_flight || inet_csk(sk)->ca_state != CA_RECOVERY) return 0;
  const u32 highest = tcp_highest_sack_seq(tp);
  if (!after(highest, tp->retrans_low_seq)) return 0;
  u32 flag = 0;
  u32 new_low = tp->send_next, outstanding = 0;
  sk_buff* skb;
  skb_queue_walk(&sk->write_queue, skb) {
    if (skb == tcp_send_head(sk) || outstanding >= tp->retrans_in_flight) break;
    tcp_segment_cb* cb = TCP_SKB_CB(skb);
    if (!(cb->score_bits & SEG_RETRANS)) continue;
    if (after(highest, cb->ack_number)) {
      cb->score_bits &= ~SEG_RETRANS;
      tp->retrans_in_flight -= tcp_skb_pcount(skb);
      // Still marked lost from before its resend: the resend walk must
      // come back to it.
      tcp_skb_mark_lost_uncond_verify(tp, skb);
      tcp_ext_inc(TCPEXT_LOSTRETRANSMIT);
      flag |= ACK_DATA_LOST;
    } else {
      if (before(cb->ack_number, new_low)) new_low = cb->ack_number;
      outstanding += tcp_skb_pcount(skb);
    }
  }
  if (tp->retrans_in_flight) tp->retrans_low_seq = new_low;
  return flag;
}

// Whether a SACK block may be used: within what was sent and above what
// the ACK acknowledges, or, for a D-SACK, a repeat of data below it that
// is recent enough to tell about the current undo episode (una: the
// acknowledged edge with this ACK taken in).
bool tcp_is_sackblock_valid(const tcp_sock* tp, bool dsack, u32 start, u32 end, u32 una) {
  if (after(end, tp->send_next) || !before(start, end) || !before(start, tp->send_next)) return false;
  if (after(start, una)) return true;
  if (!dsack || !tp->undo_seq || after(end, una)) return false;
  if (!before(start, tp->undo_seq)) return true;
  return after(end, tp->undo_seq) && !before(start, end - tp->max_peer_window);
}

// Counts the blocks of an ACK that cannot be used. A normal block at or
// below the acknowledged edge of an ACK older than that edge is only
// reordered, and not counted.
void count_invalid_sack_blocks(const tcp_sock* tp, const tcp_sack_block* blocks, int n, bool dsack, u32 ack,
                               u32 una) {
  for (int i = 0; i < n; ++i) {
    const bool is_dsack = dsack && i == 0;
    if (tcp_is_sackblock_valid(tp, is_dsack, blocks[i].start_seq, blocks[i].end_seq, una)) continue;
    if (is_dsack) tcp_ext_inc(tp->undo_seq ? TCPEXT_DSACKIGNOREDOLD : TCPEXT_DSACKIGNOREDNOUNDO);
    else if (after(blocks[i].end_seq, una) || ack == una) tcp_ext_inc(TCPEXT_SACKDISCARD);
  }
}

// A D-SACK of a resend tells that the resend was needless (one fewer to
// prove for an undo) and that it left the network.
u8 tag_duplicate(sock* sk, sacktag_state* st, u8 bits, u32 end) {
  tcp_sock* tp = tcp_sk(sk);
  if (!(bits & (SEG_RETRANS | SEG_EVER_RETRANS))) return bits;
  if (tp->undo_seq && tp->undo_count && after(end, tp->undo_seq)) tp->undo_count--;
  // Its SACK came before the original: the original was only late.
  if ((bits & SEG_SACKED) && st->fack < st->reorder_bound) st->reorder_bound = st->fack;
  return bits;
}

// Tags `segs` segments start .. end, whose marks are bits, as SACKed;
// the new marks. A resend that was lost leaves the network with its
// SACK; one not known lost stays counted in flight (the SACK may be the
// original's). A segment never resent that is SACKed below the highest
// SACKed one arrived late.
u8 tcp_sacktag_one(sock* sk, sacktag_state* st, u8 bits, u32 start, u32 end, bool dup_sack, u32 segs) {
  tcp_sock* tp = tcp_sk(sk);
  if (dup_sack) bits = tag_duplicate(sk, st, bits, end);
  if (!after(end, tp->send_unacked)) return bits;
  if (!(bits & SEG_SACKED)) {
    if (bits & SEG_RETRANS) {
      if (bits & SEG_LOST) {
        bits &= static_cast<u8>(~(SEG_LOST | SEG_RETRANS));
        tp->lost_count -= segs;
        tp->retrans_in_flight -= segs;
      }
    } else {
      if (!(bits & SEG_EVER_RETRANS)) {
        if (before(start, tcp_highest_sack_seq(tp)) && st->fack < st->reorder_bound) st->reorder_bound = st->fack;
        if (!after(end, tp->frto_high_seq)) st->flag |= ACK_ONLY_ORIG_SACKED;
      }
      if (bits & SEG_LOST) {
        bits &= static_cast<u8>(~SEG_LOST);
        tp->lost_count -= segs;
      }
    }
    bits |= SEG_SACKED;
    st->flag |= ACK_DATA_SACKED;
    tp->sacked_count += segs;
    // Plain SACK loss marking counts the SACKed segments below its hint.
    if (!tcp_is_fack(tp) && tp->lost_hint && before(start, TCP_SKB_CB(tp->lost_hint)->seq_start))
      tp->lost_count_hint += static_cast<s32>(segs);
    if (st->fack + segs > tp->fack_count) tp->fack_count = st->fack + segs;
  }
  if (dup_sack && (bits & SEG_RETRANS)) {
    bits &= static_cast<u8>(~SEG_RETRANS);
    tp->retrans_in_flight -= segs;
  }
  return bits;
}

// Whether the block start .. end covers skb whole: 1, not (0), or an
// error. A merged buffer the block covers in part is first cut at a
// segment boundary so that only whole segments are tagged; a block that
// covers less than one segment of its head is -EINVAL.
int tcp_match_skb_to_sack(sock* sk, sk_buff* skb, u32 start, u32 end) {
  const tcp_segment_cb* cb = TCP_SKB_CB(skb);
  bool in_sack = !after(start, cb->seq_start) && !before(end, cb->seq_end);
  if (tcp_skb_pcount(skb) <= 1 || in_sack || !after(cb->seq_end, start)) return in_sack;
  const u32 mss = tcp_skb_seglen(skb);
  in_sack = !after(start, cb->seq_start);
  u32 len;
  if (!in_sack) {
    // The block starts inside: the head before it, in whole segments.
    len = start - cb->seq_start;
    if (len < mss) len = mss;
    len = (len + mss - 1) / mss * mss;
    if (len >= skb->len) return 0;
  } else {
    // The block covers the head: its whole segments.
    len = end - cb->seq_start;
    if (len < mss) return -EINVAL;
    len = len / mss * mss;
  }
  const int err = tcp_fragment(sk, skb, len);
  return err < 0 ? err : in_sack;
}

// skb, emptied into prev, goes: hints naming it now name prev (whose
// segments the loss-marking count no longer passes), and the highest-SACK
// mark moves on past it.
void move_hints_to_prev(tcp_sock* tp, const sk_buff* skb, sk_buff* prev) {
  if (tp->retransmit_hint == skb) tp->retransmit_hint = prev;
  if (tp->scoreboard_hint == skb) tp->scoreboard_hint = prev;
  if (tp->lost_hint == skb) {
    tp->lost_hint = prev;
    tp->lost_count_hint -= static_cast<s32>(tcp_skb_pcount(prev));
  }
  if (tp->highest_sacked == skb) tp->highest_sacked = skb->next;
}

// Accounts b bytes (n segments of mss) moved from skb into the buffer
// before it: the range is tagged, the sequence edges and segment counts
// follow the bytes. True when skb was emptied and freed; the buffer
// before it then takes over its FIN (and PSH), whose sequence number
// would otherwise lie beyond every buffer of the queue.
bool tcp_shifted_skb(sock* sk, sk_buff* skb, sacktag_state* st, u32 n, u32 b, u32 mss, bool dup_sack) {
  sk_buff* prev = skb->prev;
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  tcp_segment_cb* pcb = TCP_SKB_CB(prev);
  // The result is not kept: the range now belongs to the SACKed buffer.
  tcp_sacktag_one(sk, st, cb->score_bits, cb->seq_start, cb->seq_start + b, dup_sack, n);
  tcp_sock* tp = tcp_sk(sk);
  if (skb == tp->lost_hint) tp->lost_count_hint += static_cast<s32>(n);
  pcb->seq_end += b;
  cb->seq_start += b;
  const u32 left = tcp_skb_pcount(skb);
  BUG_ON(left < n);
  skb_shared_info* pinfo = skb_shinfo(prev);
  pinfo->gso_segs = static_cast<u16>(tcp_skb_pcount(prev) + n);
  if (!pinfo->gso_size) {
    pinfo->gso_size = static_cast<u16>(mss);
    pinfo->gso_type = SKB_GSO_TCPV4;
  }
  skb_shared_info* info = skb_shinfo(skb);
  info->gso_segs = static_cast<u16>(left - n);
  if (left - n <= 1) {
    info->gso_size = 0;
    info->gso_type = 0;
  }
  pcb->score_bits |= cb->score_bits & SEG_EVER_RETRANS;
  if (skb->len) {
    tcp_ext_inc(TCPEXT_SACKSHIFTED);
    return false;
  }
  pcb->header_flags |= cb->header_flags & (TCPHDR_FIN | TCPHDR_PSH);
  pcb->seq_end = cb->seq_end;
  move_hints_to_prev(tp, skb, prev);
  tcp_write_queue_free(sk, skb);
  tcp_ext_inc(TCPEXT_SACKMERGED);
  return true;
}

// A buffer whose bytes may move by page fragments: no linear part.
bool skb_can_shift(const sk_buff* skb) { return !skb_headlen(skb) && skb->len; }

enum class shift_result { shifted, outside, fallback };

// Tags a whole buffer the block covers; at or above the highest SACKed
// sequence it becomes the highest SACKed buffer.
void tag_buffer(sock* sk, sacktag_state* st, sk_buff* skb, bool dup_sack) {
  tcp_sock* tp = tcp_sk(sk);
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  cb->score_bits =
      tcp_sacktag_one(sk, st, cb->score_bits, cb->seq_start, cb->seq_end, dup_sack, tcp_skb_pcount(skb));
  if (!before(cb->seq_start, tcp_highest_sack_seq(tp))) tp->highest_sacked = skb->next;
}

// Moves the part of skb that the block start .. end covers, in whole
// segments, into the SACKed buffer before it. shifted: *resume is the
// buffer to go on with (after the one that took the bytes); outside: the
// block covers nothing of skb to tag; fallback: skb must be tagged as it is.
shift_result shift_into_prev(sock* sk, sk_buff* skb, sacktag_state* st, u32 start, u32 end, bool dup_sack) {
  const tcp_sock* tp = tcp_sk(sk);
  const tcp_segment_cb* cb = TCP_SKB_CB(skb);
  if (!(sk->sk_route_caps & NETIF_F_GSO_MASK)) return shift_result::fallback;
  // A resend still in the network keeps its own buffer, unless the
  // D-SACK says it has left.
  if (!dup_sack && (cb->score_bits & (SEG_LOST | SEG_RETRANS)) == SEG_RETRANS) return shift_result::fallback;
  if (!skb_can_shift(skb) || !after(cb->seq_end, tp->send_unacked) || skb == tcp_write_queue_head(sk))
    return shift_result::fallback;
  sk_buff* prev = skb->prev;
  if ((TCP_SKB_CB(prev)->score_bits & SEG_TAGBITS) != SEG_SACKED) return shift_result::fallback;
  const u32 mss = tcp_skb_seglen(skb);
  u32 len, segs;
  if (!after(start, cb->seq_start) && !before(end, cb->seq_end)) {
    len = skb->len;
    segs = tcp_skb_pcount(skb);
    if (mss != tcp_skb_seglen(prev)) return shift_result::fallback;
  } else {
    if (!after(cb->seq_end, start) || tcp_skb_pcount(skb) <= 1) return shift_result::outside;
    if (after(start, cb->seq_start)) return shift_result::fallback;
    len = end - cb->seq_start;
    if (mss != tcp_skb_seglen(prev)) return shift_result::fallback;
    if (len < mss) return shift_result::outside;
    segs = len / mss;
    len = segs * mss;
  }
  if (!after(cb->seq_start + len, tp->send_unacked) || !skb_shift(prev, skb, static_cast<int>(len)))
    return shift_result::fallback;
  if (tcp_shifted_skb(sk, skb, st, segs, len, mss, dup_sack)) {
    // The hole between prev and the next SACKed buffer is closed: that
    // one joins as well.
    sk_buff* next = prev->next;
    if (next && next != tcp_send_head(sk) && skb_can_shift(next) &&
        (TCP_SKB_CB(next)->score_bits & SEG_TAGBITS) == SEG_SACKED && tcp_skb_seglen(next) == mss) {
      const u32 next_segs = tcp_skb_pcount(next), next_len = next->len;
      if (skb_shift(prev, next, static_cast<int>(next_len))) {
        segs += next_segs;
        tcp_shifted_skb(sk, next, st, next_segs, next_len, mss, dup_sack);
      }
    }
  }
  st->fack += segs;
  return shift_result::shifted;
}

// Tags skb when the block start .. end covers it (after cutting it at a
// segment boundary if need be); false when a cut failed.
bool match_and_tag(sock* sk, sacktag_state* st, sk_buff* skb, u32 start, u32 end, bool dup_sack) {
  const int in_sack = tcp_match_skb_to_sack(sk, skb, start, end);
  if (in_sack < 0) return false;
  if (in_sack) tag_buffer(sk, st, skb, dup_sack);
  return true;
}

// Tags the sent buffers from skb on that the block start .. end covers;
// shifting joins them to a SACKed predecessor where it can. A buffer the
// D-SACK block next_dup (which lies within this block) also covers is
// tagged as a duplicate. The running count st->fack follows the walk;
// the buffer where it stopped.
sk_buff* tcp_sacktag_walk(sock* sk, sk_buff* skb, const tcp_sack_block* next_dup, sacktag_state* st, u32 start,
                          u32 end, bool dup_sack) {
  while (skb && skb != tcp_send_head(sk)) {
    tcp_segment_cb* cb = TCP_SKB_CB(skb);
    if (!before(cb->seq_start, end)) break;
    if (!after(cb->seq_end, start)) {
      st->fack += tcp_skb_pcount(skb);
      skb = skb->next;
      continue;
    }
    bool tagged = false;
    if (next_dup && before(cb->seq_start, next_dup->end_seq)) {
      const int in_dup = tcp_match_skb_to_sack(sk, skb, next_dup->start_seq, next_dup->end_seq);
      if (in_dup > 0) {
        if (!match_and_tag(sk, st, skb, start, end, true)) break;
        tagged = true;
      }
    }
    if (!tagged) {
      sk_buff* prev = skb->prev;
      const shift_result r = shift_into_prev(sk, skb, st, start, end, dup_sack);
      if (r == shift_result::shifted) {
        skb = prev->next;
        continue;
      }
      if (r == shift_result::fallback) {
        tcp_ext_inc(TCPEXT_SACKSHIFTFALLBACK);
        if (!match_and_tag(sk, st, skb, start, end, dup_sack)) break;
      }
    }
    st->fack += tcp_skb_pcount(skb);
    skb = skb->next;
  }
  return skb;
}

// Passes the sent buffers from skb on that end at or before target,
// counting their segments; the first one left.
sk_buff* sacktag_skip(sock* sk, sk_buff* skb, sacktag_state* st, u32 target) {
  while (skb && skb != tcp_send_head(sk) && !after(TCP_SKB_CB(skb)->seq_end, target)) {
    st->fack += tcp_skb_pcount(skb);
    skb = skb->next;
  }
  return skb;
}

// The walk goes on above the highest SACKed segment: what lies below was
// looked at by earlier ACKs, and fack_count is the running count there.
// Null once the highest SACKed segment is the last of the queue.
sk_buff* restart_at_highest_sack(sock* sk, sacktag_state* st) {
  st->fack = tcp_sk(sk)->fack_count;
  return tcp_sk(sk)->highest_sacked;
}

// One block of this ACK as the walk sees it: a D-SACK block, or the
// block before one, which hands it along (it lies within that block).
struct sack_walk_block {
  tcp_sack_block range;
  bool dup;
  const tcp_sack_block* next_dup;
};

// The blocks of the previous ACK, [*cache, end), sorted: what they
// covered was tagged then. A block is walked from skb on, past those
// ranges; cache entries the (sorted) blocks have left behind are dropped.
// A block reaching above the highest SACKed segment continues from there
// instead of passing the buffers below it again.
sk_buff* sacktag_block(sock* sk, sk_buff* skb, sacktag_state* st, const sack_walk_block& block,
                       const tcp_sack_block** cache, const tcp_sack_block* end) {
  const u32 start = block.range.start_seq, stop = block.range.end_seq;
  for (; *cache < end && !after((*cache)->end_seq, start); ++*cache) {
  }
  while (*cache < end && !block.dup && after(stop, (*cache)->start_seq)) {
    const tcp_sack_block& seen = **cache;
    if (before(start, seen.start_seq)) {
      skb = sacktag_skip(sk, skb, st, start);
      skb = tcp_sacktag_walk(sk, skb, block.next_dup, st, start, seen.start_seq, false);
    }
    if (!after(stop, seen.end_seq)) return skb;
    // A D-SACK within the block still has its own tagging to do.
    const tcp_sack_block* dup = block.next_dup;
    if (dup && before(dup->start_seq, seen.end_seq)) {
      skb = sacktag_skip(sk, skb, st, dup->start_seq);
      skb = tcp_sacktag_walk(sk, skb, nullptr, st, dup->start_seq, dup->end_seq, true);
    }
    ++*cache;
    if (tcp_highest_sack_seq(tcp_sk(sk)) == seen.end_seq) {
      skb = restart_at_highest_sack(sk, st);
      return tcp_sacktag_walk(sk, skb, block.next_dup, st, start, stop, false);
    }
    skb = sacktag_skip(sk, skb, st, seen.end_seq);
  }
  if (!before(start, tcp_highest_sack_seq(tcp_sk(sk)))) skb = restart_at_highest_sack(sk, st);
  skb = sacktag_skip(sk, skb, st, start);
  return tcp_sacktag_walk(sk, skb, block.next_dup, st, start, stop, block.dup);
}

// The blocks that may tag something, sorted by start; a valid D-SACK
// block is among them unless it lies wholly below what was acknowledged
// before this ACK (no buffer is left to tag there).
int usable_sack_blocks(const tcp_sock* tp, const tcp_sack_block* blocks, int n, bool dsack, u32 una, u32 prior_una,
                       sack_walk_block* used) {
  int count = 0;
  for (int i = 0; i < n && count < TCP_NUM_SACKS; ++i) {
    const bool dup = dsack && i == 0;
    const tcp_sack_block& b = blocks[i];
    if (!tcp_is_sackblock_valid(tp, dup, b.start_seq, b.end_seq, una) || !after(b.end_seq, prior_una)) continue;
    used[count++] = {b, dup, nullptr};
  }
  for (int i = 1; i < count; ++i)
    for (int j = i; j > 0 && after(used[j - 1].range.start_seq, used[j].range.start_seq); --j) {
      const sack_walk_block t = used[j];
      used[j] = used[j - 1];
      used[j - 1] = t;
    }
  for (int i = 0; i + 1 < count; ++i)
    if (used[i + 1].dup) used[i].next_dup = &used[i + 1].range;
  return count;
}

// Keeps this ACK's blocks for the next one, at the end of the record.
void remember_sack_blocks(tcp_sock* tp, const sack_walk_block* used, int count) {
  const int empty = TCP_NUM_SACKS - count;
  for (int i = 0; i < empty; ++i) tp->prev_sack_blocks[i] = {0, 0};
  for (int i = 0; i < count; ++i) tp->prev_sack_blocks[empty + i] = used[i].range;
}

// The first remembered block, or end when none may be trusted: without
// SACKed segments nothing of the previous report is still tagged.
const tcp_sack_block* first_cached_block(const tcp_sock* tp, const tcp_sack_block* end) {
  if (!tp->sacked_count) return end;
  const tcp_sack_block* cache = tp->prev_sack_blocks;
  while (cache < end && cache->start_seq == cache->end_seq) ++cache;
  return cache;
}

// A first block below the cumulative ACK or inside the second one
// reports data the peer received twice (a D-SACK); one for a resend of
// the current episode counts that resend as needless. True for a D-SACK.
bool check_dsack(tcp_sock* tp, const tcp_sack_block* blocks, int n, u32 ack, u32 prior_una) {
  if (!n) return false;
  if (before(blocks[0].start_seq, ack)) {
    tcp_ext_inc(TCPEXT_DSACKRECV);
  } else if (n >= 2 && !before(blocks[0].start_seq, blocks[1].start_seq) &&
             !after(blocks[0].end_seq, blocks[1].end_seq)) {
    tcp_ext_inc(TCPEXT_DSACKOFORECV);
  } else {
    return false;
  }
  tp->rx_opt.sack_mode |= 4;
  // One above the old acknowledged edge is counted when its buffers are
  // tagged.
  if (tp->undo_seq && tp->undo_count && after(blocks[0].end_seq, tp->undo_seq) &&
      !after(blocks[0].end_seq, prior_una))
    tp->undo_count--;
  return true;
}

}  // namespace

u32 tcp_highest_sack_seq(const tcp_sock* tp) {
  if (!tp->sacked_count) return tp->send_unacked;
  if (!tp->highest_sacked) return tp->send_next;
  return TCP_SKB_CB(tp->highest_sacked)->seq_start;
}

// The usable blocks are walked in order of their start in one pass from
// the queue head, so that the running count of segments is exact; ranges
// the previous ACK's blocks covered are passed without looking at their
// buffers again.
u32 tcp_sacktag_write_queue(sock* sk, const tcp_sack_block* blocks, int n, u32 ack, u32 prior_una) {
  tcp_sock* tp = tcp_sk(sk);
  const bool dsack = check_dsack(tp, blocks, n, ack, prior_una);
  const u32 dsack_flag = dsack ? ACK_DSACKING : 0;
  // Nothing outstanding: no block can tell anything.
  if (!tp->in_flight) return dsack_flag;
  const u32 una = after(ack, prior_una) ? ack : prior_una;
  count_invalid_sack_blocks(tp, blocks, n, dsack, ack, una);
  sack_walk_block used[TCP_NUM_SACKS];
  const int count = usable_sack_blocks(tp, blocks, n, dsack, una, prior_una, used);
  const tcp_sack_block* cache_end = tp->prev_sack_blocks + TCP_NUM_SACKS;
  const tcp_sack_block* cache = first_cached_block(tp, cache_end);
  if (!tp->sacked_count) {
    tp->fack_count = 0;
    tp->highest_sacked = tcp_write_queue_head(sk);
  }
  sacktag_state st{tp->in_flight, 0, dsack_flag};
  sk_buff* skb = tcp_write_queue_head(sk);
  for (int i = 0; i < count; ++i) {
    skb = sacktag_block(sk, skb, &st, used[i], &cache, cache_end);
    if (after(used[i].range.end_seq, tp->frto_high_seq)) st.flag &= ~ACK_ONLY_ORIG_SACKED;
  }
  remember_sack_blocks(tp, used, count);
  if (st.flag & ACK_DATA_SACKED) st.flag |= mark_lost_retrans(sk);
  if (st.reorder_bound < tp->fack_count && (inet_csk(sk)->ca_state != CA_LOSS || tp->undo_seq) &&
      (!tp->frto_high_seq || before(tp->frto_high_seq, tp->send_unacked)))
    tcp_update_reordering(sk, tp->fack_count - st.reorder_bound, false);
  return st.flag;
}

}  // namespace zelvo
