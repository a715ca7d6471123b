// The EHCI isochronous schedule. Each isochronous endpoint has a stream
// that remembers the next microframe its packets go to; an URB's packets
// become iTDs (high speed: up to eight transactions in one frame) or siTDs
// (full speed: one packet per frame, split through a hub's transaction
// translator), placed at the head of their frames' lists before the
// interrupt QHs. The scan collects them once the controller has passed
// their frame, and their descriptors are kept on the stream for reuse.
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ehci.h"

namespace zelvo {

namespace {

// One URB packet as its descriptor will carry it.
struct ehci_iso_packet {
  u32 bufp;         // iTD: the packet's page; siTD: its address
  u32 transaction;  // iTD transaction word or siTD results word
  bool cross;       // the packet ends in the following page
  u32 buf1;         // siTD buffer pointer 1
};

// The descriptors an URB needs, made before it is scheduled.
struct ehci_iso_sched {
  list_head td_list;
  u32 span;  // packets * interval
  ehci_iso_packet packet[];
};

// Microframes between now and a new stream's first packet.
constexpr u32 SCHEDULING_DELAY = 40;

// Nanoseconds of a full-speed isochronous transaction of bytes.
u32 fs_iso_ns(bool is_input, u32 bytes) {
  u32 t = 8354 * (31 + 10 * bytes) / 1000;
  return t + (is_input ? 7268 : 6265) + 1000;
}

void iso_stream_init(ehci_iso_stream* stream, urb* u) {
  static const u8 smask_out[] = {0x01, 0x03, 0x07, 0x0f, 0x1f, 0x3f};
  usb_device* dev = u->dev;
  u32 epnum = usb_pipeendpoint(u->pipe), devnum = usb_pipedevice(u->pipe);
  bool is_input = usb_pipein(u->pipe);
  u32 wmax = usb_endpoint_maxp(&u->ep->desc);
  u32 maxp = wmax & 0x7ff;
  u32 interval = static_cast<u32>(u->interval);
  stream->bEndpointAddress = static_cast<u8>(epnum | (is_input ? USB_DIR_IN : 0));
  if (dev->speed == USB_SPEED_HIGH) {
    u32 mult = 1 + ((wmax >> 11) & 3);
    stream->highspeed = true;
    stream->buf0 = epnum << 8 | devnum;
    stream->buf1 = (is_input ? 0x800u : 0u) | maxp;
    stream->buf2 = mult;
    stream->maxp = static_cast<u16>(mult * maxp);
    stream->usecs = static_cast<u16>(ehci_hs_usecs(stream->maxp));
    stream->bandwidth = stream->usecs * 8 / interval;
  } else {
    u32 address = epnum << 8 | devnum;
    if (dev->tt) {
      address |= static_cast<u32>(dev->ttport) << 24;
      if (dev->tt->hub) address |= static_cast<u32>(dev->tt->hub->devnum) << 16;
    }
    if (is_input) address |= 1u << 31;
    stream->address = address;
    stream->maxp = static_cast<u16>(maxp);
    stream->usecs = static_cast<u16>(ehci_hs_usecs(maxp));
    u32 think = dev->tt ? dev->tt->think_time : 0;
    stream->tt_usecs = static_cast<u16>((think + fs_iso_ns(is_input, maxp) + 999) / 1000);
    u32 splits = (maxp + 187) / 188;
    if (splits < 1) splits = 1;
    if (splits > 6) splits = 6;
    if (is_input) {
      stream->c_usecs = stream->usecs;
      stream->usecs = 1;
      stream->raw_mask = 1u | (((1u << (splits + 2)) - 1) << 10);
    } else {
      stream->raw_mask = smask_out[splits - 1];
    }
    stream->bandwidth = (stream->usecs + stream->c_usecs) / (interval * 8);
  }
  stream->interval = static_cast<u16>(interval);
  stream->udev = dev;
  stream->ep = u->ep;
}

// The endpoint's stream, made on its first URB; null when the endpoint
// holds a QH or memory runs out. Under the lock.
ehci_iso_stream* iso_stream_find(urb* u) {
  usb_host_endpoint* ep = u->ep;
  if (ep->hcpriv && !ep_has_iso_stream(ep)) return nullptr;
  auto* stream = static_cast<ehci_iso_stream*>(ep->hcpriv);
  if (stream) return stream;
  stream = static_cast<ehci_iso_stream*>(kzalloc(sizeof(ehci_iso_stream), GFP_ATOMIC));
  if (!stream) return nullptr;
  INIT_LIST_HEAD(&stream->td_list);
  INIT_LIST_HEAD(&stream->free_list);
  stream->next_uframe = -1;
  iso_stream_init(stream, u);
  ep->hcpriv = stream;
  return stream;
}

ehci_iso_sched* iso_sched_alloc(int packets, gfp_t flags) {
  auto* sched = static_cast<ehci_iso_sched*>(
      kzalloc(sizeof(ehci_iso_sched) + static_cast<u32>(packets) * sizeof(ehci_iso_packet), flags));
  if (sched) INIT_LIST_HEAD(&sched->td_list);
  return sched;
}

// Releases a schedule record; its unused descriptors go to the stream.
void iso_sched_free(ehci_iso_stream* stream, ehci_iso_sched* sched) {
  if (!sched) return;
  while (!list_empty(&sched->td_list)) list_move_tail(sched->td_list.next, &stream->free_list);
  kfree(sched);
}

void itd_sched_init(ehci_iso_sched* sched, urb* u) {
  sched->span = static_cast<u32>(u->number_of_packets * u->interval);
  for (int i = 0; i < u->number_of_packets; ++i) {
    ehci_iso_packet* p = &sched->packet[i];
    u32 length = u->iso_frame_desc[i].length;
    u32 buf = u->transfer_dma + u->iso_frame_desc[i].offset;
    p->transaction = EHCI_ISOC_ACTIVE | (buf & 0x0fff) | length << 16;
    if (i + 1 == u->number_of_packets && !(u->transfer_flags & URB_NO_INTERRUPT)) p->transaction |= EHCI_ITD_IOC;
    p->bufp = buf & ~0x0fffu;
    // A packet that ends exactly at a page boundary moves the page on too,
    // so that the next packet finds its page in the next pointer.
    p->cross = p->bufp != ((buf + length) & ~0x0fffu);
  }
}

void sitd_sched_init(ehci_iso_sched* sched, urb* u) {
  sched->span = static_cast<u32>(u->number_of_packets * u->interval);
  bool is_input = usb_pipein(u->pipe);
  for (int i = 0; i < u->number_of_packets; ++i) {
    ehci_iso_packet* p = &sched->packet[i];
    u32 length = u->iso_frame_desc[i].length & 0x3ff;
    u32 buf = u->transfer_dma + u->iso_frame_desc[i].offset;
    p->transaction = SITD_STS_ACTIVE | length << 16;
    if (i + 1 == u->number_of_packets && !(u->transfer_flags & URB_NO_INTERRUPT)) p->transaction |= SITD_IOC;
    p->bufp = buf;
    p->buf1 = (buf + length) & ~0x0fffu;
    p->cross = p->buf1 != (buf & ~0x0fffu);
    if (!is_input) {
      // Start splits carry 188 bytes each; more than one begins a series.
      u32 count = (length + 187) / 188;
      p->buf1 |= count;
      if (count > 1) p->buf1 |= 1u << 3;
    }
  }
}

// How the two descriptor kinds sit on their lists.
template <typename Td> struct td_traits;
template <> struct td_traits<ehci_itd> {
  static ehci_itd* of(list_head* l) { return list_entry(l, ehci_itd, itd_list); }
  static list_head* link(ehci_itd* t) { return &t->itd_list; }
  static dma_addr_t& dma(ehci_itd* t) { return t->itd_dma; }
};
template <> struct td_traits<ehci_sitd> {
  static ehci_sitd* of(list_head* l) { return list_entry(l, ehci_sitd, sitd_list); }
  static list_head* link(ehci_sitd* t) { return &t->sitd_list; }
  static dma_addr_t& dma(ehci_sitd* t) { return t->sitd_dma; }
};

// Takes count descriptors for a schedule record: from the stream's free
// list unless the head there is in the frame the controller works on now,
// else from the pool with the lock dropped. Under the lock.
template <typename Td>
int take_descriptors(ehci_hcd* ehci, ehci_iso_stream* stream, ehci_iso_sched* sched, u32 count, dma_pool* pool,
                     gfp_t mem_flags, u32* flags) {
  using T = td_traits<Td>;
  for (u32 i = 0; i < count; ++i) {
    Td* td = nullptr;
    dma_addr_t dma = 0;
    if (!list_empty(&stream->free_list)) {
      td = T::of(stream->free_list.next);
      if (td->frame == ehci->now_frame) {
        td = nullptr;
      } else {
        list_del(T::link(td));
        dma = T::dma(td);
      }
    }
    if (!td) {
      spin_unlock_irqrestore(&ehci->lock, *flags);
      td = static_cast<Td*>(dma_pool_alloc(pool, mem_flags, &dma));
      *flags = spin_lock_irqsave(&ehci->lock);
      if (!td) return -ENOMEM;
    }
    memset(td, 0, sizeof(Td));
    T::dma(td) = dma;
    td->frame = NOT_LINKED;
    list_add_tail(T::link(td), &sched->td_list);
  }
  return 0;
}

// Frees cached descriptors up to and including last (all when everything
// may go); a null last frees nothing while the controller runs.
template <typename Td> void free_cached(list_head* cache, Td* last, bool all, dma_pool* pool) {
  using T = td_traits<Td>;
  if (!all && !last) return;
  while (!list_empty(cache)) {
    Td* td = T::of(cache->next);
    list_del(T::link(td));
    dma_pool_free(pool, td, T::dma(td));
    if (td == last && !all) break;
  }
}

int iso_urb_transaction(ehci_hcd* ehci, ehci_iso_stream* stream, urb* u, gfp_t mem_flags) {
  ehci_iso_sched* sched = iso_sched_alloc(u->number_of_packets, mem_flags);
  if (!sched) return -ENOMEM;
  u32 flags = spin_lock_irqsave(&ehci->lock);
  int status;
  if (stream->highspeed) {
    itd_sched_init(sched, u);
    u32 count = u->interval < 8 ? 1 + (sched->span + 7) / 8 : static_cast<u32>(u->number_of_packets);
    status = take_descriptors<ehci_itd>(ehci, stream, sched, count, ehci->itd_pool, mem_flags, &flags);
  } else {
    sitd_sched_init(sched, u);
    status = take_descriptors<ehci_sitd>(ehci, stream, sched, static_cast<u32>(u->number_of_packets),
                                         ehci->sitd_pool, mem_flags, &flags);
  }
  if (status) {
    iso_sched_free(stream, sched);
  } else {
    u->hcpriv = sched;
    u->error_count = 0;
  }
  spin_unlock_irqrestore(&ehci->lock, flags);
  return status;
}

// Whether high-speed microframe uframe and every period-th one after it
// in the schedule leave room for usecs more.
bool itd_slot_ok(ehci_hcd* ehci, u32 mod, u32 uframe, u32 usecs, u32 period) {
  if (usecs > ehci->uframe_periodic_max) return false;
  for (uframe %= period; uframe < mod; uframe += period)
    if (periodic_usecs(ehci, uframe >> 3, uframe & 7) > ehci->uframe_periodic_max - usecs) return false;
  return true;
}

}  // namespace

bool same_tt(const usb_device* dev, const usb_device* other) {
  if (!dev || !other || !dev->tt || dev->tt != other->tt) return false;
  return !dev->tt->multi || dev->ttport == other->ttport;
}

namespace {

// Microframes a start and completion mask word (completion in bits 15-8)
// keeps the translator busy in.
u32 tt_uframes(u32 masks) { return (masks | masks >> 8) & 0xff; }

}  // namespace

bool tt_no_collision(ehci_hcd* ehci, u32 period, usb_device* dev, u32 frame, u32 uf_mask) {
  if (period == 0) return false;
  uf_mask = tt_uframes(uf_mask);
  for (; frame < ehci->periodic_size; frame += period) {
    ehci_shadow here = ehci->pshadow[frame];
    u32 type = Q_NEXT_TYPE(ehci->periodic[frame]);
    while (here.ptr) {
      u32 next;
      if (type == Q_TYPE_ITD) {
        next = here.itd->hw.hw_next;
        here = here.itd->itd_next;
      } else if (type == Q_TYPE_QH) {
        u32 mask = here.qh->hw->hw_info2;
        if (same_tt(dev, here.qh->dev) && (tt_uframes(mask & 0xffff) & uf_mask)) return false;
        next = here.qh->hw->hw_next;
        here.qh = here.qh->qh_next;
      } else if (type == Q_TYPE_SITD) {
        u32 mask = here.sitd->hw.hw_uframe;
        if (same_tt(dev, here.sitd->stream->udev) && (tt_uframes(mask) & uf_mask)) return false;
        next = here.sitd->hw.hw_next;
        here = here.sitd->sitd_next;
      } else {
        return false;
      }
      type = Q_NEXT_TYPE(next);
    }
  }
  return true;
}

namespace {

// Whether a full-speed stream fits starting in microframe uframe: the
// masks stay in the frame, the TT is free and every split has its time.
bool sitd_slot_ok(ehci_hcd* ehci, u32 mod, ehci_iso_stream* stream, u32 uframe, u32 period) {
  u32 mask = stream->raw_mask << (uframe & 7);
  if (mask & ~0xffffu) return false;
  uframe %= period;
  if (!tt_no_collision(ehci, period >> 3, stream->udev, uframe >> 3, mask)) return false;
  u32 max = ehci->uframe_periodic_max;
  if (stream->usecs > max || stream->c_usecs > max) return false;
  for (; uframe < mod; uframe += period) {
    u32 frame = uframe >> 3;
    for (u32 uf = 0; uf < 8; ++uf) {
      if ((mask & (1u << uf)) && periodic_usecs(ehci, frame, uf) > max - stream->usecs) return false;
      if (((mask >> 8) & (1u << uf)) && periodic_usecs(ehci, frame, uf) > max - stream->c_usecs) return false;
    }
  }
  stream->splits = mask;
  return true;
}

// Picks the microframe of the URB's first packet; 0 or the error, and on
// an error the schedule record is released.
int iso_stream_schedule(ehci_hcd* ehci, urb* u, ehci_iso_stream* stream) {
  auto* sched = static_cast<ehci_iso_sched*>(u->hcpriv);
  u32 mod = ehci->periodic_size << 3;
  u32 period = static_cast<u32>(u->interval), span = sched->span;
  if (!stream->highspeed) {
    period <<= 3;
    span <<= 3;
  }
  u32 now = ehci_readl(ehci, ehci_reg(ehci, EHCI_FRINDEX)) & (mod - 1);
  u32 start, base;
  int status = 0;
  if (!list_empty(&stream->td_list)) {
    u32 next = ehci->i_thresh ? now + ehci->i_thresh : (now + 9) & ~7u;
    base = ehci->next_frame << 3;
    next = (next - base) & (mod - 1);
    start = (static_cast<u32>(stream->next_uframe) - base) & (mod - 1);
    if (start < period) {
      status = -ENOSPC;  // the stream has come round to the scan: full
      goto fail;
    }
    if (start < next) {
      if (u->transfer_flags & URB_ISO_ASAP) {
        start += (next - start + period - 1) / period * period;
      } else if (start + span - period < next) {
        status = -EXDEV;
        goto fail;
      }
    }
    start += base;
  } else {
    base = now & ~7u;
    u32 first = base + SCHEDULING_DELAY;
    bool done = false;
    // Later slots first: early microframes stay free for full-speed IN.
    for (start = first + period; start-- > first && !done;) {
      if (stream->highspeed) {
        done = itd_slot_ok(ehci, mod, start, stream->usecs, period);
      } else if ((start & 7) < 6) {
        done = sitd_slot_ok(ehci, mod, stream, start, period);
      }
      if (done) break;
    }
    if (!done) {
      status = -ENOSPC;
      goto fail;
    }
  }
  if (start - base + span - period >= mod) {
    status = -EFBIG;
    goto fail;
  }
  stream->next_uframe = static_cast<s32>(start & (mod - 1));
  u->start_frame = stream->next_uframe;
  if (!stream->highspeed) u->start_frame >>= 3;
  if (ehci->isoc_count == 0) ehci->next_frame = now >> 3;
  return 0;
fail:
  iso_sched_free(stream, sched);
  u->hcpriv = nullptr;
  return status;
}

void iso_link_begin(ehci_hcd* ehci, ehci_iso_stream* stream) {
  usb_bus* bus = &ehci_to_hcd(ehci)->self;
  if (list_empty(&stream->td_list)) bus->bandwidth_allocated += static_cast<s32>(stream->bandwidth);
  bus->bandwidth_isoc_reqs++;
}

void iso_link_end(ehci_hcd* ehci, ehci_iso_stream* stream, urb* u, ehci_iso_sched* sched) {
  iso_sched_free(stream, sched);
  u->hcpriv = stream;
  ++ehci->isoc_count;
  ehci_periodic_get(ehci);
}

// Places packet index in microframe uframe of the iTD: its transaction
// word with the buffer page it starts in, and the following page when it
// crosses. A packet that would need an eighth page stays unscheduled.
void itd_patch(ehci_itd* itd, ehci_iso_sched* sched, int index, u32 uframe) {
  ehci_iso_packet* p = &sched->packet[index];
  u32 pg = itd->pg;
  u32 page = itd->hw.hw_bufp[pg] & ~0x0fffu;
  if (page && page != p->bufp) ++pg;  // a gap between packets
  if (pg + (p->cross ? 1 : 0) > 6) return;
  itd->index[uframe] = index;
  itd->hw.hw_transaction[uframe] = p->transaction | pg << 12;
  itd->hw.hw_bufp[pg] = (itd->hw.hw_bufp[pg] & 0x0fffu) | p->bufp;
  if (p->cross) {
    ++pg;
    itd->hw.hw_bufp[pg] = (itd->hw.hw_bufp[pg] & 0x0fffu) | (p->bufp + 0x1000);
  }
  itd->pg = pg;
}

void itd_link_urb(ehci_hcd* ehci, urb* u, u32 mod, ehci_iso_stream* stream) {
  auto* sched = static_cast<ehci_iso_sched*>(u->hcpriv);
  u32 next_uframe = static_cast<u32>(stream->next_uframe) & (mod - 1);
  iso_link_begin(ehci, stream);
  ehci_itd* itd = nullptr;
  u32 frame = 0;
  for (int packet = 0; packet < u->number_of_packets;) {
    if (!itd) {
      itd = list_first_entry(&sched->td_list, ehci_itd, itd_list);
      list_move_tail(&itd->itd_list, &stream->td_list);
      itd->stream = stream;
      itd->u = u;
      itd->hw.hw_next = EHCI_LIST_END;
      itd->hw.hw_bufp[0] = stream->buf0;
      itd->hw.hw_bufp[1] = stream->buf1;
      itd->hw.hw_bufp[2] = stream->buf2;
      for (s32& i : itd->index) i = -1;
      itd->pg = 0;
      frame = next_uframe >> 3;
    }
    itd_patch(itd, sched, packet, next_uframe & 7);
    next_uframe = (next_uframe + stream->interval) & (mod - 1);
    ++packet;
    if ((next_uframe >> 3) != frame || packet == u->number_of_packets) {
      ehci_shadow elem;
      elem.itd = itd;
      itd->frame = frame & (ehci->periodic_size - 1);
      periodic_link_iso(ehci, itd->frame, elem, Q_TYPE_ITD, false);
      itd = nullptr;
    }
  }
  stream->next_uframe = static_cast<s32>(next_uframe);
  iso_link_end(ehci, stream, u, sched);
}

void sitd_link_urb(ehci_hcd* ehci, urb* u, u32 mod, ehci_iso_stream* stream) {
  auto* sched = static_cast<ehci_iso_sched*>(u->hcpriv);
  u32 next_uframe = static_cast<u32>(stream->next_uframe);
  iso_link_begin(ehci, stream);
  for (int packet = 0; packet < u->number_of_packets; ++packet) {
    ehci_sitd* sitd = list_first_entry(&sched->td_list, ehci_sitd, sitd_list);
    list_move_tail(&sitd->sitd_list, &stream->td_list);
    sitd->stream = stream;
    sitd->u = u;
    ehci_iso_packet* p = &sched->packet[packet];
    sitd->hw.hw_next = EHCI_LIST_END;
    sitd->hw.hw_fullspeed_ep = stream->address;
    sitd->hw.hw_uframe = stream->splits;
    sitd->hw.hw_results = p->transaction;
    sitd->hw.hw_backpointer = EHCI_LIST_END;
    sitd->hw.hw_buf[0] = p->bufp;
    sitd->hw.hw_buf[1] = p->buf1;
    sitd->index = packet;
    sitd->frame = (next_uframe >> 3) & (ehci->periodic_size - 1);
    ehci_shadow elem;
    elem.sitd = sitd;
    periodic_link_iso(ehci, sitd->frame, elem, Q_TYPE_SITD, true);
    next_uframe += static_cast<u32>(stream->interval) << 3;
  }
  stream->next_uframe = static_cast<s32>(next_uframe & (mod - 1));
  iso_link_end(ehci, stream, u, sched);
}

// The controller may still read a descriptor of the current frame: cached
// ones are freed only after EV_FREE_ITDS's 2 ms, at once when nothing runs.
void start_free_itds(ehci_hcd* ehci) {
  if (ehci->rh_state != 2) {
    end_free_itds(ehci);
    return;
  }
  if (ehci->enabled_hrtimer_events & (1u << EV_FREE_ITDS)) return;
  ehci->last_itd_to_free =
      list_empty(&ehci->cached_itd_list) ? nullptr : list_entry(ehci->cached_itd_list.prev, ehci_itd, itd_list);
  ehci->last_sitd_to_free =
      list_empty(&ehci->cached_sitd_list) ? nullptr : list_entry(ehci->cached_sitd_list.prev, ehci_sitd, sitd_list);
  ehci_enable_event(ehci, EV_FREE_ITDS, true);
}

// Hands a stream's descriptors to the cache once none is in the schedule.
void iso_stream_idle(ehci_hcd* ehci, ehci_iso_stream* stream) {
  if (!list_empty(&stream->td_list)) return;
  list_head* cache = stream->highspeed ? &ehci->cached_itd_list : &ehci->cached_sitd_list;
  while (!list_empty(&stream->free_list)) list_move_tail(stream->free_list.next, cache);
  start_free_itds(ehci);
}

// The URB's last packet is done: give it back and drop its reservations.
void iso_urb_done(ehci_hcd* ehci, urb* u, ehci_iso_stream* stream) {
  ehci_urb_done(ehci, u, 0);
  --ehci->isoc_count;
  ehci_periodic_put(ehci);
  usb_bus* bus = &ehci_to_hcd(ehci)->self;
  bus->bandwidth_isoc_reqs--;
  if (stream->td_list.next == stream->td_list.prev) bus->bandwidth_allocated -= static_cast<s32>(stream->bandwidth);
}

int iso_packet_error(bool is_input, bool buffer_error, bool babble) {
  if (buffer_error) return is_input ? -ENOSR : -ECOMM;
  return babble ? -EOVERFLOW : -EPROTO;
}

// Collects an iTD the controller is done with; true when its URB went
// back (the lock was dropped meanwhile).
bool itd_complete(ehci_hcd* ehci, ehci_itd* itd) {
  urb* u = itd->u;
  ehci_iso_stream* stream = itd->stream;
  bool is_input = usb_pipein(u->pipe);
  int last = -1;
  for (u32 uframe = 0; uframe < 8; ++uframe) {
    int index = itd->index[uframe];
    if (index < 0) continue;
    last = index;
    usb_iso_packet_descriptor* desc = &u->iso_frame_desc[index];
    u32 t = itd->hw.hw_transaction[uframe];
    itd->hw.hw_transaction[uframe] = 0;
    if (t & ISO_ERRS) {
      u->error_count++;
      desc->status = iso_packet_error(is_input, t & EHCI_ISOC_BUF_ERR, t & EHCI_ISOC_BABBLE);
      if (!(t & EHCI_ISOC_BABBLE)) {
        desc->actual_length = EHCI_ITD_LENGTH(t);
        u->actual_length += desc->actual_length;
      }
    } else if (!(t & EHCI_ISOC_ACTIVE)) {
      desc->status = 0;
      desc->actual_length = EHCI_ITD_LENGTH(t);
      u->actual_length += desc->actual_length;
    } else {
      u->error_count++;  // the controller never reached it
    }
  }
  bool given_back = false;
  if (last + 1 == u->number_of_packets) {
    iso_urb_done(ehci, u, stream);
    given_back = true;
  }
  itd->u = nullptr;
  list_move_tail(&itd->itd_list, &stream->free_list);
  iso_stream_idle(ehci, stream);
  return given_back;
}

bool sitd_complete(ehci_hcd* ehci, ehci_sitd* sitd) {
  urb* u = sitd->u;
  ehci_iso_stream* stream = sitd->stream;
  usb_iso_packet_descriptor* desc = &u->iso_frame_desc[sitd->index];
  u32 t = sitd->hw.hw_results;
  if (t & SITD_ERRS) {
    u->error_count++;
    desc->status = iso_packet_error(usb_pipein(u->pipe), t & SITD_STS_DBE, t & SITD_STS_BABBLE);
  } else if (t & SITD_STS_ACTIVE) {
    u->error_count++;
  } else {
    u32 left = SITD_LENGTH(t);
    desc->status = 0;
    desc->actual_length = left < desc->length ? desc->length - left : 0;
    u->actual_length += desc->actual_length;
  }
  bool given_back = false;
  if (sitd->index + 1 == u->number_of_packets) {
    iso_urb_done(ehci, u, stream);
    given_back = true;
  }
  sitd->u = nullptr;
  list_move_tail(&sitd->sitd_list, &stream->free_list);
  iso_stream_idle(ehci, stream);
  return given_back;
}

bool itd_active(const ehci_itd* itd) {
  for (u32 t : itd->hw.hw_transaction)
    if (t & EHCI_ISOC_ACTIVE) return true;
  return false;
}

// Scans one frame's isochronous elements; true when an URB went back, so
// that the frame is scanned again from its head.
bool scan_frame(ehci_hcd* ehci, u32 frame, u32 now_frame, bool live) {
  u32 fmask = ehci->periodic_size - 1;
  ehci_shadow* q_p = &ehci->pshadow[frame];
  u32* hw_p = &ehci->periodic[frame];
  ehci_shadow q = *q_p;
  u32 type = Q_NEXT_TYPE(*hw_p);
  while (q.ptr) {
    if (type == Q_TYPE_ITD) {
      ehci_itd* itd = q.itd;
      if (live && frame == now_frame && itd_active(itd)) {
        q_p = &itd->itd_next;
        hw_p = &itd->hw.hw_next;
      } else {
        *q_p = itd->itd_next;
        *hw_p = itd->hw.hw_next;
        __sync_synchronize();
        if (itd_complete(ehci, itd)) return true;
      }
    } else if (type == Q_TYPE_SITD) {
      ehci_sitd* sitd = q.sitd;
      bool recent = frame == now_frame || ((frame + 1) & fmask) == now_frame;
      if (live && recent && (sitd->hw.hw_results & SITD_STS_ACTIVE)) {
        q_p = &sitd->sitd_next;
        hw_p = &sitd->hw.hw_next;
      } else {
        *q_p = sitd->sitd_next;
        *hw_p = sitd->hw.hw_next;
        __sync_synchronize();
        if (sitd_complete(ehci, sitd)) return true;
      }
    } else {
      break;  // the interrupt QHs follow: no isochronous element after them
    }
    q = *q_p;
    type = Q_NEXT_TYPE(*hw_p);
  }
  return false;
}

}  // namespace

int ehci_iso_enqueue(ehci_hcd* ehci, urb* u, gfp_t mem_flags) {
  usb_hcd* hcd = ehci_to_hcd(ehci);
  u32 flags = spin_lock_irqsave(&ehci->lock);
  ehci_iso_stream* stream = iso_stream_find(u);
  spin_unlock_irqrestore(&ehci->lock, flags);
  if (!stream) return -ENOMEM;
  if (static_cast<u32>(u->interval) != stream->interval) return -EINVAL;
  int status = iso_urb_transaction(ehci, stream, u, mem_flags);
  if (status) return status;
  flags = spin_lock_irqsave(&ehci->lock);
  if (!HCD_HW_ACCESSIBLE(hcd) || ehci->rh_state != 2) {
    status = -ESHUTDOWN;
  } else {
    status = usb_hcd_link_urb_to_ep(hcd, u);
  }
  if (status) {
    iso_sched_free(stream, static_cast<ehci_iso_sched*>(u->hcpriv));
    u->hcpriv = nullptr;
  } else if ((status = iso_stream_schedule(ehci, u, stream)) == 0) {
    if (stream->highspeed) itd_link_urb(ehci, u, ehci->periodic_size << 3, stream);
    else sitd_link_urb(ehci, u, ehci->periodic_size << 3, stream);
  } else {
    usb_hcd_unlink_urb_from_ep(hcd, u);
  }
  spin_unlock_irqrestore(&ehci->lock, flags);
  return status;
}

void scan_isoc(ehci_hcd* ehci) {
  u32 fmask = ehci->periodic_size - 1;
  bool live = ehci->rh_state == 2;
  u32 now_frame = live ? (ehci_readl(ehci, ehci_reg(ehci, EHCI_FRINDEX)) >> 3) & fmask : (ehci->next_frame - 1) & fmask;
  ehci->now_frame = now_frame;
  u32 frame = ehci->next_frame & fmask;
  for (;;) {
    while (scan_frame(ehci, frame, now_frame, live) && ehci->isoc_count > 0) {
    }
    if (frame == now_frame) break;
    // The frame before the current one is scanned again next time: its
    // siTDs may finish a frame late.
    ehci->next_frame = frame;
    frame = (frame + 1) & fmask;
  }
}

void end_free_itds(ehci_hcd* ehci) {
  bool running = ehci->rh_state == 2;
  free_cached(&ehci->cached_itd_list, ehci->last_itd_to_free, !running, ehci->itd_pool);
  free_cached(&ehci->cached_sitd_list, ehci->last_sitd_to_free, !running, ehci->sitd_pool);
  ehci->last_itd_to_free = nullptr;
  ehci->last_sitd_to_free = nullptr;
  if (running && (!list_empty(&ehci->cached_itd_list) || !list_empty(&ehci->cached_sitd_list))) start_free_itds(ehci);
}

bool iso_stream_release(ehci_hcd* ehci, usb_host_endpoint* ep) {
  auto* stream = static_cast<ehci_iso_stream*>(ep->hcpriv);
  if (!list_empty(&stream->td_list)) return false;
  iso_stream_idle(ehci, stream);
  ep->hcpriv = nullptr;
  kfree(stream);
  return true;
}

}  // namespace zelvo
