// The ELF format: loads 32-bit little-endian MIPS o32 programs, at a fixed
// address or position-independent, with or without a program interpreter.
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/vdso.h>
#include <zelvo/coredump.h>
#include <zelvo/binfmts.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/mman.h>
#include <zelvo/personality.h>
#include <zelvo/random.h>
#include <zelvo/signal.h>
#include <zelvo/signal_force.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "binfmt_elf.h"

namespace zelvo {

namespace {

int load_elf_binary(zelvo_binprm* bprm);

}  // namespace

zelvo_binfmt elf_format = {
    .lh = {&elf_format.lh, &elf_format.lh},
    .module = nullptr,
    .load_binary = load_elf_binary,
    .load_shlib = load_elf_library,
    .core_dump = elf_core_dump,
    .min_coredump = PAGE_SIZE,
};

namespace {

constexpr u32 TASK_F_RANDOMIZE = 0x400000;
constexpr u32 ADDR_NO_RANDOMIZE = 0x0040000;
constexpr u32 MMAP_PAGE_ZERO = 0x0100000;
constexpr u32 STACK_RANDOM_PAGES_MASK = 0x7FF;

// What one load keeps while it runs.
struct elf_load {
  Elf32_Ehdr elf_ex;
  Elf32_Ehdr interp_ex;
  Elf32_Phdr* phdrs = nullptr;
  char* interp_path = nullptr;
  file* interpreter = nullptr;
  int executable_stack = EXSTACK_DEFAULT;
  u32 load_bias = 0, load_addr = 0;
  u32 start_code = ~0u, end_code = 0, start_data = 0, end_data = 0;
  u32 elf_bss = 0, elf_brk = 0;

  ~elf_load() {
    if (interpreter) {
      allow_write_access(interpreter);
      fput(interpreter);
    }
    kfree(interp_path);
    kfree(phdrs);
  }
};

int program_header_checks(zelvo_binprm* bprm, elf_load* l) {
  memcpy(&l->elf_ex, bprm->buf, sizeof(Elf32_Ehdr));
  const Elf32_Ehdr& ex = l->elf_ex;
  if (!elf_magic_ok(&ex)) return -ENOEXEC;
  if (ex.e_type != ET_EXEC && ex.e_type != ET_DYN) return -ENOEXEC;
  if (!elf_header_ok(&ex)) return -ENOEXEC;
  if (!bprm->file->f_op || !bprm->file->f_op->mmap) return -ENOEXEC;
  if (ex.e_phentsize != sizeof(Elf32_Phdr) || ex.e_phnum < 1 || ex.e_phnum > ELF_MAX_PHNUM) return -ENOEXEC;
  return 0;
}

// Opens the interpreter named by the first interpreter header and reads
// its file header into the record's buffer.
int open_interpreter(zelvo_binprm* bprm, elf_load* l) {
  for (u32 i = 0; i < l->elf_ex.e_phnum; ++i) {
    const Elf32_Phdr& ph = l->phdrs[i];
    if (ph.p_type != PT_INTERP) continue;
    if (ph.p_filesz > ELF_MAX_INTERP_PATH || ph.p_filesz < 2) return -ENOEXEC;
    l->interp_path = static_cast<char*>(kmalloc(ph.p_filesz, GFP_KERNEL));
    if (!l->interp_path) return -ENOMEM;
    int got = kernel_read(bprm->file, ph.p_offset, l->interp_path, ph.p_filesz);
    if (got != static_cast<int>(ph.p_filesz)) return got < 0 ? got : -EIO;
    if (l->interp_path[ph.p_filesz - 1] != '\0') return -ENOEXEC;
    file* interp = open_exec(l->interp_path);
    if (IS_ERR(interp)) return static_cast<int>(PTR_ERR(interp));
    l->interpreter = interp;
    would_dump(bprm, interp);
    got = kernel_read(interp, 0, bprm->buf, BINPRM_BUF_SIZE);
    if (got != static_cast<int>(BINPRM_BUF_SIZE)) return got < 0 ? got : -EIO;
    memcpy(&l->interp_ex, bprm->buf, sizeof(Elf32_Ehdr));
    return 0;
  }
  return 0;
}

int stack_mode(const elf_load* l) {
  for (u32 i = 0; i < l->elf_ex.e_phnum; ++i)
    if (l->phdrs[i].p_type == PT_GNU_STACK) return (l->phdrs[i].p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
  return EXSTACK_DEFAULT;
}

// Everything up to the point of no return: -ENOEXEC for a file that is
// not a program of ours, so that the search goes on.
int check_program(zelvo_binprm* bprm, elf_load* l) {
  int retval = program_header_checks(bprm, l);
  if (retval) return retval;
  l->phdrs = load_elf_phdrs(bprm->file, &l->elf_ex, sizeof(Elf32_Phdr) * ELF_MAX_PHNUM);
  if (IS_ERR(l->phdrs)) {
    retval = static_cast<int>(PTR_ERR(l->phdrs));
    l->phdrs = nullptr;
    return retval;
  }
  retval = open_interpreter(bprm, l);
  if (retval) return retval;
  l->executable_stack = stack_mode(l);
  if (l->interpreter && (!elf_magic_ok(&l->interp_ex) || !elf_header_ok(&l->interp_ex))) return -ELIBBAD;
  return 0;
}

void set_up_personality() {
  task_struct* cur = get_current();
  cur->mm->default_flags = 0;
  if (cur->personality & PER_MASK) __set_personality(0);
  if (!(cur->personality & ADDR_NO_RANDOMIZE) && randomize_va_space) cur->flags |= TASK_F_RANDOMIZE;
}

u32 stack_top() {
  task_struct* cur = get_current();
  u32 top = ELF_STACK_TOP;
  if ((cur->flags & TASK_F_RANDOMIZE) && !(cur->personality & ADDR_NO_RANDOMIZE)) {
    u32 r;
    get_random_bytes(&r, sizeof r);
    top -= (r & STACK_RANDOM_PAGES_MASK) << PAGE_SHIFT;
  }
  return top;
}

// Maps the anonymous pages of a previous segment's bss gap and zeroes the
// rest of the page after its file data (a fault there is ignored).
int fill_bss_gap(elf_load* l) {
  if (l->elf_brk <= l->elf_bss) return 0;
  int retval = set_brk(l->elf_bss + l->load_bias, l->elf_brk + l->load_bias);
  if (retval) return retval;
  u32 nbyte = ELF_PAGEOFFSET(l->elf_bss);
  if (nbyte) {
    nbyte = PAGE_SIZE - nbyte;
    if (nbyte > l->elf_brk - l->elf_bss) nbyte = l->elf_brk - l->elf_bss;
    clear_user(l->elf_bss + l->load_bias, nbyte);
  }
  return 0;
}

bool segment_fits(const Elf32_Phdr& ph) {
  return ph.p_vaddr <= EXEC_TASK_SIZE && ph.p_filesz <= ph.p_memsz && ph.p_memsz <= EXEC_TASK_SIZE &&
         EXEC_TASK_SIZE - ph.p_memsz >= ph.p_vaddr;
}

void track_segment(elf_load* l, const Elf32_Phdr& ph) {
  u32 k = ph.p_vaddr;
  if (k < l->start_code) l->start_code = k;
  if (l->start_data < k) l->start_data = k;
  k = ph.p_vaddr + ph.p_filesz;
  if (k > l->elf_bss) l->elf_bss = k;
  if ((ph.p_flags & PF_X) && l->end_code < k) l->end_code = k;
  if (l->end_data < k) l->end_data = k;
  k = ph.p_vaddr + ph.p_memsz;
  if (k > l->elf_brk) l->elf_brk = k;
}

// Maps the load segments in order; a failure kills the process.
int map_segments(zelvo_binprm* bprm, elf_load* l) {
  bool load_addr_set = false;
  for (u32 i = 0; i < l->elf_ex.e_phnum; ++i) {
    const Elf32_Phdr& ph = l->phdrs[i];
    if (ph.p_type != PT_LOAD) continue;
    int retval = fill_bss_gap(l);
    if (retval) {
      send_sig(SIGKILL, get_current(), 0);
      return retval;
    }
    u32 type = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
    if (l->elf_ex.e_type == ET_EXEC || load_addr_set) {
      type |= MAP_FIXED;
    } else {
      // A position-independent program: the mapping code places it when
      // randomised, else it goes to the fixed base.
      l->load_bias = (get_current()->flags & TASK_F_RANDOMIZE) ? 0 : ELF_PAGESTART(ELF_ET_DYN_BASE - ph.p_vaddr);
    }
    u32 mapped = elf_map(bprm->file, l->load_bias + ph.p_vaddr, &ph, elf_prot(ph.p_flags), type, 0);
    if (BAD_ADDR(mapped)) {
      send_sig(SIGKILL, get_current(), 0);
      return addr_is_error(mapped) ? static_cast<int>(mapped) : -EINVAL;
    }
    if (!load_addr_set) {
      load_addr_set = true;
      l->load_addr = ph.p_vaddr - ph.p_offset;
      if (l->elf_ex.e_type == ET_DYN) {
        l->load_bias += mapped - ELF_PAGESTART(l->load_bias + ph.p_vaddr);
        l->load_addr += l->load_bias;
      }
    }
    if (!segment_fits(ph)) {
      send_sig(SIGKILL, get_current(), 0);
      return -EINVAL;
    }
    track_segment(l, ph);
  }
  return 0;
}

// The entry point: the interpreter's, or the program's own.
int find_entry(elf_load* l, u32* entry, u32* interp_load_addr) {
  *interp_load_addr = 0;
  if (!l->interpreter) {
    *entry = l->elf_ex.e_entry;
    if (BAD_ADDR(*entry)) {
      force_sig(SIGSEGV, get_current());
      return -EINVAL;
    }
    return 0;
  }
  u32 e = load_elf_interp(&l->interp_ex, l->interpreter, l->load_bias);
  if (!addr_is_error(e)) {
    *interp_load_addr = e;
    e += l->interp_ex.e_entry;
  }
  if (BAD_ADDR(e)) {
    force_sig(SIGSEGV, get_current());
    return addr_is_error(e) ? static_cast<int>(e) : -EINVAL;
  }
  *entry = e;
  allow_write_access(l->interpreter);
  fput(l->interpreter);
  l->interpreter = nullptr;
  return 0;
}

void record_layout(zelvo_binprm* bprm, const elf_load* l) {
  mm_struct* mm = get_current()->mm;
  mm->code_end = l->end_code;
  mm->code_start = l->start_code;
  mm->data_start = l->start_data;
  mm->data_end = l->end_data;
  mm->stack_start = bprm->p;
  if ((get_current()->flags & TASK_F_RANDOMIZE) && randomize_va_space > 1)
    mm->brk = mm->brk_start = arch_randomize_brk(mm);
  // Programs of old systems expect a readable page at address 0.
  if (get_current()->personality & MMAP_PAGE_ZERO) vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);
}

// From the point of no return on: every failure ends the process.
int load_new_image(zelvo_binprm* bprm, elf_load* l) {
  int retval = flush_old_exec(bprm);
  if (retval) return retval;
  set_up_personality();
  setup_new_exec(bprm);
  mm_struct* mm = get_current()->mm;
  mm->free_area_cache = mm->mmap_base;
  mm->cached_hole_size = 0;
  retval = setup_arg_pages(bprm, stack_top(), l->executable_stack);
  if (retval) {
    send_sig(SIGKILL, get_current(), 0);
    return retval;
  }
  mm->stack_start = bprm->p;
  retval = map_segments(bprm, l);
  if (retval) return retval;

  l->elf_ex.e_entry += l->load_bias;
  l->elf_bss += l->load_bias;
  l->elf_brk += l->load_bias;
  l->start_code += l->load_bias;
  l->end_code += l->load_bias;
  l->start_data += l->load_bias;
  l->end_data += l->load_bias;
  retval = set_brk(l->elf_bss, l->elf_brk);
  if (retval) {
    send_sig(SIGKILL, get_current(), 0);
    return retval;
  }
  if (l->elf_bss != l->elf_brk && padzero(l->elf_bss)) {
    send_sig(SIGSEGV, get_current(), 0);
    return -EFAULT;
  }
  u32 entry, interp_load_addr;
  retval = find_entry(l, &entry, &interp_load_addr);
  if (retval) return retval;

  set_binfmt(&elf_format);
  retval = arch_setup_additional_pages(bprm, l->interp_path != nullptr);
  if (retval < 0) {
    send_sig(SIGKILL, get_current(), 0);
    return retval;
  }
  install_exec_creds(bprm);
  retval = create_elf_tables(bprm, &l->elf_ex, l->load_addr, interp_load_addr);
  if (retval < 0) {
    send_sig(SIGKILL, get_current(), 0);
    return retval;
  }
  record_layout(bprm, l);
  pt_regs* regs = task_pt_regs(get_current());
  for (int i = 0; i < 32; ++i)
    if (i != 29) regs->regs[i] = 0;
  start_thread(regs, entry, bprm->p);
  return 0;
}

int load_elf_binary(zelvo_binprm* bprm) {
  elf_load l;
  int retval = check_program(bprm, &l);
  if (retval) return retval;
  return load_new_image(bprm, &l);
}

}  // namespace

int init_elf_binfmt() {
  register_binfmt(&elf_format);
  return 0;
}

void exit_elf_binfmt() { unregister_binfmt(&elf_format); }

}  // namespace zelvo
