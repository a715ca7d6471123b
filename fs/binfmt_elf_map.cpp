// The ELF loader's mapping work: checks of the headers, the program-header
// table, segments and break, the program interpreter and uselib libraries.
#include <asm/uaccess.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/mman.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "binfmt_elf.h"

namespace zelvo {

bool elf_magic_ok(const Elf32_Ehdr* hdr) {
  return hdr->e_ident[0] == 0x7F && hdr->e_ident[1] == 'E' && hdr->e_ident[2] == 'L' && hdr->e_ident[3] == 'F';
}

bool elf_header_ok(const Elf32_Ehdr* hdr) {
  if (hdr->e_ident[4] != ELFCLASS32 || hdr->e_machine != EM_MIPS) return false;
  if (hdr->e_flags & EF_MIPS_ABI2) return false;
  u32 abi = hdr->e_flags & EF_MIPS_ABI;
  return abi == 0 || abi == EF_MIPS_ABI_O32;
}

u32 elf_prot(u32 p_flags) {
  u32 prot = 0;
  if (p_flags & PF_R) prot |= PROT_READ;
  if (p_flags & PF_W) prot |= PROT_WRITE;
  if (p_flags & PF_X) prot |= PROT_EXEC;
  return prot;
}

Elf32_Phdr* load_elf_phdrs(file* f, const Elf32_Ehdr* hdr, u32 max_size) {
  u32 size = sizeof(Elf32_Phdr) * hdr->e_phnum;
  if (!size || size > max_size) return static_cast<Elf32_Phdr*>(ERR_PTR(-ENOEXEC));
  auto* phdrs = static_cast<Elf32_Phdr*>(kmalloc(size, GFP_KERNEL));
  if (!phdrs) return static_cast<Elf32_Phdr*>(ERR_PTR(-ENOMEM));
  int got = kernel_read(f, hdr->e_phoff, reinterpret_cast<char*>(phdrs), size);
  if (got != static_cast<int>(size)) {
    kfree(phdrs);
    return static_cast<Elf32_Phdr*>(ERR_PTR(got < 0 ? got : -EIO));
  }
  return phdrs;
}

u32 elf_map(file* f, u32 addr, const Elf32_Phdr* ph, u32 prot, u32 type, u32 total_size) {
  u32 size = ph->p_filesz + ELF_PAGEOFFSET(ph->p_vaddr);
  u32 off = ph->p_offset - ELF_PAGEOFFSET(ph->p_vaddr);
  addr = ELF_PAGESTART(addr);
  size = ELF_PAGEALIGN(size);
  // Nothing of the file to map (the segment is all bss).
  if (!size) return addr;
  if (!total_size) return vm_mmap(f, addr, size, prot, type, off);
  total_size = ELF_PAGEALIGN(total_size);
  u32 map_addr = vm_mmap(f, addr, total_size, prot, type, off);
  if (!BAD_ADDR(map_addr) && total_size > size) vm_munmap(map_addr + size, total_size - size);
  return map_addr;
}

int set_brk(u32 start, u32 end) {
  start = ELF_PAGEALIGN(start);
  end = ELF_PAGEALIGN(end);
  if (end > start) {
    u32 addr = vm_brk(start, end - start);
    if (BAD_ADDR(addr)) return addr_is_error(addr) ? static_cast<int>(addr) : -EINVAL;
  }
  mm_struct* mm = get_current()->mm;
  mm->brk_start = mm->brk = end;
  return 0;
}

int padzero(u32 elf_bss) {
  u32 nbyte = ELF_PAGEOFFSET(elf_bss);
  if (nbyte && clear_user(elf_bss, PAGE_SIZE - nbyte)) return -EFAULT;
  return 0;
}

namespace {

// From the start of the first load segment's page to the end of the last
// one; 0 without load segments.
u32 total_mapping_size(const Elf32_Phdr* ph, u32 n) {
  int first = -1, last = -1;
  for (u32 i = 0; i < n; ++i) {
    if (ph[i].p_type != PT_LOAD) continue;
    if (first < 0) first = static_cast<int>(i);
    last = static_cast<int>(i);
  }
  if (first < 0) return 0;
  return ph[last].p_vaddr + ph[last].p_memsz - ELF_PAGESTART(ph[first].p_vaddr);
}

u32 err_addr(int e) { return static_cast<u32>(e); }

u32 map_interp_segments(const Elf32_Ehdr* ex, file* interpreter, const Elf32_Phdr* phdrs, u32 no_base) {
  u32 total_size = total_mapping_size(phdrs, ex->e_phnum);
  if (!total_size) return err_addr(-EINVAL);
  u32 load_addr = 0, elf_bss = 0, last_bss = 0;
  bool load_addr_set = false;
  for (u32 i = 0; i < ex->e_phnum; ++i) {
    const Elf32_Phdr& ph = phdrs[i];
    if (ph.p_type != PT_LOAD) continue;
    u32 type = MAP_PRIVATE | MAP_DENYWRITE;
    if (ex->e_type == ET_EXEC || load_addr_set) type |= MAP_FIXED;
    else if (no_base && ex->e_type == ET_DYN) load_addr = 0u - ph.p_vaddr;  // asked at 0: the mapping code chooses
    u32 map_addr = elf_map(interpreter, load_addr + ph.p_vaddr, &ph, elf_prot(ph.p_flags), type, total_size);
    total_size = 0;
    if (BAD_ADDR(map_addr)) return map_addr;
    if (!load_addr_set && ex->e_type == ET_DYN) {
      load_addr = map_addr - ELF_PAGESTART(ph.p_vaddr);
      load_addr_set = true;
    }
    u32 k = load_addr + ph.p_vaddr;
    if (BAD_ADDR(k) || ph.p_filesz > ph.p_memsz || ph.p_memsz > EXEC_TASK_SIZE || EXEC_TASK_SIZE - ph.p_memsz < k)
      return err_addr(-ENOMEM);
    k = load_addr + ph.p_vaddr + ph.p_filesz;
    if (k > elf_bss) elf_bss = k;
    k = load_addr + ph.p_vaddr + ph.p_memsz;
    if (k > last_bss) last_bss = k;
  }
  if (last_bss > elf_bss) {
    if (padzero(elf_bss)) return err_addr(-EFAULT);
    // Only the pages past the file-backed ones need anonymous memory: a bss
    // that ends in the last file page needs none.
    u32 start = ELF_PAGEALIGN(elf_bss), end = ELF_PAGEALIGN(last_bss);
    if (end > start) {
      u32 r = vm_brk(start, end - start);
      if (BAD_ADDR(r)) return r;
    }
  }
  return load_addr;
}

}  // namespace

u32 load_elf_interp(const Elf32_Ehdr* ex, file* interpreter, u32 no_base) {
  if (ex->e_type != ET_EXEC && ex->e_type != ET_DYN) return err_addr(-EINVAL);
  if (!elf_header_ok(ex) || !interpreter->f_op || !interpreter->f_op->mmap) return err_addr(-EINVAL);
  if (ex->e_phentsize != sizeof(Elf32_Phdr) || ex->e_phnum < 1 || ex->e_phnum > ELF_MAX_PHNUM)
    return err_addr(-EINVAL);
  Elf32_Phdr* phdrs = load_elf_phdrs(interpreter, ex, ELF_MAX_INTERP_PHDRS_SIZE);
  if (IS_ERR(phdrs)) {
    int e = static_cast<int>(PTR_ERR(phdrs));
    return err_addr(e == -ENOEXEC ? -EINVAL : e);
  }
  u32 result = map_interp_segments(ex, interpreter, phdrs, no_base);
  kfree(phdrs);
  return result;
}

int load_elf_library(file* f) {
  Elf32_Ehdr ex;
  if (kernel_read(f, 0, reinterpret_cast<char*>(&ex), sizeof ex) != static_cast<int>(sizeof ex)) return -ENOEXEC;
  if (!elf_magic_ok(&ex) || ex.e_type != ET_EXEC || ex.e_phnum > 2 || !elf_header_ok(&ex) || !f->f_op ||
      !f->f_op->mmap)
    return -ENOEXEC;
  Elf32_Phdr* phdrs = load_elf_phdrs(f, &ex, 2 * sizeof(Elf32_Phdr));
  if (IS_ERR(phdrs)) return PTR_ERR(phdrs) == -ENOMEM ? -ENOMEM : -ENOEXEC;
  int error = -ENOEXEC;
  const Elf32_Phdr* load = nullptr;
  int loads = 0;
  for (u32 i = 0; i < ex.e_phnum; ++i)
    if (phdrs[i].p_type == PT_LOAD) {
      ++loads;
      if (!load) load = &phdrs[i];
    }
  if (loads == 1) {
    u32 start = ELF_PAGESTART(load->p_vaddr);
    u32 mapped = vm_mmap(f, start, load->p_filesz + ELF_PAGEOFFSET(load->p_vaddr), PROT_READ | PROT_WRITE | PROT_EXEC,
                         MAP_FIXED | MAP_PRIVATE | MAP_DENYWRITE, load->p_offset - ELF_PAGEOFFSET(load->p_vaddr));
    if (mapped != start) {
      error = addr_is_error(mapped) ? static_cast<int>(mapped) : -EINVAL;
    } else if (padzero(load->p_vaddr + load->p_filesz)) {
      error = -EFAULT;
    } else {
      u32 len = ELF_PAGEALIGN(load->p_filesz + load->p_vaddr);
      u32 bss = load->p_memsz + load->p_vaddr;
      if (bss > len) vm_brk(len, bss - len);
      error = 0;
    }
  }
  kfree(phdrs);
  return error;
}

}  // namespace zelvo
