// Unix domain sockets seen from MIPS programs through the real system
// calls: every case of user/programs/unix_sockets.c, then the kernel's
// own view: nothing left in flight, no socket left in the name table and
// every sock destroyed.
#include <zelvo/fcntl.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/net/af_unix.h>
#include <zelvo/slab.h>

#include "../../fs/ktest_user.h"
#include "../ktest_net.h"

namespace zelvo {
namespace {

int unix_socks_in_table() {
  int count = 0;
  spin_lock(&unix_table_lock);
  for (hlist_head& bucket : unix_socket_table)
    for (hlist_node* n = bucket.first; n; n = n->next) ++count;
  spin_unlock(&unix_table_lock);
  return count;
}

void run_case(const char* name) {
  ktest::net_up();
  af_unix_init();
  fcntl_init();  // O_ASYNC needs the fasync records
  int before = unix_socks_in_table();
  int live_before = atomic_read(&unix_nr_socks);
  {
    ktest::exec_env env;
    ktest::programs_namespace ns(env);
    ktest::program_run run(env, "unix_sockets", name);
    char expected[64];
    snprintf(expected, sizeof expected, "%s: ok\n", name);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), expected);
    KEXPECT_EQ(run.status, 0);
  }
  // Every socket the program made is gone, cycles included.
  KEXPECT_EQ(unix_tot_inflight, 0u);
  KEXPECT_EQ(unix_socks_in_table(), before);
  KEXPECT_EQ(atomic_read(&unix_nr_socks), live_before);
}

KTEST(unix_user, names) { run_case("names"); }
KTEST(unix_user, stream) { run_case("stream"); }
KTEST(unix_user, datagram_and_seqpacket) { run_case("dgram"); }
KTEST(unix_user, descriptors_and_credentials) { run_case("rights"); }
KTEST(unix_user, hostile_control_data) { run_case("hostile"); }
KTEST(unix_user, cycles_are_collected) { run_case("cycles"); }
KTEST(unix_user, signal_driven_input) { run_case("sigio"); }

// /proc/net/unix lists an abstract listener with its at sign and the
// listening flag, and an unbound socket without a name.
KTEST(unix_proc, lists_names_and_listeners) {
  ktest::net_up();
  af_unix_init();
  socket* listener = nullptr;
  socket* plain = nullptr;
  KEXPECT_EQ(sock_create_kern(AF_UNIX, SOCK_STREAM, 0, &listener), 0);
  KEXPECT_EQ(sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &plain), 0);
  if (!listener || !plain) return;
  sockaddr_un addr = {AF_UNIX, {}};
  memcpy(addr.sun_path + 1, "proc-shown", 10);
  KEXPECT_EQ(kernel_bind(listener, reinterpret_cast<sockaddr*>(&addr), 2 + 1 + 10), 0);
  KEXPECT_EQ(kernel_listen(listener, 3), 0);
  constexpr size_t TEXT_SIZE = 16384;
  char* text = static_cast<char*>(kzalloc(TEXT_SIZE, GFP_KERNEL));
  KEXPECT(ktest::proc_net_text("unix", text, TEXT_SIZE) > 0);
  KEXPECT(strstr(text, "Num       RefCount Protocol Flags    Type St Inode Path\n") == text);
  char line[96];
  snprintf(line, sizeof line, "00000000 00010000 0002 01 %5lu @proc-shown\n",
           static_cast<unsigned long>(SOCK_INODE(listener)->i_ino));
  KEXPECT(strstr(text, line) != nullptr);
  snprintf(line, sizeof line, "00000000 00000000 0001 01 %5lu\n", static_cast<unsigned long>(SOCK_INODE(plain)->i_ino));
  KEXPECT(strstr(text, line) != nullptr);
  kfree(text);
  sock_release(listener);
  sock_release(plain);
}

// Taking the family down removes its socket type and its /proc file; bringing
// it up again restores both.
KTEST(unix_family, exit_and_init_again) {
  ktest::net_up();
  af_unix_init();
  af_unix_exit();
  socket* s = nullptr;
  KEXPECT(sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &s) < 0);
  char text[256];
  KEXPECT(ktest::proc_net_text("unix", text, sizeof text) < 0);
  KEXPECT_EQ(af_unix_init(), 0);
  KEXPECT_EQ(sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &s), 0);
  KEXPECT(ktest::proc_net_text("unix", text, sizeof text) > 0);
  if (s) sock_release(s);
}

}  // namespace
}  // namespace zelvo
