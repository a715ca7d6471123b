// The 8250-family UART driver: its port record, the platform data through
// which boards describe their UARTs, and its services to other drivers.
#pragma once

#include <zelvo/list.h>
#include <zelvo/serial_core.h>
#include <zelvo/timer.h>
#include <zelvo/types.h>

namespace zelvo {

struct platform_device;

// Capability bits (serial8250_port::capabilities).
inline constexpr u16 CAPF_NATSEMI = 0x8, CAPF_FIFO = 0x100, CAPF_EFR = 0x200, CAPF_SLEEP = 0x400,
                     CAPF_AUTO_FLOW = 0x800, CAPF_UNIT_ENABLE = 0x1000, CAPF_RX_TIMEOUT = 0x2000,
                     CAPF_CHECK_EACH_BYTE = 0x4000;
// Workaround bits (serial8250_port::quirks).
inline constexpr u16 QUIRK_DIVISOR_LOW = 0x1, QUIRK_TXEN = 0x2, QUIRK_NO_MSR = 0x4, QUIRK_THRE = 0x8,
                     QUIRK_PARITY = 0x10;

// Port types (uart_port::type): rows of the driver's type table.
enum : u32 {
  PORT_UNKNOWN = 0,
  PORT_8250 = 1,
  PORT_16450 = 2,
  PORT_16550 = 3,
  PORT_16550A = 4,
  PORT_CIRRUS = 5,
  PORT_16650 = 6,
  PORT_16650V2 = 7,
  PORT_16750 = 8,
  PORT_STARTECH = 9,
  PORT_16C950 = 10,
  PORT_16654 = 11,
  PORT_16850 = 12,
  PORT_RSA = 13,
  PORT_NS16550A = 14,
  PORT_XSCALE = 15,
  PORT_OCTEON = 17,
  PORT_XR17D15X = 21,
  PORT_8250_CIR = 23,
  PORT_XR17V35X = 24,
  PORT_U6_16550A = 19,
  PORT_MAX_8250 = 28,
};

// Registers (index before the port's reg_shift).
enum : int {
  UART_RX = 0, UART_TX = 0, UART_DLL = 0, UART_IER = 1, UART_DLM = 1, UART_IIR = 2, UART_FCR = 2, UART_EFR = 2,
  UART_LCR = 3, UART_MCR = 4, UART_LSR = 5, UART_ICR = 5, UART_MSR = 6, UART_SCR = 7,
};
inline constexpr u8 UART_LSR_DR = 0x01, UART_LSR_OE = 0x02, UART_LSR_PE = 0x04, UART_LSR_FE = 0x08,
                    UART_LSR_BI = 0x10, UART_LSR_THRE = 0x20, UART_LSR_TEMT = 0x40, UART_LSR_BRK_ERROR_BITS = 0x1e;
inline constexpr u8 BOTH_EMPTY = UART_LSR_THRE | UART_LSR_TEMT;
inline constexpr u8 UART_IER_RDI = 0x01, UART_IER_THRI = 0x02, UART_IER_RLSI = 0x04, UART_IER_MSI = 0x08,
                    UART_IER_SLEEP = 0x10, UART_IER_UUE = 0x40;
inline constexpr u8 UART_IIR_NO_INT = 0x01;
inline constexpr u8 UART_FCR_ENABLE_FIFO = 0x01, UART_FCR_CLEAR_RCVR = 0x02, UART_FCR_CLEAR_XMIT = 0x04,
                    UART_FCR_TRIGGER_MASK = 0xc0;
inline constexpr u8 UART_LCR_WLEN8 = 0x03, UART_LCR_STOP = 0x04, UART_LCR_PARITY = 0x08, UART_LCR_EPAR = 0x10,
                    UART_LCR_SPAR = 0x20, UART_LCR_SBC = 0x40, UART_LCR_DLAB = 0x80, UART_LCR_CONF_MODE_B = 0xbf;
inline constexpr u8 UART_MCR_DTR = 0x01, UART_MCR_RTS = 0x02, UART_MCR_OUT1 = 0x04, UART_MCR_OUT2 = 0x08,
                    UART_MCR_LOOP = 0x10;
inline constexpr u8 UART_MSR_DCTS = 0x01, UART_MSR_DDSR = 0x02, UART_MSR_TERI = 0x04, UART_MSR_DDCD = 0x08,
                    UART_MSR_ANY_DELTA = 0x0f, UART_MSR_CTS = 0x10, UART_MSR_DSR = 0x20, UART_MSR_RI = 0x40,
                    UART_MSR_DCD = 0x80;

// One UART of the 8250 driver; the uart_port comes first, so that a
// uart_port of this driver is also one of these.
struct serial8250_port {
  uart_port port;
  timer_list timer;
  list_head list;
  u16 capabilities;
  u16 quirks;
  u32 tx_loadsz;
  u8 acr;
  u8 ier;
  u8 lcr;
  u8 mcr;
  u8 mcr_mask;
  u8 mcr_force;
  u8 cur_io_type;
  u8 lsr_saved;
  u8 msr_saved;
  void* dma;
  int (*dl_read)(serial8250_port* up);
  void (*dl_write)(serial8250_port* up, int value);
};

inline serial8250_port* up_to_u8250p(uart_port* port) { return reinterpret_cast<serial8250_port*>(port); }

inline u32 serial_in(serial8250_port* up, int offset) { return up->port.serial_in(&up->port, offset); }
inline void serial_out(serial8250_port* up, int offset, int value) { up->port.serial_out(&up->port, offset, value); }

// One UART in a "serial8250" platform device's table; an entry with flags 0
// ends the table.
struct serial8250_platform_port {
  u32 io_port;
  u8* mem_base;
  u32 phys_base;
  u32 irq;
  u32 irq_flags;
  u32 uartclk;
  void* private_data;
  u8 reg_shift;
  u8 io_type;
  u8 hub6;
  u32 flags;
  u32 type;
  u32 (*serial_in)(uart_port* port, int offset);
  void (*serial_out)(uart_port* port, int offset, int value);
  void (*set_termios)(uart_port* port, ktermios* nw, ktermios* old);
  void (*pm)(uart_port* port, u32 state, u32 oldstate);
  int (*handle_irq)(uart_port* port);
  void (*handle_break)(uart_port* port);
};

// ---- Port types and probing (8250_port.cpp) ------------------------------------------

struct serial8250_config {
  const char* name;
  u16 fifo_size;
  u16 tx_loadsz;
  u8 fcr;
  u32 flags;
};
inline constexpr u32 SERIAL8250_NR_TYPES = 29;
const serial8250_config& serial8250_type_config(u32 type);

void set_io_from_upio(uart_port* port);
void serial8250_clear_fifos(serial8250_port* up);
void serial8250_clear_and_reinit_fifos(serial8250_port* up);
int serial8250_request_port(uart_port* port);
void serial8250_release_port(uart_port* port);
void serial8250_config_port(uart_port* port, int flags);
const char* serial8250_type(uart_port* port);
int serial8250_verify_port(uart_port* port, serial_info* ser);
// Sets the type and fills the FIFO and capability fields left 0 from its row.
void serial8250_init_fixed_type_port(serial8250_port* up, u32 type);
// Reads the divisor (the caller has set LCR bit 7) and writes it.
int serial_dl_read(serial8250_port* up);
void serial_dl_write(serial8250_port* up, int value);

// ---- Running the port (8250_transfer.cpp) ---------------------------------------------

extern const uart_hw_ops serial8250_pops;
int serial8250_handle_irq(uart_port* port, u32 iir);
u8 serial8250_rx_chars(serial8250_port* up, u8 lsr);
void serial8250_tx_chars(serial8250_port* up);
u32 serial8250_modem_status(serial8250_port* up);
void serial8250_do_set_termios(uart_port* port, ktermios* termios, ktermios* old);
void serial8250_do_pm(uart_port* port, u32 state, u32 oldstate);
// Poll-timer callback of ports without an interrupt line.
void serial8250_timeout(unsigned long data);
u32 uart_poll_timeout(uart_port* port);
// Waits (bounded) until LSR shows every one of bits; error bits read
// meanwhile are kept for the receive path.
void wait_for_xmitr(serial8250_port* up, u8 bits);
extern u32 skip_txen_test;

// ---- Registration, console and parameters (8250_core.cpp) ------------------------------

inline constexpr u32 SERIAL8250_NR_PORTS = 4;
int serial8250_register_8250_port(serial8250_port* up);
// The driver's start-up (its device initcall), for tests that bring the
// lines up by hand.
int serial8250_driver_init();
// Undoes it once the lines of other devices (PCI cards) are gone.
void serial8250_driver_exit();
void serial8250_unregister_port(int line);
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
int early_serial_setup(uart_port* port);
void serial8250_set_isa_configurator(void (*hook)(int, uart_port*, u16*));
// The driver's slot for a line, or null beyond the slots.
serial8250_port* serial8250_get_port(int line);
// The line whose port describes the same hardware as port, or -19.
int serial8250_find_port(uart_port* port);
int serial8250_probe(platform_device* pdev);
extern uart_driver serial8250_reg;
extern console serial8250_console;

// ---- Early console (8250_early.cpp) -----------------------------------------------------

// Registers a polled boot console on the UART that the option text names:
// "uart" or "uart8250", then "mmio", "mmio32" or "io", the address and the
// line settings (for example "uart,mmio32,0x10400b00,115200n8"). Returns 0
// (also for a text naming no early serial console), or a negative error.
int setup_early_serial8250_console(const char* options);
// Hands the early console's port and options to the 8250 line that took it
// over; the rename's result or -19.
int serial8250_find_port_for_earlycon();

}  // namespace zelvo
