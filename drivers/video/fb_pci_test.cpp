// A display driver for the board's PCI display function, written as test
// code (the image has none), and a MIPS program drawing on it through
// /dev/fbN: colour map, panning and blanking as the display sees them, and
// a render of the program's test pattern.
#include <asm/io.h>
#include <zelvo/errno.h>
#include <zelvo/fb.h>
#include <zelvo/fb_ktest_seam.h>
#include <zelvo/ktest.h>
#include <zelvo/pci.h>
#include <zelvo/pci_ktest_seam.h>
#include <zelvo/string.h>

#include "../../arch/mips/pci/ktest_board_pci.h"
#include "fb_ktest.h"

namespace zelvo {
namespace {

constexpr int SLOT = 6;
constexpr u32 VENDOR = 0x1B7E, DEVICE = 0x3800;

enum : u32 { R_WIDTH = 0x00, R_HEIGHT = 0x04, R_DEPTH = 0x08, R_LINE = 0x0C, R_START = 0x10, R_BLANK = 0x14,
             R_PAL_INDEX = 0x18, R_PAL_DATA = 0x1C };

struct display {
  fb_info* info;
  u8* regs;
};

display* of(fb_info* info) { return static_cast<display*>(info->driver_priv); }

int disp_check_var(fb_var_screeninfo* var, fb_info* info) {
  u32 bpp = var->bits_per_pixel;
  if (bpp != 8 && bpp != 16 && bpp != 32) return -EINVAL;
  if (!var->res_x || !var->res_y || var->res_x > 640 || var->res_y > 480) return -EINVAL;
  if (var->virtual_x < var->res_x) var->virtual_x = var->res_x;
  if (var->virtual_y < var->res_y) var->virtual_y = var->res_y;
  if (var->virtual_x > 1024 || u64{var->virtual_x} * var->virtual_y * (bpp / 8) > info->fix.mem_len) return -EINVAL;
  var->red = var->green = var->blue = {0, 8, 0};
  if (bpp == 16) {
    var->red = {11, 5, 0};
    var->green = {5, 6, 0};
    var->blue = {0, 5, 0};
  } else if (bpp == 32) {
    var->red = {16, 8, 0};
    var->green = {8, 8, 0};
    var->blue = {0, 8, 0};
  }
  return 0;
}

u32 line_length(const fb_var_screeninfo& v) { return v.virtual_x * (v.bits_per_pixel / 8); }

void start_at(fb_info* info, const fb_var_screeninfo& v) {
  writel(v.offset_y * line_length(info->var) + v.offset_x * (info->var.bits_per_pixel / 8), of(info)->regs + R_START);
}

int disp_set_par(fb_info* info) {
  u8* r = of(info)->regs;
  info->fix.line_length = line_length(info->var);
  info->fix.visual = info->var.bits_per_pixel == 8 ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;
  writel(info->var.res_x, r + R_WIDTH);
  writel(info->var.res_y, r + R_HEIGHT);
  writel(info->var.bits_per_pixel, r + R_DEPTH);
  writel(info->fix.line_length, r + R_LINE);
  start_at(info, info->var);
  return 0;
}

int disp_setcolreg(u32 i, u32 red, u32 green, u32 blue, u32, fb_info* info) {
  if (i >= 256) return 1;
  u8* r = of(info)->regs;
  writel(i, r + R_PAL_INDEX);
  writel((red >> 8) << 16 | (green >> 8) << 8 | blue >> 8, r + R_PAL_DATA);
  return 0;
}

int disp_blank(int level, fb_info* info) {
  writel(level ? 1 : 0, of(info)->regs + R_BLANK);
  return 0;
}

int disp_pan(fb_var_screeninfo* var, fb_info* info) {
  start_at(info, *var);
  return 0;
}

const fb_ops disp_ops = {
    .check_var = disp_check_var,
    .set_par = disp_set_par,
    .setcolreg = disp_setcolreg,
    .blank = disp_blank,
    .pan_display = disp_pan,
};

int disp_probe(pci_dev* dev, const pci_device_id*) {
  int err = pci_enable_device(dev);
  if (err) return err;
  fb_info* info = framebuffer_alloc(sizeof(display), &dev->dev);
  if (!info) return -ENOMEM;
  display* d = of(info);
  d->info = info;
  u32 mem = pci_resource_start(dev, 0), mem_len = pci_resource_len(dev, 0);
  u32 regs = pci_resource_start(dev, 1), regs_len = pci_resource_len(dev, 1);
  info->mapped_mem = static_cast<u8*>(ioremap(mem, mem_len));
  d->regs = static_cast<u8*>(ioremap(regs, regs_len));
  strncpy(info->fix.id, "boarddisplay", sizeof info->fix.id);
  info->fix.mem_start = mem;
  info->fix.mem_len = mem_len;
  info->fix.regs_start = regs;
  info->fix.regs_len = regs_len;
  info->fix.pan_step_y = 1;
  info->ops = &disp_ops;
  info->var.res_x = info->var.virtual_x = 64;
  info->var.res_y = 48;
  info->var.virtual_y = 96;
  info->var.bits_per_pixel = 32;
  disp_check_var(&info->var, info);
  disp_set_par(info);
  fb_alloc_cmap(&info->cmap, 256, 0);
  err = register_framebuffer(info);
  if (err) return err;
  pci_set_drvdata(dev, info);
  return 0;
}

void disp_remove(pci_dev* dev) {
  auto* info = static_cast<fb_info*>(pci_get_drvdata(dev));
  unregister_framebuffer(info);
  iounmap(info->mapped_mem);
  iounmap(of(info)->regs);
  fb_dealloc_cmap(&info->cmap);
  framebuffer_release(info);
  pci_disable_device(dev);
}

const pci_device_id disp_ids[] = {{VENDOR, DEVICE, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {}};
pci_driver disp_driver = {.name = "boarddisplay", .id_table = disp_ids, .probe = disp_probe, .remove = disp_remove};

// Puts the display in the slot, scans it and binds the driver.
pci_dev* display_up() {
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  if (zs_ktest_pci_function("slot=6 vendor=0x1B7E device=0x3800 class=0x038000 bar0=mem32p:0x100000 "
                            "bar1=mem32:0x1000 model=display"))
    return nullptr;
  pci_bus* bus = srvt_pci23_controller.bus;
  pci_dev* found = nullptr;
  ktest::run_in_thread(
      [&] {
        pci_rescan_bus(bus);
        pci_register_driver(&disp_driver);
        found = pci_get_slot(bus, PCI_DEVFN(SLOT, 0));
        if (found) pci_dev_put(found);
      },
      1000000, ktest::tick_once);
  return found;
}

void display_down(pci_dev* d) {
  ktest::run_in_thread(
      [d] {
        pci_unregister_driver(&disp_driver);
        if (d) pci_stop_and_remove_bus_device(d);
      },
      1000000, ktest::tick_once);
  zs_ktest_pci_clear();
}

KTEST(fb_pci, a_program_draws_a_test_pattern_on_the_board_display) {
  ktest::board_pci_up();
  ktest::fb_up();
  ktest::program_root v;
  pci_dev* d = display_up();
  KASSERT(d);
  auto* info = static_cast<fb_info*>(pci_get_drvdata(d));
  KASSERT(info);
  KEXPECT_EQ(zs_ktest_pci_display_reg(SLOT, R_DEPTH), 32u);
  char slot[4];
  snprintf(slot, sizeof slot, "%d", info->index);
  {
    ktest::program_run run(v.env, "fb_draw", slot);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), "");
    KEXPECT_EQ(run.status, 0);
  }
  // The display as the program left it: 8 bits through the colour map.
  KEXPECT_EQ(zs_ktest_pci_display_reg(SLOT, R_WIDTH), 64u);
  KEXPECT_EQ(zs_ktest_pci_display_reg(SLOT, R_HEIGHT), 48u);
  KEXPECT_EQ(zs_ktest_pci_display_reg(SLOT, R_DEPTH), 8u);
  KEXPECT_EQ(zs_ktest_pci_display_reg(SLOT, R_LINE), 64u);
  KEXPECT_EQ(zs_ktest_pci_display_reg(SLOT, R_START), 0u);
  KEXPECT_EQ(zs_ktest_pci_display_reg(SLOT, R_BLANK), 0u);
  const u32 palette[4] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
  for (int i = 0; i < 4; ++i) KEXPECT_EQ(zs_ktest_pci_display_palette(SLOT, i), palette[i]);
  KEXPECT_EQ(readb(info->mapped_mem + 17), 1);
  KEXPECT_EQ(readb(info->mapped_mem + 40 * 64 + 17), 2);
  // With ZELVO_DISPLAY_PNG set, the model renders this picture as it goes.
  display_down(d);
}

}  // namespace
}  // namespace zelvo
