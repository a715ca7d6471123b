// The initial stack of an ELF program: below the strings the platform
// name, 16 random bytes, the auxiliary vector, the environment and
// argument pointers and the argument count at the stack pointer.
#include <asm/cpu.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/random.h>
#include <zelvo/rwsem.h>
#include <zelvo/security.h>
#include <zelvo/string.h>

#include "binfmt_elf.h"

namespace zelvo {

namespace {

// Auxiliary vector entry types.
constexpr u32 AT_NULL = 0, AT_EXECFD = 2, AT_PHDR = 3, AT_PHENT = 4, AT_PHNUM = 5, AT_PAGESZ = 6, AT_BASE = 7,
              AT_FLAGS = 8, AT_ENTRY = 9, AT_UID = 11, AT_EUID = 12, AT_GID = 13, AT_EGID = 14, AT_PLATFORM = 15,
              AT_HWCAP = 16, AT_CLKTCK = 17, AT_SECURE = 23, AT_RANDOM = 25, AT_EXECFN = 31;
constexpr u32 CLOCKS_PER_SEC_USER = 100;
constexpr u32 RANDOM_BYTES = 16;

struct auxv_builder {
  u32* words;
  u32 n = 0;
  void add(u32 type, u32 value) {
    words[n++] = type;
    words[n++] = value;
  }
};

// Copies a kernel string byte by byte (it may lie outside the memory user
// copies reach); false on a fault.
bool put_kernel_string(u32 to, const char* s, u32 len) {
  for (u32 i = 0; i < len; ++i)
    if (put_user(static_cast<u8>(s[i]), to + i)) return false;
  return true;
}

// Stores the addresses of count strings that lie back to back from p, with
// a null after them; the address after the last string, or 0 on a bad
// string (*err set).
u32 store_string_pointers(u32 slot, u32 p, int count, int* err) {
  for (; count > 0; --count, slot += 4) {
    if (put_user(p, slot)) {
      *err = -EFAULT;
      return 0;
    }
    u32 len = strnlen_user(p, MAX_ARG_STRLEN + 1);
    if (!len || len > MAX_ARG_STRLEN) {
      *err = -EINVAL;
      return 0;
    }
    p += len;
  }
  if (put_user(0u, slot)) {
    *err = -EFAULT;
    return 0;
  }
  return p;
}

}  // namespace

int create_elf_tables(zelvo_binprm* bprm, const Elf32_Ehdr* exec, u32 load_addr, u32 interp_load_addr) {
  mm_struct* mm = get_current()->mm;
  u32 p = arch_align_stack(bprm->p);
  u32 u_platform = 0;
  if (__elf_platform) {
    u32 len = static_cast<u32>(strlen(__elf_platform)) + 1;
    p -= len;
    u_platform = p;
    if (!put_kernel_string(u_platform, __elf_platform, len)) return -EFAULT;
  }
  u8 random_bytes[RANDOM_BYTES];
  get_random_bytes(random_bytes, sizeof random_bytes);
  p -= RANDOM_BYTES;
  u32 u_rand_bytes = p;
  if (copy_to_user(u_rand_bytes, random_bytes, RANDOM_BYTES)) return -EFAULT;

  const cred* c = current_cred();
  auxv_builder aux{mm->saved_auxv};
  aux.add(AT_HWCAP, 0);
  aux.add(AT_PAGESZ, PAGE_SIZE);
  aux.add(AT_CLKTCK, CLOCKS_PER_SEC_USER);
  aux.add(AT_PHDR, load_addr + exec->e_phoff);
  aux.add(AT_PHENT, sizeof(Elf32_Phdr));
  aux.add(AT_PHNUM, exec->e_phnum);
  aux.add(AT_BASE, interp_load_addr);
  aux.add(AT_FLAGS, 0);
  aux.add(AT_ENTRY, exec->e_entry);
  aux.add(AT_UID, from_kuid_munged(c->user_ns, c->uid));
  aux.add(AT_EUID, from_kuid_munged(c->user_ns, c->euid));
  aux.add(AT_GID, from_kgid_munged(c->user_ns, c->gid));
  aux.add(AT_EGID, from_kgid_munged(c->user_ns, c->egid));
  aux.add(AT_SECURE, static_cast<u32>(cap_bprm_secureexec(bprm)));
  aux.add(AT_RANDOM, u_rand_bytes);
  aux.add(AT_EXECFN, bprm->exec);
  if (u_platform) aux.add(AT_PLATFORM, u_platform);
  if (bprm->interp_flags & BINPRM_FLAGS_EXECFD) aux.add(AT_EXECFD, bprm->interp_data);
  // The end pair is zero, and so is the rest of the saved copy.
  memset(&mm->saved_auxv[aux.n], 0, (AT_VECTOR_SIZE - aux.n) * sizeof(u32));
  static_assert(AT_NULL == 0);
  u32 aux_words = aux.n + 2;

  int argc = bprm->argc, envc = bprm->envc;
  u32 items = static_cast<u32>(argc + 1) + static_cast<u32>(envc + 1) + 1;
  u32 sp = (p - aux_words * 4 - items * 4) & ~15u;
  bprm->p = sp;
  down_read(&mm->mmap_sem);
  bool reached = find_extend_vma(mm, sp) != nullptr;
  up_read(&mm->mmap_sem);
  if (!reached) return -EFAULT;

  if (put_user(static_cast<u32>(argc), sp)) return -EFAULT;
  u32 argv = sp + 4;
  u32 envp = argv + 4 * static_cast<u32>(argc + 1);
  int err = 0;
  mm->arg_end = mm->arg_start;
  u32 end = store_string_pointers(argv, mm->arg_start, argc, &err);
  if (err) return err;
  mm->arg_end = mm->env_start = end;
  end = store_string_pointers(envp, end, envc, &err);
  if (err) return err;
  mm->env_end = end;
  u32 auxv = envp + 4 * static_cast<u32>(envc + 1);
  if (copy_to_user(auxv, mm->saved_auxv, aux_words * 4)) return -EFAULT;
  return 0;
}

}  // namespace zelvo
