// The serial core: a set of UARTs served as one terminal driver. A low-level
// UART driver describes itself with a uart_driver and each UART with a
// uart_port and its uart_hw_ops; the core provides the terminal operations
// and the shared services every UART driver needs.
#pragma once

#include <zelvo/console.h>
#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>
#include <zelvo/termios.h>
#include <zelvo/tty.h>
#include <zelvo/types.h>

namespace zelvo {

struct device;
struct module;
struct uart_port;
struct uart_state;

// Port flags (uart_port::flags).
inline constexpr u32 PORTF_QUAD_BOARD = 0x2, PORTF_SAK_ON_BREAK = 0x4, PORTF_SPEED_MASK = 0x1030,
                     PORTF_SPEED_57600 = 0x10, PORTF_SPEED_115200 = 0x20, PORTF_SPEED_230400 = 0x1000,
                     PORTF_SPEED_460800 = 0x1010, PORTF_SPEED_CUSTOM = 0x30, PORTF_SKIP_TEST = 0x40,
                     PORTF_AUTO_IRQ = 0x80, PORTF_PULSE_CD = 0x800, PORTF_LOW_LATENCY = 0x2000,
                     PORTF_ACCEPT_FAILED_LOOPBACK = 0x4000, PORTF_NO_TXEN_TEST = 0x8000, PORTF_HARD_FLOW = 0x200000,
                     PORTF_SOFT_FLOW = 0x400000, PORTF_CONS_FLOW = 0x800000, PORTF_SHARE_IRQ = 0x1000000,
                     PORTF_EFR_AT_9 = 0x2000000, PORTF_THRE_UNRELIABLE = 0x4000000, PORTF_FIXED_TYPE = 0x8000000,
                     PORTF_BOOT_AUTOCONF = 0x10000000, PORTF_FIXED_PORT = 0x20000000, PORTF_DEAD = 0x40000000,
                     PORTF_IOREMAP = 0x80000000;
inline constexpr u32 PORTF_CHANGE_MASK = 0x17fff, PORTF_USER_MASK = 0x3030;

// Modem-control and modem-status bits (uart_port::mctrl, get_mctrl).
inline constexpr u32 MODEM_DTR = 0x002, MODEM_RTS = 0x004, MODEM_CTS = 0x040, MODEM_CD = 0x100, MODEM_RI = 0x200,
                     MODEM_DSR = 0x400, MODEM_OUT1 = 0x2000, MODEM_OUT2 = 0x4000, MODEM_LOOP = 0x8000;

// Register access styles (uart_port::io_type).
inline constexpr u8 UPIO_PORT = 0, UPIO_HUB6 = 1, UPIO_MEM = 2, UPIO_MEM32 = 3, UPIO_AU = 4, UPIO_TSI = 5;

// Bits of tty_port::flags that the serial core keeps: check the carrier,
// CTS flow control, suspended.
inline constexpr int TTYPORT_CHECK_CD = 25, TTYPORT_CTS_FLOW = 26, TTYPORT_SUSPENDED = 30;

// config_port flags.
inline constexpr int UART_CONFIG_TYPE = 1, UART_CONFIG_IRQ = 2;

// Power states handed to the pm operation.
inline constexpr u32 UART_PM_ON = 0, UART_PM_OFF = 3, UART_PM_UNSET = 4;

// The transmit ring: one page, indexes masked.
inline constexpr u32 UART_XMIT_SIZE = 4096;
// Below this many pending bytes the transmit path wakes writers.
inline constexpr u32 WAKEUP_CHARS = 256;

// The user record of the get and set serial-information requests.
struct serial_info {
  s32 type;
  s32 line;
  u32 port;
  s32 irq;
  s32 flags;
  s32 xmit_fifo_size;
  s32 custom_divisor;
  s32 baud_base;
  u16 close_delay;
  u8 io_type;
  u8 reserved_char;
  s32 hub6;
  u16 closing_wait;
  u16 closing_wait2;
  u32 iomem_base;
  u16 iomem_reg_shift;
  u32 port_high;
  u32 iomap_base;
};
static_assert(sizeof(serial_info) == 60);
static_assert(__builtin_offsetof(serial_info, iomem_base) == 44);
static_assert(__builtin_offsetof(serial_info, port_high) == 52);

struct uart_icount {
  u32 cts, dsr, rng, dcd;
  u32 rx, tx;
  u32 frame, overrun, parity, brk;
  u32 buf_overrun;
};

struct uart_circ {
  u8* buf;
  u32 head;
  u32 tail;
};

inline u32 uart_circ_chars_pending(const uart_circ* c) { return (c->head - c->tail) & (UART_XMIT_SIZE - 1); }
inline u32 uart_circ_chars_free(const uart_circ* c) { return (c->tail - c->head - 1) & (UART_XMIT_SIZE - 1); }
inline bool uart_circ_empty(const uart_circ* c) { return c->head == c->tail; }
inline void uart_circ_clear(uart_circ* c) { c->head = c->tail = 0; }

struct uart_hw_ops {
  u32 (*tx_empty)(uart_port* port);
  void (*set_mctrl)(uart_port* port, u32 mctrl);
  u32 (*get_mctrl)(uart_port* port);
  void (*stop_tx)(uart_port* port);
  void (*start_tx)(uart_port* port);
  void (*throttle)(uart_port* port);
  void (*unthrottle)(uart_port* port);
  void (*send_xchar)(uart_port* port, char ch);
  void (*stop_rx)(uart_port* port);
  void (*enable_ms)(uart_port* port);
  void (*break_ctl)(uart_port* port, int ctl);
  int (*startup)(uart_port* port);
  void (*shutdown)(uart_port* port);
  void (*flush_buffer)(uart_port* port);
  void (*set_termios)(uart_port* port, ktermios* nw, ktermios* old);
  void (*set_ldisc)(uart_port* port, int new_ldisc);
  void (*pm)(uart_port* port, u32 state, u32 oldstate);
  int (*set_wake)(uart_port* port, u32 state);
  const char* (*type)(uart_port* port);
  void (*release_port)(uart_port* port);
  int (*request_port)(uart_port* port);
  void (*config_port)(uart_port* port, int flags);
  int (*verify_port)(uart_port* port, serial_info* ser);
  int (*ioctl)(uart_port* port, u32 cmd, u32 arg);
};

struct uart_port {
  spinlock lock;
  u32 io_port;
  u8* mem_base;
  u32 (*serial_in)(uart_port* port, int offset);
  void (*serial_out)(uart_port* port, int offset, int value);
  void (*set_termios)(uart_port* port, ktermios* nw, ktermios* old);
  int (*handle_irq)(uart_port* port);
  void (*pm)(uart_port* port, u32 state, u32 oldstate);
  void (*handle_break)(uart_port* port);
  u32 irq;
  u32 irq_flags;
  u32 uartclk;
  u32 fifo_size;
  u8 x_char;
  u8 reg_shift;
  u8 io_type;
  u32 read_status_mask;
  u32 ignore_status_mask;
  uart_state* state;
  uart_icount icount;
  console* cons;
  u32 flags;
  u32 mctrl;
  u32 char_timeout;
  u32 type;
  const uart_hw_ops* ops;
  u32 custom_divisor;
  u32 line;
  u32 phys_base;
  device* dev;
  u8 hub6;
  u8 suspended;
  u8 irq_wake;
  void* private_data;
};

struct uart_state {
  tty_port port;
  u32 pm_state;
  uart_circ xmit;
  uart_port* uart_port;
};

struct uart_driver {
  module* owner;
  const char* driver_name;
  const char* dev_name;
  int major;
  int minor;
  int nr;
  console* cons;
  uart_state* state;
  tty_driver* tty_driver;
};

inline bool uart_console(const uart_port* port) { return port->cons && port->cons->index == static_cast<int>(port->line); }

// ---- Registration (serial_core.cpp) ---------------------------------------------

int uart_register_driver(uart_driver* drv);
void uart_unregister_driver(uart_driver* drv);
int uart_add_one_port(uart_driver* drv, uart_port* port);
int uart_remove_one_port(uart_driver* drv, uart_port* port);
int uart_match_port(const uart_port* a, const uart_port* b);
int uart_suspend_port(uart_driver* drv, uart_port* port);
int uart_resume_port(uart_driver* drv, uart_port* port);
// Moves the line's pm state to state, calling the port's pm operation only
// on a change.
void uart_change_pm(uart_state* state, u32 pm_state);

extern const tty_operations uart_ops;
extern const tty_port_operations uart_port_ops;

// Steps of running a line that suspend and resume share (serial_core.cpp).
void uart_core_shutdown(tty_struct* tty, uart_state* state);
int uart_core_startup(tty_struct* tty, uart_state* state, bool init_hw);
void uart_core_change_speed(tty_struct* tty, uart_state* state, ktermios* old);

// ---- Services for UART drivers (serial_core_services.cpp) -------------------------

void uart_update_timeout(uart_port* port, u32 cflag, u32 baud);
u32 uart_get_baud_rate(uart_port* port, ktermios* termios, const ktermios* old, u32 min, u32 max);
u32 uart_get_divisor(uart_port* port, u32 baud);
void uart_write_wakeup(uart_port* port);
void uart_handle_dcd_change(uart_port* port, u32 status);
void uart_handle_cts_change(uart_port* port, u32 status);
void uart_insert_char(uart_port* port, u32 status, u32 overrun, u32 ch, u32 flag);
void uart_console_write(uart_port* port, const char* s, u32 count, void (*putchar)(uart_port*, int));
void uart_parse_options(const char* options, int* baud, int* parity, int* bits, int* flow);
int uart_set_options(uart_port* port, console* co, int baud, int parity, int bits, int flow);
uart_port* uart_get_console(uart_port* ports, int nr, console* co);
tty_driver* uart_console_device(console* co, int* index);

}  // namespace zelvo
