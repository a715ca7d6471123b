// Frame buffers: the record a display driver registers, the screen
// parameters exchanged with user programs, colour maps, video modes and the
// driver operations the core calls. The registry, the device file /dev/fbN,
// the class devices "fbN" and their attribute files are the core's.
#pragma once

#include <asm/atomic.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/notifier.h>
#include <zelvo/types.h>
#include <zelvo/workqueue.h>

namespace zelvo {

struct device;
struct device_class;
struct file;
struct module;
struct vm_area_struct;
struct fb_info;

inline constexpr u32 FB_MAJOR = 29;
inline constexpr int FB_MAX = 32;

// ---- ioctl requests ---------------------------------------------------------

inline constexpr u32 FBIOGET_VSCREENINFO = 0x4600;
inline constexpr u32 FBIOPUT_VSCREENINFO = 0x4601;
inline constexpr u32 FBIOGET_FSCREENINFO = 0x4602;
inline constexpr u32 FBIOGETCMAP = 0x4604;
inline constexpr u32 FBIOPUTCMAP = 0x4605;
inline constexpr u32 FBIOPAN_DISPLAY = 0x4606;
inline constexpr u32 FBIO_CURSOR = 0xC0484608;
inline constexpr u32 FBIOGET_CON2FBMAP = 0x460F;
inline constexpr u32 FBIOPUT_CON2FBMAP = 0x4610;
inline constexpr u32 FBIOBLANK = 0x4611;

// ---- flags ------------------------------------------------------------------

inline constexpr u32 FBINFO_MISC_USEREVENT = 0x10000;
inline constexpr u32 FBINFO_MISC_FIRMWARE = 0x80000;
inline constexpr u32 FBINFO_FOREIGN_ENDIAN = 0x100000;

inline constexpr u32 FB_ACTIVATE_NOW = 0;
inline constexpr u32 FB_ACTIVATE_TEST = 2;
inline constexpr u32 FB_ACTIVATE_MASK = 15;
inline constexpr u32 FB_ACTIVATE_ALL = 0x40;
inline constexpr u32 FB_ACTIVATE_FORCE = 0x80;
inline constexpr u32 FB_ACTIVATE_INV_MODE = 0x100;

inline constexpr u32 FB_VISUAL_MONO01 = 0;
inline constexpr u32 FB_VISUAL_MONO10 = 1;
inline constexpr u32 FB_VISUAL_TRUECOLOR = 2;
inline constexpr u32 FB_VISUAL_PSEUDOCOLOR = 3;

inline constexpr u32 FB_SYNC_HOR_HIGH_ACT = 1;
inline constexpr u32 FB_SYNC_VERT_HIGH_ACT = 2;
inline constexpr u32 FB_VMODE_INTERLACED = 1;
inline constexpr u32 FB_VMODE_DOUBLE = 2;
inline constexpr u32 FB_VMODE_MASK = 255;
inline constexpr u32 FB_VMODE_YWRAP = 256;

inline constexpr u32 FB_MODE_IS_DETAILED = 1;
inline constexpr u32 FB_MODE_IS_STANDARD = 2;
inline constexpr u32 FB_MODE_IS_VESA = 4;
inline constexpr u32 FB_MODE_IS_FIRST = 16;
inline constexpr u32 FB_MODE_IS_FROM_VAR = 32;

inline constexpr int FB_BLANK_UNBLANK = 0;
inline constexpr int FB_BLANK_NORMAL = 1;
inline constexpr int FB_BLANK_POWERDOWN = 4;

inline constexpr u32 FB_CAP_FOURCC = 1;
inline constexpr u32 FB_PIXMAP_DEFAULT = 1;
inline constexpr u32 FB_PIXMAP_IO = 4;
inline constexpr u32 FB_PIXMAP_SYNC = 256;
inline constexpr u32 FB_MISC_1ST_DETAIL = 2;

// Notifier events.
enum : u32 {
  FB_EVENT_MODE_CHANGE = 1,
  FB_EVENT_SUSPEND = 2,
  FB_EVENT_RESUME = 3,
  FB_EVENT_MODE_DELETE = 4,
  FB_EVENT_FB_REGISTERED = 5,
  FB_EVENT_FB_UNREGISTERED = 6,
  FB_EVENT_GET_CONSOLE_MAP = 7,
  FB_EVENT_SET_CONSOLE_MAP = 8,
  FB_EVENT_BLANK = 9,
  FB_EVENT_NEW_MODELIST = 10,
  FB_EVENT_MODE_CHANGE_ALL = 11,
  FB_EVENT_GET_REQ = 13,
  FB_EVENT_FB_UNBIND = 14,
  FB_EARLY_EVENT_BLANK = 16,
  FB_R_EARLY_EVENT_BLANK = 17,
};

// ---- records seen by user programs -------------------------------------------

struct fb_bitfield {
  u32 offset;
  u32 length;
  u32 msb_is_right;
};

struct fb_var_screeninfo {
  u32 res_x, res_y;
  u32 virtual_x, virtual_y;
  u32 offset_x, offset_y;
  u32 bits_per_pixel;
  u32 grayscale;
  fb_bitfield red, green, blue, alpha;
  u32 nonstandard;
  u32 activate;
  u32 height_mm, width_mm;
  u32 accel_flags;
  u32 pixel_clock;
  u32 left_margin, right_margin, upper_margin, lower_margin;
  u32 hsync_length, vsync_length;
  u32 sync_flags;
  u32 vmode_flags;
  u32 rotate;
  u32 colorspace;
  u32 reserved[4];
};
static_assert(sizeof(fb_var_screeninfo) == 160);
static_assert(__builtin_offsetof(fb_var_screeninfo, activate) == 84);
static_assert(__builtin_offsetof(fb_var_screeninfo, pixel_clock) == 100);
static_assert(__builtin_offsetof(fb_var_screeninfo, vmode_flags) == 132);

struct fb_fix_screeninfo {
  char id[16];
  u32 mem_start;
  u32 mem_len;
  u32 type;
  u32 type_detail;
  u32 visual;
  u16 pan_step_x;
  u16 pan_step_y;
  u16 wrap_step_y;
  u16 pad0;
  u32 line_length;
  u32 regs_start;
  u32 regs_len;
  u32 accel;
  u16 capabilities;
  u16 reserved[2];
  u16 pad1;
};
static_assert(sizeof(fb_fix_screeninfo) == 68);
static_assert(__builtin_offsetof(fb_fix_screeninfo, line_length) == 44);
static_assert(__builtin_offsetof(fb_fix_screeninfo, capabilities) == 60);

// The user form of a colour map: start, length and four user addresses.
struct fb_cmap_user {
  u32 start;
  u32 len;
  u32 red, green, blue, alpha;
};
static_assert(sizeof(fb_cmap_user) == 24);

struct fb_console_map {
  u32 console;
  u32 framebuffer;
};
static_assert(sizeof(fb_console_map) == 8);

// ---- kernel records ------------------------------------------------------------

struct fb_cmap {
  u32 start;
  u32 len;
  u16* red;
  u16* green;
  u16* blue;
  u16* alpha;
};

// A display timing. The "modes" attribute takes arrays of its 56-byte user
// form (fb_videomode_user); the kernel's own holds a native name pointer.
struct fb_videomode {
  const char* name;
  u32 refresh;
  u32 res_x, res_y;
  u32 pixel_clock;
  u32 left_margin, right_margin, upper_margin, lower_margin;
  u32 hsync_length, vsync_length;
  u32 sync_flags;
  u32 vmode_flags;
  u32 kind_flags;
};
inline constexpr u32 FB_VIDEOMODE_USER_SIZE = 56;

struct fb_modelist {
  list_head list;
  fb_videomode mode;
};

struct fb_monspecs {
  u32 h_freq_min, h_freq_max;
  u32 dot_clock_min, dot_clock_max;
  u16 v_freq_min, v_freq_max;
  u16 misc;
  u8 width_cm, height_cm;
};

struct fb_pixmap {
  u8* addr;
  u32 size;
  u32 offset;
  u32 buffer_align;
  u32 row_align;
  u32 access_align;
  u32 flags;
  u32 width_mask;
  u32 height_mask;
  void (*writeio)(fb_info*, void*, void*, u32);
  void (*readio)(fb_info*, void*, void*, u32);
};

struct fb_aperture {
  u32 base;
  u32 size;
};
struct fb_apertures {
  u32 count;
  fb_aperture ranges[];
};

struct fb_event {
  fb_info* info;
  void* data;
};

struct fb_caps {
  u32 x, y;
  u32 len;
  u32 flags;
};

struct fb_ops {
  module* owner;
  int (*open)(fb_info* info, int user);
  int (*release)(fb_info* info, int user);
  ssize_t (*read)(fb_info* info, u32 buf, size_t count, s64* pos);
  ssize_t (*write)(fb_info* info, u32 buf, size_t count, s64* pos);
  int (*check_var)(fb_var_screeninfo* var, fb_info* info);
  int (*set_par)(fb_info* info);
  int (*setcolreg)(u32 index, u32 red, u32 green, u32 blue, u32 alpha, fb_info* info);
  int (*setcmap)(fb_cmap* cmap, fb_info* info);
  int (*blank)(int level, fb_info* info);
  int (*pan_display)(fb_var_screeninfo* var, fb_info* info);
  // Drawing operations for the driver's other clients; the core leaves them.
  void (*fillrect)(fb_info* info, const void* rect);
  void (*copyarea)(fb_info* info, const void* area);
  void (*imageblit)(fb_info* info, const void* image);
  int (*cursor)(fb_info* info, void* cursor);
  void (*rotate)(fb_info* info, int angle);
  int (*sync)(fb_info* info);
  int (*ioctl)(fb_info* info, u32 cmd, u32 arg);
  int (*compat_ioctl)(fb_info* info, u32 cmd, u32 arg);
  int (*mmap)(fb_info* info, vm_area_struct* vma);
  void (*get_caps)(fb_info* info, fb_caps* caps, fb_var_screeninfo* var);
  void (*destroy)(fb_info* info);
};

struct fb_info {
  atomic_t refcount;
  int index;
  u32 flags;
  mutex lock;
  mutex mm_lock;
  fb_var_screeninfo var;
  fb_fix_screeninfo fix;
  fb_monspecs monitor;
  work_struct work;
  fb_pixmap pixmap;
  fb_pixmap sprite;
  fb_cmap cmap;
  list_head mode_list;
  fb_videomode* current_mode;
  const fb_ops* ops;
  device* parent;
  device* class_dev;
  int sysfs_flags;
  u8* mapped_mem;
  unsigned long mapped_len;
  void* driver_palette;
  u32 state;
  void* console_priv;
  void* driver_priv;
  fb_apertures* apertures;
};

inline constexpr u32 FBINFO_STATE_RUNNING = 0;
inline constexpr u32 FBINFO_STATE_SUSPENDED = 1;

// ---- the core ----------------------------------------------------------------------

extern fb_info* registered_fb[FB_MAX];
extern int num_registered_fb;
extern char* fb_mode_option;
extern device_class* fb_class;

fb_info* framebuffer_alloc(size_t size, device* parent);
void framebuffer_release(fb_info* info);
int register_framebuffer(fb_info* info);
int unregister_framebuffer(fb_info* info);
int unlink_framebuffer(fb_info* info);
void remove_conflicting_framebuffers(fb_apertures* a, const char* name, bool primary);
int fb_set_var(fb_info* info, fb_var_screeninfo* var);
int fb_pan_display(fb_info* info, fb_var_screeninfo* var);
int fb_blank(fb_info* info, int blank);
void fb_set_suspend(fb_info* info, int state);
bool lock_fb_info(fb_info* info);
inline void unlock_fb_info(fb_info* info) { mutex_unlock(&info->lock); }
int fb_register_client(notifier_block* nb);
int fb_unregister_client(notifier_block* nb);
int fb_notifier_call_chain(u32 val, void* v);
int fb_get_options(const char* name, char** option);
int video_setup(char* options);
int fb_get_color_depth(const fb_var_screeninfo* var, const fb_fix_screeninfo* fix);
void fb_pad_aligned_buffer(u8* dst, u32 d_pitch, const u8* src, u32 s_pitch, u32 height);
void fb_pad_unaligned_buffer(u8* dst, u32 d_pitch, const u8* src, u32 idx, u32 height, u32 shift_high,
                             u32 shift_low, u32 mod);
u8* fb_get_buffer_offset(fb_info* info, fb_pixmap* buf, u32 size);
int fb_show_logo(fb_info* info, int rotate);
int fb_prepare_logo(fb_info* info, int rotate);
int fb_new_modelist(fb_info* info);
int fbmem_init();

// Drops a reference taken by an open; the last one calls destroy.
void put_fb_info(fb_info* info);

// ---- attributes (fbsysfs) -----------------------------------------------------------

int fb_init_device(fb_info* info);
void fb_cleanup_device(fb_info* info);
// The mode line of a mode ("U:640x480p-60\n") into buf; its length.
int mode_string(char* buf, size_t size, const fb_videomode* mode);

// ---- colour maps --------------------------------------------------------------

int fb_alloc_cmap_gfp(fb_cmap* cmap, int len, int transp, u32 flags);
int fb_alloc_cmap(fb_cmap* cmap, int len, int transp);
void fb_dealloc_cmap(fb_cmap* cmap);
int fb_copy_cmap(const fb_cmap* from, fb_cmap* to);
int fb_cmap_to_user(const fb_cmap* from, fb_cmap_user* to);
int fb_set_cmap(fb_cmap* cmap, fb_info* info);
int fb_set_user_cmap(fb_cmap_user* cmap, fb_info* info);
const fb_cmap* fb_default_cmap(int len);
void fb_invert_cmaps();

// ---- video modes -----------------------------------------------------------------

inline constexpr int MODEDB_SIZE = 60;
extern const fb_videomode modedb[MODEDB_SIZE];

void fb_var_to_videomode(fb_videomode* mode, const fb_var_screeninfo* var);
void fb_videomode_to_var(fb_var_screeninfo* var, const fb_videomode* mode);
bool fb_mode_is_equal(const fb_videomode* a, const fb_videomode* b);
int fb_add_videomode(const fb_videomode* mode, list_head* head);
void fb_delete_videomode(const fb_videomode* mode, list_head* head);
void fb_destroy_modelist(list_head* head);
void fb_videomode_to_modelist(const fb_videomode* modedb, int num, list_head* head);
const fb_videomode* fb_match_mode(const fb_var_screeninfo* var, list_head* head);
const fb_videomode* fb_find_best_mode(const fb_var_screeninfo* var, list_head* head);
const fb_videomode* fb_find_nearest_mode(const fb_videomode* mode, list_head* head);
const fb_videomode* fb_find_best_display(const fb_monspecs* mon, list_head* head);
int fb_validate_mode(const fb_var_screeninfo* var, fb_info* info);
int fb_find_mode(fb_var_screeninfo* var, fb_info* info, const char* mode_option, const fb_videomode* db,
                 u32 dbsize, const fb_videomode* default_mode, u32 default_bpp);
// Refresh rate of a mode's timing in Hz; 0 when the pixel clock or a total is 0.
u32 fb_mode_refresh(const fb_videomode* mode);
int fb_find_mode_cvt(fb_videomode* mode, int margins, int rb);

}  // namespace zelvo
