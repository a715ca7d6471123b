// Firmware images for drivers: looked up by name in the images built into
// the kernel, then in the firmware directories of the root file system,
// then asked of a user-space agent through a temporary device of the
// "firmware" class. Images are cached by name while any request holds them.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct device;
struct module;
struct page;
struct fw_buf;

struct firmware {
  u32 size;
  const u8* data;
  page** pages;  // the pages of an image loaded through user space
  fw_buf* buf;   // the cached image; null for a built-in one
};

// 0 and the image, or a negative error and null.
int request_firmware(const firmware** fw, const char* name, device* dev);
// Runs the request in a worker; cont gets the image (or null) and context.
int request_firmware_nowait(module* owner, bool uevent, const char* name, device* dev, u32 gfp, void* context,
                            void (*cont)(const firmware* fw, void* context));
void release_firmware(const firmware* fw);
// Keeps an image cached without a record / drops that hold.
int cache_firmware(const char* name);
int uncache_firmware(const char* name);

}  // namespace zelvo
