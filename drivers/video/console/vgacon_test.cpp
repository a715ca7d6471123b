// The VGA text console on the board's VGA adapter model: detection from
// the screen description, the consoles taken over and given back, text
// from a MIPS program as the adapter shows it, hardware scrolling with wrap
// and scroll-back, cursor shapes, resizes, palette, blanking and fonts,
// among them a font of Debian's console data.
#include <asm/io.h>
#include <zelvo/consolemap.h>
#include <zelvo/screen_info.h>
#include <zelvo/vga_ktest_seam.h>

#include "../../../fs/ktest_busybox.h"
#include "../../../fs/ktest_user.h"
#include "../../tty/vt/ktest_vt.h"
#include <zelvo/ktest_log.h>

namespace zelvo {

using namespace ktest_vt;
using ktest_tty::in_thread;

namespace {

constexpr u32 VGA_TEXT_KADDR = 0xB00B8000u;

struct screen_info vga_80x25() {
  struct screen_info si = {};
  si.orig_video_mode = 3;
  si.orig_video_cols = 80;
  si.orig_video_lines = 25;
  si.orig_video_isVGA = 1;
  si.orig_video_points = 16;
  return si;
}

// The port base before the adapter took it: none, or the PCI bus's I/O
// window once an earlier test has brought the board's bus up.
u32 saved_port_base;
bool port_base_taken;

// The adapter attached, its registers at the port base, and the given
// description.
void adapter(const struct screen_info& si, bool present = true) {
  zs_ktest_vga_attach(present);
  if (!port_base_taken) saved_port_base = mips_io_port_base;
  port_base_taken = true;
  mips_io_port_base = KSEG1ADDR(ZS_KTEST_VGA_PORTS);
  screen_info = si;
}

// The adapter gone and the port base given back, so that later I/O-port
// users (PCI cards' I/O BARs) reach their own ports again.
void no_adapter() {
  screen_info = {};
  if (port_base_taken) mips_io_port_base = saved_port_base;
  port_base_taken = false;
}

u32 crtc(int reg) { return zs_ktest_vga_reg('c', reg); }
u32 display_start() { return crtc(0x0C) << 8 | crtc(0x0D); }
u32 cursor_address() { return crtc(0x0E) << 8 | crtc(0x0F); }

// Every console on the VGA console for the fixture's life, given back to
// the dummy console afterwards.
struct vga_consoles {
  int err;
  explicit vga_consoles(const struct screen_info& si = vga_80x25()) {
    vt_up();
    adapter(si);
    err = take_over_console(&vga_con, 0, MAX_NR_CONSOLES - 1, 1);
  }
  ~vga_consoles() {
    take_over_console(&dummy_con, 0, MAX_NR_CONSOLES - 1, 1);
    give_up_console(&vga_con);
    no_adapter();
  }
  vc_data* fg() { return vc_cons[fg_console].d; }
};

// The visible console's cells as vcsa reads them equal the text memory at
// the display start.
bool vcsa_matches_adapter(u32 console) {
  screen s;
  if (!s.read(console)) return false;
  u8 text[80 * 25 * 2];
  zs_ktest_vga_text(display_start() * 2, text, sizeof text);
  return s.rows == 25 && s.cols == 80 && memcmp(text, s.cells, sizeof text) == 0;
}

// The characters of a row of text memory from the display start.
bool adapter_row_shows(u32 row, const char* what) {
  char text[160];
  zs_ktest_vga_text((display_start() + row * 80) * 2, reinterpret_cast<u8*>(text), sizeof text);
  for (u32 i = 0; what[i]; ++i)
    if (text[2 * i] != what[i]) return false;
  return true;
}

}  // namespace

KTEST(vgacon, start_up_names_the_adapter_the_description_describes) {
  vt_up();
  struct screen_info vga = vga_80x25(), mda = vga, cga = vga, ega = vga, egam = vga, gfx = vga, lfb = vga;
  mda.orig_video_mode = egam.orig_video_mode = 7;
  mda.orig_video_ega_bx = cga.orig_video_ega_bx = 0x10;
  ega.orig_video_isVGA = 0;
  gfx.orig_video_mode = 0x12;
  lfb.orig_video_isVGA = 0x23;
  const struct {
    struct screen_info si;
    bool present;
    const char* desc;
  } cases[] = {
      {{}, true, "dummy device"},      // never filled: this board
      {gfx, true, "dummy device"},     // a graphics mode
      {lfb, true, "dummy device"},     // a linear frame buffer
      {vga, false, "dummy device"},    // memory that does not answer
      {vga, true, "VGA+"},
      {ega, true, "EGA"},
      {cga, true, "*CGA"},
      {mda, true, "*MDA"},
      {egam, true, "EGA+"},
  };
  for (const auto& c : cases) {
    adapter(c.si, c.present);
    if (c.si.orig_video_mode == 7) {
      // A monochrome adapter: CRT ports at 0x3B4, memory at 0xB0000.
      __raw_writeb(0x66, mips_io_port_base + 0x3C2);
      __raw_writeb(6, mips_io_port_base + 0x3CE);
      __raw_writeb(0x0A, mips_io_port_base + 0x3CF);
    }
    conswitchp = &vga_con;
    KEXPECT_STREQ(vga_con.con_startup(), c.desc);
    KEXPECT_EQ(conswitchp == &dummy_con, !strcmp(c.desc, "dummy device"));
    // The probe leaves the first cells as it found them.
    u8 first[4];
    zs_ktest_vga_text(0, first, 4);
    KEXPECT_EQ(first[0] | first[1] | first[2] | first[3], 0);
  }
  conswitchp = &dummy_con;
  no_adapter();

  // A VGA gets its attribute palette pointed at DAC entries 0 to 15 and the
  // consoles' colours in the DAC; the display is on again afterwards.
  adapter(vga);
  vga_con.con_startup();
  for (int i = 0; i < 16; ++i) KEXPECT_EQ(zs_ktest_vga_reg('a', i), static_cast<u32>(i));
  KEXPECT_EQ(zs_ktest_vga_reg('d', color_table[1]), 0x2A0000u);  // red
  KEXPECT_EQ(zs_ktest_vga_reg('d', color_table[11]), 0x3F3F15u);  // bright yellow
  conswitchp = &dummy_con;
  no_adapter();
}

KTEST(vgacon, consoles_taken_over_show_in_video_memory_and_are_given_back) {
  u64 mark = ktest::log_mark();
  {
    vga_consoles vga;
    KASSERT_EQ(vga.err, 0);
    KEXPECT(strstr(ktest::log_since(mark), "Console: switching to colour VGA+ 80x25"));
    vc_data* vc = vga.fg();
    KEXPECT_EQ(vc->vc_sw, &vga_con);
    KEXPECT_EQ(vc->vc_scan_lines, 400u);
    KEXPECT_EQ(vc->vc_origin, vc_addr(from_kaddr<u16>(VGA_TEXT_KADDR)));
    in_thread([] {
      console_tty con(fg_console + 1);
      con.put("\033[H\033[Jhello, adapter");
      KEXPECT(adapter_row_shows(0, "hello, adapter"));
      KEXPECT(vcsa_matches_adapter(0));
      // The cursor register follows the console's cursor.
      KEXPECT_EQ(cursor_address(), display_start() + 14);
    });
  }
  // Given back: the console keeps what was on the screen, in its own buffer.
  vc_data* vc = vc_cons[fg_console].d;
  KEXPECT_EQ(vc->vc_sw, &dummy_con);
  KEXPECT_EQ(vc->vc_origin, vc_addr(vc->vc_screenbuf));
  screen s;
  KASSERT(s.read(0));
  KEXPECT(s.shows(0, 0, "hello, adapter"));
}

KTEST(vgacon, a_program_draws_coloured_text_that_the_adapter_shows) {
  ktest::ramfs_type();
  vga_consoles vga;
  KASSERT_EQ(vga.err, 0);
  KASSERT_EQ(fg_console, 0);
  ktest::exec_env env;
  ktest::program_run run(env, "vt_vga");
  for (int i = 0; i < 5; ++i) {
    ktest::run_in_thread([] {}, 1000, ktest::tick_once);
    flush_scheduled_work();
  }
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
  // 30 lines on 25 rows: the display start moved on by five rows.
  KEXPECT_EQ(display_start(), 5u * 80);
  KEXPECT(vcsa_matches_adapter(0));
  KEXPECT_EQ(cursor_address(), display_start() + 24 * 80 + 31);
  // The underline cursor of a 16-line font: scan lines 13 to 14.
  KEXPECT_EQ(crtc(0x0A) & 0x1F, 13u);
  KEXPECT_EQ(crtc(0x0B) & 0x1F, 14u);
  // The font went into plane 2.
  u8 glyph[32];
  zs_ktest_vga_font(0xDB * 32, glyph, sizeof glyph);
  KEXPECT_EQ(glyph[0], 0xFF);
  KEXPECT_EQ(glyph[15], 0xFF);
  KEXPECT_EQ(glyph[16], 0);
  const char* png = zs_ktest_vga_png_path();
  if (*png) KEXPECT_EQ(zs_ktest_vga_render(png), 0);
}

KTEST(vgacon, scrolling_wraps_in_video_memory_and_keeps_scroll_back) {
  vga_consoles vga;
  KASSERT_EQ(vga.err, 0);
  KASSERT_EQ(fg_console, 0);
  in_thread([] {
    console_tty con(1);
    con.put("\033[H\033[J");
    char line[16];
    for (int i = 0; i < 260; ++i) {
      snprintf(line, sizeof line, i ? "\r\nL%03d" : "L%03d", i);
      con.put(line);
    }
    // 235 scrolls of a 4000-byte screen in 32 KB: the 180th copied the
    // screen back to the start of video memory.
    KEXPECT_EQ(display_start(), 55u * 80);
    KEXPECT(adapter_row_shows(0, "L235"));
    KEXPECT(adapter_row_shows(24, "L259"));
    KEXPECT(vcsa_matches_adapter(0));
    vc_data* vc = con.vc();
    // Scroll-back: 10 lines within the wrapped screen, then 50 more, back
    // into what was left before the wrap.
    scrollback(vc, 10);
    flush_scheduled_work();
    KEXPECT_EQ(display_start(), 45u * 80);
    KEXPECT(adapter_row_shows(0, "L225"));
    scrollback(vc, 50);
    flush_scheduled_work();
    KEXPECT(adapter_row_shows(0, "L175"));
    KEXPECT_EQ(display_start(), 28000u / 2);
    // Far back is bounded by the oldest line kept.
    scrollback(vc, 1000);
    flush_scheduled_work();
    u32 oldest = display_start();
    scrollback(vc, 10);
    flush_scheduled_work();
    KEXPECT_EQ(display_start(), oldest);
    // Output returns to the live screen.
    con.put("!");
    KEXPECT_EQ(display_start(), 55u * 80);
    KEXPECT(adapter_row_shows(24, "L259!"));
    // Reverse scrolls at the top move the display start back, and past
    // the start of memory the screen moves to the end of it.
    con.put("\033[H\033M\033M\033M");
    KEXPECT_EQ(display_start(), 52u * 80);
    KEXPECT(adapter_row_shows(2, "    "));
    KEXPECT(adapter_row_shows(3, "L235"));
    for (int i = 0; i < 49; ++i) con.put("\033M");
    con.put("TOP");
    for (int i = 0; i < 8; ++i) con.put("\033M");
    KEXPECT_EQ(display_start(), (0x8000u - 4000 - 4 * 160) / 2);
    KEXPECT(adapter_row_shows(7, "    "));
    KEXPECT(adapter_row_shows(8, "TOP"));
    KEXPECT(vcsa_matches_adapter(0));
  });
}

KTEST(vgacon, cursor_shapes_follow_the_font_height) {
  vga_consoles vga;
  KASSERT_EQ(vga.err, 0);
  vc_data* vc = vga.fg();
  const struct {
    u32 height, type, from, to;
  } cases[] = {
      {16, CUR_UNDERLINE, 13, 14}, {8, CUR_UNDERLINE, 6, 7}, {16, 3, 10, 14}, {16, 4, 8, 14},
      {16, 5, 5, 14},               {14, 7, 1, 14},            {16, CUR_NONE, 31, 30},
  };
  u32 saved_type = vc->vc_cursor_type, saved_height = vc->vc_font.height;
  for (const auto& c : cases) {
    console_lock();
    vc->vc_font.height = c.height;
    vc->vc_cursor_type = c.type;
    vga_con.con_cursor(vc, CM_DRAW);
    console_unlock();
    KEXPECT_EQ(crtc(0x0A) & 0x1F, c.from);
    KEXPECT_EQ(crtc(0x0B) & 0x1F, c.to);
    // The bits above the shape are kept.
    KEXPECT_EQ(crtc(0x0B) & 0xE0, 0u);
  }
  console_lock();
  vga_con.con_cursor(vc, CM_ERASE);
  console_unlock();
  KEXPECT_EQ(crtc(0x0A) & 0x1F, 31u);
  KEXPECT_EQ(crtc(0x0B) & 0x1F, 30u);
  vc->vc_cursor_type = saved_type;
  vc->vc_font.height = saved_height;
}

KTEST(vgacon, resizes_the_adapter_cannot_show_are_refused_or_ignored) {
  vga_consoles vga;
  KASSERT_EQ(vga.err, 0);
  vc_data* vc = vga.fg();
  console_lock();
  // The kernel's own request is refused; one from user space is accepted
  // and changes nothing on the adapter.
  KEXPECT_EQ(vc_resize(vc, 81, 25), -EINVAL);
  KEXPECT_EQ(vc_resize(vc, 82, 25), -EINVAL);
  KEXPECT_EQ(vc_resize(vc, 80, 26), -EINVAL);
  KEXPECT_EQ(vga_con.con_resize(vc, 32767, 25, 1), 0);
  KEXPECT_EQ(crtc(0x01), 79u);
  // A smaller screen is programmed: columns, offset and scan lines.
  KEXPECT_EQ(vc_resize(vc, 40, 20), 0);
  KEXPECT_EQ(crtc(0x01), 39u);
  KEXPECT_EQ(crtc(0x13), 20u);
  u32 lines = crtc(0x12) | (crtc(0x07) & 2) << 7 | (crtc(0x07) & 0x40) << 3;
  KEXPECT_EQ(lines, 20u * 16 - 1);
  // Write protection of the timing registers is back on.
  KEXPECT_EQ(crtc(0x11) & 0x80, 0x80u);
  KEXPECT_EQ(vc_resize(vc, 80, 25), 0);
  KEXPECT_EQ(crtc(0x01), 79u);
  console_unlock();
}

KTEST(vgacon, palette_and_blanking_reach_the_adapter) {
  vga_consoles vga;
  KASSERT_EQ(vga.err, 0);
  vc_data* vc = vga.fg();
  console_lock();
  vc->vc_palette[3 * 1] = 0x40;
  vc->vc_palette[3 * 1 + 1] = 0x80;
  vc->vc_palette[3 * 1 + 2] = 0xFC;
  set_palette(vc);
  KEXPECT_EQ(zs_ktest_vga_reg('d', color_table[1]), 0x10203Fu);
  // Level 1 blanks through the palette and gives it back.
  KEXPECT_EQ(vga_con.con_blank(vc, 1, 0), 0);
  for (int i = 0; i < 16; ++i) KEXPECT_EQ(zs_ktest_vga_reg('d', i), 0u);
  KEXPECT_EQ(vga_con.con_set_palette(vc, color_table), -EINVAL);
  KEXPECT_EQ(vga_con.con_blank(vc, 0, 0), 0);
  KEXPECT_EQ(zs_ktest_vga_reg('d', color_table[1]), 0x10203Fu);
  // Level 4 switches the screen off and suspends both syncs; unblanking
  // restores exactly the registers it saved.
  const int saved_crtc[] = {0x00, 0x01, 0x04, 0x05, 0x07, 0x10, 0x11, 0x17};
  u32 before[8];
  for (int i = 0; i < 8; ++i) before[i] = crtc(saved_crtc[i]);
  u32 clocking = zs_ktest_vga_reg('s', 1), misc = zs_ktest_vga_reg('m', 0);
  KEXPECT_EQ(vga_con.con_blank(vc, 4, 0), 0);
  KEXPECT_EQ(zs_ktest_vga_reg('s', 1), clocking | 0x20);
  KEXPECT_EQ(crtc(0x10), 0xFFu);
  KEXPECT_EQ(crtc(0x11), 0x40u);
  KEXPECT_EQ(crtc(0x07), before[4] | 0x84);
  KEXPECT_EQ(crtc(0x04), 0xFFu);
  KEXPECT_EQ(crtc(0x05), 0u);
  KEXPECT_EQ(vga_con.con_blank(vc, 0, 0), 1);
  for (int i = 0; i < 8; ++i) KEXPECT_EQ(crtc(saved_crtc[i]), before[i]);
  KEXPECT_EQ(zs_ktest_vga_reg('s', 1), clocking);
  KEXPECT_EQ(zs_ktest_vga_reg('m', 0), misc);
  reset_palette(vc);
  console_unlock();
}

KTEST(vgacon, fonts_go_to_plane_2_and_512_glyphs_take_the_intensity_bit) {
  vga_consoles vga;
  KASSERT_EQ(vga.err, 0);
  vc_data* vc = vga.fg();
  u8* data = static_cast<u8*>(kzalloc(512 * 32, GFP_KERNEL));
  for (u32 i = 0; i < 512 * 32; ++i) data[i] = static_cast<u8>(i * 7 + i / 32);
  console_font font = {8, 16, 512, data};
  console_lock();
  KEXPECT_EQ(vga_con.con_font_set(vc, &font, 0), 0);
  console_unlock();
  u8 plane[32];
  zs_ktest_vga_font(0x41 * 32, plane, 32);
  KEXPECT(!memcmp(plane, data + 0x41 * 32, 32));
  zs_ktest_vga_font(0x4000 + 0x41 * 32, plane, 32);
  KEXPECT(!memcmp(plane, data + (256 + 0x41) * 32, 32));
  KEXPECT_EQ(zs_ktest_vga_reg('s', 3), 4u);
  KEXPECT_EQ(zs_ktest_vga_reg('a', 0x12), 7u);
  KEXPECT_EQ(vc->vc_hi_font_mask, 0x0800);
  // Text access is back: the graphics controller maps 0xB8000 in odd/even.
  KEXPECT_EQ(zs_ktest_vga_reg('g', 6), 0x0Eu);
  KEXPECT_EQ(zs_ktest_vga_reg('s', 4), 3u);

  // Read back through the adapter.
  u8* back = static_cast<u8*>(kzalloc(512 * 32, GFP_KERNEL));
  console_font got = {0, 0, 0, back};
  console_lock();
  KEXPECT_EQ(vga_con.con_font_get(vc, &got), 0);
  console_unlock();
  KEXPECT_EQ(got.charcount, 512u);
  KEXPECT_EQ(got.height, 16u);
  KEXPECT(!memcmp(back, data, 512 * 32));

  // Wrong widths and counts are refused; 256 glyphs restore the plane
  // enable and the mask.
  console_font bad = {9, 16, 256, data};
  console_lock();
  KEXPECT_EQ(vga_con.con_font_set(vc, &bad, 0), -EINVAL);
  bad = {8, 16, 300, data};
  KEXPECT_EQ(vga_con.con_font_set(vc, &bad, 0), -EINVAL);
  font.charcount = 256;
  KEXPECT_EQ(vga_con.con_font_set(vc, &font, 0), 0);
  console_unlock();
  KEXPECT_EQ(zs_ktest_vga_reg('a', 0x12), 0x0Fu);
  KEXPECT_EQ(zs_ktest_vga_reg('s', 3), 0u);
  KEXPECT_EQ(vc->vc_hi_font_mask, 0);
  kfree(back);
  kfree(data);
}

// A PSF font of Debian's console data (tools/checks/font_psf.sh puts it in
// the test's input directory as "font.psf"): a MIPS program loads it
// through PIO_FONTX, reads it back and shows every glyph, and the
// adapter's plane 2 holds the glyphs.
KTEST(vgacon, a_debian_font_loaded_by_a_program_reads_back_and_shows) {
  s64 size = zs_ktest_host_program_size("font.psf");
  if (size <= 0) return;  // only with the host check
  vga_consoles vga;
  KASSERT_EQ(vga.err, 0);
  KASSERT_EQ(fg_console, 0);
  ktest::busybox bb;
  KASSERT(bb.present());
  KASSERT(bb.add_user_program("vt_font_psf"));
  KASSERT(ktest::busybox::add_host_file("font.psf", "/tmp/font.psf"));
  ktest::busybox::run r(bb, "vt_font_psf", "/tmp/font.psf");
  KEXPECT(r.ended);
  KEXPECT_STREQ(r.output(), "");
  KEXPECT_EQ(r.status, 0);
  u8 head[4];
  KASSERT_EQ(zs_ktest_host_program_read("font.psf", 0, head, 4), 4u);
  u32 count = head[2] & 1 ? 512 : 256, height = head[3];
  u8 from_file[32], in_plane[32];
  const u32 checked[] = {0x41u, count - 1};
  for (u32 g : checked) {
    KASSERT_EQ(zs_ktest_host_program_read("font.psf", 4 + g * height, from_file, height), height);
    zs_ktest_vga_font((g >= 256 ? 0x4000 : 0) + (g & 255) * 32, in_plane, 32);
    KEXPECT(!memcmp(from_file, in_plane, height));
  }
  const char* png = zs_ktest_vga_png_path();
  if (*png) KEXPECT_EQ(zs_ktest_vga_render(png), 0);

  // The console gets 256 glyphs and the default map back for later tests.
  u8* glyphs = static_cast<u8*>(kzalloc(256 * 32, GFP_KERNEL));
  for (u32 g = 0; g < 256; ++g) zs_ktest_host_program_read("font.psf", 4 + g * height, glyphs + g * 32, height);
  console_font_op op = {KD_FONT_OP_SET, 0, 8, height, 256, ktest::uaddr(glyphs)};
  KEXPECT_EQ(con_font_op(vga.fg(), &op), 0);
  console_lock();
  KEXPECT_EQ(con_set_default_unimap(vga.fg()), 0);
  console_unlock();
  kfree(glyphs);
}

}  // namespace zelvo
