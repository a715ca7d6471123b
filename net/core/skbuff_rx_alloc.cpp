// Receive buffers for drivers. Small buffers are carved out of a large
// page kept per CPU: each buffer owns one reference on the page, and the
// page is reused from its start once every buffer cut from it has been
// freed, without touching its reference count per buffer.
#include <asm/irqflags.h>
#include <zelvo/config.h>
#include <zelvo/mm.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/smp.h>
#include <zelvo/sock.h>

namespace zelvo {

namespace {

// References a fresh page is given; fragments handed out take theirs from
// the bias, so while the count equals the bias no fragment is in use.
constexpr s32 FRAG_PAGE_REFS = 32768;

struct netdev_alloc_cache {
  page* pg;
  u32 offset;
  u32 size;
  s32 bias;
};

netdev_alloc_cache alloc_caches[NR_CPUS];

// A new page for the cache: 32, 16 or 8 KB when they can be had at once,
// else a single page. False when none.
bool refill(netdev_alloc_cache* nc, gfp_t gfp) {
  for (u32 order = 3; order >= 1; --order) {
    nc->pg = alloc_pages(gfp | __GFP_COMP | __GFP_NOWARN, order);
    if (nc->pg) {
      nc->size = PAGE_SIZE << order;
      return true;
    }
  }
  nc->pg = alloc_pages(gfp, 0);
  nc->size = PAGE_SIZE;
  return nc->pg != nullptr;
}

void recycle(netdev_alloc_cache* nc) {
  set_page_count(nc->pg, FRAG_PAGE_REFS);
  nc->bias = FRAG_PAGE_REFS;
  nc->offset = 0;
}

void* alloc_frag(netdev_alloc_cache* nc, u32 fragsz, gfp_t gfp) {
  if (!nc->pg) {
    if (!refill(nc, gfp)) return nullptr;
    recycle(nc);
  }
  if (nc->offset + fragsz > nc->size) {
    // Out of room: start over on this page when every fragment came back,
    // else leave it to the fragments still using it.
    if (page_count_raw(nc->pg) == nc->bias || __atomic_sub_fetch(&nc->pg->_count, nc->bias, __ATOMIC_ACQ_REL) == 0) {
      recycle(nc);
    } else if (!refill(nc, gfp)) {
      return nullptr;
    } else {
      recycle(nc);
    }
  }
  void* data = static_cast<u8*>(page_address(nc->pg)) + nc->offset;
  nc->offset += fragsz;
  nc->bias--;
  return data;
}

void* netdev_alloc_frag_gfp(u32 fragsz, gfp_t gfp) {
  u32 flags = arch_local_irq_save();
  void* data = alloc_frag(&alloc_caches[smp_processor_id()], fragsz, gfp);
  arch_local_irq_restore(flags);
  return data;
}

}  // namespace

void* netdev_alloc_frag(unsigned int fragsz) { return netdev_alloc_frag_gfp(fragsz, GFP_ATOMIC | __GFP_COLD); }

sk_buff* __netdev_alloc_skb(net_device* dev, unsigned int length, gfp_t gfp) {
  u32 fragsz = SKB_DATA_ALIGN(length + NET_SKB_PAD) + SKB_DATA_ALIGN(sizeof(skb_shared_info));
  sk_buff* skb;
  if (fragsz <= PAGE_SIZE && !(gfp & (__GFP_WAIT | __GFP_DMA))) {
    if (memalloc_socks) gfp |= __GFP_MEMALLOC;
    void* data = netdev_alloc_frag_gfp(fragsz, gfp);
    if (!data) return nullptr;
    skb = build_skb(data, fragsz);
    if (!skb) {
      put_page(compound_head(virt_to_page(data)));
      return nullptr;
    }
  } else {
    skb = __alloc_skb(length + NET_SKB_PAD, gfp, SKB_ALLOC_RX, -1);
    if (!skb) return nullptr;
  }
  skb_reserve(skb, NET_SKB_PAD);
  skb->dev = dev;
  return skb;
}

}  // namespace zelvo
