// Moving packet data into a pipe: the packet's pages are handed over by
// reference; a linear part that lives in a kmalloc block (or is shared
// with a clone) is first copied into the sock's page fragment, so that the
// pipe never holds a page the packet's owner may still write to.
#include <zelvo/mm.h>
#include <zelvo/pipe.h>
#include <zelvo/skbuff.h>
#include <zelvo/sock.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// Pages of socket data cannot be taken over by the pipe's reader.
int sock_pipe_buf_steal(pipe_info*, pipe_buf*) { return 1; }

// The pipe holds a page reference for each buffer (a tail page of a
// compound page counts on its head).
void sock_pipe_buf_get(pipe_info*, pipe_buf* buf) { get_page(buf->page); }
void sock_pipe_buf_release(pipe_info*, pipe_buf* buf) { put_page(buf->page); }

const pipe_buf_ops sock_pipe_buf_ops = {
    .can_merge = 0,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = sock_pipe_buf_release,
    .steal = sock_pipe_buf_steal,
    .get = sock_pipe_buf_get,
};

void sock_spd_release(splice_pipe_desc* spd, u32 i) { put_page(spd->pages[i]); }

// What is left to collect: bytes to skip first, then bytes wanted.
struct splice_cursor {
  splice_pipe_desc* spd;
  sock* sk;
  u32 skip;
  u32 want;
};

// The part of a piece of plen bytes that the cursor takes: false when the
// whole piece lies before the offset (or nothing more is wanted).
bool take_range(splice_cursor* c, u32 plen, u32* from, u32* n) {
  if (c->skip >= plen) {
    c->skip -= plen;
    return false;
  }
  *from = c->skip;
  c->skip = 0;
  *n = plen - *from < c->want ? plen - *from : c->want;
  return *n != 0;
}

bool continues_last(const splice_pipe_desc* spd, const page* pg, u32 off) {
  if (!spd->nr_pages) return false;
  const partial_page* last = &spd->partial[spd->nr_pages - 1];
  return spd->pages[spd->nr_pages - 1] == pg && last->offset + last->len == off;
}

bool has_room_for(const splice_pipe_desc* spd, const page* pg, u32 off) {
  return continues_last(spd, pg, off) || spd->nr_pages < MAX_SKB_FRAGS;
}

// Adds len bytes at off of pg, extending the last entry when they follow
// it; false when the descriptor is full.
bool add_piece(splice_cursor* c, page* pg, u32 off, u32 len) {
  splice_pipe_desc* spd = c->spd;
  if (!has_room_for(spd, pg, off)) return false;
  if (continues_last(spd, pg, off)) {
    spd->partial[spd->nr_pages - 1].len += len;
  } else {
    get_page(pg);
    spd->pages[spd->nr_pages] = pg;
    spd->partial[spd->nr_pages] = {off, len, 0};
    spd->nr_pages++;
  }
  c->want -= len;
  return true;
}

// The page holding byte off of the (possibly compound) page run at base.
page* page_at(page* base, u32 off) { return pfn_to_page(page_to_pfn(base) + (off >> PAGE_SHIFT)); }

// Bytes from off up to the end of its page, at most n.
u32 in_page(u32 off, u32 n) {
  u32 room = PAGE_SIZE - (off & ~PAGE_MASK);
  return room < n ? room : n;
}

// References n bytes at off of the page run at base. Each piece stays
// within one page, so that every reader of the pipe can take it.
bool collect_pages(splice_cursor* c, page* base, u32 off, u32 n) {
  while (n) {
    u32 chunk = in_page(off, n);
    if (!add_piece(c, page_at(base, off), off & ~PAGE_MASK, chunk)) return false;
    off += chunk;
    n -= chunk;
  }
  return true;
}

// Copies n bytes into the sock's page fragment, a page at a time.
bool collect_copy(splice_cursor* c, const u8* src, u32 n) {
  page_frag* pfrag = &c->sk->sk_frag;
  while (n) {
    if (!sk_page_frag_refill(c->sk, pfrag)) return false;
    u32 copy = in_page(pfrag->offset, n);
    if (copy > pfrag->size - pfrag->offset) copy = pfrag->size - pfrag->offset;
    page* pg = page_at(pfrag->frag_page, pfrag->offset);
    u32 off = pfrag->offset & ~PAGE_MASK;
    if (!has_room_for(c->spd, pg, off)) return false;
    memcpy(static_cast<u8*>(page_address(pfrag->frag_page)) + pfrag->offset, src, copy);
    add_piece(c, pg, off, copy);
    pfrag->offset += copy;
    src += copy;
    n -= copy;
  }
  return true;
}

bool collect_linear(splice_cursor* c, const sk_buff* skb) {
  u32 from, n;
  if (!take_range(c, skb_headlen(skb), &from, &n)) return true;
  const u8* src = skb->data + from;
  if (skb->head_frag && !skb_cloned(skb)) return collect_pages(c, virt_to_page(src), offset_in_page(src), n);
  return c->sk && collect_copy(c, src, n);
}

// Linear part, page fragments, then the fragment-list packets in order.
bool collect_skb(splice_cursor* c, const sk_buff* skb) {
  if (!collect_linear(c, skb)) return false;
  const skb_shared_info* shinfo = skb_shinfo(skb);
  for (u32 i = 0; i < shinfo->nr_frags && c->want; ++i) {
    const skb_frag_t* frag = &shinfo->frags[i];
    u32 from, n;
    if (!take_range(c, skb_frag_size(frag), &from, &n)) continue;
    if (!collect_pages(c, frag->page, frag->page_offset + from, n)) return false;
  }
  const sk_buff* child;
  skb_walk_frags(skb, child) {
    if (!c->want || !collect_skb(c, child)) return false;
  }
  return true;
}

}  // namespace

ssize_t skb_splice_bits(sk_buff* skb, u32 offset, pipe_info* pipe, u32 len, u32 flags) {
  page* pages[MAX_SKB_FRAGS];
  partial_page partial[MAX_SKB_FRAGS];
  splice_pipe_desc spd = {pages, partial, 0, MAX_SKB_FRAGS, flags, &sock_pipe_buf_ops, sock_spd_release};
  sock* sk = skb->sk;
  splice_cursor cursor = {&spd, sk, offset, len};
  collect_skb(&cursor, skb);
  if (!spd.nr_pages) return 0;
  // The pipe may make us wait for its reader: the sock is let go meanwhile
  // so that its receive path is not held up behind the pipe.
  if (sk) release_sock(sk);
  ssize_t ret = splice_to_pipe(pipe, &spd);
  if (sk) lock_sock(sk);
  return ret;
}

}  // namespace zelvo
