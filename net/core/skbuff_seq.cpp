// Reading a packet block by block (the linear part, each page fragment,
// then the packets of the fragment list) and running a text search over
// those blocks.
#include <zelvo/mm.h>
#include <zelvo/skbuff.h>

namespace zelvo {

// The state's fragment index counts the pieces of the current packet: 0 is
// its linear part, i + 1 its fragment i. The stepped offset counts the bytes
// of the pieces before the current one.

void skb_prepare_seq_read(sk_buff* skb, unsigned int from, unsigned int to, skb_seq_state* st) {
  st->lower_offset = from;
  st->upper_offset = to;
  st->root_skb = st->cur_skb = skb;
  st->frag_idx = st->stepped_offset = 0;
  st->frag_data = nullptr;
}

unsigned int skb_seq_read(unsigned int consumed, const u8** data, skb_seq_state* st) {
  unsigned int pos = consumed + st->lower_offset;
  if (pos >= st->upper_offset) {
    skb_abort_seq_read(st);
    return 0;
  }
  for (;;) {
    sk_buff* cur = st->cur_skb;
    const skb_shared_info* shinfo = skb_shinfo(cur);
    const u8* piece;
    u32 piece_len;
    if (st->frag_idx == 0) {
      piece = cur->data;
      piece_len = skb_headlen(cur);
    } else if (st->frag_idx <= shinfo->nr_frags) {
      const skb_frag_t* frag = &shinfo->frags[st->frag_idx - 1];
      // The page stays mapped while reads stay in this fragment.
      if (!st->frag_data) st->frag_data = static_cast<u8*>(page_address(frag->page));
      piece = st->frag_data + frag->page_offset;
      piece_len = skb_frag_size(frag);
    } else {
      sk_buff* next = cur == st->root_skb ? shinfo->frag_list : cur->next;
      if (!next) return 0;
      st->cur_skb = next;
      st->frag_idx = 0;
      continue;
    }
    if (pos < st->stepped_offset + piece_len) {
      *data = piece + (pos - st->stepped_offset);
      return st->stepped_offset + piece_len - pos;
    }
    skb_abort_seq_read(st);
    st->stepped_offset += piece_len;
    st->frag_idx++;
  }
}

void skb_abort_seq_read(skb_seq_state* st) { st->frag_data = nullptr; }

namespace {

skb_seq_state* seq_state(ts_state* state) { return reinterpret_cast<skb_seq_state*>(state->cb); }
static_assert(sizeof(skb_seq_state) <= sizeof(ts_state::cb));

unsigned int skb_ts_get_next_block(unsigned int consumed, const u8** text, ts_config*, ts_state* state) {
  return skb_seq_read(consumed, text, seq_state(state));
}

void skb_ts_finish(ts_config*, ts_state* state) { skb_abort_seq_read(seq_state(state)); }

}  // namespace

unsigned int skb_find_text(sk_buff* skb, unsigned int from, unsigned int to, ts_config* config, ts_state* state) {
  config->get_next_block = skb_ts_get_next_block;
  config->finish = skb_ts_finish;
  skb_prepare_seq_read(skb, from, to, seq_state(state));
  state->offset = 0;
  unsigned int ret = config->ops->find(config, state);
  return ret <= to - from ? ret : UINT_MAX;
}

}  // namespace zelvo
