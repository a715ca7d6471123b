// The terminal core: terminal drivers (tty_driver), open terminal lines
// (tty_struct), the ports that outlive them (tty_port) with their flip
// buffers, and the calls drivers, line disciplines and the rest of the
// kernel make into the core.
#pragma once

#include <asm/atomic.h>
#include <asm/bitops.h>
#include <zelvo/bitmap.h>
#include <zelvo/err.h>
#include <zelvo/jiffies.h>
#include <zelvo/kref.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>
#include <zelvo/termios.h>
#include <zelvo/types.h>
#include <zelvo/wait.h>
#include <zelvo/workqueue.h>

namespace zelvo {

struct attribute_group;
struct cdev;
struct device;
struct device_class;
struct fasync_struct;
struct file;
struct file_operations;
struct inode;
struct module;
struct pid;
struct poll_table;
struct proc_dir_entry;
struct task_struct;
struct tty_driver;
struct tty_ldisc;
struct tty_port;
struct tty_struct;


inline constexpr int TTY_MAGIC = 0x5401;
inline constexpr int TTY_DRIVER_MAGIC = 0x5402;
inline constexpr int TTY_LDISC_MAGIC = 0x5403;
inline constexpr u32 TTY_FREED_MAGIC = 0xDEADDEAD;

inline constexpr u32 TTY_MAJOR = 4, TTYAUX_MAJOR = 5;
inline constexpr int N_TTY = 0;
inline constexpr int NR_LDISCS = 30;

// ---- Driver ----------------------------------------------------------------------

// Driver flags.
inline constexpr u32 TTY_DRIVER_INSTALLED = 0x01, TTY_DRIVER_RESET_TERMIOS = 0x02, TTY_DRIVER_REAL_RAW = 0x04,
                     TTY_DRIVER_DYNAMIC_DEV = 0x08, TTY_DRIVER_DEVPTS_MEM = 0x10, TTY_DRIVER_HARDWARE_BREAK = 0x20,
                     TTY_DRIVER_DYNAMIC_ALLOC = 0x40, TTY_DRIVER_UNNUMBERED_NODE = 0x80;

// Driver kinds and subkinds.
inline constexpr u16 TTY_DRIVER_TYPE_CONSOLE = 2, TTY_DRIVER_TYPE_SERIAL = 3, TTY_DRIVER_TYPE_PTY = 4;
inline constexpr u16 SERIAL_TYPE_NORMAL = 1, PTY_TYPE_MASTER = 1, PTY_TYPE_SLAVE = 2;

struct serial_icounter_struct {
  s32 cts, dsr, rng, dcd;
  s32 rx, tx;
  s32 frame, overrun, parity, brk;
  s32 buf_overrun;
  s32 reserved[9];
};
static_assert(sizeof(serial_icounter_struct) == 80);

struct tty_operations {
  tty_struct* (*lookup)(tty_driver* driver, inode* ino, int idx);
  int (*install)(tty_driver* driver, tty_struct* tty);
  void (*remove)(tty_driver* driver, tty_struct* tty);
  int (*open)(tty_struct* tty, file* filp);
  void (*close)(tty_struct* tty, file* filp);
  void (*shutdown)(tty_struct* tty);
  void (*cleanup)(tty_struct* tty);
  int (*write)(tty_struct* tty, const u8* buf, int count);
  int (*put_char)(tty_struct* tty, u8 ch);
  void (*flush_chars)(tty_struct* tty);
  int (*write_room)(tty_struct* tty);
  int (*chars_in_buffer)(tty_struct* tty);
  int (*ioctl)(tty_struct* tty, u32 cmd, u32 arg);
  long (*compat_ioctl)(tty_struct* tty, u32 cmd, u32 arg);
  void (*set_termios)(tty_struct* tty, ktermios* old);
  void (*throttle)(tty_struct* tty);
  void (*unthrottle)(tty_struct* tty);
  void (*stop)(tty_struct* tty);
  void (*start)(tty_struct* tty);
  void (*hangup)(tty_struct* tty);
  int (*break_ctl)(tty_struct* tty, int state);
  void (*flush_buffer)(tty_struct* tty);
  void (*set_ldisc)(tty_struct* tty);
  void (*wait_until_sent)(tty_struct* tty, int timeout);
  void (*send_xchar)(tty_struct* tty, char ch);
  int (*tiocmget)(tty_struct* tty);
  int (*tiocmset)(tty_struct* tty, u32 set, u32 clear);
  int (*resize)(tty_struct* tty, winsize* ws);
  int (*set_termiox)(tty_struct* tty, void* tnew);
  int (*get_icount)(tty_struct* tty, serial_icounter_struct* icount);
  const file_operations* proc_fops;
};

struct tty_driver {
  int magic;
  kref kref_;
  cdev* cdevs;
  module* owner;
  const char* driver_name;
  const char* name;
  int name_base;
  int major;
  int minor_start;
  u32 num;
  u16 type;
  u16 subtype;
  ktermios init_termios;
  u32 flags;
  proc_dir_entry* proc_entry;
  tty_driver* other;
  tty_struct** ttys;
  tty_port** ports;
  ktermios** termios;
  void* driver_state;
  const tty_operations* ops;
  list_head tty_drivers;
};

// ---- Flip buffers ----------------------------------------------------------------

struct tty_buffer {
  tty_buffer* next;
  u8* char_buf_ptr;
  u8* flag_buf_ptr;
  int used;
  int size;
  int commit;
  int read;
  // the characters, then one flag per character, follow
};

struct tty_bufhead {
  work_struct work;
  spinlock lock;
  tty_buffer* head;
  tty_buffer* tail;
  tty_buffer* free;
  int memory_used;
};

// Received-byte flags.
inline constexpr u8 TTY_NORMAL = 0, TTY_BREAK = 1, TTY_FRAME = 2, TTY_PARITY = 3, TTY_OVERRUN = 4;

// ---- Ports -----------------------------------------------------------------------

struct tty_port_operations {
  int (*carrier_raised)(tty_port* port);
  void (*dtr_rts)(tty_port* port, int raise);
  void (*shutdown)(tty_port* port);
  void (*drop)(tty_port* port);
  int (*activate)(tty_port* port, tty_struct* tty);
  void (*destruct)(tty_port* port);
};

// Port flags (bit numbers in flags) and hand-over bits (in iflags).
inline constexpr int ASYNCB_HUP_NOTIFY = 0, ASYNCB_CLOSING = 27, ASYNCB_NORMAL_ACTIVE = 29, ASYNCB_INITIALIZED = 31;
inline constexpr int TTYP_FLUSHING = 1, TTYP_FLUSHPENDING = 2;

struct tty_port {
  tty_bufhead buf;
  tty_struct* tty;
  tty_struct* itty;
  const tty_port_operations* ops;
  spinlock lock;
  int blocked_open;
  int count;
  waitqueue_head open_wait;
  waitqueue_head close_wait;
  waitqueue_head delta_msr_wait;
  u32 flags;
  u32 iflags;
  u8 console : 1;
  u8 low_latency : 1;
  mutex mutex_;
  mutex buf_mutex;
  u8* xmit_buf;
  u32 close_delay;
  u32 closing_wait;
  int drain_delay;
  kref kref_;
};

// ---- Terminal --------------------------------------------------------------------

// Terminal flags (bit numbers in tty_struct::flags).
enum : int {
  TTY_THROTTLED = 0,
  TTY_IO_ERROR = 1,
  TTY_OTHER_CLOSED = 2,
  TTY_EXCLUSIVE = 3,
  TTY_DO_WRITE_WAKEUP = 5,
  TTY_PUSH = 6,
  TTY_CLOSING = 7,
  TTY_LDISC = 9,
  TTY_LDISC_CHANGING = 10,
  TTY_LDISC_OPEN = 11,
  TTY_HW_COOK_OUT = 14,
  TTY_HW_COOK_IN = 15,
  TTY_PTY_LOCK = 16,
  TTY_NO_WRITE_SPLIT = 17,
  TTY_HUPPED = 18,
  TTY_HUPPING = 21,
};

struct tty_struct {
  u32 magic;
  kref kref_;
  device* dev;
  tty_driver* driver;
  const tty_operations* ops;
  int index;
  mutex ldisc_mutex;
  tty_ldisc* ldisc;
  mutex atomic_write_lock;
  mutex legacy_mutex;
  mutex termios_mutex;
  spinlock ctrl_lock;
  ktermios termios;
  ktermios termios_locked;
  void* termiox;
  char name[64];
  pid* pgrp;
  pid* session;
  u32 flags;
  int count;
  winsize winsize_;
  u8 stopped : 1;
  u8 hw_stopped : 1;
  u8 flow_stopped : 1;
  u8 packet : 1;
  u8 warned : 1;
  u8 packet_status;
  u32 receive_room;
  tty_struct* link;
  fasync_struct* fasync;  // files wanting SIGIO for this terminal
  int alt_speed;
  waitqueue_head write_wait;
  waitqueue_head read_wait;
  work_struct hangup_work;
  void* disc_data;
  void* driver_data;
  list_head tty_files;
  u8 closing;
  u16 minimum_to_wake;
  u8* write_buf;
  int write_cnt;
  work_struct SAK_work;
  tty_port* port;
};

// One per open file of a terminal, in the file's private data.
struct tty_file_private {
  tty_struct* tty;
  file* file_;
  list_head list;
};

inline bool tty_flag(const tty_struct* tty, int bit) { return (tty->flags >> bit) & 1; }
inline bool I_FLAG(const tty_struct* tty, u32 f) { return tty->termios.c_iflag & f; }
inline bool O_FLAG(const tty_struct* tty, u32 f) { return tty->termios.c_oflag & f; }
inline bool C_FLAG(const tty_struct* tty, u32 f) { return tty->termios.c_cflag & f; }
inline bool L_FLAG(const tty_struct* tty, u32 f) { return tty->termios.c_lflag & f; }
inline u8 CC(const tty_struct* tty, int slot) { return tty->termios.c_cc[slot]; }

// ---- Globals ---------------------------------------------------------------------

extern list_head tty_drivers;
extern mutex tty_mutex;
extern spinlock tty_files_lock;
extern device_class tty_class;
extern const ktermios tty_std_termios;
extern tty_driver* console_driver;
extern device* consdev;
extern const char ptychar[];

// ---- Drivers (tty_io.cpp) ----------------------------------------------------------

tty_driver* __tty_alloc_driver(u32 lines, module* owner, u32 flags);
inline tty_driver* alloc_tty_driver(u32 lines) { return __tty_alloc_driver(lines, nullptr, 0); }
void tty_set_operations(tty_driver* driver, const tty_operations* op);
int tty_register_driver(tty_driver* driver);
int tty_unregister_driver(tty_driver* driver);
void tty_driver_kref_put(tty_driver* driver);
inline void put_tty_driver(tty_driver* driver) { tty_driver_kref_put(driver); }
tty_driver* tty_driver_kref_get(tty_driver* driver);
device* tty_register_device(tty_driver* driver, u32 index, device* parent);
device* tty_register_device_attr(tty_driver* driver, u32 index, device* parent, void* drvdata,
                                 const attribute_group** groups);
void tty_unregister_device(tty_driver* driver, u32 index);

// ---- Terminal objects --------------------------------------------------------------

tty_struct* alloc_tty_struct();
void initialize_tty_struct(tty_struct* tty, tty_driver* driver, int idx);
void deinitialize_tty_struct(tty_struct* tty);
void free_tty_struct(tty_struct* tty);
int tty_standard_install(tty_driver* driver, tty_struct* tty);
int tty_init_termios(tty_struct* tty);
tty_struct* tty_init_dev(tty_driver* driver, int idx);
void release_tty(tty_struct* tty, int idx);
tty_struct* tty_kref_get(tty_struct* tty);
void tty_kref_put(tty_struct* tty);
int tty_open(inode* ino, file* filp);
int tty_release(inode* ino, file* filp);
int tty_alloc_file(file* filp);
void tty_add_file(tty_struct* tty, file* filp);
void tty_free_file(file* filp);
tty_struct* file_tty(file* filp);
void tty_lock(tty_struct* tty);
void tty_unlock(tty_struct* tty);
void tty_lock_pair(tty_struct* tty, tty_struct* other);
void tty_unlock_pair(tty_struct* tty, tty_struct* other);
char* tty_name(tty_struct* tty, char* buf);
u32 tty_devnum(tty_struct* tty);
tty_struct* tty_pair_get_tty(tty_struct* tty);
tty_struct* tty_pair_get_pty(tty_struct* tty);
int tty_paranoia_check(tty_struct* tty, inode* ino, const char* routine);
int check_tty_count(tty_struct* tty, const char* routine);
void tty_default_fops(file_operations* fops);
tty_struct* get_current_tty();
void console_sysfs_notify();
void tty_init();
// The /proc/tty/driver file of a driver with proc_fops, and the listing of
// /proc/tty/drivers (fs/proc/proc_tty.cpp).
void proc_tty_register_driver(tty_driver* driver);
void proc_tty_unregister_driver(tty_driver* driver);
int tty_drivers_show(char* buf, int size);

extern const file_operations tty_fops;
extern const file_operations console_fops;
extern const file_operations hung_up_tty_fops;

// ---- File operations, hangup and job control (tty_file.cpp, tty_jobctrl.cpp) ---------

ssize_t tty_read(file* filp, u32 buf, size_t count, s64* pos);
ssize_t tty_write(file* filp, u32 buf, size_t count, s64* pos);
ssize_t redirected_tty_write(file* filp, u32 buf, size_t count, s64* pos);
u32 tty_poll(file* filp, poll_table* wait);
int tty_fasync(int fd, file* filp, int on);
s32 tty_ioctl(file* filp, u32 cmd, u32 arg);
int tty_check_change(tty_struct* tty);
pid* tty_get_pgrp(tty_struct* tty);
int tty_do_resize(tty_struct* tty, winsize* ws);
void tty_hangup(tty_struct* tty);
void tty_vhangup(tty_struct* tty);
void tty_vhangup_self();
bool tty_hung_up_p(file* filp);
void disassociate_ctty(int on_exit);
void no_tty();
void proc_clear_tty(task_struct* p);
void session_clear_tty(pid* session);
void __proc_set_tty(task_struct* tsk, tty_struct* tty);
void stop_tty(tty_struct* tty);
void start_tty(tty_struct* tty);
void tty_wakeup(tty_struct* tty);
int tty_put_char(tty_struct* tty, u8 ch);
void tty_write_message(tty_struct* tty, const char* msg);
int tty_write_lock(tty_struct* tty, int ndelay);
void tty_write_unlock(tty_struct* tty);
void do_SAK(tty_struct* tty);
void __do_SAK(tty_struct* tty);
int tty_send_break(tty_struct* tty, u32 duration_ms);

// ---- Settings (tty_ioctl.cpp) -------------------------------------------------------

int tty_chars_in_buffer(tty_struct* tty);
int tty_write_room(tty_struct* tty);
void tty_driver_flush_buffer(tty_struct* tty);
void tty_throttle(tty_struct* tty);
void tty_unthrottle(tty_struct* tty);
void tty_wait_until_sent(tty_struct* tty, s32 timeout);
u32 tty_termios_baud_rate(const ktermios* termios);
u32 tty_termios_input_baud_rate(const ktermios* termios);
u32 tty_get_baud_rate(tty_struct* tty);
void tty_termios_encode_baud_rate(ktermios* termios, u32 ibaud, u32 obaud);
void tty_encode_baud_rate(tty_struct* tty, u32 ibaud, u32 obaud);
void tty_termios_copy_hw(ktermios* nw, const ktermios* old);
bool tty_termios_hw_change(const ktermios* a, const ktermios* b);
int tty_set_termios(tty_struct* tty, ktermios* nw);
int tty_perform_flush(tty_struct* tty, u32 arg);
int n_tty_ioctl_helper(tty_struct* tty, file* filp, u32 cmd, u32 arg);
int tty_mode_ioctl(tty_struct* tty, file* filp, u32 cmd, u32 arg);

// ---- Ports (tty_port.cpp) ------------------------------------------------------------

void tty_port_init(tty_port* port);
void tty_port_link_device(tty_port* port, tty_driver* driver, u32 index);
device* tty_port_register_device(tty_port* port, tty_driver* driver, u32 index, device* parent);
device* tty_port_register_device_attr(tty_port* port, tty_driver* driver, u32 index, device* parent, void* drvdata,
                                      const attribute_group** groups);
int tty_port_install(tty_port* port, tty_driver* driver, tty_struct* tty);
int tty_port_alloc_xmit_buf(tty_port* port);
void tty_port_free_xmit_buf(tty_port* port);
tty_struct* tty_port_tty_get(tty_port* port);
void tty_port_tty_set(tty_port* port, tty_struct* tty);
int tty_port_carrier_raised(tty_port* port);
void tty_port_raise_dtr_rts(tty_port* port);
void tty_port_lower_dtr_rts(tty_port* port);
int tty_port_open(tty_port* port, tty_struct* tty, file* filp);
int tty_port_block_til_ready(tty_port* port, tty_struct* tty, file* filp);
void tty_port_close(tty_port* port, tty_struct* tty, file* filp);
int tty_port_close_start(tty_port* port, tty_struct* tty, file* filp);
void tty_port_close_end(tty_port* port, tty_struct* tty);
void tty_port_hangup(tty_port* port);
void tty_port_put(tty_port* port);
void tty_port_destroy(tty_port* port);

// ---- Flip-buffer maintenance (tty_buffer.cpp; drivers use tty_flip.h) ------------------

void tty_buffer_init(tty_port* port);
void tty_buffer_free_all(tty_port* port);
void tty_buffer_flush(tty_struct* tty);
void tty_flush_to_ldisc(tty_struct* tty);

}  // namespace zelvo
