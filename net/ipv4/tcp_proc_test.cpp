// /proc/net/tcp over many entries of every kind (listeners with pending
// requests, connecting and connected socks, time-wait socks): read in one
// go, in small pieces and in pieces larger than the file's buffer (so that
// a read resumes the walk where the previous one stopped), it lists the
// same lines in the same order.
#include <zelvo/bottom_half.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/slab.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>

#include "../../fs/proc/ktest_proc.h"
#include "ktest_tcp.h"

namespace zelvo {
namespace {

constexpr u16 BASE_PORT = 5610;
constexpr int LINE = 150;  // 149 characters and a newline
// What identifies an entry: line number, both address:port pairs and state.
constexpr int KEY_LEN = 37;

sockaddr_in lo_addr(u16 port) { return sockaddr_in{AF_INET, cpu_to_be16(port), ktest::LOOPBACK, {}}; }

socket* listen_on(u16 port, int backlog) {
  socket* s = nullptr;
  KEXPECT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s), 0);
  sockaddr_in a = lo_addr(port);
  KEXPECT_EQ(kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  KEXPECT_EQ(kernel_listen(s, backlog), 0);
  return s;
}

// A client connecting without waiting. A silent one holds its sock, so
// the SYN-ACK waits in its backlog and the listener's request stays
// pending.
socket* connect_to(u16 port, bool silent = false) {
  socket* c = nullptr;
  KEXPECT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c), 0);
  sockaddr_in a = lo_addr(port);
  local_bh_disable();
  kernel_connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a, O_NONBLOCK);
  if (silent) lock_sock(c->sk);
  local_bh_enable();  // the handshake runs here (a silent client stops at the SYN-ACK)
  return c;
}

// The whole file read chunk bytes at a time (the rest of buf at a time
// when chunk is 0); its length.
ssize_t read_tcp_table(char* buf, size_t size, size_t chunk) {
  for (proc_dir_entry* de = init_net.proc_net->subdir; de; de = de->next) {
    if (strcmp(de->name, "tcp")) continue;
    ktest::proc_open_file f(de);
    if (f.open_result) return f.open_result;
    size_t total = 0;
    for (;;) {
      size_t want = size - 1 - total;
      if (chunk && chunk < want) want = chunk;
      ssize_t n = f.read(buf + total, want);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    buf[total] = 0;
    return static_cast<ssize_t>(total);
  }
  return -1;
}

// Entry lines in a state (its two hexadecimal digits) whose peer is the
// given port of 127.0.0.1; entries other tests left behind do not count.
int count_state(const char* text, const char* st, u16 peer_port) {
  char peer[16];
  snprintf(peer, sizeof peer, "0100007F:%04X", peer_port);
  int n = 0;
  for (const char* line = text + LINE; *line; line += LINE)
    if (!strncmp(line + 20, peer, 13) && !strncmp(line + 34, st, 2)) ++n;
  return n;
}

bool line_has(const char* line, const char* what) {
  char copy[LINE + 1];
  memcpy(copy, line, LINE);
  copy[LINE] = 0;
  return strstr(copy, what) != nullptr;
}

KTEST(tcp_proc, listing_is_the_same_however_it_is_read) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  constexpr int PENDING = 10, CONNECTED = 8, CLOSED = 2;
  socket* pending_listener = listen_on(BASE_PORT, 16);
  socket* busy_listener = listen_on(BASE_PORT + 1, 16);
  socket* idle_listener = listen_on(BASE_PORT + 2, 4);
  socket* silent[PENDING];
  for (auto& c : silent) c = connect_to(BASE_PORT, true);
  socket* clients[CONNECTED];
  for (auto& c : clients) c = connect_to(BASE_PORT + 1);
  // Closed from both ends, client first: time-wait socks.
  for (int i = 0; i < CLOSED; ++i) {
    socket* child = nullptr;
    KEXPECT_EQ(kernel_accept(busy_listener, &child, O_NONBLOCK), 0);
    local_bh_disable();
    sock_release(clients[i]);
    local_bh_enable();
    if (child) {
      local_bh_disable();
      sock_release(child);
      local_bh_enable();
    }
  }

  constexpr size_t size = 64 * 1024;
  char* whole = static_cast<char*>(kmalloc(size, GFP_KERNEL));
  char* pieces = static_cast<char*>(kmalloc(size, GFP_KERNEL));
  KASSERT(whole && pieces);
  const ssize_t len = read_tcp_table(whole, size, 0);
  KASSERT(len > 0);
  KEXPECT_EQ(len % LINE, 0);
  for (const char* line = whole; line < whole + len; line += LINE) KEXPECT_EQ(line[LINE - 1], '\n');
  // Listeners, requests, SYN-SENT clients, children and clients connected,
  // time-wait socks: more than one buffer of the file.
  const int lines = static_cast<int>(len / LINE) - 1;
  KEXPECT(lines >= 3 + 2 * PENDING + 2 * (CONNECTED - CLOSED) + CLOSED);
  KEXPECT(len > 4096);

  // Right after its listener come the listener's pending requests.
  char listener_key[32];
  snprintf(listener_key, sizeof listener_key, ": 0100007F:%04X 00000000:0000 0A ", BASE_PORT);
  const char* at = strstr(whole, listener_key);
  KASSERT(at != nullptr);
  const char* next = strchr(at, '\n') + 1;
  char request_key[32];
  snprintf(request_key, sizeof request_key, ": 0100007F:%04X 0100007F:", BASE_PORT);
  for (int i = 0; i < PENDING; ++i, next += LINE) {
    KEXPECT(line_has(next, request_key));
    KEXPECT(line_has(next, " 03 00000000:00000000 01:"));
  }
  KEXPECT_EQ(count_state(whole, "02", BASE_PORT), PENDING);  // the silent clients
  KEXPECT_EQ(count_state(whole, "06", BASE_PORT + 1) + count_state(whole, "05", BASE_PORT + 1), CLOSED);

  // Less than a line, exactly a line, and more than the file's buffer.
  const size_t chunks[] = {100, LINE, 8192};
  for (size_t chunk : chunks) {
    const ssize_t got = read_tcp_table(pieces, size, chunk);
    const u32 c = static_cast<u32>(chunk);
    if (!KEXPECT_EQ(got, len)) printk("read in chunks of %u\n", c);
    for (ssize_t off = 0; off < len && off < got; off += LINE)
      if (!KEXPECT_EQ(strncmp(whole + off, pieces + off, KEY_LEN), 0))
        printk("chunks of %u, line %d\n", c, static_cast<int>(off / LINE));
  }

  kfree(pieces);
  kfree(whole);
  for (auto& c : silent) {
    release_sock(c->sk);
    sock_release(c);
  }
  for (int i = CLOSED; i < CONNECTED; ++i) sock_release(clients[i]);
  sock_release(idle_listener);
  sock_release(busy_listener);
  sock_release(pending_listener);
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
