// The per-terminal state of the N_TTY discipline, shared by its input side
// (n_tty.cpp) and its output and echo side (n_tty_output.cpp).
#pragma once

#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>
#include <zelvo/tty.h>

namespace zelvo {

inline constexpr int N_TTY_BUF_SIZE = 4096;
inline constexpr u32 N_TTY_BUF_MASK = N_TTY_BUF_SIZE - 1;

// Echo-buffer operations: bytes after ECHO_OP_START.
inline constexpr u8 ECHO_OP_START = 0xff, ECHO_OP_MOVE_BACK_COL = 0x80, ECHO_OP_SET_CANON_COL = 0x81,
                    ECHO_OP_ERASE_TAB = 0x82;

struct n_tty_data {
  u32 column;
  u32 overrun_time;
  int num_overrun;
  u8 lnext : 1;
  u8 erasing : 1;
  u8 raw : 1;
  u8 real_raw : 1;
  u8 icanon : 1;
  u8 echo_overrun : 1;
  u32 process_char_map[256 / 32];
  u32 read_flags[N_TTY_BUF_SIZE / 32];
  u8* read_buf;
  int read_head;
  int read_tail;
  int read_cnt;
  u8* echo_buf;
  u32 echo_pos;
  u32 echo_cnt;
  int canon_data;
  u32 canon_head;
  u32 canon_column;
  mutex atomic_read_lock;
  mutex output_lock;
  mutex echo_lock;
  spinlock read_lock;
};

inline n_tty_data* n_tty_ldata(tty_struct* tty) { return static_cast<n_tty_data*>(tty->disc_data); }

// Output and echo (n_tty_output.cpp).
int process_output(u8 c, tty_struct* tty);
void process_echoes(tty_struct* tty);
void echo_char(u8 c, tty_struct* tty);
void echo_char_raw(u8 c, n_tty_data* ldata);
void echo_set_canon_col(n_tty_data* ldata);
void echo_move_back_col(n_tty_data* ldata);
void echo_erase_tab(u32 num_chars, bool after_tab, n_tty_data* ldata);
ssize_t n_tty_write(tty_struct* tty, file* filp, const u8* buf, size_t nr);
void n_tty_write_wakeup(tty_struct* tty);

}  // namespace zelvo
