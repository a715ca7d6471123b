#include <asm/io.h>
#include <zelvo/delay.h>
#include <zelvo/irqdesc.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/serial_8250.h>
#include <zelvo/string.h>
#include <zelvo/tty.h>
#include <zelvo/tty_flip.h>

#include "../../../kernel/irq/test_lines.h"

namespace zelvo {
namespace {

constexpr u32 UART1 = 0x10400B40;   // the board's second UART, unused by the tests' console
constexpr u32 WINDOW = 0x1e000000;  // free register space: a logging byte window

// A port on the registers at phys, 32-bit registers 4 bytes apart, with a
// line state whose flip buffer takes what the receive path inserts.
struct port_fixture {
  serial8250_port up{};
  uart_state state{};
  explicit port_fixture(u32 phys) {
    uart_port* p = &up.port;
    p->mem_base = static_cast<u8*>(ioremap(phys, 0x20));
    p->io_type = UPIO_MEM32;
    p->reg_shift = 2;
    p->uartclk = 81000000;
    p->line = 1;
    p->ops = &serial8250_pops;
    up.cur_io_type = 0xff;
    up.mcr_mask = 0xff;
    init_timer(&up.timer);
    up.timer.function = serial8250_timeout;
    spin_lock_init(&p->lock);
    set_io_from_upio(p);
    tty_port_init(&state.port);
    state.port.low_latency = 1;  // pushes go straight to the (absent) terminal
    state.uart_port = p;
    p->state = &state;
  }
  ~port_fixture() {
    serial_out(&up, UART_MCR, 0);
    serial_out(&up, UART_IER, 0);
    serial_out(&up, UART_LCR, 0);
    serial_out(&up, UART_FCR, 0);
    tty_buffer_free_all(&state.port);
  }
  u32 in(int reg) { return serial_in(&up, reg); }
  void out(int reg, int v) { serial_out(&up, reg, v); }
  // What the receive path queued: characters and their flags.
  int received(u8* chars, u8* flags, int max) {
    int n = 0;
    for (tty_buffer* b = state.port.buf.head; b; b = b->next)
      for (int i = 0; i < b->used && n < max; ++i, ++n) {
        chars[n] = b->char_buf_ptr[i];
        flags[n] = b->flag_buf_ptr[i];
      }
    return n;
  }
};

KTEST(serial8250, probe_finds_the_board_uart_and_rejects_plain_memory) {
  port_fixture uart(UART1);
  serial8250_config_port(&uart.up.port, UART_CONFIG_TYPE);
  KEXPECT_EQ(uart.up.port.type, PORT_16550A);
  KEXPECT_STREQ(serial8250_type(&uart.up.port), "16550A");
  KEXPECT_EQ(uart.up.port.fifo_size, 16u);
  KEXPECT_EQ(uart.up.tx_loadsz, 16u);
  KEXPECT_EQ(uart.up.capabilities, CAPF_FIFO);

  // A window of plain bytes keeps IER but cannot loop the modem lines back.
  zs_ktest_iowindow_attach(WINDOW, 0x100);
  port_fixture none(WINDOW);
  serial8250_config_port(&none.up.port, UART_CONFIG_TYPE);
  KEXPECT_EQ(none.up.port.type, PORT_UNKNOWN);
}

KTEST(serial8250, type_names_and_port_checks) {
  uart_port p{};
  static const struct {
    u32 type;
    const char* name;
  } names[] = {{0, "unknown"}, {10, "16C950/954"}, {16, nullptr}, {28, "Altera 16550 FIFO128"}, {40, "unknown"}};
  for (const auto& n : names) {
    p.type = n.type;
    const char* got = serial8250_type(&p);
    if (n.name)
      KEXPECT_STREQ(got, n.name);
    else
      KEXPECT(got == nullptr);
  }
  serial_info info{};
  info.baud_base = 9599;
  KEXPECT_EQ(serial8250_verify_port(&p, &info), -22);
  info.baud_base = 9600;
  KEXPECT_EQ(serial8250_verify_port(&p, &info), 0);
  info.type = 5;  // Cirrus parts are refused
  KEXPECT_EQ(serial8250_verify_port(&p, &info), -22);
}

// Line settings as the registers end up: the window keeps the last byte
// written to each register, so DLL and DLM are the divisor written last.
KTEST(serial8250, line_settings_program_divisor_format_and_fifo) {
  static const struct {
    u32 cflag;
    u32 iflag;
    u32 divisor;
    u8 lcr, fcr;
    u32 termios_rate;
  } cases[] = {
      {0x1002 | CS8 | CREAD | CLOCAL, 0, 44, 0x13, 0x81, 115200},
      {B9600 | CS8 | CSTOPB | CREAD, 0, 527, 0x17, 0x81, 9600},
      {B1200 | 0x20 | PARENB | CREAD, 0, 4219, 0x1a, 0x01, 1200},           // slow: 1-byte trigger
      {7 | CS8 | PARENB | 0x200 | CREAD, 0, 16875, 0x0b, 0x01, 300},        // B300, odd parity
      {B0 | CS8 | CREAD, 0, 527, 0x13, 0x81, 0},                            // hang-up: hardware at 9600
  };
  zs_ktest_iowindow_attach(WINDOW, 0x100);
  for (const auto& c : cases) {
    port_fixture f(WINDOW);
    serial8250_init_fixed_type_port(&f.up, PORT_16550A);
    ktermios t{};
    t.c_cflag = c.cflag;
    t.c_iflag = c.iflag;
    serial8250_do_set_termios(&f.up.port, &t, nullptr);
    u8 regs[32];
    zs_ktest_iowindow_bytes(0, regs, 32);
    KEXPECT_EQ(regs[0] | regs[4] << 8, static_cast<int>(c.divisor));
    KEXPECT_EQ(regs[12], c.lcr);
    KEXPECT_EQ(regs[8], c.fcr);
    KEXPECT_EQ(f.up.lcr, c.lcr);
    KEXPECT_EQ(tty_termios_baud_rate(&t), c.termios_rate);
    // Modem-status interrupts unless the line is local.
    KEXPECT_EQ(f.up.ier & UART_IER_MSI, (c.cflag & CLOCAL) ? 0 : UART_IER_MSI);
  }
}

KTEST(serial8250, input_status_masks_follow_the_termios) {
  zs_ktest_iowindow_attach(WINDOW, 0x100);
  port_fixture f(WINDOW);
  ktermios t{};
  t.c_cflag = B9600 | CS8 | CREAD;
  t.c_iflag = INPCK | BRKINT | IGNPAR | IGNBRK;
  serial8250_do_set_termios(&f.up.port, &t, nullptr);
  KEXPECT_EQ(f.up.port.read_status_mask, 0x23u | 0x0c | 0x10);
  KEXPECT_EQ(f.up.port.ignore_status_mask, 0x0cu | 0x10 | 0x02);
  t.c_cflag &= ~CREAD;
  t.c_iflag = 0;
  serial8250_do_set_termios(&f.up.port, &t, nullptr);
  KEXPECT_EQ(f.up.port.read_status_mask, 0x23u);
  KEXPECT_EQ(f.up.port.ignore_status_mask, 0x01u);
}

// The UART in loopback: what is transmitted arrives at its own receiver.
void loopback_with_fifo(port_fixture& f) {
  f.out(UART_MCR, UART_MCR_LOOP);
  f.out(UART_FCR, UART_FCR_ENABLE_FIFO);
  f.out(UART_LCR, UART_LCR_WLEN8);
}

KTEST(serial8250, receive_reports_overrun_and_break_in_the_flip_buffer) {
  port_fixture f(UART1);
  loopback_with_fifo(f);
  f.up.port.read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR | UART_LSR_BI;
  for (int i = 0; i < 17; ++i) f.out(UART_TX, 'a' + i);  // one more than the FIFO holds
  spin_lock(&f.up.port.lock);
  u8 lsr = serial8250_rx_chars(&f.up, static_cast<u8>(f.in(UART_LSR)));
  spin_unlock(&f.up.port.lock);
  KEXPECT_EQ(lsr & UART_LSR_DR, 0);
  u8 chars[32], flags[32];
  int n = f.received(chars, flags, 32);
  KASSERT_EQ(n, 17);
  KEXPECT_EQ(chars[0], 'a');
  KEXPECT_EQ(flags[0], TTY_NORMAL);
  KEXPECT_EQ(chars[1], 0);
  KEXPECT_EQ(flags[1], TTY_OVERRUN);
  KEXPECT_EQ(chars[16], 'a' + 15);
  KEXPECT_EQ(f.up.port.icount.rx, 16u);
  KEXPECT_EQ(f.up.port.icount.overrun, 1u);

  // A break without data: one 0 with the break flag.
  f.out(UART_LCR, UART_LCR_WLEN8 | UART_LCR_SBC);
  f.out(UART_LCR, UART_LCR_WLEN8);
  spin_lock(&f.up.port.lock);
  serial8250_rx_chars(&f.up, static_cast<u8>(f.in(UART_LSR)));
  spin_unlock(&f.up.port.lock);
  n = f.received(chars, flags, 32);
  KASSERT_EQ(n, 18);
  KEXPECT_EQ(chars[17], 0);
  KEXPECT_EQ(flags[17], TTY_BREAK);
  KEXPECT_EQ(f.up.port.icount.brk, 1u);
}

KTEST(serial8250, transmit_writes_one_fifo_load_per_call) {
  port_fixture f(UART1);
  loopback_with_fifo(f);
  f.up.tx_loadsz = 16;
  u8 ring[UART_XMIT_SIZE];
  f.state.xmit.buf = ring;
  f.state.xmit.tail = UART_XMIT_SIZE - 4;  // the bytes wrap around the ring's end
  for (u32 i = 0; i < 20; ++i) ring[(f.state.xmit.tail + i) & (UART_XMIT_SIZE - 1)] = static_cast<u8>('A' + i);
  f.state.xmit.head = 16;
  f.up.ier = UART_IER_THRI;
  spin_lock(&f.up.port.lock);
  serial8250_tx_chars(&f.up);
  spin_unlock(&f.up.port.lock);
  KEXPECT_EQ(uart_circ_chars_pending(&f.state.xmit), 4u);
  KEXPECT_EQ(f.up.port.icount.tx, 16u);
  KEXPECT(f.up.ier & UART_IER_THRI);  // more to send: the interrupt stays on
  for (int i = 0; i < 16; ++i) KEXPECT_EQ(f.in(UART_RX), static_cast<u32>('A' + i));
  spin_lock(&f.up.port.lock);
  serial8250_tx_chars(&f.up);
  spin_unlock(&f.up.port.lock);
  KEXPECT(uart_circ_empty(&f.state.xmit));
  KEXPECT_EQ(f.up.ier & UART_IER_THRI, 0);  // drained: transmitter interrupt off
  f.state.xmit.buf = nullptr;
}

KTEST(serial8250, console_write_adds_cr_and_restores_ier) {
  // Slot 3 described from the board's second UART, as a boot-time caller would.
  uart_port desc{};
  desc.mem_base = static_cast<u8*>(ioremap(UART1, 0x20));
  desc.io_type = UPIO_MEM32;
  desc.reg_shift = 2;
  desc.uartclk = 81000000;
  desc.line = 3;
  KASSERT_EQ(early_serial_setup(&desc), 0);
  serial8250_port* up = serial8250_get_port(3);
  serial_out(up, UART_MCR, UART_MCR_LOOP);
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
  serial_out(up, UART_IER, UART_IER_RDI | UART_IER_RLSI);

  console co = serial8250_console;
  co.index = 3;
  co.write(&co, "a\nb", 3);
  const char expected[] = "a\r\nb";
  for (int i = 0; i < 4; ++i) KEXPECT_EQ(serial_in(up, UART_RX), static_cast<u32>(expected[i]));
  KEXPECT_EQ(serial_in(up, UART_LSR) & (UART_LSR_DR | BOTH_EMPTY), BOTH_EMPTY);
  KEXPECT_EQ(serial_in(up, UART_IER), static_cast<u32>(UART_IER_RDI | UART_IER_RLSI));

  serial_out(up, UART_IER, 0);
  serial_out(up, UART_MCR, 0);
  serial_out(up, UART_FCR, 0);
  uart_port empty{};
  empty.line = 3;
  early_serial_setup(&empty);
}

bool line_requested(u32 irq) { return irq_to_desc(irq)->action != nullptr; }

// Two ports on one interrupt line: the line is requested once, both ports
// are served by its handler, and it is freed when the second port shuts down.
KTEST(serial8250, ports_sharing_a_line_receive_through_its_interrupt) {
  constexpr u32 LINE = 66;
  irq_test::init_arch_once();
  KASSERT(!line_requested(LINE));
  port_fixture a(UART1), b(0x10400B80);
  a.up.port.irq = b.up.port.irq = LINE;
  b.up.port.line = 2;
  port_fixture* both[] = {&a, &b};
  for (port_fixture* f : both) {
    serial8250_config_port(&f->up.port, UART_CONFIG_TYPE);
    KASSERT_EQ(serial8250_pops.startup(&f->up.port), 0);
    KEXPECT_EQ(f->up.ier, UART_IER_RDI | UART_IER_RLSI);
  }
  KEXPECT(line_requested(LINE));
  // In loopback a transmitted byte raises the receive interrupt.
  for (port_fixture* f : both) {
    f->up.port.mctrl |= MODEM_LOOP;
    serial8250_pops.set_mctrl(&f->up.port, f->up.port.mctrl);
  }
  u32 irq_flags = arch_local_irq_save();
  a.out(UART_TX, 'A');
  b.out(UART_TX, 'B');
  arch_local_irq_enable();  // taken here, both ports in one pass
  arch_local_irq_restore(irq_flags);
  u8 chars[4], flags[4];
  KASSERT_EQ(a.received(chars, flags, 4), 1);
  KEXPECT_EQ(chars[0], 'A');
  KASSERT_EQ(b.received(chars, flags, 4), 1);
  KEXPECT_EQ(chars[0], 'B');

  serial8250_pops.shutdown(&a.up.port);
  KEXPECT(line_requested(LINE));
  serial8250_pops.shutdown(&b.up.port);
  KEXPECT(!line_requested(LINE));
  KEXPECT_EQ(a.in(UART_IER), 0u);
}

KTEST(serial8250, early_setup_refuses_lines_beyond_the_slots) {
  uart_port desc{};
  desc.line = SERIAL8250_NR_PORTS;
  KEXPECT_EQ(early_serial_setup(&desc), -19);
}

}  // namespace
}  // namespace zelvo
