// Console records, resizing, switching, the display-driver registry, the
// blanker, the kernel-message console, cursors, fonts, unicode maps and the
// command-line parameters.
#include <zelvo/consolemap.h>
#include <zelvo/device.h>
#include <zelvo/init.h>
#include <zelvo/keyboard.h>
#include <zelvo/moduleparam.h>
#include <zelvo/selection.h>

#include "ktest_vt.h"

namespace zelvo {

using namespace ktest_tty;
using namespace ktest_vt;

namespace {

// An attribute of a device, as sysfs shows it.
const char* show_attr(device* dev, const char* name) {
  static char text[64];
  text[0] = 0;
  device_attribute* attr = dev ? device_find_attribute(dev, name) : nullptr;
  if (!attr) return "(none)";
  char* page = static_cast<char*>(kzalloc(4096, GFP_KERNEL));
  long n = attr->show(dev, attr, page);
  strlcpy(text, page, n > 0 && n < 63 ? static_cast<size_t>(n) + 1 : 1);
  kfree(page);
  return text;
}

u16 cell(vc_data* vc, u32 row, u32 col) { return vc->vc_screenbuf[row * vc->vc_cols + col]; }

bool row_starts(vc_data* vc, u32 row, const char* text) {
  for (u32 i = 0; text[i]; ++i)
    if ((cell(vc, row, i) & 0xff) != static_cast<u8>(text[i])) return false;
  return true;
}

}  // namespace

KTEST(vt_core, consoles_allocate_on_open_and_index_63_does_not_exist) {
  vt_up();
  in_thread([] {
    console_lock();
    KEXPECT_EQ(vc_allocate(63), -ENXIO);
    KEXPECT_EQ(vc_allocate(1000), -ENXIO);
    KEXPECT_EQ(vc_cons_allocated(63), 0);
    console_unlock();
    KEXPECT(!vc_cons_allocated(19));
    {
      console_tty con(20);
      KASSERT_EQ(con.f.err, 0);
      KEXPECT(vc_cons_allocated(19));
      KEXPECT_EQ(con.vc()->vc_num, 19);
      KEXPECT_EQ(con.vc()->vc_cols, 80u);
      KEXPECT_EQ(con.vc()->vc_rows, 25u);
      KEXPECT(con.vc()->vc_can_do_color);
      KEXPECT_EQ(con.tty()->winsize_.ws_col, 80);
      KEXPECT(con.tty()->termios.c_iflag & IUTF8);
      vcs_file v(20);
      KEXPECT_EQ(v.err, 0);
    }
    // /dev/tty0 is the foreground console.
    {
      open_file f(MKDEV(TTY_MAJOR, 0), O_RDWR | O_NOCTTY);
      KASSERT_EQ(f.err, 0);
      KEXPECT_EQ(f.tty()->index, fg_console);
    }
    flush_scheduled_work();
    console_lock();
    vc_deallocate(19);
    console_unlock();
    KEXPECT(!vc_cons_allocated(19));
    vcs_file gone(20);
    KEXPECT_EQ(gone.err, -ENXIO);
    // New consoles start with the cursor hidden when the default says so.
    int saved = global_cursor_default;
    global_cursor_default = 0;
    {
      console_tty con(20);
      KASSERT_EQ(con.f.err, 0);
      KEXPECT_EQ(con.vc()->vc_deccm, 0u);
    }
    global_cursor_default = saved;
    flush_scheduled_work();
    console_lock();
    vc_deallocate(19);
    console_unlock();
  });
}

KTEST(vt_core, shrinking_rows_keeps_the_cursor_region) {
  vt_up();
  in_thread([] {
    console_tty con(9);
    KASSERT_EQ(con.f.err, 0);
    vc_data* vc = con.vc();
    struct {
      int cursor_row;  // 1-based
      const char* first_row;
    } cases[] = {{25, "r15"}, {13, "r07"}, {4, "r00"}};
    for (const auto& c : cases) {
      con.put("\033c");
      char line[24];
      for (int r = 0; r < 25; ++r) {
        snprintf(line, sizeof line, "\033[%d;1Hr%02d", r + 1, r);
        con.put(line);
      }
      snprintf(line, sizeof line, "\033[%d;1H", c.cursor_row);
      con.put(line);
      console_lock();
      KEXPECT_EQ(vc_resize(vc, 0, 0), 0);
      KEXPECT_EQ(vc->vc_rows, 25u);
      KEXPECT_EQ(vc_resize(vc, 80, 10), 0);
      console_unlock();
      KEXPECT(row_starts(vc, 0, c.first_row));
      KEXPECT_EQ(con.tty()->winsize_.ws_row, 10);
      console_lock();
      KEXPECT_EQ(vc_resize(vc, 80, 25), 0);
      console_unlock();
      KEXPECT(row_starts(vc, 0, c.first_row));
      KEXPECT_EQ(cell(vc, 24, 0), vc->vc_video_erase_char);
    }
    con.put("\033c");
  });
}

KTEST(vt_core, switching_the_active_attribute_and_the_driver_names) {
  vt_up();
  in_thread([] {
    device* tty0 = class_find_device_by_devt(&tty_class, MKDEV(TTY_MAJOR, 0));
    KASSERT(tty0 != nullptr);
    KEXPECT_STREQ(show_attr(tty0, "active"), "tty1\n");
    console_tty con(4);
    KASSERT_EQ(con.f.err, 0);
    console_lock();
    KEXPECT_EQ(set_console(3), 0);
    KEXPECT_EQ(set_console(63), -EINVAL);
    KEXPECT_EQ(set_console(40), -EINVAL);
    console_unlock();
    flush_scheduled_work();
    KEXPECT_EQ(fg_console, 3);
    KEXPECT_STREQ(show_attr(tty0, "active"), "tty4\n");
    KEXPECT_EQ(last_console, 0);
    // Showing the console already in front changes nothing.
    console_lock();
    redraw_screen(vc_cons[3].d, 1);
    KEXPECT_EQ(last_console, 0);
    vt_dont_switch = 1;
    KEXPECT_EQ(set_console(0), -EINVAL);
    vt_dont_switch = 0;
    KEXPECT_EQ(set_console(0), 0);
    console_unlock();
    flush_scheduled_work();
    KEXPECT_EQ(fg_console, 0);
    put_device(tty0);

    device* vtcon0 = class_find_device_by_devt(vtconsole_class, MKDEV(0, 0));
    KASSERT(vtcon0 != nullptr);
    KEXPECT_STREQ(show_attr(vtcon0, "name"), "(S) dummy device\n");
    KEXPECT_STREQ(show_attr(vtcon0, "bind"), "1\n");
    device_attribute* bind = device_find_attribute(vtcon0, "bind");
    KEXPECT_EQ(bind->store(vtcon0, bind, "0\n", 2), 2);
    KEXPECT_STREQ(show_attr(vtcon0, "bind"), "1\n");
    put_device(vtcon0);
    // The boot driver stays registered.
    console_lock();
    KEXPECT_EQ(do_unregister_con_driver(&dummy_con), -ENODEV);
    KEXPECT_EQ(do_register_con_driver(&dummy_con, 0, 62), -EBUSY);
    console_unlock();
  });
}

KTEST(vt_core, blanking_waits_for_its_state_and_poking_unblanks) {
  vt_up();
  in_thread([] {
    console_lock();
    do_blank_screen(0);
    KEXPECT_EQ(console_blanked, 0);  // the blanker is off
    blankinterval = 600;
    poke_blanked_console();
    do_blank_screen(0);
    KEXPECT_EQ(console_blanked, fg_console + 1);
    // An explicit blank is not undone by the next poke.
    ignore_poke = 1;
    poke_blanked_console();
    KEXPECT_EQ(console_blanked, fg_console + 1);
    do_unblank_screen(0);
    KEXPECT_EQ(console_blanked, 0);
    KEXPECT_EQ(ignore_poke, 0);
    do_blank_screen(0);
    poke_blanked_console();
    KEXPECT_EQ(console_blanked, 0);
    // A platform's hook hears the blank (1) and the unblank (0).
    static int heard[4], calls;
    calls = 0;
    console_blank_hook = [](int blanking) {
      if (calls < 4) heard[calls++] = blanking;
      return 0;
    };
    do_blank_screen(0);
    KEXPECT_EQ(console_blanked, fg_console + 1);
    do_unblank_screen(0);
    console_blank_hook = nullptr;
    KEXPECT_EQ(calls, 2);
    KEXPECT_EQ(heard[0], 1);
    KEXPECT_EQ(heard[1], 0);
    blankinterval = 0;
    poke_blanked_console();
    console_unlock();
  });
}

KTEST(vt_core, kernel_messages_wrap_and_follow_the_redirect) {
  vt_up();
  in_thread([] {
    console_tty con(10);
    KASSERT_EQ(con.f.err, 0);
    vc_data* vc = con.vc();
    con.put("\033c");
    KEXPECT_EQ(vt_kmsg_redirect(10), 0);
    auto print = [](const char* s) { vt_console_driver.write(&vt_console_driver, s, static_cast<u32>(strlen(s))); };
    print("hello\nworld");
    KEXPECT(row_starts(vc, 0, "hello"));
    KEXPECT(row_starts(vc, 1, "world"));
    char xs[81];
    memset(xs, 'x', 80);
    xs[80] = 0;
    print(xs);
    KEXPECT(row_starts(vc, 2, "xxxxx "));
    KEXPECT_EQ(vc->vc_x, 5u);
    KEXPECT_EQ(vc->vc_y, 2u);
    con.put("\033c");
    print(xs);
    KEXPECT_EQ(vc->vc_x, 79u);
    KEXPECT_EQ(vc->vc_need_wrap, 1u);
    KEXPECT_EQ(vc->vc_y, 0u);
    // A redirect to a console that does not exist lands on the foreground.
    vt_kmsg_redirect(41);
    vc_data* fg = vc_cons[fg_console].d;
    u32 fx = fg->vc_x, fy = fg->vc_y;
    print("\r");
    KEXPECT_EQ(fg->vc_x, 0u);
    fg->vc_x = fx;
    fg->vc_y = fy;
    gotoxy(fg, static_cast<int>(fx), static_cast<int>(fy));
    KEXPECT_EQ(vt_kmsg_redirect(0), 41);
    KEXPECT_EQ(vt_kmsg_redirect(-1), 0);
    con.put("\033c");
  });
}

KTEST(vt_core, software_cursor_inversion_and_pointer) {
  vt_up();
  in_thread([] {
    console_tty con(1);  // console 1, in front
    KASSERT_EQ(con.f.err, 0);
    vc_data* vc = con.vc();
    KASSERT_EQ(fg_console, 0);
    // Software cursor, no masks: over a blank cell it would not show, so
    // bit 5 changes its background.
    con.put("\033c\033[HA\033[?49;0;0c");
    KEXPECT_EQ(cell(vc, 0, 1), 0x7720);
    vcs_file v(1);
    u8 glyph[2] = {};
    KEXPECT_EQ(v.read(glyph, 2, 0), 2);
    KEXPECT_EQ(glyph[1], ' ');  // vcs shows what is under the cursor
    // Bit 6 makes foreground and background differ.
    con.put("\033[30;40m\033[2J\033[H\033[?81;0;0c");
    KEXPECT_EQ(cell(vc, 0, 0) & 0x7700, 0x0700);
    con.put("\033[0m\033[?0c\033c");
    KEXPECT_EQ(softcursor_original, -1);
    KEXPECT_EQ(cell(vc, 0, 0), vc->vc_video_erase_char);

    console_lock();
    u16 before = cell(vc, 0, 3);
    complement_pos(vc, 6);
    KEXPECT_EQ(cell(vc, 0, 3), static_cast<u16>(before ^ 0x7700));
    complement_pos(vc, -1);
    KEXPECT_EQ(cell(vc, 0, 3), before);
    // Inversion keeps to the buffer whatever it is asked.
    invert_screen(vc, static_cast<int>(vc->vc_screenbuf_size) - 2, 100, 0);
    KEXPECT_EQ(cell(vc, 24, 79), 0x7020);
    invert_screen(vc, static_cast<int>(vc->vc_screenbuf_size) - 2, 2, 0);
    invert_screen(vc, -4, 8, 0);
    console_unlock();
    KEXPECT_EQ(cell(vc, 24, 79), 0x0720);
  });
}

KTEST(vt_core, font_operation_limits) {
  vt_up();
  in_thread([] {
    vc_data* vc = vc_cons[0].d;
    u8* glyphs = static_cast<u8*>(kzalloc(65536, GFP_KERNEL));
    glyphs[9] = 0x18;  // row 9 of glyph 0: the derived height is 10
    console_font_op op = {KD_FONT_OP_SET, KD_FONT_FLAG_OLD, 8, 0, 256, ktest::uaddr(glyphs)};
    KEXPECT_EQ(con_font_op(vc, &op), 0);
    KEXPECT_EQ(op.height, 10u);
    struct {
      u32 width, height, count, flags;
      int result;
    } sets[] = {
        {8, 16, 512, 0, 0},       {8, 16, 513, 0, -EINVAL}, {33, 16, 1, 0, -EINVAL}, {0, 16, 1, 0, -EINVAL},
        {8, 33, 1, 0, -EINVAL},   {8, 0, 1, 0, -EINVAL},    {32, 32, 512, 0, 0},
    };
    for (const auto& s : sets) {
      console_font_op o = {KD_FONT_OP_SET, s.flags, s.width, s.height, s.count, ktest::uaddr(glyphs)};
      KEXPECT_EQ(con_font_op(vc, &o), s.result);
    }
    // The dummy display reports no font: the old interface wants width 8.
    console_font_op get = {KD_FONT_OP_GET, KD_FONT_FLAG_OLD, 8, 32, 256, ktest::uaddr(glyphs)};
    KEXPECT_EQ(con_font_op(vc, &get), -EIO);
    console_font_op copy = {KD_FONT_OP_COPY, 0, 0, 0, 0, 0};
    KEXPECT_EQ(con_font_op(vc, &copy), 0);  // itself
    copy.height = 50;
    KEXPECT_EQ(con_font_op(vc, &copy), -ENOTTY);
    kfree(glyphs);
  });
}

KTEST(vt_core, unicode_maps_are_shared_and_copied_on_change) {
  vt_up();
  in_thread([] {
    console_tty a(11), b(12);
    KASSERT_EQ(a.f.err, 0);
    KASSERT_EQ(b.f.err, 0);
    vc_data* va = a.vc();
    vc_data* vb = b.vc();
    struct {
      long cp;
      int glyph;
    } lookups[] = {{0xfffd, 254}, {0xc1, 65}, {0xf041, 0x41}, {0x200b, -2}, {0xfeff, -2},
                   {0x10000, -4}, {0x1f, -1}, {0x20ac, -4},  {0x2500, 0xc4}, {'A', 'A'}};
    for (const auto& l : lookups) KEXPECT_EQ(conv_uni_to_pc(va, l.cp), l.glyph);
    KEXPECT_EQ(*va->vc_uni_pagedir_loc, *vb->vc_uni_pagedir_loc);

    unipair* pairs = static_cast<unipair*>(kmalloc(2 * sizeof(unipair), GFP_KERNEL));
    pairs[0] = {0x20ac, 0x45};
    pairs[1] = {0x2200, 700};  // no font position: never a glyph
    KEXPECT_EQ(con_set_unimap(va, 2, ktest::uaddr(pairs)), 0);
    KEXPECT(*va->vc_uni_pagedir_loc != *vb->vc_uni_pagedir_loc);
    KEXPECT_EQ(conv_uni_to_pc(va, 0x20ac), 0x45);
    KEXPECT_EQ(conv_uni_to_pc(vb, 0x20ac), -4);
    KEXPECT_EQ(conv_uni_to_pc(va, 0x2200), -4);
    KEXPECT_EQ(inverse_translate(va, 700, 1), 0);
    KEXPECT_EQ(inverse_translate(va, 0x45, 1), 'E');
    // The same table on the other console: both share one map again.
    KEXPECT_EQ(con_set_unimap(vb, 2, ktest::uaddr(pairs)), 0);
    KEXPECT_EQ(*va->vc_uni_pagedir_loc, *vb->vc_uni_pagedir_loc);
    pairs[0] = {0x20ac, 0x46};
    KEXPECT_EQ(con_set_unimap(va, 1, ktest::uaddr(pairs)), 0);
    KEXPECT_EQ(conv_uni_to_pc(va, 0x20ac), 0x46);
    KEXPECT_EQ(conv_uni_to_pc(vb, 0x20ac), 0x45);
    kfree(pairs);
    console_lock();
    con_set_default_unimap(va);
    con_set_default_unimap(vb);
    console_unlock();
    KEXPECT_EQ(*va->vc_uni_pagedir_loc, *vc_cons[0].d->vc_uni_pagedir_loc);

    // The user table loaded byte for byte shows glyph b for byte b.
    u8* table = static_cast<u8*>(kmalloc(256, GFP_KERNEL));
    for (int i = 0; i < 256; ++i) table[i] = static_cast<u8>(i);
    KEXPECT_EQ(con_set_trans_old(ktest::uaddr(table)), 0);
    kfree(table);
    a.put("\033c\033%@\033(K\xb5");
    KEXPECT_EQ(cell(va, 0, 0) & 0xff, 0xb5);
    KEXPECT_EQ(conv_8bit_to_uni(0xb5), 0xb5u);
    KEXPECT_EQ(conv_uni_to_8bit(0xb5), 0xb5);
    a.put("\033c");
  });
}

}  // namespace zelvo

namespace zelvo {

// The consoles' boot option and module parameters, given on the command
// line, reach the defaults they name; the values before are put back.
KTEST(vt_core, command_line_parameters_set_the_console_defaults) {
  int red[16];
  memcpy(red, default_red, sizeof red);
  int cur = cur_default, utf8 = default_utf8;
  u32 blank = blankinterval, timeout = brl_timeout, chords = brl_nbchords;
  static char line[] =
      "consoleblank=30 vt.cur_default=2 vt.default_utf8=0 vt.default_red=1,2,3 keyboard.brl_timeout=50"
      " keyboard.brl_nbchords=3";
  parse_args("Booting kernel", line, builtin_params_start(), builtin_params_count(), -1, -1, unknown_bootoption);
  KEXPECT_EQ(blankinterval, 30u);
  KEXPECT_EQ(cur_default, 2);
  KEXPECT_EQ(default_utf8, 0);
  KEXPECT_EQ(default_red[0], 1);
  KEXPECT_EQ(default_red[2], 3);
  KEXPECT_EQ(default_red[3], red[3]);
  KEXPECT_EQ(brl_timeout, 50u);
  KEXPECT_EQ(brl_nbchords, 3u);
  memcpy(default_red, red, sizeof red);
  cur_default = cur;
  default_utf8 = utf8;
  blankinterval = blank;
  brl_timeout = timeout;
  brl_nbchords = chords;
}

}  // namespace zelvo
