#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/serial_core.h>
#include <zelvo/string.h>
#include <zelvo/tty.h>
#include <zelvo/tty_flip.h>

namespace zelvo {
namespace {

// A port whose operations record what the core asks of them.
struct recorded {
  ktermios termios;
  int start_tx_calls;
  char written[16];
  int nwritten;
};
recorded rec;

void rec_set_termios(uart_port*, ktermios* nw, ktermios*) { rec.termios = *nw; }
void rec_start_tx(uart_port*) { ++rec.start_tx_calls; }
void rec_putchar(uart_port*, int c) {
  if (rec.nwritten < static_cast<int>(sizeof(rec.written))) rec.written[rec.nwritten++] = static_cast<char>(c);
}

const uart_hw_ops rec_ops = {.start_tx = rec_start_tx, .set_termios = rec_set_termios};

uart_port clock_port(u32 flags = 0) {
  uart_port port{};
  port.uartclk = 81000000;
  port.flags = flags;
  port.ops = &rec_ops;
  return port;
}

ktermios at_speed(u32 cbaud) {
  ktermios t{};
  t.c_cflag = cbaud | CS8 | CREAD;
  return t;
}

KTEST(serial_core, baud_rate_selection) {
  uart_port port = clock_port();
  ktermios t = at_speed(B0);
  KEXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 77, 5062500), 9600u);  // the hang-up rate
  KEXPECT_EQ(t.c_cflag & CBAUD, 0u);                                       // and the termios keeps it

  uart_port fast = clock_port(PORTF_SPEED_115200);
  t = at_speed(B38400);
  KEXPECT_EQ(uart_get_baud_rate(&fast, &t, nullptr, 77, 5062500), 115200u);

  // Out of range without an old setting: the termios is moved just inside
  // (115199, which the termios encodes as the standard 115200).
  t = at_speed(0x1003);  // 230400
  KEXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 300, 115200), 115200u);
  KEXPECT_EQ(tty_termios_baud_rate(&t), 115200u);

  // With an old setting its rate is taken instead.
  ktermios old = at_speed(B9600);
  t = at_speed(0x1003);
  KEXPECT_EQ(uart_get_baud_rate(&port, &t, &old, 300, 115200), 9600u);
}

KTEST(serial_core, divisors_and_drain_time) {
  uart_port port = clock_port();
  static const struct {
    u32 baud, divisor;
  } cases[] = {{115200, 44}, {9600, 527}, {300, 16875}};
  for (const auto& c : cases) KEXPECT_EQ(uart_get_divisor(&port, c.baud), c.divisor);
  port.flags = PORTF_SPEED_CUSTOM;
  port.custom_divisor = 7;
  KEXPECT_EQ(uart_get_divisor(&port, 38400), 7u);
  KEXPECT_EQ(uart_get_divisor(&port, 9600), 527u);

  port.fifo_size = 16;
  uart_update_timeout(&port, CS8, 115200);
  KEXPECT_EQ(port.char_timeout, 21u);  // 1000 * 10 * 16 / 115200 + 20
  uart_update_timeout(&port, 0x20 | CSTOPB | PARENB, 1200);
  KEXPECT_EQ(port.char_timeout, 1000u * 11 * 16 / 1200 + 20);
}

KTEST(serial_core, console_options) {
  int baud = 1, parity = 'x', bits = 1, flow = 'x';
  uart_parse_options("9600", &baud, &parity, &bits, &flow);
  KEXPECT_EQ(baud, 9600);
  KEXPECT_EQ(parity, 'x');
  KEXPECT_EQ(bits, 1);
  KEXPECT_EQ(flow, 'x');
  uart_parse_options("115200e7r", &baud, &parity, &bits, &flow);
  KEXPECT_EQ(baud, 115200);
  KEXPECT_EQ(parity, 'e');
  KEXPECT_EQ(bits, 7);
  KEXPECT_EQ(flow, 'r');

  static const struct {
    int baud, parity, bits, flow;
    u32 cflag;
  } cases[] = {
      {115200, 'n', 8, 'n', 0x1002 | 0xc80 | CS8},
      {1000, 'n', 8, 'n', 0xf | 0xc80 | CS8},  // below the table: 38400
      {9600, 'o', 7, 'n', 0xd | 0xc80 | 0x20 | 0x300},
      {19200, 'E', 8, 'r', 0xe | 0xc80 | CS8 | 0x100 | 0x80000000},
  };
  for (const auto& c : cases) {
    uart_port port = clock_port();
    console co{};
    KEXPECT_EQ(uart_set_options(&port, &co, c.baud, c.parity, c.bits, c.flow), 0);
    KEXPECT_EQ(rec.termios.c_cflag, c.cflag);
    KEXPECT_EQ(co.cflag, c.cflag);
    KEXPECT_EQ(port.mctrl & MODEM_DTR, MODEM_DTR);
  }
}

KTEST(serial_core, console_write_puts_cr_before_lf) {
  uart_port port = clock_port();
  rec.nwritten = 0;
  uart_console_write(&port, "a\nb\n", 4, rec_putchar);
  KEXPECT_EQ(rec.nwritten, 6);
  KEXPECT_EQ(memcmp(rec.written, "a\r\nb\r\n", 6), 0);
}

// A line with a port and its ring, as an open terminal has it.
struct line_fixture {
  uart_state state{};
  uart_port port = clock_port();
  tty_struct tty{};
  line_fixture() {
    tty_port_init(&state.port);
    state.uart_port = &port;
    port.state = &state;
    state.xmit.buf = reinterpret_cast<u8*>(get_zeroed_page(GFP_KERNEL));
    tty.driver_data = &state;
  }
  ~line_fixture() {
    tty_buffer_free_all(&state.port);
    free_page(reinterpret_cast<unsigned long>(state.xmit.buf));
  }
};

KTEST(serial_core, write_fills_the_ring_to_one_below_its_size) {
  line_fixture f;
  static u8 data[5000];
  memset(data, 'x', sizeof(data));
  rec.start_tx_calls = 0;
  KEXPECT_EQ(uart_ops.write(&f.tty, data, 5000), 4095);
  KEXPECT_EQ(uart_ops.write(&f.tty, data, 10), 0);
  KEXPECT_EQ(uart_ops.write_room(&f.tty), 0);
  KEXPECT_EQ(uart_ops.chars_in_buffer(&f.tty), 4095);
  KEXPECT_EQ(rec.start_tx_calls, 2);
  // The transmitter drains 100 bytes: a write wraps around the page end.
  f.state.xmit.tail = 100;
  KEXPECT_EQ(uart_ops.write(&f.tty, data, 200), 100);
  KEXPECT_EQ(f.state.xmit.head, 99u);
  f.tty.stopped = 1;
  KEXPECT_EQ(uart_ops.write(&f.tty, data, 1), 0);
  KEXPECT_EQ(rec.start_tx_calls, 3);  // a stopped terminal does not start the transmitter
}

KTEST(serial_core, received_characters_and_overrun_go_to_the_flip_buffer) {
  line_fixture f;
  constexpr u32 OVERRUN = 0x02, PARITY = 0x04;
  f.port.ignore_status_mask = PARITY;
  uart_insert_char(&f.port, 0, OVERRUN, 'a', TTY_NORMAL);
  uart_insert_char(&f.port, PARITY, OVERRUN, 'b', TTY_PARITY);  // ignored
  uart_insert_char(&f.port, PARITY | OVERRUN, OVERRUN, 'c', TTY_PARITY);
  tty_buffer* b = f.state.port.buf.tail;
  KASSERT(b);
  KASSERT_EQ(b->used, 2);
  KEXPECT_EQ(b->char_buf_ptr[0], 'a');
  KEXPECT_EQ(b->flag_buf_ptr[0], TTY_NORMAL);
  KEXPECT_EQ(b->char_buf_ptr[1], 0);  // the overrun after the dropped 'c'
  KEXPECT_EQ(b->flag_buf_ptr[1], TTY_OVERRUN);
}

}  // namespace
}  // namespace zelvo
