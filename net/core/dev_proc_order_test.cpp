// /proc/net/dev walks the namespace's name hash: devices come by bucket,
// and within a bucket newest-hashed first, whatever their indexes; a read
// in small pieces continues from its saved place and gives the same text.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../ktest_net.h"
#include "../ktest_netdev.h"
#include "dev_internal.h"

namespace zelvo {
namespace {

constexpr size_t TEXT_SIZE = 16384;

// The whole file read in pieces of at most chunk bytes.
ssize_t read_dev_file(char* buf, size_t chunk) {
  for (proc_dir_entry* de = init_net.proc_net->subdir; de; de = de->next) {
    if (strcmp(de->name, "dev")) continue;
    ktest::proc_open_file f(de);
    if (f.open_result) return f.open_result;
    size_t total = 0;
    for (;;) {
      size_t room = TEXT_SIZE - 1 - total;
      ssize_t n = f.read(buf + total, room < chunk ? room : chunk);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    buf[total] = 0;
    return static_cast<ssize_t>(total);
  }
  return -1;
}

// Where the device's line starts in the text, or -1.
long line_of(const char* text, const char* name) {
  char key[IFNAMSIZ + 4];
  snprintf(key, sizeof key, "\n%6s:", name);
  const char* p = strstr(text, key);
  return p ? p - text : -1;
}

// A name "ztN" whose bucket satisfies the predicate.
template <typename Pred>
void pick_name(char (&out)[IFNAMSIZ], Pred pred) {
  for (u32 i = 0; i < 100000; ++i) {
    snprintf(out, IFNAMSIZ, "zt%u", i);
    if (pred(name_hash(out))) return;
  }
  out[0] = 0;
}

KTEST(net_procfs, dev_lists_devices_by_name_bucket_not_by_index) {
  ktest::net_up();
  // Registered in this order (so with rising indexes), then named so that
  // the buckets run the other way: the first device lands in the highest
  // bucket; the third and fourth share the lowest, the fourth hashed last.
  net_device* devs[4];
  for (u8 i = 0; i < 4; ++i) {
    devs[i] = ktest::add_test_nic(static_cast<u8>(110 + i));
    KASSERT(devs[i] != nullptr);
  }
  char names[4][IFNAMSIZ];
  pick_name(names[2], [](u32 b) { return b > 8 && b < 40; });
  const u32 low = name_hash(names[2]);
  pick_name(names[1], [low](u32 b) { return b > low + 8 && b < 200; });
  const u32 mid = name_hash(names[1]);
  pick_name(names[0], [mid](u32 b) { return b > mid + 8 && b < 255; });
  // A second name in the low bucket (the first one found is names[2]).
  pick_name(names[3], [&](u32 b) { return b == low && strcmp(names[3], names[2]); });
  for (auto& n : names) KASSERT(n[0] != 0);
  rtnl_lock();
  for (int i = 0; i < 4; ++i) KEXPECT_EQ(dev_change_name(devs[i], names[i]), 0);
  rtnl_unlock();

  char* whole = static_cast<char*>(kzalloc(TEXT_SIZE, GFP_KERNEL));
  char* pieces = static_cast<char*>(kzalloc(TEXT_SIZE, GFP_KERNEL));
  KASSERT(whole && pieces);
  KEXPECT(read_dev_file(whole, TEXT_SIZE) > 0);
  const long at[4] = {line_of(whole, names[0]), line_of(whole, names[1]), line_of(whole, names[2]),
                      line_of(whole, names[3])};
  for (long a : at) KEXPECT(a > 0);
  // Bucket order, and in the shared bucket the newest first.
  KEXPECT(at[3] < at[2]);
  KEXPECT(at[2] < at[1]);
  KEXPECT(at[1] < at[0]);
  // Lines split over many reads come out whole and once each.
  KEXPECT(read_dev_file(pieces, 37) > 0);
  KEXPECT_STREQ(pieces, whole);
  // The header's two lines come first, as they stand.
  KEXPECT(strstr(whole,
                 "Inter-|   Receive                                                |  Transmit\n"
                 " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
                 "fifo colls carrier compressed\n") == whole);
  kfree(whole);
  kfree(pieces);
  for (net_device* dev : devs) ktest::remove_test_nic(dev);
}

}  // namespace
}  // namespace zelvo
