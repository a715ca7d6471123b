// Reserved media memory ("bmem"): regions of low DRAM that the page
// allocator never receives, for the decoders' contiguous buffers, and the
// get_user_pages hook that hands out their mapped pages.
#include <asm/pgtable.h>
#include <asm/vodedav.h>
#include <zelvo/bootmem.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/ioport.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>

namespace zelvo {

namespace {

constexpr int MAX_BMEM_REGIONS = 4;
constexpr u32 MB = 1u << 20;
constexpr u32 DEFAULT_BMEM_START = 64 * MB;

struct bmem_region {
  u32 addr;
  u32 size;
  u32 valid;
};

bmem_region bmem_regions[MAX_BMEM_REGIONS];
int n_bmem_regions;
bool bmem_disabled;
bool bmem_defaults_set;

// Lower memory: the DRAM below the register space.
u32 lower_memory_bytes() { return srvt_dram0_size_mb > 256 ? 256 * MB : srvt_dram0_size_mb * MB; }

}  // namespace

// A bare "bmem" carries no value: the option parser reports it as malformed.
int bmem_setup(char* str) {
  if (!str) return -EINVAL;
  char* rest;
  u64 size = memparse(str, &rest);
  bool has_addr = *rest == '@';
  u64 addr = has_addr ? memparse(rest + 1, &rest) : 0;
  if (size > 0x40000000ull || (has_addr && addr > 0x80000000ull)) {
    printk(KERN_WARNING "bmem: argument '%s' is out of range, ignoring\n", str);
    return 0;
  }
  if (size == 0) {
    printk(KERN_INFO "bmem: disabling reserved memory\n");
    bmem_disabled = true;
    return 0;
  }
  if ((size | addr) & 0xfff) {
    printk(KERN_WARNING "bmem: ignoring invalid range '%s' (is it missing an 'M' suffix?)\n", str);
    return 0;
  }
  if (!has_addr) {
    if (size >= lower_memory_bytes()) {
      printk(KERN_WARNING "bmem: '%s' is larger than lower memory (%lu MB), ignoring\n", str,
             static_cast<unsigned long>(srvt_dram0_size_mb));
      return 0;
    }
    addr = lower_memory_bytes() - size;
  }
  if (n_bmem_regions == MAX_BMEM_REGIONS) {
    printk(KERN_WARNING "bmem: too many regions, ignoring extras\n");
    return 0;
  }
  bmem_regions[n_bmem_regions++] = {static_cast<u32>(addr), static_cast<u32>(size), 0};
  return 0;
}
early_param("bmem", bmem_setup);

namespace {

void set_bmem_defaults() {
  if (bmem_disabled) {
    n_bmem_regions = 0;
  } else if (n_bmem_regions == 0 && srvt_dram0_size_mb > 64) {
    bmem_regions[n_bmem_regions++] = {DEFAULT_BMEM_START, lower_memory_bytes() - DEFAULT_BMEM_START, 0};
  }
  bmem_defaults_set = true;
}

// The table entry with the lowest start that lies wholly inside [s, s + n).
bmem_region* first_region_within(u32 s, u32 n) {
  bmem_region* best = nullptr;
  for (int i = 0; i < n_bmem_regions; ++i) {
    bmem_region& r = bmem_regions[i];
    if (r.addr < s || r.size > n || r.addr - s > n - r.size) continue;
    if (!best || r.addr < best->addr) best = &r;
  }
  return best;
}

// The idx-th valid region.
const bmem_region* valid_region(int idx) {
  for (int i = 0; i < n_bmem_regions; ++i) {
    if (!bmem_regions[i].valid) continue;
    if (idx-- == 0) return &bmem_regions[i];
  }
  return nullptr;
}

}  // namespace

void srvt_free_bootmem(u32 s, u32 n) {
  if (!bmem_defaults_set) set_bmem_defaults();
  while (n > 0) {
    bmem_region* r = first_region_within(s, n);
    u32 chunk;
    if (r && r->addr == s) {
      printk(KERN_INFO "bmem: adding %lu MB RESERVED region at %lu MB (0x%08lx@0x%08lx)\n",
             static_cast<unsigned long>(r->size / MB), static_cast<unsigned long>(s / MB),
             static_cast<unsigned long>(r->size), static_cast<unsigned long>(s));
      r->valid = 1;
      chunk = r->size;
    } else {
      chunk = r ? r->addr - s : n;
      printk(KERN_DEBUG "bmem: adding %lu MB ZELVO region at %lu MB (0x%08lx@0x%08lx)\n",
             static_cast<unsigned long>(chunk / MB), static_cast<unsigned long>(s / MB),
             static_cast<unsigned long>(chunk), static_cast<unsigned long>(s));
      free_bootmem(s, chunk);
    }
    s += chunk;
    n -= chunk;
  }
}

int bmem_find_region(u32 addr, u32 size) {
  for (int idx = 0;; ++idx) {
    const bmem_region* r = valid_region(idx);
    if (!r) return -ENOENT;
    if (addr >= r->addr && size <= r->size && addr - r->addr <= r->size - size) return idx;
  }
}

int bmem_region_info(int idx, u32* start, u32* size) {
  const bmem_region* r = idx >= 0 ? valid_region(idx) : nullptr;
  if (!r) return -ENOENT;
  *start = r->addr;
  *size = r->size;
  return 0;
}

int bmem_get_page(mm_struct* mm, vm_area_struct*, u32 addr, page** slot) {
  if (!valid_region(0)) return -EFAULT;
  addr &= PAGE_MASK;
  u32* dir = pgd_offset(mm->pgd, addr);
  if (pgd_none(*dir) || pgd_bad(*dir)) return -EFAULT;
  spin_lock(&mm->page_table_lock);
  pte_t pte = *pte_offset_map(dir, addr);
  spin_unlock(&mm->page_table_lock);
  // A swap or file entry is not a frame: its bits must not be read as one.
  if (!pte_is_present(pte)) return -EFAULT;
  u32 pfn = pte_frame(pte);
  if (bmem_find_region(pfn << PAGE_SHIFT, PAGE_SIZE) < 0 || !pfn_valid(pfn)) return -EFAULT;
  if (slot) {
    *slot = pfn_to_page(pfn);
    get_page(*slot);
  }
  return 0;
}

// Each valid region appears in /proc/iomem as "bmem.N".
int bmem_region_setup() {
  for (int idx = 0; const bmem_region* r = valid_region(idx); ++idx) {
    auto* res = static_cast<resource*>(kzalloc(sizeof(resource), GFP_KERNEL));
    auto* name = static_cast<char*>(kzalloc(32, GFP_KERNEL));
    if (!res || !name) {
      kfree(res);
      kfree(name);
      break;
    }
    snprintf(name, 32, "bmem.%d", idx);
    res->name = name;
    res->start = r->addr;
    res->end = r->addr + r->size - 1;
    res->flags = IORESOURCE_MEM;
    insert_resource(&iomem_resource, res);
  }
  return 0;
}
arch_initcall(bmem_region_setup);

// Back to the state before any "bmem" option: no regions, defaults unset.
void bmem_clear_regions() {
  n_bmem_regions = 0;
  bmem_disabled = false;
  bmem_defaults_set = false;
}

}  // namespace zelvo
