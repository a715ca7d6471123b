// Kernel virtual mappings. Intervals of the vmalloc range are reserved in
// an address-ordered list (one guard page after each); named mappings are
// described by vm_area records on vmlist; pages are entered in the kernel
// page table one by one.
#include <asm/kpgtable.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/list.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/rbtree.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "internal.h"

namespace zelvo {

namespace {

struct vmap_area {
  u32 va_start;
  u32 va_end;
  u32 flags;
  rb_node node;  // in vmap_area_root, by address
  list_head list;  // in vmap_area_list, the same order
  vm_area* vm;
};
constexpr u32 VM_VM_AREA = 0x4;

list_head vmap_area_list = {&vmap_area_list, &vmap_area_list};
rb_root vmap_area_root;
spinlock vmap_area_lock;
vm_area* vmlist;
rwlock vmlist_lock;

vmap_area* va_of(list_head* l) {
  return reinterpret_cast<vmap_area*>(reinterpret_cast<u8*>(l) - __builtin_offsetof(vmap_area, list));
}

u32 align_up(u64 x, u32 align) { return static_cast<u32>((x + align - 1) & ~u64{align - 1}); }
u32 kaddr_of(const void* p) { return to_kaddr(p); }

vmap_area* va_of_node(rb_node* n) {
  return reinterpret_cast<vmap_area*>(reinterpret_cast<u8*>(n) - __builtin_offsetof(vmap_area, node));
}

// Links an interval into the tree and, after its tree predecessor, into the
// list; overlapping intervals are a bug.
void insert_vmap_area(vmap_area* va) {
  rb_node** p = &vmap_area_root.rb_node;
  rb_node* parent = nullptr;
  while (*p) {
    parent = *p;
    vmap_area* tmp = va_of_node(parent);
    if (va->va_start < tmp->va_end && va->va_end > tmp->va_start) BUG();
    p = va->va_start < tmp->va_start ? &parent->rb_left : &parent->rb_right;
  }
  rb_link_node(&va->node, parent, p);
  rb_insert_color(&va->node, &vmap_area_root);
  rb_node* prev = rb_prev(&va->node);
  list_head* after = prev ? &va_of_node(prev)->list : &vmap_area_list;
  list_head* next = after->next;
  va->list.prev = after;
  va->list.next = next;
  after->next = &va->list;
  next->prev = &va->list;
}

// The lowest area ending above addr, or NULL.
vmap_area* first_area_ending_above(u32 addr) {
  vmap_area* first = nullptr;
  for (rb_node* n = vmap_area_root.rb_node; n;) {
    vmap_area* tmp = va_of_node(n);
    if (tmp->va_end > addr) {
      first = tmp;
      if (tmp->va_start <= addr) break;
      n = n->rb_left;
    } else {
      n = n->rb_right;
    }
  }
  return first;
}

// The lowest free interval of size bytes in [vstart, vend), aligned.
vmap_area* alloc_vmap_area(u32 size, u32 align, u32 vstart, u32 vend, gfp_t gfp_mask) {
  BUG_ON(!size || (size & ~PAGE_MASK) || (align & (align - 1)));
  auto* va = static_cast<vmap_area*>(kmalloc(sizeof(vmap_area), gfp_mask & (GFP_KERNEL | __GFP_HIGH | __GFP_NOWARN)));
  if (!va) return nullptr;
  spin_lock(&vmap_area_lock);
  u64 addr = align_up(vstart, align);
  vmap_area* first = first_area_ending_above(static_cast<u32>(addr));
  // Step over the areas in the way, along the address-ordered list.
  for (list_head* l = first ? &first->list : &vmap_area_list; l != &vmap_area_list; l = l->next) {
    vmap_area* tmp = va_of(l);
    if (addr + size <= tmp->va_start || addr + size > vend) break;
    addr = align_up(tmp->va_end, align);
  }
  if (addr + size > vend) {
    spin_unlock(&vmap_area_lock);
    printk(KERN_WARNING "vmap allocation for size %lu failed: use vmalloc=<size> to increase size.\n",
           static_cast<unsigned long>(size));
    kfree(va);
    return nullptr;
  }
  va->va_start = static_cast<u32>(addr);
  va->va_end = static_cast<u32>(addr + size);
  va->flags = 0;
  va->vm = nullptr;
  insert_vmap_area(va);
  spin_unlock(&vmap_area_lock);
  return va;
}

vmap_area* find_vmap_area(u32 addr) {
  spin_lock(&vmap_area_lock);
  rb_node* n = vmap_area_root.rb_node;
  vmap_area* found = nullptr;
  while (n) {
    vmap_area* va = va_of_node(n);
    if (addr < va->va_start) n = n->rb_left;
    else if (addr >= va->va_end) n = n->rb_right;
    else {
      found = va->va_start == addr ? va : nullptr;
      break;
    }
  }
  spin_unlock(&vmap_area_lock);
  return found;
}

void free_vmap_area(vmap_area* va) {
  spin_lock(&vmap_area_lock);
  rb_erase(&va->node, &vmap_area_root);
  list_del(&va->list);
  spin_unlock(&vmap_area_lock);
  kfree(va);
}

int vmap_page_range(u32 start, u32 end, u32 prot, page** pages) {
  BUG_ON(start >= end);
  int nr = 0;
  for (u32 addr = start; addr < end; addr += PAGE_SIZE, ++nr) {
    pte_t* pte = kernel_pte_lookup(addr, true);
    if (!pte) return -12;
    if (WARN_ON(!pte_none(*pte))) return -12;
    page* pg = pages[nr];
    if (WARN_ON(!pg)) return -12;
    set_kernel_pte(addr, pte, pfn_pte(page_to_pfn(pg), prot));
  }
  return nr;
}

void vunmap_page_range(u32 start, u32 end) {
  BUG_ON(start >= end);
  for (u32 addr = start; addr < end; addr += PAGE_SIZE) {
    pte_t* pte = kernel_pte_lookup(addr, false);
    if (!pte) continue;
    WARN_ON(!pte_none(*pte) && !pte_present(*pte));
    if (!pte_none(*pte)) clear_kernel_pte(addr, pte);
  }
}

void insert_vmalloc_vmlist(vm_area* vm) {
  vm->flags &= ~VM_UNLIST;
  smp_mb();
  write_lock(&vmlist_lock);
  vm_area** p = &vmlist;
  while (*p && (*p)->addr < vm->addr) p = &(*p)->next;
  vm->next = *p;
  *p = vm;
  write_unlock(&vmlist_lock);
}

vm_area* __get_vm_area_node(unsigned long size, unsigned long align, u32 flags, u32 start, u32 end, gfp_t gfp_mask,
                            const void* caller) {
  if (flags & VM_IOREMAP) {
    int bit = 32 - __builtin_clz(static_cast<u32>(size) | 1);
    if (bit > 19) bit = 19;
    if (bit < static_cast<int>(PAGE_SHIFT)) bit = PAGE_SHIFT;
    align = 1ul << bit;
  }
  size = PAGE_ALIGN(static_cast<u32>(size));
  if (!size || size > VMALLOC_END - VMALLOC_START) return nullptr;
  auto* area = static_cast<vm_area*>(kzalloc(sizeof(vm_area), gfp_mask & GFP_KERNEL));
  if (!area) return nullptr;
  size += PAGE_SIZE;  // the guard page
  vmap_area* va = alloc_vmap_area(static_cast<u32>(size), align > PAGE_SIZE ? static_cast<u32>(align) : PAGE_SIZE,
                                  start, end, gfp_mask);
  if (!va) {
    kfree(area);
    return nullptr;
  }
  area->flags = flags;
  area->addr = from_kaddr(va->va_start);
  area->size = size;
  area->caller = caller;
  va->vm = area;
  va->flags |= VM_VM_AREA;
  if (!(flags & VM_UNLIST)) insert_vmalloc_vmlist(area);
  return area;
}

void __vunmap(const void* addr, bool deallocate_pages) {
  if (!addr) return;
  if (offset_in_page(addr)) {
    WARN_ON(true);
    printk(KERN_ERR "Trying to vfree() bad address (%p)\n", addr);
    return;
  }
  vm_area* area = remove_vm_area(addr);
  if (!area) {
    WARN_ON(true);
    printk(KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
    return;
  }
  if (deallocate_pages) {
    for (u32 i = 0; i < area->nr_pages; ++i) {
      BUG_ON(!area->pages[i]);
      __free_page(area->pages[i]);
    }
    if (area->flags & VM_VPAGES) vfree(area->pages);
    else kfree(area->pages);
  }
  kfree(area);
}

}  // namespace

int map_kernel_range_noflush(u32 addr, unsigned long size, u32 prot, page** pages) {
  return vmap_page_range(addr, addr + static_cast<u32>(size), prot, pages);
}

void unmap_kernel_range_noflush(u32 addr, unsigned long size) { vunmap_page_range(addr, addr + static_cast<u32>(size)); }

vm_area* __get_vm_area(unsigned long size, u32 flags, u32 start, u32 end) {
  return __get_vm_area_node(size, 1, flags, start, end, GFP_KERNEL, __builtin_return_address(0));
}

vm_area* get_vm_area(unsigned long size, u32 flags) {
  return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, GFP_KERNEL, __builtin_return_address(0));
}

vm_area* find_vm_area(const void* addr) {
  if (!is_vmalloc_or_module_addr(addr)) return nullptr;
  vmap_area* va = find_vmap_area(kaddr_of(addr));
  return va && (va->flags & VM_VM_AREA) ? va->vm : nullptr;
}

vm_area* remove_vm_area(const void* addr) {
  if (!is_vmalloc_or_module_addr(addr)) return nullptr;
  vmap_area* va = find_vmap_area(kaddr_of(addr));
  if (!va || !(va->flags & VM_VM_AREA)) return nullptr;
  vm_area* vm = va->vm;
  if (!(vm->flags & VM_UNLIST)) {
    write_lock(&vmlist_lock);
    vm_area** p = &vmlist;
    while (*p != vm) p = &(*p)->next;
    *p = vm->next;
    write_unlock(&vmlist_lock);
  }
  vunmap_page_range(va->va_start, va->va_end);
  free_vmap_area(va);
  vm->size -= PAGE_SIZE;
  return vm;
}

int map_vm_area(vm_area* area, u32 prot, page*** pages) {
  u32 addr = kaddr_of(area->addr);
  u32 end = addr + static_cast<u32>(area->size) - PAGE_SIZE;
  int err = vmap_page_range(addr, end, prot, *pages);
  if (err > 0) {
    *pages += err;
    err = 0;
  }
  return err;
}

void* __vmalloc_node_range(unsigned long size, unsigned long align, u32 start, u32 end, gfp_t gfp_mask, u32 prot,
                           int node, const void* caller) {
  unsigned long real_size = size;
  size = PAGE_ALIGN(static_cast<u32>(size));
  if (!size || (size >> PAGE_SHIFT) > totalram_pages) goto fail;
  {
    vm_area* area = __get_vm_area_node(size, align, VM_ALLOC | VM_UNLIST, start, end, gfp_mask, caller);
    if (!area) goto fail;
    u32 nr_pages = static_cast<u32>((area->size - PAGE_SIZE) >> PAGE_SHIFT);
    size_t array_size = nr_pages * sizeof(page*);
    gfp_t nested_gfp = (gfp_mask & (GFP_KERNEL | __GFP_HIGH | __GFP_NOWARN)) | __GFP_ZERO;
    page** pages;
    if (array_size > PAGE_SIZE) {
      pages = static_cast<page**>(
          __vmalloc_node_range(array_size, 1, VMALLOC_START, VMALLOC_END, nested_gfp, PAGE_KERNEL, node, caller));
      area->flags |= VM_VPAGES;
    } else {
      pages = static_cast<page**>(kmalloc(array_size, nested_gfp));
    }
    area->pages = pages;
    area->caller = caller;
    if (!pages) {
      remove_vm_area(area->addr);
      kfree(area);
      return nullptr;
    }
    for (u32 i = 0; i < nr_pages; ++i) {
      page* pg = alloc_page(gfp_mask | __GFP_NOWARN);
      if (!pg) {
        area->nr_pages = i;
        warn_alloc_failed(gfp_mask, 0, "vmalloc: allocation failure, allocated %ld of %ld bytes\n",
                          static_cast<long>(i) * PAGE_SIZE, static_cast<long>(area->size));
        vfree(area->addr);
        return nullptr;
      }
      area->pages[i] = pg;
      area->nr_pages = i + 1;
    }
    page** cursor = pages;
    if (map_vm_area(area, prot, &cursor)) {
      warn_alloc_failed(gfp_mask, 0, "vmalloc: allocation failure, allocated %ld of %ld bytes\n",
                        static_cast<long>(area->nr_pages) * PAGE_SIZE, static_cast<long>(area->size));
      vfree(area->addr);
      return nullptr;
    }
    insert_vmalloc_vmlist(area);
    return area->addr;
  }
fail:
  warn_alloc_failed(gfp_mask, 0, "vmalloc: allocation failure: %lu bytes\n", real_size);
  return nullptr;
}

void* __vmalloc(unsigned long size, gfp_t gfp_mask, u32 prot) {
  return __vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, gfp_mask, prot, -1, __builtin_return_address(0));
}

void* vmalloc(unsigned long size) { return __vmalloc(size, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL); }
void* vzalloc(unsigned long size) { return __vmalloc(size, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO, PAGE_KERNEL); }

void* vmalloc_user(unsigned long size) {
  void* ret = __vmalloc_node_range(size, 256 * 1024, VMALLOC_START, VMALLOC_END,
                                   GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO, PAGE_KERNEL, -1,
                                   __builtin_return_address(0));
  if (ret) find_vm_area(ret)->flags |= VM_USERMAP;
  return ret;
}

void vfree(const void* addr) { __vunmap(addr, true); }
void vunmap(const void* addr) { __vunmap(addr, false); }

void* vmap(page** pages, u32 count, u32 flags, u32 prot) {
  if (count > totalram_pages) return nullptr;
  vm_area* area = __get_vm_area_node(count << PAGE_SHIFT, 1, flags, VMALLOC_START, VMALLOC_END, GFP_KERNEL,
                                     __builtin_return_address(0));
  if (!area) return nullptr;
  page** cursor = pages;
  if (map_vm_area(area, prot, &cursor)) {
    vunmap(area->addr);
    return nullptr;
  }
  return area->addr;
}

page* vmalloc_to_page(const void* addr) {
  pte_t* pte = kernel_pte_lookup(kaddr_of(addr), false);
  if (!pte || !pte_present(*pte)) return nullptr;
  return pfn_to_page(pte_pfn(*pte));
}

unsigned long vmalloc_to_pfn(const void* addr) { return page_to_pfn(vmalloc_to_page(addr)); }

bool is_vmalloc_or_module_addr(const void* addr) {
  if (!in_kernel_window(addr)) return false;
  u32 a = kaddr_of(addr);
  return a >= VMALLOC_START && a < VMALLOC_END;
}

void* vmalloc_node(unsigned long size, int node) {
  return __vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL, node,
                              __builtin_return_address(0));
}

void* vzalloc_node(unsigned long size, int node) {
  return __vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, GFP_KERNEL | __GFP_HIGHMEM | __GFP_ZERO,
                              PAGE_KERNEL, node, __builtin_return_address(0));
}

// Executable kernel pages need no protection of their own on this processor.
void* vmalloc_exec(unsigned long size) { return __vmalloc(size, GFP_KERNEL | __GFP_HIGHMEM, PAGE_KERNEL); }
void* vmalloc_32(unsigned long size) { return __vmalloc(size, GFP_KERNEL, PAGE_KERNEL); }

void* vmalloc_32_user(unsigned long size) {
  void* ret = __vmalloc(size, GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL);
  if (ret) find_vm_area(ret)->flags |= VM_USERMAP;
  return ret;
}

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
// mapped RAM pages. Returns whether any area was met.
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
    }
    while (count && addr < vend) {
      u32 n = PAGE_SIZE - (addr & (PAGE_SIZE - 1));
      if (n > count) n = count;
      if (n > vend - addr) n = vend - addr;
      bool copied = !(tmp->flags & VM_IOREMAP) && copy_area_page(buf, from_kaddr<u8>(addr), n, to_area);
      if (!copied && !to_area) memset(buf, 0, n);
      buf += n;
      addr += n;
      count -= n;
    }
    met = true;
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

void vmalloc_init() { spin_lock_init(&vmap_area_lock); }

void vmalloc_sync_all() {}

}  // namespace zelvo
