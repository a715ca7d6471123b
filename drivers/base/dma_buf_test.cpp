// Shared DMA buffers with a test exporter of two kernel pages: export rules,
// descriptors and references, attachments, the counted kernel mapping and
// the bounds of mmap, the last through a MIPS program's own mmap calls.
#include <zelvo/device.h>
#include <zelvo/dma-buf.h>
#include <zelvo/err.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/string.h>

#include <asm/ktest_user_mode.h>
#include <asm/pgtable.h>

#include "../../fs/ktest_fds.h"
#include "../../fs/ktest_user.h"

namespace zelvo {
namespace {

constexpr u32 BUF_PAGES = 2;

// What the exporter was asked to do.
struct exporter_calls {
  int attach, detach, release, vmap, vunmap, begin, mmap;
  int attach_error;  // returned by attach when set
};
exporter_calls calls;
page* backing;

int exp_attach(dma_buf*, device*, dma_buf_attachment*) {
  calls.attach++;
  return calls.attach_error;
}
void exp_detach(dma_buf*, dma_buf_attachment*) { calls.detach++; }
sg_table* exp_map(dma_buf_attachment*, dma_data_direction) { return static_cast<sg_table*>(ERR_PTR(-ENOSYS)); }
void exp_unmap(dma_buf_attachment*, sg_table*, dma_data_direction) {}
void exp_release(dma_buf*) { calls.release++; }
int exp_begin(dma_buf*, u32 start, u32 len, dma_data_direction) {
  calls.begin++;
  return start + len > BUF_PAGES * PAGE_SIZE ? -EINVAL : 0;
}
void* exp_kmap(dma_buf*, unsigned long n) { return static_cast<u8*>(page_address(backing)) + n * PAGE_SIZE; }
int exp_mmap(dma_buf*, vm_area_struct* vma) {
  calls.mmap++;
  return remap_pfn_range(vma, vma->vm_start, page_to_pfn(backing) + vma->vm_pgoff, vma->vm_end - vma->vm_start,
                         vma->vm_page_prot);
}
void* exp_vmap(dma_buf*) {
  calls.vmap++;
  return page_address(backing);
}
void exp_vunmap(dma_buf*, void*) { calls.vunmap++; }

const dma_buf_ops full_ops = {.attach = exp_attach,
                              .detach = exp_detach,
                              .map_attachment = exp_map,
                              .unmap_attachment = exp_unmap,
                              .release = exp_release,
                              .begin_cpu_access = exp_begin,
                              .kmap_atomic = exp_kmap,
                              .kmap = exp_kmap,
                              .mmap = exp_mmap,
                              .vmap = exp_vmap,
                              .vunmap = exp_vunmap};
const dma_buf_ops no_vmap_ops = {.map_attachment = exp_map,
                                 .unmap_attachment = exp_unmap,
                                 .release = exp_release,
                                 .kmap_atomic = exp_kmap,
                                 .kmap = exp_kmap,
                                 .mmap = exp_mmap};
const dma_buf_ops no_kmap_ops = {.map_attachment = exp_map,
                                 .unmap_attachment = exp_unmap,
                                 .release = exp_release,
                                 .kmap_atomic = exp_kmap,
                                 .mmap = exp_mmap};

// Drops a reference; a last one releases the buffer at once, as on the way
// back to user mode.
void put_now(dma_buf* buf) {
  dma_buf_put(buf);
  task_work_run();
}

// Two fresh pages and cleared counters for each test. Tests that drop the
// last reference hold an fds_fixture, so that the release runs at once.
struct exporter_fixture {
  int priv;
  exporter_fixture() {
    ktest::pipes_up();
    calls = {};
    backing = alloc_pages(GFP_KERNEL, 1);
    for (u32 i = 0; i < BUF_PAGES * PAGE_SIZE; ++i) static_cast<u8*>(page_address(backing))[i] = static_cast<u8>(i / 7);
  }
  ~exporter_fixture() { __free_pages(backing, 1); }
  dma_buf* export_buf(const dma_buf_ops* ops = &full_ops) {
    return dma_buf_export(&priv, ops, BUF_PAGES * PAGE_SIZE, O_RDWR);
  }
};

KTEST(dma_buf, export_needs_the_required_operations) {
  exporter_fixture f;
  ktest::fds_fixture fds;
  KEXPECT_EQ(PTR_ERR(f.export_buf(&no_kmap_ops)), -EINVAL);
  KEXPECT_EQ(PTR_ERR(dma_buf_export(nullptr, &full_ops, PAGE_SIZE, O_RDWR)), -EINVAL);
  KEXPECT_EQ(PTR_ERR(dma_buf_export(&f.priv, nullptr, PAGE_SIZE, O_RDWR)), -EINVAL);
  dma_buf* buf = f.export_buf(&no_vmap_ops);
  KASSERT(!IS_ERR(buf));
  KEXPECT(dma_buf_vmap(buf) == nullptr);
  KEXPECT_EQ(dma_buf_begin_cpu_access(buf, 0, 10, DMA_TO_DEVICE), 0);  // no such operation: allowed
  KEXPECT(dma_buf_kmap(buf, 1) == static_cast<u8*>(page_address(backing)) + PAGE_SIZE);
  put_now(buf);
  KEXPECT_EQ(calls.release, 1);
}

// The buffer lives while a descriptor or a reference holds its file.
KTEST(dma_buf, descriptors_and_references_keep_the_buffer) {
  exporter_fixture f;
  ktest::fds_fixture fds;
  dma_buf* buf = f.export_buf();
  KASSERT(!IS_ERR(buf));
  int fd = dma_buf_fd(buf, 0);
  KASSERT(fd >= 0);
  KEXPECT(dma_buf_get(fd) == buf);
  ktest::test_pipe p;
  KEXPECT_EQ(PTR_ERR(dma_buf_get(p.r())), -EINVAL);
  KEXPECT_EQ(PTR_ERR(dma_buf_get(999)), -EBADF);
  KEXPECT_EQ(dma_buf_fd(nullptr, 0), -EINVAL);
  ktest::close_fd(fd);
  KEXPECT_EQ(calls.release, 0);  // the reference from dma_buf_get is left
  KEXPECT_EQ(PTR_ERR(dma_buf_get(fd)), -EBADF);
  put_now(buf);
  KEXPECT_EQ(calls.release, 1);
}

KTEST(dma_buf, attachments_newest_first_and_a_refused_attach_leaves_none) {
  exporter_fixture f;
  ktest::fds_fixture fds;
  dma_buf* buf = f.export_buf();
  KASSERT(!IS_ERR(buf));
  device a = {}, b = {};
  dma_buf_attachment* first = dma_buf_attach(buf, &a);
  dma_buf_attachment* second = dma_buf_attach(buf, &b);
  KASSERT(!IS_ERR(first) && !IS_ERR(second));
  KEXPECT(buf->attachments.next == &second->node && second->node.next == &first->node);
  KEXPECT(first->dmabuf == buf && first->dev == &a);
  calls.attach_error = -EBUSY;
  KEXPECT_EQ(PTR_ERR(dma_buf_attach(buf, &a)), -EBUSY);
  KEXPECT(buf->attachments.next == &second->node && first->node.next == &buf->attachments);
  KEXPECT_EQ(PTR_ERR(dma_buf_attach(buf, nullptr)), -EINVAL);
  KEXPECT_EQ(PTR_ERR(dma_buf_map_attachment(nullptr, DMA_TO_DEVICE)), -EINVAL);
  KEXPECT_EQ(PTR_ERR(dma_buf_map_attachment(first, DMA_TO_DEVICE)), -ENOSYS);  // the exporter's answer
  KEXPECT_EQ(dma_buf_begin_cpu_access(buf, PAGE_SIZE, 2 * PAGE_SIZE, DMA_FROM_DEVICE), -EINVAL);
  KEXPECT_EQ(calls.begin, 1);
  dma_buf_detach(buf, second);
  dma_buf_detach(buf, first);
  KEXPECT_EQ(calls.detach, 2);
  KEXPECT(list_empty(&buf->attachments));
  put_now(buf);
}

KTEST(dma_buf, kernel_mapping_is_shared_and_counted) {
  exporter_fixture f;
  ktest::fds_fixture fds;
  dma_buf* buf = f.export_buf();
  KASSERT(!IS_ERR(buf));
  void* one = dma_buf_vmap(buf);
  void* two = dma_buf_vmap(buf);
  KEXPECT(one == page_address(backing) && two == one);
  KEXPECT_EQ(calls.vmap, 1);
  dma_buf_vunmap(buf, one);
  KEXPECT_EQ(calls.vunmap, 0);
  dma_buf_vunmap(buf, two);
  KEXPECT_EQ(calls.vunmap, 1);
  KEXPECT(buf->vmap_addr == nullptr);
  put_now(buf);
}

// An importer maps the buffer into an area of its own file: ranges past the
// buffer are refused, and a mapped area belongs to the buffer's file, the
// importer's file reference dropped.
KTEST(dma_buf, importer_mmap_moves_the_area_to_the_buffer_file) {
  exporter_fixture f;
  ktest::fds_fixture fds;
  using namespace ktest_user;
  user_mode_fixture um;
  dma_buf* buf = f.export_buf();
  dma_buf* importer = f.export_buf(&no_vmap_ops);  // stands for the importer's own file
  KASSERT(!IS_ERR(buf) && !IS_ERR(importer));
  vm_area_struct vma = {};
  vma.vm_start = 0x40000000u;
  vma.vm_end = vma.vm_start + 2 * PAGE_SIZE;
  vma.vm_mm = &um.mm;
  vma.vm_flags = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;
  vma.vm_page_prot = um.USER_PROT;
  vma.vm_file = get_file(importer->file);
  KEXPECT_EQ(dma_buf_mmap(buf, &vma, 0xffffffffu), -EOVERFLOW);
  KEXPECT_EQ(dma_buf_mmap(buf, &vma, 1), -EINVAL);
  KEXPECT_EQ(dma_buf_mmap(nullptr, &vma, 0), -EINVAL);
  KEXPECT(vma.vm_file == importer->file);
  KEXPECT_EQ(dma_buf_mmap(buf, &vma, 0), 0);
  KEXPECT(vma.vm_file == buf->file);
  KEXPECT_EQ(vma.vm_pgoff, 0u);
  KEXPECT(vma.vm_flags & VM_PFNMAP);
  pte_t* pte = pte_offset_map(pgd_offset(um.mm.pgd, vma.vm_start + PAGE_SIZE), vma.vm_start + PAGE_SIZE);
  KEXPECT_EQ(pte_frame(*pte), page_to_pfn(backing) + 1);
  set_pte(pte, 0);
  set_pte(pte - 1, 0);
  put_now(importer);  // its file's last reference: the mmap dropped the area's
  KEXPECT_EQ(calls.release, 1);
  fput(vma.vm_file);  // the area's reference
  put_now(buf);
  KEXPECT_EQ(calls.release, 2);
}

// The buffer's descriptor at fd 10 of a program that maps it: the pages
// the exporter holds, and ranges past the buffer refused.
KTEST(dma_buf, a_program_maps_the_buffer_within_its_size) {
  exporter_fixture f;
  dma_buf* buf = f.export_buf();
  KASSERT(!IS_ERR(buf));
  ktest::exec_env env;
  static dma_buf* shared;
  shared = buf;
  env.prepare = [] { replace_fd(10, shared->file, 0); };
  {
    ktest::program_run run(env, "dmabuf_mmap");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
  }
  // The program's store through its mapping reached the exporter's page.
  KEXPECT_EQ(static_cast<u8*>(page_address(backing))[PAGE_SIZE + 3], 0x5a);
  KEXPECT_EQ(calls.release, 0);
  ktest::fds_fixture fds;  // the last put releases at once
  put_now(buf);
  KEXPECT_EQ(calls.release, 1);
}

}  // namespace
}  // namespace zelvo
