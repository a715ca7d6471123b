// The terminal emulator: byte strings written to a console against the
// cells, cursor and answers a program reads back (through vcsa and the
// tty).
#include <zelvo/printk.h>

#include "../../input/ktest_input.h"
#include "ktest_vt.h"

namespace zelvo {

using namespace ktest_tty;
using namespace ktest_vt;

namespace {

constexpr int ANY = -1;

struct emu_case {
  const char* name;
  const char* input;
  int row, col;           // where text is expected (ANY: nothing checked)
  const char* text;       // glyphs from there on
  int x, y;               // cursor afterwards (ANY: not checked)
  const char* answer;     // bytes queued as input (nullptr: not checked)
  int attr;               // attribute of the cell at (row, col) (ANY: not checked)
};

// Every case starts from a reset console (ESC c): UTF-8 on, 80 x 25,
// tab stops every 8 columns.
const emu_case emu_cases[] = {
    {"clear and home", "abc\033[2J\033[H", 0, 0, "   ", 0, 0, "", ANY},
    {"cursor position 1-based", "\033[5;10H", ANY, 0, nullptr, 9, 4, nullptr, ANY},
    {"cursor position 0 taken as 1", "\033[3;3H\033[0;0H", ANY, 0, nullptr, 0, 0, nullptr, ANY},
    {"cursor up clamps at the top", "\033[3;3H\033[99A", ANY, 0, nullptr, 2, 0, nullptr, ANY},
    {"huge cursor up stays at the top", "\033[6;6H\033[4294967295A", ANY, 0, nullptr, 5, 0, nullptr, ANY},
    {"huge cursor left stays at column 0", "\033[1;10H\033[4294967295D", ANY, 0, nullptr, 0, 0, nullptr, ANY},
    {"huge cursor down stops at the bottom", "\033[4294967295B", ANY, 0, nullptr, 0, 24, nullptr, ANY},
    {"wrapping parameter digits", "\033[99999999999C", ANY, 0, nullptr, 79, 0, nullptr, ANY},
    {"huge column", "\033[4294967295G", ANY, 0, nullptr, 79, 0, nullptr, ANY},
    {"sixteenth separator ends the sequence", "\033[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;5;5H", 0, 0, "5H", 2, 0, nullptr,
     ANY},
    {"C2 9B introduces a control sequence", "\xc2\x9b" "5;5H", ANY, 0, nullptr, 4, 4, nullptr, ANY},
    {"overlong NUL shows U+FFFD", "\xc0\x80", 0, 0, "\xfe ", 1, 0, nullptr, ANY},
    {"lone continuation shows U+FFFD", "\x80z", 0, 0, "\xfez", 2, 0, nullptr, ANY},
    {"cut sequence shows U+FFFD then the byte", "\xe2\x82" "A", 0, 0, "\xfe" "A", 2, 0, nullptr, ANY},
    {"surrogate shows U+FFFD", "\xed\xa0\x80", 0, 0, "\xfe ", 1, 0, nullptr, ANY},
    {"FE byte shows U+FFFD", "\xfe", 0, 0, "\xfe", 1, 0, nullptr, ANY},
    {"two-byte letter", "\xc3\xa9", 0, 0, "\x82", 1, 0, nullptr, ANY},
    {"wide character takes two cells", "\xe4\xb8\x80x", 0, 0, "\xfe x", 3, 0, nullptr, ANY},
    {"wide character at the margin wraps its second cell", "\033[1;80H\xe4\xb8\x80", 1, 0, " ", 1, 1, nullptr, ANY},
    {"zero-width space draws nothing", "a\xe2\x80\x8b" "b", 0, 0, "ab", 2, 0, nullptr, ANY},
    {"no autowrap overwrites the last cell", "\033[?7l\033[1;79Habcd", 0, 78, "ad", 79, 0, nullptr, ANY},
    {"autowrap", "\033[1;80Hab", 1, 0, "b", 1, 1, nullptr, ANY},
    {"cursor report", "\033[3;7H\033[6n", ANY, 0, nullptr, 6, 2, "\033[3;7R", ANY},
    {"cursor report in origin mode", "\033[5;20r\033[?6h\033[6n", ANY, 0, nullptr, 0, 4, "\033[1;1R", ANY},
    {"origin-mode addressing", "\033[5;20r\033[?6h\033[2;3H", ANY, 0, nullptr, 2, 5, nullptr, ANY},
    {"status report", "\033[5n", ANY, 0, nullptr, ANY, 0, "\033[0n", ANY},
    {"identify", "\033Z\033[c", ANY, 0, nullptr, ANY, 0, "\033[?6c\033[?6c", ANY},
    {"private c sets the cursor, no answer", "\033[?c", ANY, 0, nullptr, ANY, 0, "", ANY},
    {"tab to the next stop", "\tx", 0, 8, "x", 9, 0, nullptr, ANY},
    {"cleared tab stops go to the last column", "\033[3g\t", ANY, 0, nullptr, 79, 0, nullptr, ANY},
    {"set tab stop", "\033[1;11H\033H\033[H\t\t", ANY, 0, nullptr, 10, 0, nullptr, ANY},
    {"erase to end of line", "abcdef\033[1;3H\033[K", 0, 0, "ab    ", 2, 0, nullptr, ANY},
    {"erase to start of line", "abcdef\033[1;3H\033[1K", 0, 0, "   def", 2, 0, nullptr, ANY},
    {"erase characters", "abcdef\033[1;2H\033[3X", 0, 0, "a   ef", 1, 0, nullptr, ANY},
    {"delete characters", "abcdef\033[1;2H\033[2P", 0, 0, "adef  ", 1, 0, nullptr, ANY},
    {"insert characters", "abcdef\033[1;2H\033[2@", 0, 0, "a  bcdef", 1, 0, nullptr, ANY},
    {"insert mode", "abc\033[1;2H\033[4hX", 0, 0, "aXbc", 2, 0, nullptr, ANY},
    {"insert line", "a\r\nb\r\nc\033[2;1H\033[L", 1, 0, " ", 0, 1, nullptr, ANY},
    {"insert line moves rows down", "a\r\nb\r\nc\033[2;1H\033[L", 2, 0, "b", ANY, 0, nullptr, ANY},
    {"delete line", "a\r\nb\r\nc\033[2;1H\033[M", 1, 0, "c", 0, 1, nullptr, ANY},
    {"reverse index scrolls at the top", "top\033[H\033M", 1, 0, "top", 0, 0, nullptr, ANY},
    {"line feed at the region bottom scrolls the region", "\033[1;1Hkeep\033[2;3r\033[2;1Hone\r\ntwo\n", 1, 0,
     "two", ANY, 2, nullptr, ANY},
    {"region keeps rows outside", "\033[1;1Hkeep\033[2;3r\033[2;1Hone\r\ntwo\n", 0, 0, "keep", ANY, 0, nullptr, ANY},
    {"next line", "ab\033E", ANY, 0, nullptr, 0, 1, nullptr, ANY},
    {"save and restore", "\033[4;4H\0337\033[H\0338", ANY, 0, nullptr, 3, 3, nullptr, ANY},
    {"CSI save and restore", "\033[7;2H\033[s\033[H\033[u", ANY, 0, nullptr, 1, 6, nullptr, ANY},
    {"cancel aborts a sequence", "\033[5\030H", 0, 0, "H", 1, 0, nullptr, ANY},
    {"control inside a sequence acts", "ab\033[\r2C", ANY, 0, nullptr, 2, 0, nullptr, ANY},
    {"ESC [ [ skips one byte", "\033[[Ax", 0, 0, "x", 1, 0, nullptr, ANY},
    {"backspace", "ab\b", ANY, 0, nullptr, 1, 0, nullptr, ANY},
    {"alignment fill", "\033#8", 24, 76, "EEEE", 0, 0, nullptr, ANY},
    {"default colour", "X", 0, 0, "X", ANY, 0, nullptr, 0x07},
    {"foreground and background", "\033[31;44mX", 0, 0, "X", ANY, 0, nullptr, 0x14},
    {"bold", "\033[1mX", 0, 0, "X", ANY, 0, nullptr, 0x0f},
    {"underline colour", "\033[4mX", 0, 0, "X", ANY, 0, nullptr, 0x03},
    {"italic wins over underline", "\033[3;4mX", 0, 0, "X", ANY, 0, nullptr, 0x02},
    {"half intensity", "\033[2mX", 0, 0, "X", ANY, 0, nullptr, 0x08},
    {"reverse", "\033[7mX", 0, 0, "X", ANY, 0, nullptr, 0x70},
    {"blink", "\033[5mX", 0, 0, "X", ANY, 0, nullptr, 0x87},
    {"reset rendition", "\033[1;31m\033[0mX", 0, 0, "X", ANY, 0, nullptr, 0x07},
    {"default foreground keeps background", "\033[32;41m\033[39mX", 0, 0, "X", ANY, 0, nullptr, 0x47},
    {"erase uses the background", "\033[44m\033[2J", 5, 5, " ", ANY, 0, nullptr, 0x17},
    {"reverse-video screen", "X\033[?5h", 0, 0, "X", ANY, 0, nullptr, 0x70},
    {"DEC graphics in G0 without UTF-8", "\033%@\033(0q", 0, 0, "\xc4", 1, 0, nullptr, ANY},
    {"shift out to G1", "\033%@\x0eq\x0fq", 0, 0, "\xc4q", 2, 0, nullptr, ANY},
    {"Latin-1 byte without UTF-8", "\033%@\xe9", 0, 0, "\x82", 1, 0, nullptr, ANY},
    {"IBM PC set with display controls", "\033%@\033[11m\x01", 0, 0, "\x01", 1, 0, nullptr, ANY},
    {"UTF-8 on again", "\033%@\033%G\xc3\xa9", 0, 0, "\x82", 1, 0, nullptr, ANY},
    {"direct font position", "\xef\x81\x81", 0, 0, "A", 1, 0, nullptr, ANY},
    {"DEL is ignored", "a\x7f" "b", 0, 0, "ab", 2, 0, nullptr, ANY},
    {"newline mode adds a return", "\033[20hab\n", ANY, 0, nullptr, 0, 1, nullptr, ANY},
    // These two change what a reset keeps: last, and undone after the table.
    {"underline colour set", "\033[1;1]\033[4mX", 0, 0, "X", ANY, 0, nullptr, 0x04},
    {"new default colour", "\033[33;44m\033[8]\033[0mX", 0, 0, "X", ANY, 0, nullptr, 0x16},
};

// Checks one case, naming it on failure.
void check(bool ok, const emu_case& c, const char* what) {
  if (ok) return;
  char msg[160];
  snprintf(msg, sizeof msg, "case \"%s\": %s", c.name, what);
  ktest::fail(__FILE__, __LINE__, msg);
}

}  // namespace

KTEST(vt_emulate, byte_strings_against_cells_cursor_and_answers) {
  vt_up();
  in_thread([] {
    console_tty con(7);
    KASSERT_EQ(con.f.err, 0);
    con.raw();
    for (const emu_case& c : emu_cases) {
      con.put("\033c");
      con.answers();
      int len = static_cast<int>(strlen(c.input));
      check(con.put(c.input, len) == len, c, "not all bytes taken");
      screen s;
      check(s.read(7), c, "vcsa read");
      if (c.text) check(s.shows(static_cast<u32>(c.row), static_cast<u32>(c.col), c.text), c, "cells");
      if (c.attr != ANY) check((s.at(static_cast<u32>(c.row), static_cast<u32>(c.col)) >> 8) == c.attr, c, "attribute");
      if (c.x != ANY) check(s.x == c.x && s.y == c.y, c, "cursor");
      if (c.answer) check(strcmp(con.answers(), c.answer) == 0, c, "answer");
    }
    con.put("\033[1;3]\033[0;37;40m\033[8]\033c");
  });
}

// A sequence may be cut anywhere between writes.
KTEST(vt_emulate, sequences_survive_split_writes) {
  vt_up();
  in_thread([] {
    console_tty con(7);
    KASSERT_EQ(con.f.err, 0);
    con.put("\033c");
    const char* parts[] = {"\033", "[", "1", "2;", "3", "4H", "\xe2", "\x82", "\xac"};
    for (const char* p : parts) con.put(p);
    screen s;
    KASSERT(s.read(7));
    KEXPECT_EQ(s.y, 11);
    KEXPECT_EQ(s.x, 34);
    // The euro sign has no glyph in the built-in font: U+FFFD's glyph.
    KEXPECT_EQ(s.at(11, 33) & 0xff, 0xfe);
  });
}

KTEST(vt_emulate, console_private_settings) {
  vt_up();
  in_thread([] {
    console_tty con(7);
    KASSERT_EQ(con.f.err, 0);
    vc_data* vc = con.vc();
    con.put("\033c\033]P1ff0000");
    KEXPECT_EQ(vc->vc_palette[3], 0xff);
    KEXPECT_EQ(vc->vc_palette[4], 0);
    KEXPECT_EQ(vc->vc_palette[5], 0);
    con.put("\033]R");
    KEXPECT_EQ(vc->vc_palette[3], 0xaa);
    // A non-hex byte ends the palette sequence.
    con.put("\033]P2zz");
    KEXPECT_EQ(vc->vc_palette[6], 0);
    KEXPECT_EQ(vc->vc_palette[7], 0xaa);

    {
      // The bell sounds on a keyboard that can play tones.
      ktest_input::test_keyboard::options o;
      o.tone = true;
      ktest_input::test_keyboard speaker(o);
      con.put("\033[11;2500]\a");
      KEXPECT_EQ(vc->vc_bell_duration, 0u);
      KEXPECT_EQ(speaker.last(EV_SND, SND_TONE), -1);
      con.put("\033[10;440]\033[11]\a");
      KEXPECT_EQ(speaker.last(EV_SND, SND_TONE), 440);
    }
    con.put("\033[10]");
    KEXPECT_EQ(vc->vc_bell_pitch, 750u);

    con.put("\033[?25l");
    KEXPECT_EQ(vc->vc_deccm, 0u);
    con.put("\033[?1000h");
    KEXPECT_EQ(vc->vc_report_mouse, 2u);
    con.put("\033[?9h");
    KEXPECT_EQ(vc->vc_report_mouse, 1u);
    con.put("\033[?1000l");
    KEXPECT_EQ(vc->vc_report_mouse, 0u);
    con.put("\033[?1h\033=");
    KEXPECT_EQ(vt_get_kbd_mode_bit(6, VC_CKMODE), 1);
    KEXPECT_EQ(vt_get_kbd_mode_bit(6, VC_APPLIC), 1);
    con.put("\033c");
    KEXPECT_EQ(vt_get_kbd_mode_bit(6, VC_CKMODE), 0);
    KEXPECT_EQ(vc->vc_deccm, 1u);
  });
}

KTEST(vt_emulate, stopped_tty_takes_nothing) {
  vt_up();
  in_thread([] {
    console_tty con(7);
    KASSERT_EQ(con.f.err, 0);
    stop_tty(con.tty());
    KEXPECT_EQ(con.put("abc"), 0);
    KEXPECT_EQ(con.tty()->ops->write_room(con.tty()), 0);
    start_tty(con.tty());
    KEXPECT_EQ(con.put("abc"), 3);
  });
}

// Escape parameters of any size, in every final, leave the cursor on the
// screen and the record intact; tab stops exist only for columns 0-255.
KTEST(vt_emulate, hostile_parameters_and_wide_consoles) {
  vt_up();
  in_thread([] {
    console_tty con(7);
    KASSERT_EQ(con.f.err, 0);
    con.raw();
    vc_data* vc = con.vc();
    const char finals[] = "@ABCDEFGHJKLMPXacdefgmnqrsu`]hl";
    char seq[64];
    const char* const param_sets[] = {"4294967295;4294967295", "99999999999999999999", "?4294967295", "0;0;0"};
    for (const char* f = finals; *f; ++f) {
      for (const char* params : param_sets) {
        snprintf(seq, sizeof seq, "\033[%s%c", params, *f);
        con.put(seq);
        KEXPECT(vc->vc_x < vc->vc_cols);
        KEXPECT(vc->vc_y < vc->vc_rows);
        KEXPECT(vc->vc_top < vc->vc_bottom && vc->vc_bottom <= vc->vc_rows);
      }
    }
    con.answers();
    con.put("\033c");

    // A console wider than the tab-stop table.
    console_lock();
    KEXPECT_EQ(vc_resize(vc, 300, 25), 0);
    console_unlock();
    u8 palette[48];
    memcpy(palette, vc->vc_palette, sizeof palette);
    u32 tabs[8];
    memcpy(tabs, vc->vc_tab_stop, sizeof tabs);
    con.put("\033[1;290H\033H\033[0g");
    KEXPECT_EQ(memcmp(tabs, vc->vc_tab_stop, sizeof tabs), 0);
    KEXPECT_EQ(memcmp(palette, vc->vc_palette, sizeof palette), 0);
    con.put("\033[1;250H\t");
    KEXPECT_EQ(vc->vc_x, 299u);
    con.put("\033[1;1H\033[3g\033[1;257H\033H\033[1;1H\t");
    KEXPECT_EQ(vc->vc_x, 299u);

    // The largest console the core accepts, and one column more.
    console_lock();
    KEXPECT_EQ(vc_resize(vc, 32768, 25), -EINVAL);
    int r = vc_resize(vc, 32767, 2);
    console_unlock();
    KEXPECT(r == 0 || r == -ENOMEM);
    if (r == 0) {
      con.put("\033[2;32767Hz\033[1;32000H\033[4294967295@\033[99999P\033[5X");
      KEXPECT_EQ(vc->vc_x, 31999u);
      KEXPECT_EQ(vc->vc_screenbuf[32767 + 32766] & 0xff, 'z');
    }
    console_lock();
    KEXPECT_EQ(vc_resize(vc, 80, 25), 0);
    console_unlock();
    con.put("\033c");
  });
}

}  // namespace zelvo
