// The allocator tunables as administrators write them.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>

#include "../kernel/ktest_process.h"

namespace zelvo {
namespace {

zone* normal_zone() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

// A transfer through a row's handler with kernel buffers for user memory.
int transfer(ctl_table& row, int write, char* buf, size_t len) {
  u32 saved = get_fs();
  set_fs(KERNEL_DS);
  s64 pos = 0;
  int err = row.proc_handler(&row, write, __user_copy_kaddr(buf), &len, &pos);
  set_fs(saved);
  if (!write && err >= 0) buf[len] = 0;
  return err;
}

int write_text(ctl_table& row, const char* text) {
  char buf[32];
  size_t len = strlen(text);
  memcpy(buf, text, len);
  return transfer(row, 1, buf, len);
}

ctl_table int_row(void* data, proc_handler* handler, int* min = nullptr) {
  return {"v", data, sizeof(int), 0644, nullptr, handler, nullptr, min, nullptr};
}

KTEST(page_alloc_tuning, min_free_kbytes_writes_recompute_the_watermarks_and_always_succeed) {
  zone* z = normal_zone();
  int saved = min_free_kbytes;
  u32 min_before = z->watermark[WMARK_MIN];
  ctl_table row = int_row(&min_free_kbytes, min_free_kbytes_sysctl_handler);
  KEXPECT_EQ(write_text(row, "lots"), 0);
  KEXPECT_EQ(min_free_kbytes, saved);
  KEXPECT_EQ(z->watermark[WMARK_MIN], min_before);
  KEXPECT_EQ(write_text(row, "4096"), 0);
  // The Normal zone holds every managed page: it gets the whole minimum.
  KEXPECT_EQ(z->watermark[WMARK_MIN], 1024u);
  KEXPECT_EQ(z->watermark[WMARK_LOW], 1280u);
  KEXPECT_EQ(z->watermark[WMARK_HIGH], 1536u);
  min_free_kbytes = saved;
  setup_per_zone_wmarks();
  KEXPECT_EQ(z->watermark[WMARK_MIN], min_before);
}

KTEST(page_alloc_tuning, a_lowmem_reserve_ratio_below_one_is_stored_as_one) {
  ctl_table row = int_row(sysctl_lowmem_reserve_ratio, lowmem_reserve_ratio_sysctl_handler);
  const char* const texts[] = {"0", "-5"};
  for (const char* text : texts) {
    KEXPECT_EQ(write_text(row, text), 0);
    char out[16];
    KEXPECT_EQ(transfer(row, 0, out, sizeof(out) - 1), 0);
    KEXPECT_STREQ(out, "1\n");
    KEXPECT_EQ(normal_zone()->lowmem_reserve[1], contig_page_data.node_zones[ZONE_MOVABLE].managed_pages);
  }
  KEXPECT_EQ(write_text(row, "32"), 0);
  KEXPECT_EQ(sysctl_lowmem_reserve_ratio[0], 32);
}

KTEST(page_alloc_tuning, percpu_pagelist_fraction_refuses_below_eight_and_resizes_the_lists) {
  zone* z = normal_zone();
  per_cpu_pageset saved = z->pageset[0];
  int eight = 8;
  ctl_table row = int_row(&percpu_pagelist_fraction, percpu_pagelist_fraction_sysctl_handler, &eight);
  KEXPECT_EQ(write_text(row, "7"), -EINVAL);
  KEXPECT_EQ(percpu_pagelist_fraction, 0);
  KEXPECT_EQ(z->pageset[0].high, saved.high);
  KEXPECT_EQ(write_text(row, "8"), 0);
  u32 high = z->managed_pages / 8;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    KEXPECT_EQ(static_cast<u32>(z->pageset[cpu].high), high);
    KEXPECT_EQ(z->pageset[cpu].batch, high / 4 > 96 ? 96 : static_cast<s32>(high / 4));
  }
  percpu_pagelist_fraction = 0;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    z->pageset[cpu].high = saved.high;
    z->pageset[cpu].batch = saved.batch;
  }
}

KTEST(page_alloc_tuning, mmap_min_addr_writes_need_raw_io_and_set_the_effective_minimum) {
  ktest::test_task t;
  u32 saved = dac_mmap_min_addr;
  ctl_table row = {"mmap_min_addr", &dac_mmap_min_addr, sizeof(u32), 0644, nullptr, mmap_min_addr_handler,
                   nullptr, nullptr, nullptr};
  KEXPECT_EQ(write_text(row, "65536"), 0);
  KEXPECT_EQ(dac_mmap_min_addr, 65536u);
  KEXPECT_EQ(mmap_min_addr, 65536u);
  ktest::change_creds([](cred* c) { cap_lower(c->cap_effective, CAP_SYS_RAWIO); });
  KEXPECT_EQ(write_text(row, "0"), -EPERM);
  KEXPECT_EQ(dac_mmap_min_addr, 65536u);
  char out[16];
  KEXPECT_EQ(transfer(row, 0, out, sizeof(out) - 1), 0);
  KEXPECT_STREQ(out, "65536\n");
  dac_mmap_min_addr = mmap_min_addr = saved;
}

}  // namespace
}  // namespace zelvo
