// Flip buffers: buffer sizes and the memory limit of a port, and what the
// hand-over to the discipline delivers.
#include "ktest_tty.h"

#include <zelvo/errno.h>

namespace zelvo {
namespace {

using namespace ktest_tty;

KTEST(tty_buffer, inserts_fill_page_sized_buffers_up_to_the_port_limit) {
  tty_port port;
  tty_port_init(&port);
  static u8 data[5000];
  memset(data, 'd', sizeof(data));
  KEXPECT_EQ(tty_insert_flip_string(&port, data, 5000), 5000);
  int sizes[4] = {}, n = 0;
  for (tty_buffer* b = port.buf.head; b && n < 4; b = b->next) sizes[n++] = b->size;
  KEXPECT_EQ(n, 3);
  KEXPECT_EQ(sizes[0], 1792);
  KEXPECT_EQ(sizes[1], 1792);
  KEXPECT_EQ(sizes[2], 1536);
  KEXPECT_EQ(port.buf.memory_used, 5120);
  // Linking a new buffer committed the one before it.
  KEXPECT_EQ(port.buf.head->commit, 1792);
  KEXPECT_EQ(port.buf.tail->commit, 0);
  // The port holds at most 65536 bytes of data space; then nothing fits.
  for (int i = 0; i < 1000 && tty_insert_flip_string(&port, data, 256) == 256; ++i) {
  }
  KEXPECT_EQ(port.buf.memory_used, 65536);
  KEXPECT_EQ(tty_insert_flip_string(&port, data, 1), 0);
  tty_buffer_free_all(&port);
  KEXPECT_EQ(port.buf.memory_used, 0);
  KEXPECT_EQ(tty_insert_flip_string(&port, data, 256), 256);
  tty_port_destroy(&port);
}

KTEST(tty_buffer, hand_over_delivers_committed_bytes_as_room_allows) {
  tty_tests_up();
  in_thread([] {
    test_rig rig;
    open_file f(rig.devt(0), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KASSERT_EQ(f.err, 0);
    ktermios t = f.tty()->termios;
    t.c_lflag &= ~(ICANON | ECHO);
    tty_set_termios(f.tty(), &t);
    tty_port* port = &rig.ports[0];
    char buf[16] = {};
    // Inserted but not pushed: a hand-over leaves it alone.
    tty_insert_flip_string(port, reinterpret_cast<const u8*>("ab"), 2);
    port->buf.work.func(&port->buf.work);
    KEXPECT_EQ(f.read(buf, sizeof(buf)), -EAGAIN);
    tty_flip_buffer_push(port);
    KEXPECT_EQ(f.read(buf, sizeof(buf)), 2);
    // Without room in the discipline the data stays queued; a read makes
    // room and the queued work hands it over.
    port->low_latency = 0;
    f.tty()->receive_room = 0;
    rig.type(0, "cd");
    flush_work(&port->buf.work);
    s32 queued = -1;
    KEXPECT_EQ(f.ioctl(TIOCINQ, &queued), 0);
    KEXPECT_EQ(queued, 0);
    KEXPECT_EQ(f.read(buf, sizeof(buf)), -EAGAIN);
    flush_work(&port->buf.work);
    memset(buf, 0, sizeof(buf));
    KEXPECT_EQ(f.read(buf, sizeof(buf)), 2);
    KEXPECT_STREQ(buf, "cd");
    port->low_latency = 1;
  });
}

}  // namespace
}  // namespace zelvo
