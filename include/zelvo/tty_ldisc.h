// Line disciplines: the layer between a terminal driver and the programs
// that read and write the terminal, with the registry by number and the
// references every terminal path takes on a terminal's current discipline.
#pragma once

#include <asm/atomic.h>
#include <zelvo/tty.h>

namespace zelvo {

struct tty_ldisc_ops {
  int magic;
  const char* name;
  int num;
  int flags;
  int (*open)(tty_struct* tty);
  void (*close)(tty_struct* tty);
  void (*flush_buffer)(tty_struct* tty);
  ssize_t (*chars_in_buffer)(tty_struct* tty);
  ssize_t (*read)(tty_struct* tty, file* filp, u32 buf, size_t nr);
  ssize_t (*write)(tty_struct* tty, file* filp, const u8* buf, size_t nr);
  int (*ioctl)(tty_struct* tty, file* filp, u32 cmd, u32 arg);
  long (*compat_ioctl)(tty_struct* tty, file* filp, u32 cmd, u32 arg);
  void (*set_termios)(tty_struct* tty, ktermios* old);
  u32 (*poll)(tty_struct* tty, file* filp, poll_table* wait);
  int (*hangup)(tty_struct* tty);
  void (*receive_buf)(tty_struct* tty, const u8* cp, const u8* fp, int count);
  void (*write_wakeup)(tty_struct* tty);
  void (*dcd_change)(tty_struct* tty, u32 status, void* ts);
  module* owner;
  int refcount;
};

// One binding of a discipline to a terminal.
struct tty_ldisc {
  tty_ldisc_ops* ops;
  atomic_t users;
  waitqueue_head wq_idle;
};

int tty_register_ldisc(int disc, tty_ldisc_ops* new_ldisc);
int tty_unregister_ldisc(int disc);
void n_tty_inherit_ops(tty_ldisc_ops* ops);

tty_ldisc* tty_ldisc_ref(tty_struct* tty);
tty_ldisc* tty_ldisc_ref_wait(tty_struct* tty);
void tty_ldisc_deref(tty_ldisc* ld);
void tty_ldisc_flush(tty_struct* tty);
int tty_set_ldisc(tty_struct* tty, int ldisc);
void tty_ldisc_init(tty_struct* tty);
void tty_ldisc_deinit(tty_struct* tty);
int tty_ldisc_setup(tty_struct* tty, tty_struct* o_tty);
void tty_ldisc_hangup(tty_struct* tty);
void tty_ldisc_release(tty_struct* tty, tty_struct* o_tty);
void tty_ldisc_enable(tty_struct* tty);
void tty_ldisc_begin();

// /proc/tty/ldiscs text: one line per registered discipline.
int tty_ldiscs_show(char* buf, int size);

// The built-in N_TTY discipline.
extern tty_ldisc_ops tty_ldisc_N_TTY;
bool is_ignored(int sig);

}  // namespace zelvo
