// The memory-map files of a process: maps and smaps list its areas,
// pagemap tells where each virtual page lives, clear_refs resets the
// accessed state of its pages; and the memory figures of status and statm.
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/ptrace.h>
#include <zelvo/read_write.h>
#include <zelvo/rmap.h>
#include <zelvo/rwsem.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "base.h"
#include "task_mmu.h"

namespace zelvo {

namespace {

constexpr u32 PAGE_SIZE_BYTES = 4096;
constexpr u32 PAGE_SHIFT_BITS = 12;

u32 page_align(u32 a) { return (a + PAGE_SIZE_BYTES - 1) & ~(PAGE_SIZE_BYTES - 1); }
u32 page_start(u32 a) { return a & ~(PAGE_SIZE_BYTES - 1); }
u32 text_bytes(const mm_struct* mm) { return page_align(mm->code_end) - page_start(mm->code_start); }

}  // namespace

// ---- Memory lines of status and statm -------------------------------------------------

void task_mem(seq_file* m, mm_struct* mm) {
  u32 hiwater_vm = mm->total_vm > mm->vm_high_water ? mm->total_vm : mm->vm_high_water;
  u32 total_rss = get_mm_rss(mm);
  u32 hiwater_rss = total_rss > mm->rss_high_water ? total_rss : mm->rss_high_water;
  u32 data = mm->total_vm - mm->shared_vm - mm->stack_vm;
  u32 text = text_bytes(mm) >> 10;
  u32 lib = (mm->exec_vm << (PAGE_SHIFT_BITS - 10)) - text;
  auto swap = static_cast<u32>(get_mm_counter(mm, MM_SWAPENTS));
  seq_printf(m,
             "VmPeak:\t%8u kB\nVmSize:\t%8u kB\nVmLck:\t%8u kB\nVmPin:\t%8u kB\nVmHWM:\t%8u kB\nVmRSS:\t%8u kB\n"
             "VmData:\t%8u kB\nVmStk:\t%8u kB\nVmExe:\t%8u kB\nVmLib:\t%8u kB\nVmPTE:\t%8u kB\nVmSwap:\t%8u kB\n",
             hiwater_vm << 2, mm->total_vm << 2, mm->locked_vm << 2, mm->pinned_vm << 2, hiwater_rss << 2,
             total_rss << 2, data << 2, mm->stack_vm << 2, text, lib, (mm->nr_ptes * PAGE_SIZE_BYTES) >> 10,
             swap << 2);
}

u32 task_vsize(mm_struct* mm) { return mm->total_vm * PAGE_SIZE_BYTES; }

u32 task_statm(mm_struct* mm, u32* shared, u32* text, u32* data, u32* resident) {
  *shared = static_cast<u32>(get_mm_counter(mm, MM_FILEPAGES));
  *text = text_bytes(mm) >> PAGE_SHIFT_BITS;
  *data = mm->total_vm - mm->shared_vm;
  *resident = *shared + static_cast<u32>(get_mm_counter(mm, MM_ANONPAGES));
  return mm->total_vm;
}

// ---- Walking the page tables of a range ------------------------------------------------

namespace {

// Visits the entries of [start, end): entry(addr, pte) for each slot of a
// present page table, under the page-table lock, and hole(start, end) for
// each range without one; yields after every page-table page. A non-zero
// answer of either ends the walk and is returned.
template <typename Entry, typename Hole>
int walk_range(mm_struct* mm, u32 start, u32 end, Entry entry, Hole hole) {
  u32 addr = start;
  while (addr < end) {
    u32 next = pgd_addr_end(addr, end);
    pgd_t* dir = pgd_offset(mm->pgd, addr);
    int err = 0;
    if (pgd_none(*dir) || pgd_bad(*dir)) {
      err = hole(addr, next);
    } else {
      spin_lock(&mm->page_table_lock);
      pte_t* pte = pte_offset_map(dir, addr);
      for (u32 a = addr; a < next && !err; a += PAGE_SIZE_BYTES, ++pte) err = entry(a, pte);
      spin_unlock(&mm->page_table_lock);
    }
    if (err) return err;
    cond_resched();
    addr = next;
  }
  return 0;
}

u32 linear_index(const vm_area_struct* vma, u32 addr) {
  return ((addr - vma->vm_start) >> PAGE_SHIFT_BITS) + vma->vm_pgoff;
}

// ---- maps and smaps -------------------------------------------------------------------

struct maps_file_state {
  pid* pid;
  task_struct* task;
  vm_area_struct* tail_vma;  // the architecture's gate area: none here
};

constexpr u64 VERSION_END = ~0ull;

void vma_stop(maps_file_state* priv, vm_area_struct* vma) {
  if (vma && vma != priv->tail_vma) {
    mm_struct* mm = vma->vm_mm;
    up_read(&mm->mmap_sem);
    mmput(mm);
  }
}

void* m_start(seq_file* m, s64* pos) {
  auto* priv = static_cast<maps_file_state*>(m->priv);
  u64 last_addr = m->version;
  priv->task = nullptr;
  priv->tail_vma = nullptr;
  if (last_addr == VERSION_END) return nullptr;
  priv->task = get_pid_task(priv->pid, PIDTYPE_PID);
  if (!priv->task) return ERR_PTR(-ESRCH);
  mm_struct* mm = mm_access(priv->task, PTRACE_MODE_READ);
  if (!mm || IS_ERR(mm)) return mm;
  down_read(&mm->mmap_sem);
  vm_area_struct* tail = priv->tail_vma;
  vm_area_struct* vma = nullptr;
  if (last_addr) {
    // Resume after the area shown last, wherever it went meanwhile.
    vma = find_vma(mm, static_cast<u32>(last_addr));
    if (vma && (vma = vma->vm_next) != nullptr) return vma;
  }
  m->version = 0;
  s64 l = *pos;
  vma = nullptr;
  if (l < mm->map_count) {
    vma = mm->vma_list;
    while (l-- && vma) vma = vma->vm_next;
    if (vma) return vma;
  } else if (l != mm->map_count) {
    tail = nullptr;
  }
  m->version = tail ? 0 : VERSION_END;
  up_read(&mm->mmap_sem);
  mmput(mm);
  return tail;
}

void* m_next(seq_file* m, void* v, s64* pos) {
  auto* priv = static_cast<maps_file_state*>(m->priv);
  auto* vma = static_cast<vm_area_struct*>(v);
  vm_area_struct* tail = priv->tail_vma;
  (*pos)++;
  if (vma && vma != tail && vma->vm_next) return vma->vm_next;
  vma_stop(priv, vma);
  return vma != tail ? tail : nullptr;
}

void m_stop(seq_file* m, void* v) {
  auto* priv = static_cast<maps_file_state*>(m->priv);
  if (!IS_ERR(v)) vma_stop(priv, static_cast<vm_area_struct*>(v));
  if (priv->task) put_task_struct(priv->task);
}

// The architecture's name of an area: the signal-return page.
const char* arch_vma_name(const vm_area_struct* vma) {
  mm_struct* mm = vma->vm_mm;
  if (mm && mm->vdso && vma->vm_start == static_cast<u32>(reinterpret_cast<uintptr_t>(mm->vdso))) return "[vdso]";
  return nullptr;
}

// A file's path with newlines escaped.
void seq_file_path(seq_file* m, file* f) {
  auto* buf = static_cast<char*>(kmalloc(PAGE_SIZE_BYTES, GFP_KERNEL));
  if (!buf) return;
  char* p = d_path(&f->f_path, buf, static_cast<int>(PAGE_SIZE_BYTES));
  if (!IS_ERR(p)) seq_escape(m, p, "\n");
  kfree(buf);
}

// The fill before the name column: the name starts at column 49 unless
// the text before it is longer.
void pad_len_spaces(seq_file* m, u32 len) {
  int pad = 49 - static_cast<int>(len);
  if (pad < 1) pad = 1;
  seq_printf(m, "%*c", pad, ' ');
}

void show_map_vma(seq_file* m, vm_area_struct* vma, bool is_pid) {
  mm_struct* mm = vma->vm_mm;
  file* f = vma->vm_file;
  auto* priv = static_cast<maps_file_state*>(m->priv);
  u32 flags = vma->vm_flags;
  u32 dev = 0;
  u32 ino = 0;
  u64 pgoff = 0;
  if (f) {
    inode* i = file_inode(f);
    dev = i->i_sb->s_dev;
    ino = i->i_ino;
    pgoff = static_cast<u64>(vma->vm_pgoff) << PAGE_SHIFT_BITS;
  }
  u32 start = vma->vm_start;
  // The guard page below a stack is not shown.
  if ((flags & VM_GROWSDOWN) &&
      !(vma->vm_prev && vma->vm_prev->vm_end == start && (vma->vm_prev->vm_flags & VM_GROWSDOWN)))
    start += PAGE_SIZE_BYTES;
  u32 before = m->count;
  seq_printf(m, "%08x-%08x %c%c%c%c %08llx %02x:%02x %u ", start, vma->vm_end, flags & VM_READ ? 'r' : '-',
             flags & VM_WRITE ? 'w' : '-', flags & VM_EXEC ? 'x' : '-', flags & VM_MAYSHARE ? 's' : 'p',
             static_cast<unsigned long long>(pgoff), MAJOR(dev), MINOR(dev), ino);
  u32 len = m->count - before;
  const char* name = nullptr;
  if (f) {
    pad_len_spaces(m, len);
    seq_file_path(m, f);
    seq_putc(m, '\n');
    return;
  }
  name = arch_vma_name(vma);
  char stack_name[24];
  if (!name) {
    if (!mm) {
      name = "[vdso]";
    } else if (vma->vm_start <= mm->brk && vma->vm_end >= mm->brk_start) {
      name = "[heap]";
    } else {
      s32 tid = vm_is_stack(priv->task, vma, is_pid);
      if (tid) {
        if (!is_pid || (vma->vm_start <= mm->stack_start && vma->vm_end >= mm->stack_start)) {
          name = "[stack]";
        } else {
          snprintf(stack_name, sizeof(stack_name), "[stack:%d]", tid);
          name = stack_name;
        }
      }
    }
  }
  if (name) {
    pad_len_spaces(m, len);
    seq_puts(m, name);
  }
  seq_putc(m, '\n');
}

void record_shown(seq_file* m, vm_area_struct* vma) {
  auto* priv = static_cast<maps_file_state*>(m->priv);
  if (m->count < m->size) m->version = vma != priv->tail_vma ? vma->vm_start : 0;
}

int show_map(seq_file* m, void* v, bool is_pid) {
  auto* vma = static_cast<vm_area_struct*>(v);
  show_map_vma(m, vma, is_pid);
  record_shown(m, vma);
  return 0;
}

int show_pid_map(seq_file* m, void* v) { return show_map(m, v, true); }
int show_tid_map(seq_file* m, void* v) { return show_map(m, v, false); }

struct smaps_counters {
  vm_area_struct* vma;
  u32 resident;
  u32 shared_clean;
  u32 shared_dirty;
  u32 private_clean;
  u32 private_dirty;
  u32 referenced;
  u32 anonymous;
  u32 anonymous_thp;
  u32 swap;
  u32 nonlinear;
  u64 pss;  // bytes with 12 fraction bits
};

constexpr u32 PSS_SHIFT = 12;

void smaps_pte_entry(smaps_counters* mss, u32 addr, pte_t ptent) {
  vm_area_struct* vma = mss->vma;
  if (pte_is_none(ptent)) return;
  if (!pte_is_present(ptent)) {
    // Neither swap nor nonlinear file mappings exist yet: any other
    // entry that is not present stands for a swapped page.
    mss->swap += PAGE_SIZE_BYTES;
    return;
  }
  page* pg = vm_normal_page(vma, addr, ptent);
  if (!pg) return;
  if (PageAnon(pg)) mss->anonymous += PAGE_SIZE_BYTES;
  if (pg->index != linear_index(vma, addr)) mss->nonlinear += PAGE_SIZE_BYTES;
  mss->resident += PAGE_SIZE_BYTES;
  if (pte_young(ptent) || test_page_flag(pg, PG_referenced)) mss->referenced += PAGE_SIZE_BYTES;
  bool dirty = pte_dirty(ptent) || test_page_flag(pg, PG_dirty);
  s32 mapcount = page_mapcount(pg);
  if (mapcount >= 2) {
    (dirty ? mss->shared_dirty : mss->shared_clean) += PAGE_SIZE_BYTES;
    mss->pss += (static_cast<u64>(PAGE_SIZE_BYTES) << PSS_SHIFT) / static_cast<u32>(mapcount);
  } else {
    (dirty ? mss->private_dirty : mss->private_clean) += PAGE_SIZE_BYTES;
    mss->pss += static_cast<u64>(PAGE_SIZE_BYTES) << PSS_SHIFT;
  }
}

const char mnemonics[32][3] = {"rd", "wr", "ex", "sh", "mr", "mw", "me", "ms", "gd", "??", "pf",
                               "dw", "??", "lo", "io", "sr", "rr", "dc", "de", "??", "ac", "nr",
                               "ht", "nl", "ar", "??", "dd", "??", "mm", "hg", "nh", "mg"};

void show_smap_vma_flags(seq_file* m, const vm_area_struct* vma) {
  seq_puts(m, "VmFlags: ");
  for (u32 i = 0; i < 32; ++i)
    if (vma->vm_flags & (1u << i)) seq_printf(m, "%c%c ", mnemonics[i][0], mnemonics[i][1]);
  seq_putc(m, '\n');
}

int show_smap(seq_file* m, void* v, bool is_pid) {
  auto* vma = static_cast<vm_area_struct*>(v);
  smaps_counters mss = {};
  mss.vma = vma;
  if (vma->vm_mm) {
    walk_range(
        vma->vm_mm, vma->vm_start, vma->vm_end,
        [&](u32 addr, pte_t* pte) {
          smaps_pte_entry(&mss, addr, *pte);
          return 0;
        },
        [](u32, u32) { return 0; });
  }
  show_map_vma(m, vma, is_pid);
  u32 locked = (vma->vm_flags & VM_LOCKED) ? static_cast<u32>(mss.pss >> (10 + PSS_SHIFT)) : 0;
  seq_printf(m,
             "Size:           %8u kB\nRss:            %8u kB\nPss:            %8u kB\n"
             "Shared_Clean:   %8u kB\nShared_Dirty:   %8u kB\nPrivate_Clean:  %8u kB\n"
             "Private_Dirty:  %8u kB\nReferenced:     %8u kB\nAnonymous:      %8u kB\n"
             "AnonHugePages:  %8u kB\nSwap:           %8u kB\nKernelPageSize: %8u kB\n"
             "MMUPageSize:    %8u kB\nLocked:         %8u kB\n",
             (vma->vm_end - vma->vm_start) >> 10, mss.resident >> 10,
             static_cast<u32>(mss.pss >> (10 + PSS_SHIFT)), mss.shared_clean >> 10, mss.shared_dirty >> 10,
             mss.private_clean >> 10, mss.private_dirty >> 10, mss.referenced >> 10, mss.anonymous >> 10,
             mss.anonymous_thp >> 10, mss.swap >> 10, 4u, 4u, locked);
  if (vma->vm_flags & VM_NONLINEAR) seq_printf(m, "Nonlinear:      %8u kB\n", mss.nonlinear >> 10);
  show_smap_vma_flags(m, vma);
  record_shown(m, vma);
  return 0;
}

int show_pid_smap(seq_file* m, void* v) { return show_smap(m, v, true); }
int show_tid_smap(seq_file* m, void* v) { return show_smap(m, v, false); }

const seq_operations proc_pid_maps_op = {.start = m_start, .stop = m_stop, .next = m_next, .show = show_pid_map};
const seq_operations proc_tid_maps_op = {.start = m_start, .stop = m_stop, .next = m_next, .show = show_tid_map};
const seq_operations proc_pid_smaps_op = {.start = m_start, .stop = m_stop, .next = m_next, .show = show_pid_smap};
const seq_operations proc_tid_smaps_op = {.start = m_start, .stop = m_stop, .next = m_next, .show = show_tid_smap};

int do_maps_open(inode* ino, file* f, const seq_operations* ops) {
  auto* priv = static_cast<maps_file_state*>(__seq_open_private(f, ops, sizeof(maps_file_state)));
  if (!priv) return -ENOMEM;
  priv->pid = proc_pid(ino);
  return 0;
}

int pid_maps_open(inode* ino, file* f) { return do_maps_open(ino, f, &proc_pid_maps_op); }
int tid_maps_open(inode* ino, file* f) { return do_maps_open(ino, f, &proc_tid_maps_op); }
int pid_smaps_open(inode* ino, file* f) { return do_maps_open(ino, f, &proc_pid_smaps_op); }
int tid_smaps_open(inode* ino, file* f) { return do_maps_open(ino, f, &proc_tid_smaps_op); }

// ---- pagemap --------------------------------------------------------------------------

constexpr u64 PM_PAGE_SHIFT = static_cast<u64>(PAGE_SHIFT_BITS) << 55;
constexpr u64 PM_FILE = 1ull << 61;
constexpr u64 PM_PRESENT = 1ull << 63;
constexpr u64 PM_NOT_PRESENT = PM_PAGE_SHIFT;
constexpr u32 PM_ENTRY_BYTES = 8;
constexpr u32 PAGEMAP_WALK_SIZE = 1u << PGDIR_SHIFT;
constexpr u32 PAGEMAP_END = 0x7FFF8000;  // the end of user space
constexpr u32 PAGEMAP_BUFFER = 8192;

struct pagemap_walk {
  u64* buffer;
  u32 pos;
  u32 len;
};

// One window of the walk is at most one page table's worth of entries,
// which the buffer holds.
void add_to_pagemap(pagemap_walk* pm, u64 entry) {
  if (pm->pos < pm->len) pm->buffer[pm->pos++] = entry;
}

u64 pte_to_pagemap_entry(vm_area_struct* vma, u32 addr, pte_t pte) {
  if (!pte_is_present(pte)) {
    // Swap entries do not exist yet, so nothing reads as swapped.
    return PM_NOT_PRESENT;
  }
  u64 entry = PM_PRESENT | PM_PAGE_SHIFT | pte_frame(pte);
  page* pg = vm_normal_page(vma, addr, pte);
  if (pg && !PageAnon(pg)) entry |= PM_FILE;
  return entry;
}

ssize_t pagemap_read(file* f, u32 buf, size_t count, s64* ppos) {
  task_struct* task = get_proc_task(file_inode(f));
  if (!task) return -ESRCH;
  ssize_t ret = -EINVAL;
  if ((*ppos % PM_ENTRY_BYTES) || (count % PM_ENTRY_BYTES)) goto out_task;
  ret = 0;
  if (!count) goto out_task;
  {
    auto* buffer = static_cast<u64*>(kmalloc(PAGEMAP_BUFFER, GFP_KERNEL));
    ret = -ENOMEM;
    if (!buffer) goto out_task;
    mm_struct* mm = mm_access(task, PTRACE_MODE_READ);
    ret = PTR_ERR(mm);
    if (!mm || IS_ERR(mm)) {
      if (!mm) ret = 0;
      kfree(buffer);
      goto out_task;
    }
    pagemap_walk pm = {buffer, 0, PAGEMAP_BUFFER / PM_ENTRY_BYTES};
    u64 svpfn = static_cast<u64>(*ppos) / PM_ENTRY_BYTES;
    u32 start_vaddr = static_cast<u32>(svpfn << PAGE_SHIFT_BITS);
    ret = 0;
    if (svpfn >= PAGEMAP_END >> PAGE_SHIFT_BITS) {
      mmput(mm);
      kfree(buffer);
      goto out_task;
    }
    size_t copied = 0;
    while (count && start_vaddr < PAGEMAP_END) {
      u32 end = (start_vaddr + PAGEMAP_WALK_SIZE) & ~(PAGEMAP_WALK_SIZE - 1);
      if (end < start_vaddr || end > PAGEMAP_END) end = PAGEMAP_END;
      pm.pos = 0;
      down_read(&mm->mmap_sem);
      vm_area_struct* vma = find_vma(mm, start_vaddr);
      walk_range(
          mm, start_vaddr, end,
          [&](u32 addr, pte_t* pte) {
            if (vma && addr >= vma->vm_end) vma = find_vma(mm, addr);
            u64 e = PM_NOT_PRESENT;
            if (vma && addr >= vma->vm_start) e = pte_to_pagemap_entry(vma, addr, *pte);
            add_to_pagemap(&pm, e);
            return 0;
          },
          [&](u32 from, u32 to) {
            for (u32 a = from; a < to; a += PAGE_SIZE_BYTES) add_to_pagemap(&pm, PM_NOT_PRESENT);
            return 0;
          });
      up_read(&mm->mmap_sem);
      size_t len = count < pm.pos * PM_ENTRY_BYTES ? count : pm.pos * PM_ENTRY_BYTES;
      if (copy_to_user(buf, buffer, static_cast<u32>(len))) {
        ret = -EFAULT;
        break;
      }
      copied += len;
      buf += static_cast<u32>(len);
      count -= len;
      start_vaddr = end;
    }
    *ppos += static_cast<s64>(copied);
    if (!ret) ret = static_cast<ssize_t>(copied);
    mmput(mm);
    kfree(buffer);
  }
out_task:
  put_task_struct(task);
  return ret;
}

// ---- clear_refs -----------------------------------------------------------------------

enum clear_refs_types { CLEAR_REFS_ALL = 1, CLEAR_REFS_ANON, CLEAR_REFS_MAPPED, CLEAR_REFS_LAST };

ssize_t clear_refs_write(file* f, u32 buf, size_t count, s64*) {
  char buffer[13] = {};
  if (count > sizeof(buffer) - 1) count = sizeof(buffer) - 1;
  if (copy_from_user(buffer, buf, static_cast<u32>(count))) return -EFAULT;
  int type;
  int rv = kstrtoint(strim(buffer), 10, &type);
  if (rv < 0) return rv;
  if (type < CLEAR_REFS_ALL || type >= CLEAR_REFS_LAST) return -EINVAL;
  task_struct* task = get_proc_task(file_inode(f));
  if (!task) return -ESRCH;
  mm_struct* mm = get_task_mm(task);
  if (mm) {
    down_read(&mm->mmap_sem);
    for (vm_area_struct* vma = mm->vma_list; vma; vma = vma->vm_next) {
      if (type == CLEAR_REFS_ANON && vma->vm_file) continue;
      if (type == CLEAR_REFS_MAPPED && !vma->vm_file) continue;
      walk_range(
          mm, vma->vm_start, vma->vm_end,
          [&](u32 addr, pte_t* pte) {
            if (!pte_is_present(*pte)) return 0;
            page* pg = vm_normal_page(vma, addr, *pte);
            if (!pg) return 0;
            *pte = pte_mkold(*pte);
            clear_page_flag(pg, PG_referenced);
            return 0;
          },
          [](u32, u32) { return 0; });
    }
    flush_tlb_mm(mm);
    up_read(&mm->mmap_sem);
    mmput(mm);
  }
  put_task_struct(task);
  return static_cast<ssize_t>(count);
}

}  // namespace

const file_operations proc_pid_maps_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = pid_maps_open, .release = seq_release_private};
const file_operations proc_tid_maps_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = tid_maps_open, .release = seq_release_private};
const file_operations proc_pid_smaps_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = pid_smaps_open, .release = seq_release_private};
const file_operations proc_tid_smaps_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = tid_smaps_open, .release = seq_release_private};
const file_operations proc_pagemap_operations = {.llseek = mem_lseek, .read = pagemap_read};
const file_operations proc_clear_refs_operations = {.llseek = noop_llseek, .write = clear_refs_write};

}  // namespace zelvo
