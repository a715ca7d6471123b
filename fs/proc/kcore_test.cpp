// /proc/kcore read by user/programs/vfs_kcore.c through the system-call
// path: the ELF header, a kmalloc'd pattern found at its kernel address,
// zeros where no area lies, and EPERM without CAP_SYS_RAWIO.
#include <zelvo/fs_struct.h>
#include <zelvo/ioport.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/namei.h>
#include <zelvo/pagemap.h>
#include <zelvo/kaddr.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/proc_fs.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../ktest_fds.h"
#include "../ktest_user.h"
#include "../ktest_vfs.h"
#include "internal.h"
#include "kcore.h"

namespace zelvo {
namespace {

int any_ram(unsigned long, unsigned long, void* found) {
  *static_cast<bool*>(found) = true;
  return 1;
}

// The test memory as "System RAM", as start-up registers the board's, for
// the length of the test (other tests claim ranges inside it).
struct ram_registered {
  resource ram = {0, 0, "System RAM", IORESOURCE_MEM | IORESOURCE_BUSY, nullptr, nullptr, nullptr};
  bool added = false;
  ram_registered() {
    bool found = false;
    pglist_data* pgdat = NODE_DATA(0);
    unsigned long end_pfn = pgdat->node_start_pfn + pgdat->node_spanned_pages;
    walk_system_ram_range(0, end_pfn, &found, any_ram);
    if (found) return;
    ram.start = static_cast<resource_size_t>(pgdat->node_start_pfn) << PAGE_SHIFT;
    ram.end = (static_cast<resource_size_t>(end_pfn) << PAGE_SHIFT) - 1;
    added = request_resource(&iomem_resource, &ram) == 0;
  }
  ~ram_registered() {
    if (added) release_resource(&ram);
  }
};

KTEST(kcore, program_reads_a_pattern_and_is_refused_without_rawio) {
  ktest::pipes_up();
  ram_registered ram;
  proc_init_inodecache();
  proc_root_init();
  proc_kcore_init();
  kcore_update_ram();
  char* pattern = static_cast<char*>(kmalloc(32, GFP_KERNEL));
  memcpy(pattern, "kcore-pattern-16", 16);
  char arg[16];
  snprintf(arg, sizeof arg, "%x", to_kaddr(pattern));
  ktest::exec_env env;
  ktest::programs_namespace ns(env);
  ktest::program_run run(env, "vfs_kcore", arg);
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "kcore: ok\n");
  KEXPECT_EQ(run.status, 0);
  kfree(pattern);
  // The prefix the program kept goes to the host for readelf.
  path p;
  if (!vfs_path_lookup(env.files.m.root(), env.files.m.mnt, "kcore_prefix", 0, &p)) {
    inode* ino = p.dentry->d_inode;
    u32 size = static_cast<u32>(ino->i_size);
    u8* bytes = static_cast<u8*>(kzalloc(size, GFP_KERNEL));
    for (u32 off = 0; off < size; off += PAGE_SIZE) {
      page* pg = find_get_page(ino->i_mapping, off / PAGE_SIZE);
      if (!pg) continue;
      memcpy(bytes + off, page_address(pg), PAGE_SIZE);
      put_page(pg);
    }
    zs_ktest_save_file("kcore.prefix", bytes, size);
    kfree(bytes);
    path_put(&p);
  }
}

}  // namespace
}  // namespace zelvo
