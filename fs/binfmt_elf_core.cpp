// The ELF core file: the file header, a note segment (status, process
// information, signal information, auxiliary vector, mapped files and FP
// registers of the dumping thread, then status and FP notes of the other
// threads) and one load segment per memory area with the pages the dump
// filter selects.
#include <asm/cacheflush.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <asm/vdso.h>
#include <zelvo/binfmts.h>
#include <zelvo/coredump.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/signal_calls.h>
#include <zelvo/signal_struct.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "binfmt_elf.h"

namespace zelvo {

namespace {

constexpr u32 PT_NOTE = 4;
constexpr u16 ET_CORE = 4;
constexpr u32 NT_PRSTATUS = 1, NT_PRFPREG = 2, NT_PRPSINFO = 3, NT_AUXV = 6;
constexpr u32 NT_SIGINFO = 0x53494749, NT_FILE = 0x46494C45;
constexpr u32 PN_XNUM = 0xFFFF;
constexpr u32 ELF_EXEC_PAGESIZE = PAGE_SIZE;
constexpr u32 ELF_NGREG = 45;

struct elf_timeval {
  s32 tv_sec, tv_usec;
};

struct elf_prstatus {
  s32 si_signo, si_code, si_errno;
  s16 pr_cursig;
  u16 pad0;
  u32 pr_sigpend, pr_sighold;
  s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
  elf_timeval pr_utime, pr_stime, pr_cutime, pr_cstime;
  u32 pr_reg[ELF_NGREG];
  s32 pr_fpvalid;
};
static_assert(sizeof(elf_prstatus) == 256);

struct elf_prpsinfo {
  s8 pr_state;
  s8 pr_sname;
  s8 pr_zomb;
  s8 pr_nice;
  u32 pr_flag;
  u32 pr_uid, pr_gid;
  s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
  char pr_fname[16];
  char pr_psargs[80];
};
static_assert(sizeof(elf_prpsinfo) == 128);

struct memelfnote {
  u32 type;
  u32 datasz;
  void* data;
};

u32 roundup4(u32 n) { return (n + 3) & ~3u; }
u32 notesize(const memelfnote* en) { return 12 + roundup4(5) + roundup4(en->datasz); }

void fill_note(memelfnote* note, u32 type, u32 sz, void* data) {
  note->type = type;
  note->datasz = sz;
  note->data = data;
}

// Zero padding up to the next multiple of 4 of the file offset.
int align4(file* f) {
  static_assert(sizeof(u32) == 4);
  u32 pad = static_cast<u32>((4 - (f->f_pos & 3)) & 3);
  u32 zero = 0;
  return !pad || dump_write(f, &zero, static_cast<int>(pad));
}

int writenote(const memelfnote* men, file* f) {
  u32 hdr[3] = {5, men->datasz, men->type};
  char name[8] = "CORE";
  return dump_write(f, hdr, sizeof hdr) && dump_write(f, name, 5) && align4(f) &&
         dump_write(f, men->data, static_cast<int>(men->datasz)) && align4(f);
}

elf_timeval cputime_to_timeval(cputime_t t) {
  return {static_cast<s32>(t / HZ), static_cast<s32>((t % HZ) * (1000000 / HZ))};
}

void fill_regs(u32* gregs, const pt_regs* regs) {
  memset(gregs, 0, ELF_NGREG * sizeof(u32));
  for (int i = 1; i < 32; ++i) gregs[6 + i] = regs->regs[i];
  gregs[6 + 26] = 0;
  gregs[6 + 27] = 0;
  gregs[38] = regs->lo;
  gregs[39] = regs->hi;
  gregs[40] = regs->cp0_epc;
  gregs[41] = regs->cp0_badvaddr;
  gregs[42] = regs->cp0_status;
  gregs[43] = regs->cp0_cause;
}

void fill_prstatus(elf_prstatus* prs, task_struct* p, long signr) {
  memset(prs, 0, sizeof(*prs));
  pid_ns* ns = task_active_pid_ns(get_current());
  prs->si_signo = static_cast<s32>(signr);
  prs->pr_cursig = static_cast<s16>(signr);
  prs->pr_sigpend = p->pending.signal.sig[0];
  prs->pr_sighold = p->blocked.sig[0];
  rcu_read_lock();
  prs->pr_ppid = task_tgid_nr_ns(p->real_parent, ns);
  rcu_read_unlock();
  prs->pr_pid = __task_pid_nr_ns(p, PIDTYPE_PID, ns);
  prs->pr_pgrp = __task_pid_nr_ns(p, PIDTYPE_PGID, ns);
  prs->pr_sid = __task_pid_nr_ns(p, PIDTYPE_SID, ns);
  prs->pr_utime = cputime_to_timeval(p->utime);
  prs->pr_stime = cputime_to_timeval(p->stime);
  prs->pr_cutime = cputime_to_timeval(static_cast<cputime_t>(p->signal->cutime));
  prs->pr_cstime = cputime_to_timeval(static_cast<cputime_t>(p->signal->cstime));
}

void fill_psinfo(elf_prpsinfo* psinfo, task_struct* p, mm_struct* mm) {
  memset(psinfo, 0, sizeof(*psinfo));
  u32 len = mm->arg_end - mm->arg_start;
  if (len >= sizeof(psinfo->pr_psargs)) len = sizeof(psinfo->pr_psargs) - 1;
  if (copy_from_user(psinfo->pr_psargs, mm->arg_start, len)) return;
  for (u32 i = 0; i < len; ++i) {
    if (!psinfo->pr_psargs[i]) psinfo->pr_psargs[i] = ' ';
  }
  psinfo->pr_psargs[len] = 0;
  pid_ns* ns = task_active_pid_ns(get_current());
  rcu_read_lock();
  psinfo->pr_ppid = task_tgid_nr_ns(p->real_parent, ns);
  rcu_read_unlock();
  psinfo->pr_pid = task_tgid_nr_ns(p, ns);
  psinfo->pr_pgrp = __task_pid_nr_ns(p, PIDTYPE_PGID, ns);
  psinfo->pr_sid = __task_pid_nr_ns(p, PIDTYPE_SID, ns);
  long state = p->state;
  int i = state ? __builtin_ctzl(static_cast<unsigned long>(state)) + 1 : 0;
  psinfo->pr_state = static_cast<s8>(i);
  psinfo->pr_sname = (i > 5) ? '.' : "RSDTZW"[i];
  psinfo->pr_zomb = psinfo->pr_sname == 'Z';
  psinfo->pr_nice = static_cast<s8>(p->static_prio - 120);
  psinfo->pr_flag = p->flags;
  const cred* c = __task_cred(p);
  psinfo->pr_uid = c->uid.val == 0xFFFFFFFFu ? 65534 : c->uid.val;
  psinfo->pr_gid = c->gid.val == 0xFFFFFFFFu ? 65534 : c->gid.val;
  strlcpy(psinfo->pr_fname, p->comm, sizeof(psinfo->pr_fname));
}

// The mapped-files note; false (and no note) when it cannot be built.
bool fill_files_note(memelfnote* note, mm_struct* mm, void** out) {
  u32 count = 0;
  for (vm_area_struct* vma = mm->vma_list; vma; vma = vma->vm_next)
    if (vma->vm_file) ++count;
  u32 size = (count * 64 + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
  for (;;) {
    if (size >= 4 * 1024 * 1024) return false;
    auto* data = static_cast<u32*>(kzalloc(size, GFP_KERNEL));
    if (!data) return false;
    u32 header = 2 + 3 * count;
    char* names = reinterpret_cast<char*>(data + header);
    u32 remaining = size - header * 4;
    u32 n = 0;
    bool grow = false;
    for (vm_area_struct* vma = mm->vma_list; vma; vma = vma->vm_next) {
      if (!vma->vm_file) continue;
      char* path = d_path(&vma->vm_file->f_path, names, static_cast<int>(remaining));
      if (IS_ERR(path)) {
        if (PTR_ERR(path) == -ENAMETOOLONG) {
          grow = true;
          break;
        }
        continue;
      }
      u32 len = static_cast<u32>(strlen(path)) + 1;
      memmove(names, path, len);
      names += len;
      remaining -= len;
      data[2 + 3 * n] = vma->vm_start;
      data[3 + 3 * n] = vma->vm_end;
      data[4 + 3 * n] = vma->vm_pgoff;
      ++n;
    }
    if (grow) {
      kfree(data);
      size += size / 4;
      continue;
    }
    data[0] = n;
    data[1] = PAGE_SIZE;
    // Areas skipped leave a gap between the triples and the names.
    if (n < count) {
      u32 shift = (count - n) * 3 * 4;
      char* start = reinterpret_cast<char*>(data + 2 + 3 * n);
      memmove(start, start + shift, static_cast<size_t>(names - (start + shift)));
      names -= shift;
    }
    fill_note(note, NT_FILE, static_cast<u32>(names - reinterpret_cast<char*>(data)), data);
    *out = data;
    return true;
  }
}

u32 vma_dump_size(vm_area_struct* vma, u32 mm_flags) {
  auto bit = [mm_flags](int b) { return (mm_flags >> b) & 1; };
  u32 whole = vma->vm_end - vma->vm_start;
  if (arch_vma_name(vma)) return whole;
  if (vma->vm_flags & VM_DONTDUMP) return 0;
  if (vma->vm_flags & VM_HUGETLB) {
    if ((vma->vm_flags & VM_SHARED) && bit(8)) return whole;
    if (!(vma->vm_flags & VM_SHARED) && bit(7)) return whole;
    return 0;
  }
  if (vma->vm_flags & VM_IO) return 0;
  if (vma->vm_flags & VM_SHARED) {
    if (file_inode(vma->vm_file)->i_nlink == 0 ? bit(3) : bit(5)) return whole;
    return 0;
  }
  if (vma->anon_vma && bit(2)) return whole;
  if (!vma->vm_file) return 0;
  if (bit(4)) return whole;
  if (bit(6) && vma->vm_pgoff == 0 && (vma->vm_flags & VM_READ)) {
    u32 word = 0;
    if (!copy_from_user(&word, vma->vm_start, sizeof word) && word == 0x464C457F) return PAGE_SIZE;
  }
  return 0;
}

u32 phdr_flags(const vm_area_struct* vma) {
  return ((vma->vm_flags & VM_READ) ? PF_R : 0) | ((vma->vm_flags & VM_WRITE) ? PF_W : 0) |
         ((vma->vm_flags & VM_EXEC) ? PF_X : 0);
}

// One thread's status and FP notes.
struct thread_notes {
  thread_notes* next;
  elf_prstatus prstatus;
  fpu_state fpu;
  memelfnote notes[2];
  int num_notes;
};

thread_notes* collect_thread(task_struct* t, long signr) {
  auto* tn = static_cast<thread_notes*>(kzalloc(sizeof(thread_notes), GFP_KERNEL));
  if (!tn) return nullptr;
  fill_prstatus(&tn->prstatus, t, signr);
  fill_regs(tn->prstatus.pr_reg, task_pt_regs(t));
  fill_note(&tn->notes[0], NT_PRSTATUS, sizeof(tn->prstatus), &tn->prstatus);
  tn->num_notes = 1;
  if (t->thread.fpu.fcr31 || test_tsk_thread_flag(t, TIF_USEDFPU)) {
    tn->fpu = t->thread.fpu;
    tn->prstatus.pr_fpvalid = 1;
    fill_note(&tn->notes[1], NT_PRFPREG, sizeof(tn->fpu), &tn->fpu);
    tn->num_notes = 2;
  }
  return tn;
}

}  // namespace

// The page at addr of the current address space for a dump, referenced,
// or null for a hole or the zero page.
page* get_dump_page(u32 addr) {
  page* pg;
  vm_area_struct* vma;
  if (__get_user_pages(get_current(), get_current()->mm, addr, 1, FOLL_FORCE | FOLL_DUMP | FOLL_GET, &pg, &vma,
                       nullptr) < 1)
    return nullptr;
  flush_cache_page(vma, addr, page_to_pfn(pg));
  return pg;
}

int elf_core_dump(coredump_params* cprm) {
  task_struct* cur = get_current();
  mm_struct* mm = cur->mm;
  file* f = cprm->file;
  long signr = cprm->siginfo->si_signo;
  auto* elf = static_cast<Elf32_Ehdr*>(kzalloc(sizeof(Elf32_Ehdr), GFP_KERNEL));
  auto* prstatus = static_cast<elf_prstatus*>(kzalloc(sizeof(elf_prstatus), GFP_KERNEL));
  auto* psinfo = static_cast<elf_prpsinfo*>(kzalloc(sizeof(elf_prpsinfo), GFP_KERNEL));
  auto* fpu = static_cast<fpu_state*>(kzalloc(sizeof(fpu_state), GFP_KERNEL));
  auto* csigdata = static_cast<u8*>(kzalloc(128, GFP_KERNEL));
  auto* notes = static_cast<memelfnote*>(kzalloc(8 * sizeof(memelfnote), GFP_KERNEL));
  void* files_data = nullptr;
  thread_notes* others = nullptr;
  int has_dumped = 0;
  u32 old_fs = get_fs();
  if (!elf || !prstatus || !psinfo || !fpu || !csigdata || !notes) goto cleanup;
  {
    u32 segs = static_cast<u32>(mm->map_count) + 1;
    u32 e_phnum = segs >= PN_XNUM ? PN_XNUM : segs;
    // Other threads' notes, newest first.
    if (signr && mm->core_state) {
      for (core_thread* ct = mm->core_state->dumper.next; ct; ct = ct->next) {
        thread_notes* tn = collect_thread(ct->task, signr);
        if (!tn) goto cleanup;
        tn->next = others;
        others = tn;
      }
    }
    int numnote = 0;
    fill_prstatus(prstatus, cur, signr);
    fill_regs(prstatus->pr_reg, cprm->regs);
    fill_note(&notes[numnote++], NT_PRSTATUS, sizeof(*prstatus), prstatus);
    fill_psinfo(psinfo, cur->group_leader, mm);
    fill_note(&notes[numnote++], NT_PRPSINFO, sizeof(*psinfo), psinfo);
    set_fs(KERNEL_DS);
    copy_siginfo_to_user(__user_copy_kaddr(csigdata), cprm->siginfo);
    fill_note(&notes[numnote++], NT_SIGINFO, 128, csigdata);
    u32 auxv_words = 0;
    do auxv_words += 2;
    while (mm->saved_auxv[auxv_words - 2] != 0 && auxv_words < AT_VECTOR_SIZE);
    fill_note(&notes[numnote++], NT_AUXV, auxv_words * 4, mm->saved_auxv);
    if (fill_files_note(&notes[numnote], mm, &files_data)) ++numnote;
    if (cur->thread.fpu.fcr31 || test_tsk_thread_flag(cur, TIF_USEDFPU)) {
      *fpu = cur->thread.fpu;
      prstatus->pr_fpvalid = 1;
      fill_note(&notes[numnote++], NT_PRFPREG, sizeof(*fpu), fpu);
    }
    cur->flags |= TASK_F_DUMPCORE;

    u32 offset = sizeof(Elf32_Ehdr) + segs * sizeof(Elf32_Phdr);
    u32 sz = 0;
    for (int i = 0; i < numnote; ++i) sz += notesize(&notes[i]);
    for (thread_notes* tn = others; tn; tn = tn->next)
      for (int i = 0; i < tn->num_notes; ++i) sz += notesize(&tn->notes[i]);
    u32 note_offset = offset;
    offset += sz;
    u32 dataoff = (offset + ELF_EXEC_PAGESIZE - 1) & ~(ELF_EXEC_PAGESIZE - 1);
    u32 data_total = 0;
    for (vm_area_struct* vma = mm->vma_list; vma; vma = vma->vm_next) data_total += vma_dump_size(vma, cprm->mm_flags);

    memcpy(elf->e_ident, "\177ELF\1\1\1", 7);
    elf->e_type = ET_CORE;
    elf->e_machine = EM_MIPS;
    elf->e_version = 1;
    elf->e_phoff = sizeof(Elf32_Ehdr);
    elf->e_ehsize = sizeof(Elf32_Ehdr);
    elf->e_phentsize = sizeof(Elf32_Phdr);
    elf->e_phnum = static_cast<u16>(e_phnum);
    Elf32_Shdr shdr = {};
    if (e_phnum == PN_XNUM) {
      elf->e_shoff = dataoff + data_total;
      elf->e_shentsize = sizeof(Elf32_Shdr);
      elf->e_shnum = 1;
      shdr.sh_size = 1;
      shdr.sh_info = segs;
    }
    has_dumped = 1;
    u32 size = 0;
    auto counted = [&](const void* p, u32 n) {
      size += n;
      return size <= cprm->limit && dump_write(f, p, static_cast<int>(n));
    };
    if (!counted(elf, sizeof(*elf))) goto cleanup;
    Elf32_Phdr phdr = {PT_NOTE, note_offset, 0, 0, sz, 0, 0, 0};
    if (!counted(&phdr, sizeof phdr)) goto cleanup;
    u32 load_off = dataoff;
    for (vm_area_struct* vma = mm->vma_list; vma; vma = vma->vm_next) {
      u32 dump = vma_dump_size(vma, cprm->mm_flags);
      phdr = {PT_LOAD, load_off, vma->vm_start, 0, dump, vma->vm_end - vma->vm_start, phdr_flags(vma), PAGE_SIZE};
      load_off += dump;
      if (!counted(&phdr, sizeof phdr)) goto cleanup;
    }
    for (int i = 0; i < numnote; ++i)
      if (!writenote(&notes[i], f)) goto cleanup;
    for (thread_notes* tn = others; tn; tn = tn->next)
      for (int i = 0; i < tn->num_notes; ++i)
        if (!writenote(&tn->notes[i], f)) goto cleanup;
    if (!dump_seek(f, dataoff - f->f_pos)) goto cleanup;
    for (vm_area_struct* vma = mm->vma_list; vma; vma = vma->vm_next) {
      u32 end = vma->vm_start + vma_dump_size(vma, cprm->mm_flags);
      for (u32 addr = vma->vm_start; addr < end; addr += PAGE_SIZE) {
        page* pg = get_dump_page(addr);
        bool stop;
        if (pg) {
          size += PAGE_SIZE;
          stop = size > cprm->limit || !dump_write(f, page_address(pg), PAGE_SIZE);
          put_page(pg);
        } else {
          stop = !dump_seek(f, PAGE_SIZE);
        }
        if (stop) goto cleanup;
      }
    }
    if (e_phnum == PN_XNUM) counted(&shdr, sizeof shdr);
  }
cleanup:
  set_fs(old_fs);
  while (others) {
    thread_notes* next = others->next;
    kfree(others);
    others = next;
  }
  kfree(files_data);
  kfree(notes);
  kfree(csigdata);
  kfree(fpu);
  kfree(psinfo);
  kfree(prstatus);
  kfree(elf);
  return has_dumped;
}

}  // namespace zelvo
