// How an URB's buffers reach the controller. A controller that masters
// the bus gets the caller's buffers mapped in place. One without a DMA
// mask either works from buffers of its own memory (HCD_LOCAL_MEM): each
// buffer is copied into a block from the controller's buffer pools, and
// back after an IN transfer; or it moves the data itself (programmed I/O)
// and nothing is mapped at all.
#include <zelvo/bug.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/mm.h>
#include <zelvo/scatterlist.h>
#include <zelvo/string.h>

#include "usb_priv.h"

namespace zelvo {

namespace {

// The caller's pointer rides behind a local copy's data (4 bytes on the board).
constexpr u32 LOCAL_TAIL = sizeof(void*);

bool map_failed(device* dev, dma_addr_t dma) {
  dma_map_ops* ops = get_dma_ops(dev);
  return ops->mapping_error && ops->mapping_error(dev, dma);
}

dma_addr_t map_single(device* dev, void* buf, u32 size, dma_data_direction dir) {
  return get_dma_ops(dev)->map_page(dev, virt_to_page(buf), __pa(buf) & (PAGE_SIZE - 1), size, dir);
}

// Replaces *vaddr_handle by a copy in controller memory, whose bus address
// goes to *dma_handle; the data is copied in when it goes to the device.
int hcd_alloc_coherent(usb_bus* bus, gfp_t mem_flags, dma_addr_t* dma_handle, void** vaddr_handle, u32 size,
                       dma_data_direction dir) {
  if (WARN_ON_ONCE(*vaddr_handle == nullptr)) return -EFAULT;
  auto* copy = static_cast<u8*>(hcd_buffer_alloc(bus, size + LOCAL_TAIL, mem_flags, dma_handle));
  if (!copy) return -ENOMEM;
  memcpy(copy + size, vaddr_handle, LOCAL_TAIL);  // unaligned: the size is the caller's
  if (dir == DMA_TO_DEVICE) memcpy(copy, *vaddr_handle, size);
  *vaddr_handle = copy;
  return 0;
}

// Gives the caller its buffer back, with what the device sent copied in.
void hcd_free_coherent(usb_bus* bus, dma_addr_t* dma_handle, void** vaddr_handle, u32 size,
                       dma_data_direction dir) {
  auto* copy = static_cast<u8*>(*vaddr_handle);
  void* original;
  memcpy(&original, copy + size, LOCAL_TAIL);
  if (dir == DMA_FROM_DEVICE) memcpy(original, copy, size);
  hcd_buffer_free(bus, size + LOCAL_TAIL, copy, *dma_handle);
  *vaddr_handle = original;
  *dma_handle = 0;
}

int map_setup(usb_hcd* hcd, urb* u, gfp_t mem_flags) {
  if (hcd->self.uses_pio_for_control) return 0;
  device* dev = hcd->self.controller;
  if (hcd->self.uses_dma) {
    u->setup_dma = map_single(dev, u->setup_packet, sizeof(usb_ctrlrequest), DMA_TO_DEVICE);
    if (map_failed(dev, u->setup_dma)) return -EAGAIN;
    u->transfer_flags |= URB_SETUP_MAP_SINGLE;
  } else if (hcd_uses_local_mem(hcd)) {
    void* setup = u->setup_packet;
    int ret = hcd_alloc_coherent(&hcd->self, mem_flags, &u->setup_dma, &setup, sizeof(usb_ctrlrequest), DMA_TO_DEVICE);
    if (ret) return ret;
    u->setup_packet = static_cast<u8*>(setup);
    u->transfer_flags |= URB_SETUP_MAP_LOCAL;
  }
  return 0;
}

int map_buffer_in_place(usb_hcd* hcd, urb* u, dma_data_direction dir) {
  device* dev = hcd->self.controller;
  dma_map_ops* ops = get_dma_ops(dev);
  if (u->num_sgs) {
    if (WARN_ON(usb_endpoint_type(&u->ep->desc) == USB_ENDPOINT_XFER_ISOC)) return -EINVAL;
    int n = ops->map_sg(dev, u->sg, u->num_sgs, dir);
    if (n <= 0) return -EAGAIN;
    u->transfer_flags |= URB_DMA_MAP_SG;
    u->num_mapped_sgs = n;
    if (n != u->num_sgs) u->transfer_flags |= URB_DMA_SG_COMBINED;
    return 0;
  }
  if (u->sg) {
    u->transfer_dma = ops->map_page(dev, sg_page(u->sg), u->sg->offset, u->transfer_buffer_length, dir);
    if (map_failed(dev, u->transfer_dma)) return -EAGAIN;
    u->transfer_flags |= URB_DMA_MAP_PAGE;
    return 0;
  }
  // A length without a buffer is the caller's fault, not a mapping to make.
  if (!u->transfer_buffer) return 0;
  u->transfer_dma = map_single(dev, u->transfer_buffer, u->transfer_buffer_length, dir);
  if (map_failed(dev, u->transfer_dma)) return -EAGAIN;
  u->transfer_flags |= URB_DMA_MAP_SINGLE;
  return 0;
}

}  // namespace

int usb_hcd_map_urb_for_dma(usb_hcd* hcd, urb* u, gfp_t mem_flags) {
  dma_data_direction dir = usb_urb_dir_in(u) ? DMA_FROM_DEVICE : DMA_TO_DEVICE;
  int ret = 0;
  if (usb_endpoint_type(&u->ep->desc) == USB_ENDPOINT_XFER_CONTROL && u->setup_packet) {
    ret = map_setup(hcd, u, mem_flags);
    if (ret) return ret;
  }
  if (u->transfer_buffer_length == 0 || (u->transfer_flags & URB_NO_TRANSFER_DMA_MAP)) return 0;
  if (hcd->self.uses_dma) {
    ret = map_buffer_in_place(hcd, u, dir);
  } else if (hcd_uses_local_mem(hcd)) {
    ret = hcd_alloc_coherent(&hcd->self, mem_flags, &u->transfer_dma, &u->transfer_buffer,
                             u->transfer_buffer_length, dir);
    if (ret == 0) u->transfer_flags |= URB_MAP_LOCAL;
  }
  if (ret && (u->transfer_flags & (URB_SETUP_MAP_SINGLE | URB_SETUP_MAP_LOCAL))) usb_hcd_unmap_urb_for_dma(hcd, u);
  return ret;
}

void usb_hcd_unmap_urb_setup_for_dma(usb_hcd* hcd, urb* u) {
  if (u->transfer_flags & URB_SETUP_MAP_SINGLE) {
    device* dev = hcd->self.controller;
    get_dma_ops(dev)->unmap_page(dev, u->setup_dma, sizeof(usb_ctrlrequest), DMA_TO_DEVICE);
  } else if (u->transfer_flags & URB_SETUP_MAP_LOCAL) {
    void* setup = u->setup_packet;
    hcd_free_coherent(&hcd->self, &u->setup_dma, &setup, sizeof(usb_ctrlrequest), DMA_TO_DEVICE);
    u->setup_packet = static_cast<u8*>(setup);
  }
  u->transfer_flags &= ~(URB_SETUP_MAP_SINGLE | URB_SETUP_MAP_LOCAL);
}

void usb_hcd_unmap_urb_for_dma(usb_hcd* hcd, urb* u) {
  usb_hcd_unmap_urb_setup_for_dma(hcd, u);
  device* dev = hcd->self.controller;
  dma_map_ops* ops = get_dma_ops(dev);
  dma_data_direction dir = usb_urb_dir_in(u) ? DMA_FROM_DEVICE : DMA_TO_DEVICE;
  if (u->transfer_flags & URB_DMA_MAP_SG)
    ops->unmap_sg(dev, u->sg, u->num_sgs, dir);
  else if (u->transfer_flags & URB_DMA_MAP_PAGE)
    ops->unmap_page(dev, u->transfer_dma, u->transfer_buffer_length, dir);
  else if (u->transfer_flags & URB_DMA_MAP_SINGLE)
    ops->unmap_page(dev, u->transfer_dma, u->transfer_buffer_length, dir);
  else if (u->transfer_flags & URB_MAP_LOCAL)
    hcd_free_coherent(&hcd->self, &u->transfer_dma, &u->transfer_buffer, u->transfer_buffer_length, dir);
  u->transfer_flags &= ~(URB_DMA_MAP_SG | URB_DMA_MAP_PAGE | URB_DMA_MAP_SINGLE | URB_MAP_LOCAL);
}

}  // namespace zelvo
