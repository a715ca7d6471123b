// How URB buffers reach a controller: mapped in place on a controller that
// masters the bus, copied into blocks of its own memory for one without a
// DMA mask that has local memory, left alone for one that moves the data
// itself; and a stick's disk working on a controller without a DMA mask.
#include <zelvo/dma-mapping.h>

#include "../../base/ktest_base.h"
#include "../mass-storage/ktest_usb.h"
#include "usb_priv.h"

namespace zelvo::ktest {
namespace {

int dma_test_start(usb_hcd*) { return 0; }
void dma_test_stop(usb_hcd*) {}
const hc_driver dma_test_driver = {.description = "dma_test_hcd", .hcd_priv_size = 0, .flags = HCD_USB2,
                                   .start = dma_test_start, .stop = dma_test_stop};
const hc_driver local_mem_test_driver = {.description = "local_mem_test_hcd", .hcd_priv_size = 0,
                                         .flags = HCD_USB2 | HCD_LOCAL_MEM, .start = dma_test_start,
                                         .stop = dma_test_stop};

enum class bus_kind { dma, dma_pio_control, local_mem, pio };

// A controller of the given kind, never added, with its buffer pools.
struct mapping_rig {
  u64 mask = 0xFFFFFFFFull;
  device controller{};
  bool added;
  usb_hcd* hcd;
  explicit mapping_rig(bus_kind kind) {
    driver_model_up();
    // Mapping does the cache maintenance of the board.
    dma_caches_up();
    device_initialize(&controller);
    dev_set_name(&controller, "usb-dma-test");
    added = device_add(&controller) == 0;  // the pools show in its files
    bool dma = kind == bus_kind::dma || kind == bus_kind::dma_pio_control;
    controller.dma_mask = dma ? &mask : nullptr;
    controller.coherent_dma_mask = 0xFFFFFFFFu;
    hcd = usb_create_hcd(kind == bus_kind::local_mem ? &local_mem_test_driver : &dma_test_driver, &controller,
                         "test");
    hcd->self.uses_pio_for_control = kind == bus_kind::dma_pio_control;
    hcd_buffer_create(hcd);
  }
  ~mapping_rig() {
    hcd_buffer_destroy(hcd);
    usb_put_hcd(hcd);
    if (added) device_del(&controller);
    put_device(&controller);
  }
};

constexpr u32 URB_MAPPINGS = URB_DMA_MAP_SINGLE | URB_DMA_MAP_PAGE | URB_DMA_MAP_SG | URB_MAP_LOCAL |
                             URB_SETUP_MAP_SINGLE | URB_SETUP_MAP_LOCAL;

// Each kind of controller maps what it needs. Where the buffers were
// copied, what the controller writes into the copy of an IN buffer reaches
// the caller's buffer at unmapping, an OUT buffer's copy holds the data
// and is not copied back, and the caller gets its own pointers back.
KTEST(usb_core, urb_buffers_are_mapped_copied_or_left_by_the_kind_of_controller) {
  const struct {
    bus_kind kind;
    u8 type;
    bool in, has_buffer;
    u32 length;
    int result;
    u32 flags;
  } cases[] = {
      {bus_kind::dma, USB_ENDPOINT_XFER_CONTROL, true, false, 0, 0, URB_SETUP_MAP_SINGLE},
      {bus_kind::dma, USB_ENDPOINT_XFER_CONTROL, true, true, 64, 0, URB_SETUP_MAP_SINGLE | URB_DMA_MAP_SINGLE},
      {bus_kind::dma, USB_ENDPOINT_XFER_BULK, false, true, 64, 0, URB_DMA_MAP_SINGLE},
      {bus_kind::dma_pio_control, USB_ENDPOINT_XFER_CONTROL, true, true, 64, 0, URB_DMA_MAP_SINGLE},
      {bus_kind::local_mem, USB_ENDPOINT_XFER_CONTROL, true, true, 64, 0, URB_SETUP_MAP_LOCAL | URB_MAP_LOCAL},
      {bus_kind::local_mem, USB_ENDPOINT_XFER_BULK, false, true, 3000, 0, URB_MAP_LOCAL},
      {bus_kind::local_mem, USB_ENDPOINT_XFER_BULK, true, false, 64, -EFAULT, 0},
      {bus_kind::pio, USB_ENDPOINT_XFER_CONTROL, true, true, 64, 0, 0},
  };
  for (const auto& c : cases) {
    mapping_rig rig(c.kind);
    usb_host_endpoint ep{};
    ep.desc.bmAttributes = c.type;
    auto* buf = static_cast<u8*>(kmalloc(4096, GFP_KERNEL));
    auto* setup = static_cast<u8*>(kmalloc(8, GFP_KERNEL));
    memset(buf, 0x0B, 4096);
    memset(setup, 0x5E, 8);
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    u->ep = &ep;
    u32 pipe_type = c.type == USB_ENDPOINT_XFER_CONTROL ? PIPE_CONTROL : PIPE_BULK;
    u->pipe = pipe_type << 30 | (c.in ? USB_DIR_IN : 0);
    u->transfer_flags = c.in ? URB_DIR_IN : 0;
    u->transfer_buffer = c.has_buffer ? buf : nullptr;
    u->transfer_buffer_length = c.length;
    u->setup_packet = c.type == USB_ENDPOINT_XFER_CONTROL ? setup : nullptr;
    KEXPECT_EQ(usb_hcd_map_urb_for_dma(rig.hcd, u, GFP_KERNEL), c.result);
    KEXPECT_EQ((u->transfer_flags & URB_MAPPINGS), c.flags);
    if (u->transfer_flags & URB_SETUP_MAP_LOCAL) KEXPECT(u->setup_packet != setup && u->setup_packet[7] == 0x5E);
    if (u->transfer_flags & URB_MAP_LOCAL) {
      auto* copy = static_cast<u8*>(u->transfer_buffer);
      KEXPECT(copy != buf && u->transfer_dma != 0);
      if (!c.in) KEXPECT_EQ(copy[c.length - 1], 0x0B);
      memset(copy, 0xD0, c.length);  // what the controller leaves there
    }
    usb_hcd_unmap_urb_for_dma(rig.hcd, u);
    usb_hcd_unmap_urb_for_dma(rig.hcd, u);  // a second time changes nothing
    KEXPECT_EQ((u->transfer_flags & URB_MAPPINGS), 0u);
    KEXPECT(u->setup_packet == (c.type == USB_ENDPOINT_XFER_CONTROL ? setup : nullptr));
    KEXPECT(u->transfer_buffer == (c.has_buffer ? buf : nullptr));
    bool copied_back = c.in && (c.flags & URB_MAP_LOCAL);
    KEXPECT_EQ(buf[0], (copied_back ? 0xD0 : 0x0B));
    KEXPECT_EQ(buf[c.length ? c.length - 1 : 0], (copied_back ? 0xD0 : 0x0B));
    KEXPECT_EQ(buf[c.length], 0x0B);
    if (c.flags & URB_MAP_LOCAL) KEXPECT_EQ(u->transfer_dma, 0u);
    usb_free_urb(u);
    kfree(setup);
    kfree(buf);
  }
}

// A list cannot go to a controller through copies: such a controller
// takes no lists, and its buffers come from plain memory only when it has
// neither a DMA mask nor memory of its own.
KTEST(usb_core, buffer_pools_follow_the_kind_of_controller) {
  const struct {
    bus_kind kind;
    bool pools;
  } cases[] = {{bus_kind::dma, true}, {bus_kind::local_mem, true}, {bus_kind::pio, false}};
  for (const auto& c : cases) {
    mapping_rig rig(c.kind);
    KEXPECT_EQ((rig.hcd->pool[0] != nullptr), c.pools);
    dma_addr_t dma = 0;
    void* small = hcd_buffer_alloc(&rig.hcd->self, 100, GFP_KERNEL, &dma);
    KEXPECT(small != nullptr);
    KEXPECT_EQ((dma == ~0u), !c.pools);
    hcd_buffer_free(&rig.hcd->self, 100, small, dma);
    void* large = hcd_buffer_alloc(&rig.hcd->self, 5000, GFP_KERNEL, &dma);
    KEXPECT(large != nullptr);
    hcd_buffer_free(&rig.hcd->self, 5000, large, dma);
  }
}

// The SoC's second EHCI controller without a DMA mask, its driver working
// from buffers of its own memory.
struct local_mem_ehci_rig {
  ehci_rig base;  // the first controller, whose driver is borrowed
  hc_driver driver{};
  platform_device* pdev = nullptr;
  usb_hcd* hcd = nullptr;
  local_mem_ehci_rig() {
    if (!base.hcd) return;
    driver = *base.hcd->driver;
    driver.flags |= HCD_LOCAL_MEM;
    run_in_thread([&] {
      pdev = srvt_new_usb_host("usb-local-mem-test", 1, 0x480500, 57);
      if (!pdev) return;
      pdev->dev.dma_mask = nullptr;
      if (platform_device_add(pdev) == 0 && srvt_usb_probe(pdev, "ehci_hcd", &driver) == 0)
        hcd = static_cast<usb_hcd*>(dev_get_drvdata(&pdev->dev));
    }, 200000, usb_tick);
  }
  ~local_mem_ehci_rig() {
    zs_ktest_usb_unplug(1);
    run_in_thread([&] {
      if (hcd) srvt_usb_remove(pdev);
      if (pdev) platform_device_unregister(pdev);
    }, 200000, usb_tick);
  }
  usb_device* child() const { return hcd ? usb_hub_find_child(hcd->self.root_hub, 1) : nullptr; }
};

// A stick on a controller without a DMA mask becomes a disk whose sectors
// are written and read back through copies in the controller's memory.
KTEST(usb_storage, a_controller_without_a_dma_mask_moves_a_sticks_data_through_its_own_memory) {
  local_mem_ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  KEXPECT(!rig.hcd->self.uses_dma && rig.hcd->self.sg_tablesize == 0 && rig.hcd->pool[0] != nullptr);
  char words[64];
  snprintf(words, sizeof words, "size=%llu speed=high", static_cast<unsigned long long>(STICK_BYTES));
  KASSERT_EQ(zs_ktest_usb_stick(1, words), 0);
  KASSERT(rig.base.wait_for([&] { return ehci_rig::disk_of(rig.child()) != nullptr; }));
  us_data* us = ehci_rig::storage_of(rig.child());
  scsi_device* sd = __scsi_device_lookup(us_to_host(us), 0, 0, 0);
  auto* out = static_cast<u8*>(kmalloc(512, GFP_KERNEL));
  auto* in = static_cast<u8*>(kzalloc(512, GFP_KERNEL));
  for (int i = 0; i < 512; ++i) out[i] = static_cast<u8>(i * 7 + 3);
  int result = -1;
  u8 write10[10] = {WRITE_10, 0, 0, 0, 0, 9, 0, 0, 1, 0};
  run_in_thread([&] { result = scsi_execute_req(sd, write10, DMA_TO_DEVICE, out, 512, nullptr, 30 * HZ, 0, nullptr); },
                100000, usb_tick);
  KEXPECT_EQ(result, 0);
  KEXPECT_EQ(read_sector_of(sd, 9, in), 0);
  KEXPECT_EQ(memcmp(in, out, 512), 0);
  kfree(in);
  kfree(out);
}

}  // namespace
}  // namespace zelvo::ktest
