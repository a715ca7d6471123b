// Mapped ramfs files: faults find the file's pages in the page cache; a
// shared mapping writes into the file, a private one into copies; and
// truncation takes the pages out of every mapping.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/mman.h>
#include <zelvo/open_calls.h>
#include <zelvo/pagemap.h>
#include <zelvo/read_write.h>

#include "../fs/ktest_vfs.h"
#include "ktest_mmap.h"

namespace zelvo {
namespace {

constexpr u32 ADDR = 0x10000000;

struct mapped_file {
  ktest::ramfs_mount m;
  ktest::rooted_at root{m.mnt};
  ktest::own_files files;
  ktest::kernel_args args;
  ktest::mm_fixture mmf;
  file* f = nullptr;
  u32 fd = 0;

  // A file of two pages: "page0..." and "page1...".
  mapped_file() {
    fd = static_cast<u32>(sys_open(args("f"), O_CREAT | O_RDWR, 0644));
    char* data = args.buffer(2 * PAGE_SIZE);
    memcpy(data, "page0", 5);
    memcpy(data + PAGE_SIZE, "page1", 5);
    sys_write(fd, ktest::kernel_args::addr(data), 2 * PAGE_SIZE);
    f = fget_raw(fd);
  }
  ~mapped_file() {
    fput(f);
    sys_close(fd);
  }
  // Maps the file's pages [pgoff, pgoff + pages) at addr.
  int map(u32 addr, u32 pages, u32 pgoff, bool shared) {
    vm_area_struct* vma = vm_area_alloc_zeroed();
    vma->vm_mm = mmf.mm;
    vma->vm_start = addr;
    vma->vm_end = addr + pages * PAGE_SIZE;
    vma->vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | (shared ? VM_SHARED | VM_MAYSHARE : 0);
    vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
    vma->vm_pgoff = pgoff;
    vma->vm_file = get_file(f);
    int err = f->f_op->mmap(f, vma);
    if (!err) {
      down_write(&mmf.mm->mmap_sem);
      err = insert_vm_struct(mmf.mm, vma);
      up_write(&mmf.mm->mmap_sem);
    }
    return err;
  }
  int peek(u32 addr, char* buf, int len) { return access_remote_vm(mmf.mm, addr, buf, len, 0); }
  int poke(u32 addr, const char* buf, int len) {
    return access_remote_vm(mmf.mm, addr, const_cast<char*>(buf), len, 1);
  }
  // The file's bytes at pos, through the page cache.
  void pread(char* out, u32 len, u32 pos) {
    char* b = args.buffer(len);
    sys_pread64(fd, ktest::kernel_args::addr(b), len, 0, pos, 0);
    memcpy(out, b, len);
  }
};

KTEST(filemap_fault, shared_and_private_mappings_show_the_file) {
  mapped_file t;
  KASSERT(t.map(ADDR, 2, 0, true) == 0);
  KASSERT(t.map(ADDR + 0x100000, 1, 1, false) == 0);
  char buf[8] = {};
  KEXPECT_EQ(t.peek(ADDR + PAGE_SIZE, buf, 5), 5);
  KEXPECT_EQ(memcmp(buf, "page1", 5), 0);
  KEXPECT_EQ(t.peek(ADDR + 0x100000, buf, 5), 5);
  KEXPECT_EQ(memcmp(buf, "page1", 5), 0);
  // Both map the same cached page until the private one writes.
  KEXPECT_EQ(t.poke(ADDR + 0x100000, "PRIV", 4), 4);
  KEXPECT_EQ(t.poke(ADDR, "SHRD", 4), 4);
  t.pread(buf, 5, 0);
  KEXPECT_EQ(memcmp(buf, "SHRD0", 5), 0);
  t.pread(buf, 5, PAGE_SIZE);
  KEXPECT_EQ(memcmp(buf, "page1", 5), 0);
  KEXPECT_EQ(t.peek(ADDR + 0x100000, buf, 5), 5);
  KEXPECT_EQ(memcmp(buf, "PRIV1", 5), 0);
  // A write through the file shows in the shared mapping.
  KEXPECT_EQ(sys_pwrite64(t.fd, t.args("pg"), 2, 0, PAGE_SIZE, 0), 2);
  KEXPECT_EQ(t.peek(ADDR + PAGE_SIZE, buf, 5), 5);
  KEXPECT_EQ(memcmp(buf, "pgge1", 5), 0);
}

KTEST(filemap_fault, truncation_unmaps_the_pages_it_removes) {
  mapped_file t;
  KASSERT(t.map(ADDR, 2, 0, true) == 0);
  KASSERT(t.map(ADDR + 0x100000, 3, 0, true) == 0);
  // Split the second area: its pieces stay found by their file offsets.
  down_write(&t.mmf.mm->mmap_sem);
  KEXPECT_EQ(do_munmap(t.mmf.mm, ADDR + 0x100000, PAGE_SIZE), 0);
  up_write(&t.mmf.mm->mmap_sem);
  char buf[8] = {};
  KEXPECT_EQ(t.peek(ADDR + PAGE_SIZE, buf, 4), 4);
  KEXPECT_EQ(t.peek(ADDR + 0x100000 + PAGE_SIZE, buf, 4), 4);
  KEXPECT_EQ(memcmp(buf, "page", 4), 0);
  KEXPECT_EQ(t.f->f_mapping->nrpages, 2u);
  KEXPECT_EQ(sys_ftruncate(t.fd, PAGE_SIZE), 0);
  KEXPECT_EQ(t.f->f_mapping->nrpages, 1u);
  // Beyond the end of the file the mapping has nothing to show.
  KEXPECT_EQ(t.peek(ADDR + PAGE_SIZE, buf, 4), 0);
  KEXPECT_EQ(t.peek(ADDR + 0x100000 + PAGE_SIZE, buf, 4), 0);
  KEXPECT_EQ(t.peek(ADDR, buf, 4), 4);
  KEXPECT_EQ(memcmp(buf, "page", 4), 0);
}

}  // namespace
}  // namespace zelvo
