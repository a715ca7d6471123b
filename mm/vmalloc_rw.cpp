// Reading and writing kernel virtual ranges (for /dev/kmem and /proc/kcore)
// and the text of /proc/vmallocinfo.
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/proc_fs.h>
#include <zelvo/string.h>
#include <zelvo/utility.h>

#include "vmalloc_internal.h"

namespace zelvo {

namespace {

// Copies between buf and one page of an area; false when the page is not
// mapped.
bool copy_area_page(u8* buf, const u8* addr, u32 count, bool to_area) {
  page* pg = vmalloc_to_page(addr);
  if (!pg) return false;
  u8* p = static_cast<u8*>(page_address(pg)) + offset_in_page(addr);
  if (to_area) memcpy(p, buf, count);
  else memcpy(buf, p, count);
  return true;
}

// Walks the areas over [addr, addr + count): reads fill buf (zeros outside
// areas, in device areas and in unmapped pages), writes store only into
// mapped RAM pages. Returns whether anything was produced: for a read any
// byte (zeros of a hole below an area count), for a write a part of a RAM
// area.
bool walk_areas(u8* buf, u32 addr, u32 count, bool to_area) {
  bool met = false;
  read_lock(&vmlist_lock);
  for (vm_area* tmp = vmlist; tmp && count; tmp = tmp->next) {
    u32 vaddr = to_kaddr(tmp->addr);
    u32 vend = vaddr + static_cast<u32>(tmp->size) - PAGE_SIZE;
    if (vend <= addr) continue;
    if (addr < vaddr) {
      u32 gap = vaddr - addr < count ? vaddr - addr : count;
      if (!to_area) memset(buf, 0, gap);
      buf += gap;
      addr += gap;
      count -= gap;
      if (!to_area && gap) met = true;
    }
    while (count && addr < vend) {
      u32 n = PAGE_SIZE - (addr & (PAGE_SIZE - 1));
      if (n > count) n = count;
      if (n > vend - addr) n = vend - addr;
      bool copied = !(tmp->flags & VM_IOREMAP) && copy_area_page(buf, from_kaddr<u8>(addr), n, to_area);
      if (!copied && !to_area) memset(buf, 0, n);
      if (!to_area || !(tmp->flags & VM_IOREMAP)) met = true;
      buf += n;
      addr += n;
      count -= n;
    }
  }
  read_unlock(&vmlist_lock);
  if (met && !to_area && count) memset(buf, 0, count);
  return met;
}

}  // namespace

long vread(char* buf, const void* addr, unsigned long count) {
  u32 a = to_kaddr(addr);
  if (u64{a} + count > 0x100000000ull) count = static_cast<unsigned long>(0x100000000ull - a);
  return walk_areas(reinterpret_cast<u8*>(buf), a, static_cast<u32>(count), false) ? static_cast<long>(count) : 0;
}

long vwrite(char* buf, void* addr, unsigned long count) {
  u32 a = to_kaddr(addr);
  if (u64{a} + count > 0x100000000ull) count = static_cast<unsigned long>(0x100000000ull - a);
  return walk_areas(reinterpret_cast<u8*>(buf), a, static_cast<u32>(count), true) ? static_cast<long>(count) : 0;
}

int vmallocinfo_show(char* buf, int size) {
  int len = 0;
  read_lock(&vmlist_lock);
  for (vm_area* v = vmlist; v; v = v->next) {
    auto add = [&](const char* text) { len += scnprintf(buf + len, static_cast<size_t>(size - len), "%s", text); };
    len += scnprintf(buf + len, static_cast<size_t>(size - len), "0x%pK-0x%pK %7ld", v->addr,
                     static_cast<u8*>(v->addr) + v->size, static_cast<long>(v->size));
    if (v->caller) len += scnprintf(buf + len, static_cast<size_t>(size - len), " %pS", v->caller);
    if (v->nr_pages) len += scnprintf(buf + len, static_cast<size_t>(size - len), " pages=%d", v->nr_pages);
    if (v->phys_addr)
      len += scnprintf(buf + len, static_cast<size_t>(size - len), " phys=%llx",
                       static_cast<unsigned long long>(v->phys_addr));
    if (v->flags & VM_IOREMAP) add(" ioremap");
    if (v->flags & VM_ALLOC) add(" vmalloc");
    if (v->flags & VM_MAP) add(" vmap");
    if (v->flags & VM_USERMAP) add(" user");
    if (v->flags & VM_VPAGES) add(" vpages");
    add("\n");
  }
  read_unlock(&vmlist_lock);
  return len;
}

// Bytes used in the vmalloc range and the largest free gap between areas,
// for /proc/meminfo.
void get_vmalloc_info(vmalloc_info* vmi) {
  vmi->used = 0;
  vmi->largest_chunk = 0;
  u32 prev_end = VMALLOC_START;
  read_lock(&vmlist_lock);
  for (vm_area* v = vmlist; v; v = v->next) {
    u32 addr = to_kaddr(v->addr);
    if (addr < VMALLOC_START) continue;
    if (addr >= VMALLOC_END) break;
    vmi->used += static_cast<u32>(v->size);
    if (addr > prev_end) vmi->largest_chunk = max(vmi->largest_chunk, addr - prev_end);
    prev_end = addr + static_cast<u32>(v->size);
  }
  if (VMALLOC_END > prev_end) vmi->largest_chunk = max(vmi->largest_chunk, VMALLOC_END - prev_end);
  read_unlock(&vmlist_lock);
}

namespace {

const proc_text_ops vmallocinfo_ops = {.show = vmallocinfo_show, .store = nullptr};

int proc_vmalloc_init() { return proc_create_text("vmallocinfo", 0400, &vmallocinfo_ops), 0; }
device_initcall(proc_vmalloc_init);

}  // namespace

}  // namespace zelvo
