// Page data lent by user space or a task: zero-copy fragments whose lender
// learns when its pages are free again, and appending bytes to a packet's
// fragments through the task's page fragment.
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/sched.h>
#include <zelvo/skbuff.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>

#include "skbuff_internal.h"

namespace zelvo {

int skb_copy_ubufs(sk_buff* skb, gfp_t gfp) {
  skb_shared_info* shinfo = skb_shinfo(skb);
  page* copies[MAX_SKB_FRAGS];
  int n = shinfo->nr_frags;
  for (int i = 0; i < n; ++i) {
    copies[i] = alloc_page(gfp);
    if (!copies[i]) {
      while (i--) put_page(copies[i]);
      return -ENOMEM;
    }
    memcpy(page_address(copies[i]), skb_frag_address(&shinfo->frags[i]), skb_frag_size(&shinfo->frags[i]));
  }
  // The user pages go back to their lender, told they were copied.
  for (int i = 0; i < n; ++i) put_page(shinfo->frags[i].page);
  auto* uarg = static_cast<ubuf_info*>(shinfo->destructor_arg);
  if (uarg && uarg->callback) uarg->callback(uarg, false);
  for (int i = 0; i < n; ++i) {
    shinfo->frags[i].page = copies[i];
    shinfo->frags[i].page_offset = 0;
  }
  shinfo->tx_flags &= static_cast<u8>(~SKBTX_DEV_ZEROCOPY);
  return 0;
}

void skb_tx_error(sk_buff* skb) {
  if (!skb_zcopy(skb)) return;
  skb_shared_info* shinfo = skb_shinfo(skb);
  auto* uarg = static_cast<ubuf_info*>(shinfo->destructor_arg);
  if (uarg && uarg->callback) uarg->callback(uarg, false);
  shinfo->tx_flags &= static_cast<u8>(~SKBTX_DEV_ZEROCOPY);
}

void skb_clone_fraglist(sk_buff* skb) {
  for (sk_buff* list = skb_shinfo(skb)->frag_list; list; list = list->next) skb_get(list);
}

int skb_append_datato_frags(sock* sk, sk_buff* skb,
                            int (*getfrag)(void* from, char* to, int offset, int len, int odd, sk_buff* skb),
                            void* from, int length) {
  page_frag* pfrag = &get_current()->task_frag;
  int offset = 0;
  do {
    int i = skb_shinfo(skb)->nr_frags;
    if (i == MAX_SKB_FRAGS) return -EMSGSIZE;
    if (!sk_page_frag_refill(sk, pfrag)) return -ENOMEM;
    int room = static_cast<int>(pfrag->size - pfrag->offset);
    int copy = length < room ? length : room;
    char* to = static_cast<char*>(page_address(pfrag->frag_page)) + pfrag->offset;
    if (getfrag(from, to, offset, copy, 0, skb) < 0) return -EFAULT;
    // The fragment takes a reference of its own; the task keeps the page.
    __skb_fill_page_desc(skb, i, pfrag->frag_page, static_cast<int>(pfrag->offset), copy);
    skb_shinfo(skb)->nr_frags = static_cast<u8>(i + 1);
    get_page(pfrag->frag_page);
    pfrag->offset += static_cast<u32>(copy);
    skb->truesize += static_cast<u32>(copy);
    atomic_add(copy, &sk->sk_wmem_alloc);
    skb->len += static_cast<u32>(copy);
    skb->data_len += static_cast<u32>(copy);
    offset += copy;
    length -= copy;
  } while (length > 0);
  return 0;
}

}  // namespace zelvo
