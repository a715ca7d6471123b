// The USB core's records without a controller underneath: names and route
// strings by topology, device numbers on a bus, the extra-descriptor walk
// and the repairs of the configuration parser.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/scatterlist.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../base/ktest_base.h"
#include "usb_priv.h"

namespace zelvo::ktest {
namespace {

int no_start(usb_hcd*) { return 0; }
void no_stop(usb_hcd*) {}
const hc_driver test_driver = {.description = "test_hcd", .hcd_priv_size = 0, .flags = HCD_USB2, .start = no_start,
                               .stop = no_stop};

// A controller record with a bus numbered busnum, never added.
struct bus_rig {
  device controller{};
  usb_hcd* hcd;
  explicit bus_rig(int busnum) {
    driver_model_up();
    device_initialize(&controller);
    dev_set_name(&controller, "usb-test-controller");
    hcd = usb_create_hcd(&test_driver, &controller, "test");
    hcd->self.busnum = busnum;
    hcd->authorized_default = true;
  }
  ~bus_rig() {
    usb_put_hcd(hcd);
    put_device(&controller);
  }
};

KTEST(usb_core, names_and_routes_follow_the_topology) {
  bus_rig rig(2);
  usb_bus* bus = &rig.hcd->self;
  usb_device* root = usb_alloc_dev(nullptr, bus, 0);
  KASSERT(root != nullptr);
  KEXPECT_STREQ(dev_name(&root->dev), "usb2");
  KEXPECT_STREQ(root->devpath, "0");
  usb_device* a = usb_alloc_dev(root, bus, 3);
  a->level = 1;
  usb_device* b = usb_alloc_dev(a, bus, 4);
  b->level = 2;
  usb_device* c = usb_alloc_dev(b, bus, 5);
  usb_device* d = usb_alloc_dev(b, bus, 17);
  KEXPECT_STREQ(dev_name(&a->dev), "2-3");
  KEXPECT_EQ(a->route, 0u);
  KEXPECT_STREQ(dev_name(&b->dev), "2-3.4");
  KEXPECT_EQ(b->route, 4u);
  KEXPECT_STREQ(c->devpath, "3.4.5");
  KEXPECT_EQ(c->route, 4u + (5u << 4));
  KEXPECT_EQ(d->route, 4u + (15u << 4));
  KEXPECT_EQ(a->state, USB_STATE_ATTACHED);
  // NOTATTACHED is final, and marks the children.
  a->maxchild = 0;
  usb_set_device_state(a, USB_STATE_NOTATTACHED);
  usb_set_device_state(a, USB_STATE_DEFAULT);
  KEXPECT_EQ(a->state, USB_STATE_NOTATTACHED);
  KEXPECT_STREQ(usb_speed_string(USB_SPEED_HIGH), "high-speed");
  KEXPECT_STREQ(usb_speed_string(7), "UNKNOWN");
  usb_device* all[] = {d, c, b, a, root};
  for (usb_device* u : all) usb_put_dev(u);
}

KTEST(usb_core, device_numbers_rotate_and_run_out) {
  bus_rig rig(1);
  usb_bus* bus = &rig.hcd->self;
  usb_device* root = usb_alloc_dev(nullptr, bus, 0);
  usb_device* dev = usb_alloc_dev(root, bus, 1);
  KASSERT(dev != nullptr);
  for (u32 n = 5; n < 128; ++n) bus->devmap[n / 32] |= 1u << (n % 32);
  bus->devnum_next = 5;
  usb_choose_address(dev);
  KEXPECT_EQ(dev->devnum, 1);
  KEXPECT_EQ(bus->devnum_next, 2);
  usb_release_address(dev);
  KEXPECT_EQ(dev->devnum, -1);
  // 127 handed out wraps the rotation to 1.
  memset(bus->devmap, 0, sizeof bus->devmap);
  bus->devnum_next = 127;
  usb_choose_address(dev);
  KEXPECT_EQ(dev->devnum, 127);
  KEXPECT_EQ(bus->devnum_next, 1);
  // Every number in use: none is given.
  memset(bus->devmap, 0xff, sizeof bus->devmap);
  dev->devnum = 0;
  usb_choose_address(dev);
  KEXPECT_EQ(dev->devnum, 0);
  usb_put_dev(dev);
  usb_put_dev(root);
}

KTEST(usb_core, the_extra_descriptor_walk_stays_inside_the_buffer) {
  struct {
    u8 bytes[8];
    u32 size;
    u8 type;
    int result;
    int found_at;
  } cases[] = {
      {{3, 0x21, 0, 4, 0x24, 1, 2, 3}, 8, 0x24, 0, 3},
      {{3, 0x21, 0, 9, 0x24, 1, 2, 3}, 8, 0x24, -1, -1},  // length runs past the end
      {{3, 0x21, 0, 0, 0x24, 1, 2, 3}, 8, 0x24, -1, -1},  // bogus length
      {{3, 0x21, 0, 4, 0x24, 1, 2, 3}, 3, 0x24, -1, -1},  // the match lies outside
  };
  for (auto& c : cases) {
    auto* buf = static_cast<u8*>(kmalloc(c.size, GFP_KERNEL));
    memcpy(buf, c.bytes, c.size);
    void* out = nullptr;
    KEXPECT_EQ(__usb_get_extra_descriptor(buf, c.size, c.type, &out), c.result);
    if (c.found_at >= 0) KEXPECT(out == buf + c.found_at);
    kfree(buf);
  }
}

void release_parsed(usb_host_config* config) {
  for (int i = 0; i < USB_MAXINTERFACES; ++i)
    if (config->intf_cache[i]) kref_put(&config->intf_cache[i]->ref, usb_release_interface_cache);
}

KTEST(usb_core, the_parser_repairs_what_it_can_and_says_so) {
  bus_rig rig(3);
  usb_device* root = usb_alloc_dev(nullptr, &rig.hcd->self, 0);
  usb_device* dev = usb_alloc_dev(root, &rig.hcd->self, 1);
  dev->speed = USB_SPEED_LOW;
  // Interface 0 with a bulk endpoint (not allowed at low speed), an
  // interrupt endpoint with bInterval 0, an endpoint numbered 0, and an
  // endpoint count that does not match; then 3 stray bytes of a descriptor
  // whose length runs past the end.
  static const u8 set[] = {
      9, 2, 0, 0, 1, 1, 0, 0x80, 50,
      9, 4, 0, 0, 4, 0xff, 0, 0, 0,
      7, 5, 0x81, 2, 64, 0, 0,
      7, 5, 0x82, 3, 8, 0, 0,
      7, 5, 0x00, 2, 8, 0, 0,
      9, 0x21, 1,
  };
  auto* buf = static_cast<u8*>(kmalloc(sizeof set, GFP_KERNEL));
  memcpy(buf, set, sizeof set);
  u64 mark = log_mark();
  usb_host_config config;
  memset(&config, 0, sizeof config);
  KEXPECT_EQ(usb_parse_configuration(dev, 0, &config, buf, sizeof set), 0);
  const char* log = log_since(mark);
  KEXPECT(strstr(log, "config 1 has an invalid descriptor of length 9, skipping remainder of the config") != nullptr);
  KEXPECT(strstr(log, "config 1 interface 0 altsetting 0 endpoint 0x81 is Bulk; changing to Interrupt") != nullptr);
  KEXPECT(strstr(log, "config 1 interface 0 altsetting 0 endpoint 0x82 has an invalid bInterval 0, changing to 32") != nullptr);
  KEXPECT(strstr(log, "config 1 interface 0 altsetting 0 has an invalid endpoint with address 0x0, skipping") != nullptr);
  KEXPECT(strstr(log, "has 3 endpoint descriptors, different from the interface descriptor's value: 4") != nullptr);
  KEXPECT_EQ(config.desc.bNumInterfaces, 1);
  KEXPECT_EQ(config.desc.wTotalLength, sizeof set - 3);
  usb_host_interface* alt = &config.intf_cache[0]->altsetting[0];
  KEXPECT_EQ(alt->desc.bNumEndpoints, 2);
  KEXPECT_EQ(alt->endpoint[0].desc.bmAttributes, USB_ENDPOINT_XFER_INT);
  KEXPECT_EQ(alt->endpoint[0].desc.wMaxPacketSize, 8);
  KEXPECT_EQ(alt->endpoint[1].desc.bInterval, 32);
  release_parsed(&config);
  // A set shorter than a configuration descriptor is refused without
  // reading past it.
  memset(&config, 0, sizeof config);
  KEXPECT_EQ(usb_parse_configuration(dev, 0, &config, buf, 4), -EINVAL);
  kfree(buf);
  usb_put_dev(dev);
  usb_put_dev(root);
}

// The capabilities of a BOS set are found in place; a capability running
// past the set, or too short to move on, ends the walk, and one too short
// for its own fields is not kept.
KTEST(usb_core, the_bos_walk_keeps_whole_capabilities_inside_the_set) {
  bus_rig rig(3);
  usb_device* root = usb_alloc_dev(nullptr, &rig.hcd->self, 0);
  usb_device* dev = usb_alloc_dev(root, &rig.hcd->self, 1);
  struct {
    u8 bytes[48];
    u32 size;
    int ext_at, ss_at, id_at;  // -1: not kept
    const char* log;
  } cases[] = {
      // A USB 2.0 extension, then a SuperSpeed capability claiming more
      // than is left.
      {{5, 15, 20, 0, 2, 7, 16, 2, 2, 0, 0, 0, 10, 16, 3, 0, 0, 0, 0, 0}, 20, 5, -1, -1, ""},
      // A capability of length 0 would never move on.
      {{5, 15, 19, 0, 3, 0, 16, 2, 7, 16, 2, 2, 0, 0, 0, 3, 16, 4, 0}, 19, -1, -1, -1, ""},
      // Not a device capability: skipped; then a SuperSpeed capability of 6
      // bytes and an extension of 3, too short to keep.
      {{5, 15, 18, 0, 3, 4, 4, 0, 0, 6, 16, 3, 0, 0, 0, 3, 16, 2}, 18, -1, -1, -1, "descriptor type invalid, skip"},
      // The three kinds, whole.
      {{5, 15, 42, 0, 3, 7, 16, 2, 2, 0, 0, 0, 10, 16, 3, 0, 0, 0, 0, 0, 0, 0, 20, 16, 4}, 42, 5, 12, 22, ""},
  };
  for (auto& c : cases) {
    auto* buf = static_cast<u8*>(kmalloc(c.size, GFP_KERNEL));
    memcpy(buf, c.bytes, c.size);
    usb_host_bos bos{};
    bos.desc = reinterpret_cast<usb_bos_descriptor*>(buf);
    u64 mark = log_mark();
    usb_parse_bos_capabilities(dev, &bos, c.size);
    KEXPECT(strstr(log_since(mark), c.log) != nullptr);
    KEXPECT(reinterpret_cast<u8*>(bos.ext_cap) == (c.ext_at < 0 ? nullptr : buf + c.ext_at));
    KEXPECT(reinterpret_cast<u8*>(bos.ss_cap) == (c.ss_at < 0 ? nullptr : buf + c.ss_at));
    KEXPECT(reinterpret_cast<u8*>(bos.ss_id) == (c.id_at < 0 ? nullptr : buf + c.id_at));
    kfree(buf);
  }
  usb_put_dev(dev);
  usb_put_dev(root);
}

// A device is LTM-capable only at SuperSpeed and only when its BOS set
// holds a whole SuperSpeed capability with the LTM bit.
KTEST(usb_core, ltm_capability_comes_from_the_superspeed_capability) {
  bus_rig rig(4);
  usb_device* root = usb_alloc_dev(nullptr, &rig.hcd->self, 0);
  usb_device* dev = usb_alloc_dev(root, &rig.hcd->self, 1);
  const struct {
    usb_device_speed speed;
    u8 ss_attributes;
    u8 total;  // 15: the SuperSpeed capability is whole; 11: cut short
    bool ltm;
  } cases[] = {
      {USB_SPEED_SUPER, USB_LTM_SUPPORT, 15, true},
      {USB_SPEED_SUPER, 0, 15, false},
      {USB_SPEED_SUPER, USB_LTM_SUPPORT, 11, false},
      {USB_SPEED_HIGH, USB_LTM_SUPPORT, 15, false},
  };
  for (const auto& c : cases) {
    auto* buf = static_cast<u8*>(kzalloc(15, GFP_KERNEL));
    const u8 set[15] = {5, 15, c.total, 0, 1, 10, 16, USB_SS_CAP_TYPE, c.ss_attributes, 0x0E, 0, 1, 10, 0xFF, 0x07};
    memcpy(buf, set, c.total);
    usb_host_bos bos{};
    bos.desc = reinterpret_cast<usb_bos_descriptor*>(buf);
    usb_parse_bos_capabilities(dev, &bos, c.total);
    dev->speed = c.speed;
    dev->bos = &bos;
    KEXPECT_EQ(usb_device_supports_ltm(dev), c.ltm);
    dev->bos = nullptr;
    kfree(buf);
  }
  KEXPECT(!usb_device_supports_ltm(dev));
  usb_put_dev(dev);
  usb_put_dev(root);
}

// Bus time by speed, direction and type, bit stuffing counted in.
KTEST(usb_core, bus_time_follows_speed_direction_and_type) {
  static const struct {
    int speed, is_input, isoc, bytes;
    long ns;
  } rows[] = {
      {USB_SPEED_HIGH, 1, 0, 512, 10880}, {USB_SPEED_HIGH, 0, 1, 0, 644},   {USB_SPEED_FULL, 1, 0, 64, 60239},
      {USB_SPEED_FULL, 0, 1, 0, 7523},    {USB_SPEED_FULL, 1, 1, 0, 8526},  {USB_SPEED_LOW, 1, 0, 8, 117897},
      {USB_SPEED_LOW, 0, 0, 8, 117198},   {USB_SPEED_WIRELESS, 1, 0, 8, -1},
  };
  for (const auto& r : rows) KEXPECT_EQ(usb_calc_bus_time(r.speed, r.is_input, r.isoc, r.bytes), r.ns);
}

// Association descriptors are kept in order, pointing into the set; one
// shorter than its fields is left out, so that nothing reads past it.
KTEST(usb_core, the_parser_keeps_whole_association_descriptors) {
  bus_rig rig(3);
  usb_device* root = usb_alloc_dev(nullptr, &rig.hcd->self, 0);
  usb_device* dev = usb_alloc_dev(root, &rig.hcd->self, 1);
  static const u8 set[] = {
      9, 2, 0, 0, 2, 1, 0, 0x80, 50,
      8, 11, 0, 2, 0x0e, 1, 0, 0,
      9, 4, 0, 0, 0, 0x0e, 1, 0, 0,
      9, 4, 1, 0, 0, 0x0e, 2, 0, 0,
      4, 11, 1, 1,
  };
  auto* buf = static_cast<u8*>(kmalloc(sizeof set, GFP_KERNEL));
  memcpy(buf, set, sizeof set);
  usb_host_config config;
  memset(&config, 0, sizeof config);
  KEXPECT_EQ(usb_parse_configuration(dev, 0, &config, buf, sizeof set), 0);
  KEXPECT(config.intf_assoc[0] == reinterpret_cast<usb_interface_assoc_descriptor*>(buf + 9));
  KEXPECT(config.intf_assoc[1] == nullptr);
  release_parsed(&config);
  kfree(buf);
  usb_put_dev(dev);
  usb_put_dev(root);
}

}  // namespace
}  // namespace zelvo::ktest

namespace zelvo::ktest {
namespace {

// The endpoint device's file of that name.
device_attribute* ep_attr(device* dev, const char* name) {
  for (const attribute_group* const* g = dev->groups; g && *g; ++g)
    for (attribute** a = (*g)->attrs; *a; ++a)
      if (!strcmp((*a)->name, name)) return container_of(*a, device_attribute, attr);
  return nullptr;
}

// The interval file by transfer type, direction and speed, in microseconds
// where it is not a whole number of milliseconds.
KTEST(usb_core, endpoint_devices_show_their_interval_type_and_direction) {
  bus_rig rig(1);
  usb_device* udev = usb_alloc_dev(nullptr, &rig.hcd->self, 0);
  KASSERT(udev != nullptr);
  struct {
    usb_device_speed speed;
    u8 address, attributes, interval;
    u16 maxp;
    const char *shown, *type, *direction, *name;
  } cases[] = {
      {USB_SPEED_FULL, 0x81, 1, 4, 0x13ff, "8ms\n", "Isoc\n", "in\n", "ep_81"},
      {USB_SPEED_HIGH, 0x81, 1, 4, 0x1400, "1ms\n", "Isoc\n", "in\n", "ep_81"},
      {USB_SPEED_HIGH, 0x83, 3, 1, 8, "125us\n", "Interrupt\n", "in\n", "ep_83"},
      {USB_SPEED_FULL, 0x83, 3, 10, 8, "10ms\n", "Interrupt\n", "in\n", "ep_83"},
      {USB_SPEED_HIGH, 0x02, 2, 1, 512, "125us\n", "Bulk\n", "out\n", "ep_02"},
      {USB_SPEED_HIGH, 0x82, 2, 1, 512, "0ms\n", "Bulk\n", "in\n", "ep_82"},
      {USB_SPEED_FULL, 0x02, 2, 1, 64, "0ms\n", "Bulk\n", "out\n", "ep_02"},
      {USB_SPEED_HIGH, 0x00, 0, 2, 64, "250us\n", "Control\n", "both\n", "ep_00"},
      {USB_SPEED_FULL, 0x00, 0, 2, 64, "0ms\n", "Control\n", "both\n", "ep_00"},
  };
  for (const auto& c : cases) {
    udev->speed = c.speed;
    usb_host_endpoint ep{};
    ep.desc = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, c.address, c.attributes, c.maxp, c.interval, 0, 0};
    KASSERT(usb_create_ep_devs(nullptr, &ep, udev) == 0);
    device* dev = usb_ep_device(&ep);
    KASSERT(dev != nullptr);
    KEXPECT_STREQ(dev_name(dev), c.name);
    char buf[32], want_maxp[8];
    snprintf(want_maxp, sizeof want_maxp, "%04x\n", c.maxp & 0x7ffu);
    const char* files[][2] = {{"interval", c.shown}, {"type", c.type}, {"direction", c.direction},
                              {"wMaxPacketSize", want_maxp}};
    for (const auto& f : files) {
      device_attribute* a = ep_attr(dev, f[0]);
      KASSERT(a != nullptr);
      memset(buf, 0, sizeof buf);
      a->show(dev, a, buf);
      KEXPECT_STREQ(buf, f[1]);
    }
    usb_remove_ep_devs(&ep);
    KEXPECT(usb_ep_device(&ep) == nullptr);
  }
  usb_put_dev(udev);
}

}  // namespace
}  // namespace zelvo::ktest

namespace zelvo::ktest {
namespace {

// Scatter-gather requests: what is refused, how a list becomes URBs on a
// controller with and without list support, and a submission failure
// that ends the request with its error instead of waiting for ever.
KTEST(usb_core, scatter_gather_requests_split_refuse_and_fail_cleanly) {
  bus_rig rig(1);
  usb_device* udev = usb_alloc_dev(nullptr, &rig.hcd->self, 0);
  KASSERT(udev != nullptr);
  auto* buf = static_cast<u8*>(kzalloc(600, GFP_KERNEL));
  scatterlist sg[3];
  sg_init_table(sg, 3);
  sg_set_buf(&sg[0], buf, 100);
  sg_set_buf(&sg[1], buf + 100, 200);
  sg_set_buf(&sg[2], buf + 300, 300);
  u32 in = usb_rcvbulkpipe(udev, 1), out = usb_sndbulkpipe(udev, 2);
  usb_sg_request io{};
  struct {
    usb_sg_request* io;
    usb_device* dev;
    u32 pipe;
    scatterlist* list;
    int nents;
  } refused[] = {
      {nullptr, udev, in, sg, 3},          {&io, nullptr, in, sg, 3}, {&io, udev, in, nullptr, 3},
      {&io, udev, usb_sndctrlpipe(udev, 0), sg, 3}, {&io, udev, usb_rcvisocpipe(udev, 1), sg, 3},
      {&io, udev, in, sg, 0},
  };
  for (const auto& c : refused) KEXPECT_EQ(usb_sg_init(c.io, c.dev, c.pipe, 0, c.list, c.nents, 0, GFP_KERNEL), -EINVAL);

  // Without list support: one URB per entry, cut where the length ends;
  // only the last raises an interrupt, IN transfers may not come up short.
  rig.hcd->self.sg_tablesize = 0;
  KASSERT_EQ(usb_sg_init(&io, udev, in, 4, sg, 3, 250, GFP_KERNEL), 0);
  KEXPECT_EQ(io.entries, 2);
  KEXPECT_EQ(io.count, 2);
  KEXPECT(io.urbs[0]->transfer_buffer == buf && io.urbs[1]->transfer_buffer == buf + 100);
  KEXPECT_EQ(io.urbs[0]->transfer_buffer_length, 100u);
  KEXPECT_EQ(io.urbs[1]->transfer_buffer_length, 150u);
  KEXPECT_EQ(io.urbs[0]->transfer_flags, URB_NO_INTERRUPT | URB_SHORT_NOT_OK);
  KEXPECT_EQ(io.urbs[1]->transfer_flags, URB_SHORT_NOT_OK);
  KEXPECT_EQ(io.urbs[1]->interval, 4);
  // The device is not addressed: the first submission fails, the request
  // ends with that error and its URBs are freed.
  usb_sg_wait(&io);
  KEXPECT_EQ(io.status, -ENODEV);
  KEXPECT_EQ(io.bytes, 0u);
  KEXPECT(io.urbs == nullptr && io.dev == nullptr);

  // With list support one URB carries the whole list.
  rig.hcd->self.sg_tablesize = ~0u;
  KASSERT_EQ(usb_sg_init(&io, udev, out, 0, sg, 3, 0, GFP_KERNEL), 0);
  KEXPECT_EQ(io.entries, 1);
  KEXPECT(io.urbs[0]->sg == sg && io.urbs[0]->transfer_buffer == nullptr);
  KEXPECT_EQ(io.urbs[0]->num_sgs, 3);
  KEXPECT_EQ(io.urbs[0]->transfer_buffer_length, 600u);
  KEXPECT_EQ(io.urbs[0]->transfer_flags, 0u);
  // A cancel before the wait leaves nothing to submit.
  usb_sg_cancel(&io);
  usb_sg_wait(&io);
  KEXPECT_EQ(io.status, -ECONNRESET);
  KEXPECT(io.urbs == nullptr);
  kfree(buf);
  usb_put_dev(udev);
}

}  // namespace
}  // namespace zelvo::ktest
