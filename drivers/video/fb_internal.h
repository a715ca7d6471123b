// What the framebuffer core's files share among themselves.
#pragma once

#include <zelvo/fb.h>
#include <zelvo/mutex.h>

namespace zelvo {

struct seq_operations;

inline constexpr u32 FBPIXMAPSIZE = 8192;

// Orders registration, unregistration, open-time lookup and the /proc walk.
extern mutex registration_lock;
extern const seq_operations proc_fb_seq_ops;

// The record in slot idx with a reference taken, or null.
fb_info* get_fb_info(u32 idx);
// Creates /proc/fb and registers major 29; the latter's result.
void fb_proc_init();
int fb_chrdev_init();
// Forgets every "video=" value (for tests).
void fb_options_reset();

}  // namespace zelvo
