// "fuzz_usb_config": each input is a configuration descriptor set as a
// device might return it (byte 0 picks the device's speed and the type that
// the extra-descriptor walk looks for), parsed into configurations,
// interfaces and endpoints, formatted as the device listing shows it, and
// freed again; the same bytes are walked as a BOS set too. Reads stay
// inside the input's own allocation, so the sanitizer sees any that would
// not.
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/usb.h>

#include "../../drivers/usb/core/usb_priv.h"

extern "C" {
int zs_fuzz_next_input(zelvo::u8* buf, zelvo::u32 cap);
void zs_fuzz_input_done(void);
}

namespace zelvo {
namespace {

constexpr u32 MAX_INPUT = 4096;

void release_fuzz_device(device* d) { kfree(to_usb_device(d)); }

// The input as a BOS set whose header fits (as its reader makes sure):
// every capability kept must lie whole inside it.
void bos_one(usb_device* udev, const u8* in, u32 size) {
  if (size < sizeof(usb_bos_descriptor) || in[0] > size) return;
  auto* buf = static_cast<u8*>(kmalloc(size, GFP_KERNEL));
  if (!buf) return;
  memcpy(buf, in, size);
  usb_host_bos bos;
  memset(&bos, 0, sizeof bos);
  bos.desc = reinterpret_cast<usb_bos_descriptor*>(buf);
  usb_parse_bos_capabilities(udev, &bos, size);
  volatile u8 sink = 0;
  auto touch = [&](const void* cap, u32 bytes) {
    for (u32 j = 0; cap && j < bytes; ++j) sink = sink + static_cast<const u8*>(cap)[j];
  };
  touch(bos.ext_cap, sizeof *bos.ext_cap);
  touch(bos.ss_cap, sizeof *bos.ss_cap);
  touch(bos.ss_id, sizeof *bos.ss_id);
  kfree(buf);
}

void config_one(const u8* in, u32 len) {
  if (len < 2) return;
  auto* udev = static_cast<usb_device*>(kzalloc(sizeof(usb_device), GFP_KERNEL));
  if (!udev) return;
  device_initialize(&udev->dev);
  udev->dev.release = release_fuzz_device;
  dev_set_name(&udev->dev, "fuzz-usb");
  static const usb_device_speed speeds[4] = {USB_SPEED_LOW, USB_SPEED_FULL, USB_SPEED_HIGH, USB_SPEED_SUPER};
  udev->speed = speeds[in[0] & 3];
  u32 size = len - 1;
  auto* buf = static_cast<u8*>(kmalloc(size, GFP_KERNEL));
  if (buf) {
    memcpy(buf, in + 1, size);
    usb_host_config config;
    memset(&config, 0, sizeof config);
    usb_parse_configuration(udev, 0, &config, buf, static_cast<int>(size));
    // The association descriptors kept point into the set: each must hold
    // all its fields there, as the interfaces' iad_ files read them.
    volatile u8 sink = 0;
    for (int i = 0; i < USB_MAXIADS && config.intf_assoc[i]; ++i) {
      const u8* iad = reinterpret_cast<const u8*>(config.intf_assoc[i]);
      for (u32 j = 0; j < sizeof(usb_interface_assoc_descriptor); ++j) sink = sink + iad[j];
    }
    // The device listing walks what the parser kept; a skip beyond any
    // text formats it all without copying it anywhere.
    usb_bus bus;
    memset(&bus, 0, sizeof bus);
    udev->config = &config;
    udev->descriptor.bNumConfigurations = 1;
    u32 no_buffer = 0;
    size_t room = 0;
    s64 skip = s64(1) << 40, offset = 0;
    usb_device_dump(&no_buffer, &room, &skip, &offset, udev, &bus, 1, 0, 1);
    udev->config = nullptr;
    for (int i = 0; i < USB_MAXINTERFACES; ++i)
      if (config.intf_cache[i]) kref_put(&config.intf_cache[i]->ref, usb_release_interface_cache);
    void* found = nullptr;
    __usb_get_extra_descriptor(buf, size, static_cast<u8>(in[0] >> 2), &found);
    kfree(buf);
  }
  bos_one(udev, in + 1, len - 1);
  put_device(&udev->dev);
}

}  // namespace

KTEST(fuzz_usb_config, descriptor_sets) {
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    config_one(in, static_cast<u32>(len));
    zs_fuzz_input_done();
  }
  kfree(in);
}

}  // namespace zelvo
