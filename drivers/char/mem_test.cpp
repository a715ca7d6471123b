// The memory devices through the system calls of a MIPS program: each mode
// of chr_mem prints its failed cases and exits with their count.
#include <asm/io.h>
#include <asm/ktest_user_mode.h>
#include <asm/pgtable.h>
#include <asm/mm_init.h>
#include <zelvo/cdev.h>
#include <zelvo/device.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/vmalloc.h>

#include <asm/uaccess.h>
#include <zelvo/signal.h>
#include <zelvo/signal_calls.h>

#include "../../fs/ktest_user.h"
#include "mem.h"
#include "mem_window.h"
#include "../base/ktest_base.h"

namespace zelvo {
namespace {

void mem_up() {
  ktest::ramfs_type();
  ktest::driver_model_up();
  chrdev_init();
  KASSERT_EQ(memory_devices_init(), 0);
}

void expect_clean_run(ktest::program_run& run) {
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
}

KTEST(mem_devices, sinks_sources_and_memory_from_a_program) {
  mem_up();
  ktest::exec_env env;
  auto* scratch = reinterpret_cast<u8*>(get_zeroed_page(GFP_KERNEL));
  auto* vpage = static_cast<u8*>(vmalloc(PAGE_SIZE));
  KASSERT(scratch && vpage);
  memset(vpage, 0x77, PAGE_SIZE);
  char end[16], phys[16], kaddr[16], vaddr[16];
  snprintf(end, sizeof end, "%x", mem_window::kaddr_to_phys(to_kaddr(high_memory)));
  snprintf(phys, sizeof phys, "%x", __pa(scratch));
  snprintf(kaddr, sizeof kaddr, "%x", to_kaddr(scratch));
  snprintf(vaddr, sizeof vaddr, "%x", to_kaddr(vpage));
  {
    ktest::program_run run(env, "chr_mem", "basic", end, phys, kaddr, vaddr);
    expect_clean_run(run);
  }
  // The two faulting writes left the first page in each device's last word.
  KEXPECT_EQ(scratch[0], 0x11);
  KEXPECT_EQ(scratch[4095], 0x11);
  vfree(vpage);
  free_page(reinterpret_cast<unsigned long>(scratch));
}

KTEST(mem_devices, register_space_below_the_end_of_memory_is_not_reached) {
  mem_up();
  ktest::exec_env env;
  // A 512 MB board: memory continues above the registers, at 0xC0000000.
  void* saved = high_memory;
  high_memory = from_kaddr(0xc8000000u);
  {
    ktest::program_run run(env, "chr_mem", "hole");
    expect_clean_run(run);
  }
  high_memory = saved;
}

KTEST(mem_devices, port_space_ends_at_65536) {
  mem_up();
  ktest::exec_env env;
  constexpr u32 ORDER = 5;  // 128 KB: the whole port space
  auto* ports = reinterpret_cast<u8*>(__get_free_pages(GFP_KERNEL, ORDER));
  KASSERT(ports != nullptr);
  memset(ports, 0xa5, PAGE_SIZE << ORDER);
  u32 saved = mips_io_port_base;
  mips_io_port_base = to_kaddr(ports);
  {
    ktest::program_run run(env, "chr_mem", "port");
    expect_clean_run(run);
  }
  KEXPECT_EQ(ports[7], 0x3c);
  mips_io_port_base = saved;
  free_pages(reinterpret_cast<unsigned long>(ports), ORDER);
}

KTEST(mem_devices, privileged_devices_refuse_other_users) {
  mem_up();
  ktest::exec_env env;
  ktest::program_run run(env, "chr_mem", "nocaps");
  expect_clean_run(run);
}

// A signal that arrives during a long /dev/zero read ends it after the page
// being cleared; the bytes done are returned.
KTEST(mem_devices, zero_reads_stop_at_a_page_for_a_pending_signal) {
  mem_up();
  ktest::tasks_up();
  KASSERT(ktest::run_in_thread([] {
    ktest::ramfs_mount m;
    inode* ino = new_inode(m.sb());
    init_special_inode(ino, S_IFCHR | 0666, MKDEV(1, 5));
    file f = {};
    f.f_inode = ino;
    f.f_op = ino->i_fop;
    f.f_mode = FM_READ;
    KASSERT_EQ(f.f_op->open(ino, &f), 0);
    auto* buf = static_cast<u8*>(kmalloc(4 * PAGE_SIZE, GFP_KERNEL));
    memset(buf, 0xee, 4 * PAGE_SIZE);
    allow_signal(SIGUSR1);
    send_sig(SIGUSR1, get_current(), 0);
    u32 saved = get_fs();
    set_fs(KERNEL_DS);
    s64 pos = 0;
    KEXPECT_EQ(f.f_op->read(&f, __user_copy_kaddr(buf), 0, &pos), 0);
    KEXPECT_EQ(f.f_op->read(&f, __user_copy_kaddr(buf), 4 * PAGE_SIZE, &pos), static_cast<ssize_t>(PAGE_SIZE));
    KEXPECT_EQ(buf[PAGE_SIZE - 1], 0);
    KEXPECT_EQ(buf[PAGE_SIZE], 0xee);
    flush_signals(get_current());
    KEXPECT_EQ(f.f_op->read(&f, __user_copy_kaddr(buf), 4 * PAGE_SIZE, &pos), static_cast<ssize_t>(4 * PAGE_SIZE));
    set_fs(saved);
    kfree(buf);
    cdev_put(ino->i_cdev);
    iput(ino);
  }));
}

// mmap of /dev/mem: register space and addresses above 0x9FFFFFFF are
// mapped uncached, so is anything opened with O_SYNC; RAM opened without it
// is cached. Each entry maps the frame of its page offset.
KTEST(mem_devices, mmap_cacheability_follows_the_address_and_o_sync) {
  mem_up();
  using namespace ktest_user;
  user_mode_fixture fx;
  ktest::ramfs_mount m;
  inode* ino = new_inode(m.sb());
  init_special_inode(ino, S_IFCHR | 0600, MKDEV(1, 1));
  struct {
    u32 pgoff, flags;
    bool uncached;
  } cases[] = {
      {0x10000, 0, true},         // SoC registers
      {0x1ffff, 0, true},
      {0x00100, O_SYNC, true},    // RAM, but O_SYNC
      {0x00100, O_DSYNC, true},
      {0x00100, 0, false},        // RAM
      {0xa0000, 0, true},         // above 0x9FFFFFFF
  };
  constexpr u32 AT = 0x40000000u;
  const pte_layout& l = current_pte_layout();
  for (const auto& c : cases) {
    file f = {};
    f.f_inode = ino;
    f.f_op = ino->i_fop;
    f.f_mode = FM_READ | FM_WRITE;
    f.f_flags = c.flags;
    KASSERT_EQ(f.f_op->open(ino, &f), 0);
    vm_area_struct vma = {};
    vma.vm_start = AT;
    vma.vm_end = AT + PAGE_SIZE;
    vma.vm_mm = &fx.mm;
    vma.vm_flags = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;
    vma.vm_page_prot = l.present | l.valid | (_CACHE_CACHABLE_VALUE << l.cache_shift);
    vma.vm_pgoff = c.pgoff;
    KEXPECT_EQ(f.f_op->mmap(&f, &vma), 0);
    KEXPECT(vma.vm_flags & VM_PFNMAP);
    pte_t* pte = pte_offset_map(pgd_offset(fx.mm.pgd, AT), AT);
    KEXPECT_EQ(pte_frame(*pte), c.pgoff);
    u32 cache = (*pte >> l.cache_shift) & 7;
    KEXPECT_EQ(cache, c.uncached ? _CACHE_UNCACHED_VALUE : _CACHE_CACHABLE_VALUE);
    set_pte(pte, 0);  // the fixture's teardown knows nothing of raw frames
    cdev_put(ino->i_cdev);  // the open's hold
  }
  iput(ino);
}

}  // namespace
}  // namespace zelvo
