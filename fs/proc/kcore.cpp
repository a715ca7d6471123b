// /proc/kcore: the kernel's memory as an ELF core file for a privileged
// reader. A header with one load segment per known area (the vmalloc
// space and each run of RAM) and three notes, then memory at file offsets
// that follow the kernel virtual addresses; what no area covers reads as
// zeros.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/ioport.h>
#include <zelvo/kaddr.h>
#include <zelvo/list.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "../binfmt_elf.h"
#include "kcore.h"

namespace zelvo {

namespace {

constexpr u32 PAGE_OFFSET = 0x80000000u;
constexpr u32 KCORE_VMALLOC = 1, KCORE_RAM = 2, KCORE_VMEMMAP = 3;
constexpr u32 VMALLOC_SPAN_START = 0xE0000000u, VMALLOC_SPAN_SIZE = 0x1FFCD000u;
constexpr u32 NT_PRSTATUS = 1, NT_PRPSINFO = 3, NT_TASKSTRUCT = 4;
constexpr u32 PRSTATUS_SIZE = 256, PRPSINFO_SIZE = 128;

list_head kclist_head = {&kclist_head, &kclist_head};
rwlock kclist_lock;
bool kcore_need_update = true;
proc_dir_entry* proc_root_kcore;
kcore_list vmalloc_entry;

u32 roundup4(u32 n) { return (n + 3) & ~3u; }

// The file size; the program header count and the header length out.
u32 get_kcore_size(int* nphdr, u32* elf_buflen) {
  *nphdr = 1;
  u32 size = 0;
  kcore_list* m;
  list_for_each_entry(m, &kclist_head, list) {
    u32 try_size = m->addr + m->size - PAGE_OFFSET;  // modulo 2^32
    if (try_size > size) size = try_size;
    ++*nphdr;
  }
  u32 len = sizeof(Elf32_Ehdr) + (*nphdr + 2) * sizeof(Elf32_Phdr) + 3 * 20 + PRSTATUS_SIZE + PRPSINFO_SIZE +
            static_cast<u32>(sizeof(task_struct));
  *elf_buflen = (len + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
  return size + *elf_buflen;
}

char* storenote(u32 type, const void* data, u32 datasz, char* bufp, char* base) {
  u32 hdr[3] = {5, datasz, type};
  memcpy(bufp, hdr, sizeof hdr);
  bufp += sizeof hdr;
  memcpy(bufp, "CORE", 5);
  bufp = base + roundup4(static_cast<u32>(bufp + 5 - base));
  memcpy(bufp, data, datasz);
  return base + roundup4(static_cast<u32>(bufp + datasz - base));
}

void elf_kcore_store_hdr(char* bufp, int nphdr, u32 dataoff) {
  auto* elf = reinterpret_cast<Elf32_Ehdr*>(bufp);
  memcpy(elf->e_ident, "\177ELF\1\1\1", 7);
  elf->e_type = 4;
  elf->e_machine = EM_MIPS;
  elf->e_version = 1;
  elf->e_phoff = sizeof(Elf32_Ehdr);
  elf->e_ehsize = sizeof(Elf32_Ehdr);
  elf->e_phentsize = sizeof(Elf32_Phdr);
  elf->e_phnum = static_cast<u16>(nphdr);
  auto* nhdr = reinterpret_cast<Elf32_Phdr*>(bufp + sizeof(Elf32_Ehdr));
  nhdr->p_type = 4;
  nhdr->p_offset = sizeof(Elf32_Ehdr) + static_cast<u32>(nphdr) * sizeof(Elf32_Phdr);
  Elf32_Phdr* phdr = nhdr + 1;
  kcore_list* m;
  list_for_each_entry(m, &kclist_head, list) {
    phdr->p_type = PT_LOAD;
    phdr->p_flags = PF_R | PF_W | PF_X;
    phdr->p_offset = m->addr - PAGE_OFFSET + dataoff;
    phdr->p_vaddr = m->addr;
    phdr->p_filesz = phdr->p_memsz = m->size;
    phdr->p_align = PAGE_SIZE;
    ++phdr;
  }
  char* notes = bufp + nhdr->p_offset;
  char* p = notes;
  char zeros[PRSTATUS_SIZE] = {};
  p = storenote(NT_PRSTATUS, zeros, PRSTATUS_SIZE, p, bufp);
  char psinfo[PRPSINFO_SIZE] = {};
  psinfo[1] = 'R';
  strlcpy(psinfo + 32, "vmzelvo", 16);
  if (saved_command_line) strncpy(psinfo + 48, saved_command_line, 80);
  p = storenote(NT_PRPSINFO, psinfo, PRPSINFO_SIZE, p, bufp);
  p = storenote(NT_TASKSTRUCT, get_current(), sizeof(task_struct), p, bufp);
  nhdr->p_filesz = static_cast<u32>(p - notes);
}

kcore_list* find_entry(u32 addr) {
  kcore_list* m;
  list_for_each_entry(m, &kclist_head, list) {
    if (addr >= m->addr && addr - m->addr < m->size) return m;
  }
  return nullptr;
}

int kclist_add_private(unsigned long pfn, unsigned long nr_pages, void* arg) {
  auto* head = static_cast<list_head*>(arg);
  u32 phys = static_cast<u32>(pfn << PAGE_SHIFT);
  u32 addr = phys < 0x20000000u ? phys + 0x80000000u : phys + 0xA0000000u;
  if (addr < PAGE_OFFSET || addr >= VMALLOC_SPAN_START) return 1;
  u64 size = static_cast<u64>(nr_pages) << PAGE_SHIFT;
  if (addr + size > VMALLOC_SPAN_START) size = VMALLOC_SPAN_START - addr;
  auto* ent = static_cast<kcore_list*>(kmalloc(sizeof(kcore_list), GFP_KERNEL));
  if (!ent) return -ENOMEM;
  ent->addr = addr;
  ent->size = static_cast<u32>(size);
  ent->type = KCORE_RAM;
  list_add_tail(&ent->list, head);
  return 0;
}

void free_kclist_ents(list_head* head) {
  while (!list_empty(head)) {
    kcore_list* m = list_entry(head->next, kcore_list, list);
    list_del(&m->list);
    kfree(m);
  }
}

// Zeros n bytes of user memory: 0, or -EFAULT.
int zero_user(u32 buf, u32 n) { return clear_user(buf, n) ? -EFAULT : 0; }

}  // namespace

int kcore_update_ram() {
  list_head head;
  INIT_LIST_HEAD(&head);
  pglist_data* pgdat = NODE_DATA(0);
  unsigned long end_pfn = pgdat->node_start_pfn + pgdat->node_spanned_pages;
  int ret = walk_system_ram_range(0, end_pfn, &head, kclist_add_private);
  if (ret < 0 && ret != -1) {
    free_kclist_ents(&head);
    return -ENOMEM;
  }
  list_head garbage;
  INIT_LIST_HEAD(&garbage);
  write_lock(&kclist_lock);
  if (kcore_need_update) {
    for (list_head* pos = kclist_head.next; pos != &kclist_head;) {
      kcore_list* m = list_entry(pos, kcore_list, list);
      pos = pos->next;
      if (m->type == KCORE_RAM || m->type == KCORE_VMEMMAP) list_move(&m->list, &garbage);
    }
    while (!list_empty(&head)) list_move_tail(head.next, &kclist_head);
  } else {
    while (!list_empty(&head)) list_move_tail(head.next, &garbage);
  }
  kcore_need_update = false;
  int nphdr;
  u32 buflen;
  if (proc_root_kcore) proc_root_kcore->size = get_kcore_size(&nphdr, &buflen);
  write_unlock(&kclist_lock);
  free_kclist_ents(&garbage);
  return 0;
}

void kclist_add(kcore_list* new_entry, u32 addr, u32 size, u32 type) {
  new_entry->addr = addr;
  new_entry->size = size;
  new_entry->type = type;
  write_lock(&kclist_lock);
  list_add_tail(&new_entry->list, &kclist_head);
  write_unlock(&kclist_lock);
}

namespace {

ssize_t read_kcore(file* f, u32 buffer, size_t buflen, s64* fpos) {
  read_lock(&kclist_lock);
  int nphdr;
  u32 elf_buflen;
  u32 size = get_kcore_size(&nphdr, &elf_buflen);
  if (buflen == 0 || *fpos >= static_cast<s64>(size)) {
    read_unlock(&kclist_lock);
    return 0;
  }
  if (static_cast<s64>(buflen) > size - *fpos) buflen = static_cast<size_t>(size - *fpos);
  ssize_t acc = 0;
  if (*fpos < static_cast<s64>(elf_buflen)) {
    u32 tsz = static_cast<u32>(elf_buflen - *fpos);
    if (buflen < tsz) tsz = static_cast<u32>(buflen);
    char* elf_buf = static_cast<char*>(kzalloc(elf_buflen, GFP_ATOMIC));
    if (!elf_buf) {
      read_unlock(&kclist_lock);
      return -ENOMEM;
    }
    elf_kcore_store_hdr(elf_buf, nphdr, elf_buflen);
    read_unlock(&kclist_lock);
    u32 left = copy_to_user(buffer, elf_buf + *fpos, tsz);
    kfree(elf_buf);
    if (left) return -EFAULT;
    buflen -= tsz;
    *fpos += tsz;
    buffer += tsz;
    acc += tsz;
    if (!buflen) return acc;
  } else {
    read_unlock(&kclist_lock);
  }
  u32 start = static_cast<u32>(*fpos - elf_buflen) + PAGE_OFFSET;
  u32 tsz = PAGE_SIZE - (start & (PAGE_SIZE - 1));
  if (tsz > buflen) tsz = static_cast<u32>(buflen);
  while (buflen) {
    read_lock(&kclist_lock);
    kcore_list* m = find_entry(start);
    bool is_vmalloc = m && m->type == KCORE_VMALLOC;
    read_unlock(&kclist_lock);
    if (!m) {
      if (zero_user(buffer, tsz)) return -EFAULT;
    } else if (is_vmalloc) {
      char* elf_buf = static_cast<char*>(kzalloc(tsz, GFP_KERNEL));
      if (!elf_buf) return -ENOMEM;
      vread(elf_buf, from_kaddr(start), tsz);
      u32 left = copy_to_user(buffer, elf_buf, tsz);
      kfree(elf_buf);
      if (left) return -EFAULT;
    } else {
      u32 left = copy_to_user(buffer, from_kaddr(start), tsz);
      if (left && zero_user(buffer + tsz - left, left)) return -EFAULT;
    }
    buflen -= tsz;
    *fpos += tsz;
    buffer += tsz;
    acc += tsz;
    start += tsz;
    tsz = buflen > PAGE_SIZE ? PAGE_SIZE : static_cast<u32>(buflen);
  }
  return acc;
}

int open_kcore(inode* inode, file*) {
  if (!capable(CAP_SYS_RAWIO)) return -EPERM;
  if (kcore_need_update) kcore_update_ram();
  if (i_size_read(inode) != proc_root_kcore->size) {
    mutex_lock(&inode->i_mutex);
    i_size_write(inode, proc_root_kcore->size);
    mutex_unlock(&inode->i_mutex);
  }
  return 0;
}

const file_operations proc_kcore_operations = {
    .llseek = default_llseek, .read = read_kcore, .open = open_kcore};

}  // namespace

int proc_kcore_init() {
  if (proc_root_kcore) return 0;
  rwlock_init(&kclist_lock);
  proc_root_kcore = proc_create("kcore", S_IFREG | 0400, nullptr, &proc_kcore_operations);
  if (!proc_root_kcore) {
    printk(KERN_ERR "couldn't create /proc/kcore\n");
    return 0;
  }
  kclist_add(&vmalloc_entry, VMALLOC_SPAN_START, VMALLOC_SPAN_SIZE, KCORE_VMALLOC);
  kcore_update_ram();
  return 0;
}
device_initcall(proc_kcore_init);

}  // namespace zelvo
