// /dev/kmsg: one escaped record per read with its own position, writes
// with a level prefix, and the seek, poll and lost-record rules.
#include <asm/ktest_user_mode.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>

#include "../ktest_process.h"
#include "printk_internal.h"

namespace zelvo {
namespace {

using namespace ktest_user;

constexpr u32 O_WRONLY_MODE = 1, O_NONBLOCK_FLAG = 0x80;
constexpr int SEEK_END = 2;

// A non-blocking reader positioned after every record logged so far.
struct kmsg_reader : user_mode_fixture {
  file f = {};
  kmsg_reader() {
    f.f_flags = O_NONBLOCK_FLAG;
    kmsg_fops.open(nullptr, &f);
    kmsg_fops.llseek(&f, 0, SEEK_END);
  }
  ~kmsg_reader() { kmsg_fops.release(nullptr, &f); }
  ssize_t read(size_t count = 4096) { return kmsg_fops.read(&f, DATA, count, &f.f_pos); }
  // The text of the last read.
  const char* text(ssize_t len) {
    static char out[4097];
    memcpy(out, frames[1], static_cast<size_t>(len));
    out[len] = 0;
    return out;
  }
  ssize_t write(const char* s) {
    size_t n = strlen(s);
    memcpy(frames[4], s, n);
    iovec iv[2] = {{DATA2, static_cast<u32>(n / 2)}, {DATA2 + static_cast<u32>(n / 2), static_cast<u32>(n - n / 2)}};
    return kmsg_fops.aio_write(nullptr, iv, 2, 0);
  }
};

KTEST(devkmsg, a_record_reads_as_header_and_escaped_text) {
  kmsg_reader r;
  KEXPECT_EQ(r.read(), -EAGAIN);
  u64 seq = log_next_seq;
  printk(KERN_INFO "a\tb\\c\n");
  ssize_t n = r.read();
  KASSERT(n > 0);
  const char* t = r.text(n);
  char head[32];
  snprintf(head, sizeof(head), "6,%llu,", static_cast<unsigned long long>(seq));
  KEXPECT(!strncmp(t, head, strlen(head)));
  const char* tail = ",-;a\\x09b\\x5cc\n";
  KEXPECT_STREQ(t + n - strlen(tail), tail);
  // Too small a buffer loses the record for this reader.
  printk(KERN_INFO "lost\n");
  printk(KERN_INFO "kept\n");
  KEXPECT_EQ(r.read(4), -EINVAL);
  n = r.read();
  KASSERT(n > 0);
  KEXPECT(strstr(r.text(n), ";kept\n") != nullptr);
  KEXPECT_EQ(r.read(), -EAGAIN);
}

KTEST(devkmsg, writes_take_facility_and_level_from_their_prefix) {
  kmsg_reader r;
  struct {
    const char* written;
    const char* read;  // header start and text
  } cases[] = {
      {"<14>hello\n", "14,"},  // facility 1, level 6
      {"<6>hello\n", "14,"},   // facility 0 becomes 1
      {"<27>hello\n", "27,"},  // facility 3, level 3
      {"<x>hello\n", nullptr},
      {"hello\n", nullptr},
  };
  for (const auto& c : cases) {
    KEXPECT_EQ(r.write(c.written), static_cast<ssize_t>(strlen(c.written)));
    ssize_t n = r.read();
    KASSERT(n > 0);
    const char* t = r.text(n);
    char expected[16];
    snprintf(expected, sizeof(expected), "%d,", 8 + default_message_loglevel);
    KEXPECT(!strncmp(t, c.read ? c.read : expected, strlen(c.read ? c.read : expected)));
    const char* text = strchr(t, ';');
    KASSERT(text != nullptr);
    KEXPECT_STREQ(text + 1, c.read || c.written[0] != '<' ? "hello\n" : "<x>hello\n");
  }
  char big[LOG_LINE_MAX + 2];
  memset(big, 'x', sizeof(big) - 1);
  big[sizeof(big) - 1] = 0;
  KEXPECT_EQ(r.write(big), -EINVAL);
  KEXPECT_EQ(r.read(), -EAGAIN);  // nothing was logged
}

KTEST(devkmsg, seek_poll_and_writers_without_a_reader) {
  kmsg_reader r;
  KEXPECT_EQ(kmsg_fops.poll(&r.f, nullptr), 0u);
  printk(KERN_INFO "pending\n");
  KEXPECT_EQ(kmsg_fops.poll(&r.f, nullptr), 0x41u);
  KEXPECT_EQ(kmsg_fops.llseek(&r.f, 1, SEEK_END), -ESPIPE);
  KEXPECT_EQ(kmsg_fops.llseek(&r.f, 0, 1), -EINVAL);
  KEXPECT_EQ(kmsg_fops.llseek(&r.f, 0, SEEK_END), 0);
  KEXPECT_EQ(kmsg_fops.poll(&r.f, nullptr), 0u);

  file w = {};
  w.f_flags = O_WRONLY_MODE;
  KEXPECT_EQ(kmsg_fops.open(nullptr, &w), 0);
  KEXPECT(w.private_data == nullptr);
  KEXPECT_EQ(kmsg_fops.read(&w, DATA, 100, &w.f_pos), -EBADF);
  KEXPECT_EQ(kmsg_fops.llseek(&w, 0, SEEK_END), -EBADF);
  KEXPECT_EQ(kmsg_fops.poll(&w, nullptr), 0x28u);
  KEXPECT_EQ(kmsg_fops.release(nullptr, &w), 0);
}

KTEST(devkmsg, a_reader_overtaken_by_the_ring_gets_epipe_once) {
  kmsg_reader r;
  printk(KERN_INFO "first\n");
  u64 start = log_next_seq - 1;
  for (int i = 0; i < 100000 && log_first_seq <= start; ++i) printk(KERN_DEBUG "filler line %d\n", i);
  KASSERT(log_first_seq > start);
  KEXPECT_EQ(r.read(), -EPIPE);
  ssize_t n = r.read();
  KEXPECT(n > 0);
  if (n > 0) KEXPECT(strstr(r.text(n), "first") == nullptr);
}

}  // namespace
}  // namespace zelvo
