// Test support for program execution: regular files in a private ramfs
// whose contents come from a kernel buffer, through read and through
// mmap (each page a copy of the buffer's, as a page cache would hand it
// out), a file that records what is written to it, and a small builder of
// MIPS ELF images.
#pragma once

#include <asm/uaccess.h>
#include <zelvo/binfmts.h>
#include <zelvo/mm.h>
#include <zelvo/module_elf.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>

#include "ktest_vfs.h"

namespace zelvo::ktest {

// The contents of one program file and the pages handed out for it.
struct exec_image {
  static constexpr u32 MAX_PAGES = 64;
  static constexpr int MAX_FILES = 128;
  u8* bytes;
  u32 size;
  page** pages;  // MAX_PAGES slots
  bool from_vmalloc;
};

inline ssize_t exec_image_read(file* f, u32 buf, size_t count, s64* pos) {
  auto* img = static_cast<exec_image*>(file_inode(f)->i_private);
  if (*pos >= img->size) return 0;
  u32 n = static_cast<u32>(count);
  if (n > img->size - *pos) n = img->size - static_cast<u32>(*pos);
  if (copy_to_user(buf, img->bytes + *pos, n)) return -EFAULT;
  *pos += n;
  return n;
}

inline int exec_image_fault(vm_area_struct* vma, vm_fault* vmf) {
  auto* img = static_cast<exec_image*>(file_inode(vma->vm_file)->i_private);
  u32 index = vmf->pgoff;
  if (index >= exec_image::MAX_PAGES || index * PAGE_SIZE >= img->size) return VM_FAULT_SIGBUS;
  if (!img->pages[index]) {
    page* pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
    if (!pg) return VM_FAULT_OOM;
    u32 n = img->size - index * PAGE_SIZE;
    memcpy(page_address(pg), img->bytes + index * PAGE_SIZE, n < PAGE_SIZE ? n : PAGE_SIZE);
    img->pages[index] = pg;
  }
  get_page(img->pages[index]);
  vmf->page = img->pages[index];
  return 0;
}

inline const vm_operations_struct exec_image_vm_ops = {
    .open = nullptr, .close = nullptr, .fault = exec_image_fault, .page_mkwrite = nullptr, .access = nullptr,
    .remap_pages = nullptr};

inline int exec_image_mmap(file*, vm_area_struct* vma) {
  vma->vm_ops = &exec_image_vm_ops;
  return 0;
}

inline const file_operations exec_image_fops = {.read = exec_image_read, .mmap = exec_image_mmap};

// Bytes written to the capture file (standard output of the programs), in
// kernel memory where user copies reach.
struct write_capture {
  static constexpr u32 SIZE = 32768;
  char* text;
  u32 len;
};
inline write_capture captured;

inline ssize_t capture_write(file*, u32 buf, size_t count, s64*) {
  u32 n = static_cast<u32>(count);
  if (n > write_capture::SIZE - 1 - captured.len) n = write_capture::SIZE - 1 - captured.len;
  if (copy_from_user(captured.text + captured.len, buf, n)) return -EFAULT;
  captured.len += n;
  return static_cast<ssize_t>(count);
}

inline const file_operations capture_fops = {.write = capture_write};

// A ramfs whose files serve program images: made the current task's root
// (for its life) so that absolute names resolve in it.
struct exec_files {
  // Contents beyond a few pages (disk images of megabytes) come from
  // vmalloc when no physically contiguous block is left, as after a run of
  // tests that swapped heavily (plenty of memory free, none of that order).
  // Only then: a loop thread's copy from vmalloc memory, in a run of the
  // partition tests alone, faults into an exception vector with no code.
  static constexpr u32 BYTES_KMALLOC_MAX = 32 * PAGE_SIZE;
  ramfs_mount m;
  exec_image images[exec_image::MAX_FILES] = {};
  int n = 0;

  // A file at name with mode and the given contents; its inode.
  inode* add(const char* name, const void* data, u32 size, u16 mode = 0755) {
    exec_image* img = &images[n++];
    img->bytes = static_cast<u8*>(kmalloc(size ? size : 1, GFP_KERNEL | __GFP_NOWARN));
    img->from_vmalloc = !img->bytes && size > BYTES_KMALLOC_MAX;
    if (img->from_vmalloc) img->bytes = static_cast<u8*>(vmalloc(size));
    img->pages = static_cast<page**>(kzalloc(exec_image::MAX_PAGES * sizeof(page*), GFP_KERNEL));
    memcpy(img->bytes, data, size);
    img->size = size;
    dentry* d = create(name, mode);
    inode* ino = d->d_inode;
    ino->i_fop = &exec_image_fops;
    ino->i_private = img;
    ino->i_size = size;
    dput(d);
    return ino;
  }
  // The capture file, opened for writing.
  file* open_capture(const char* name) {
    dentry* d = create(name, 0644);
    d->d_inode->i_fop = &capture_fops;
    kfree(captured.text);
    captured = {static_cast<char*>(kzalloc(write_capture::SIZE, GFP_KERNEL)), 0};
    path p = {mntget(m.mnt), d};
    return alloc_file(&p, FM_WRITE, &capture_fops);
  }
  ~exec_files() {
    kfree(captured.text);
    captured = {};
    for (int i = 0; i < n; ++i) {
      for (u32 k = 0; k < exec_image::MAX_PAGES; ++k)
        if (images[i].pages[k]) put_page(images[i].pages[k]);
      kfree(images[i].pages);
      if (images[i].from_vmalloc) vfree(images[i].bytes);
      else kfree(images[i].bytes);
    }
  }

 private:
  // A new file in the root, with a reference on its dentry.
  dentry* create(const char* name, u16 mode) {
    inode* dir = m.dir();
    dentry* d = d_alloc_name(m.root(), name);
    dir->i_op->create(dir, d, static_cast<u16>(S_IFREG | mode), false);
    d_rehash(d);
    return d;
  }
};

// ---- ELF images --------------------------------------------------------------

// user/programs/exec_hello.c as the user build links it (embedded at build
// time): it writes "hello from a file\n", then faults.
extern const u8 exec_hello_image[];
extern const u32 exec_hello_image_size;

// A static program of one executable segment at 0x400000: the words of its
// code, then the given data, with its headers open to change.
struct elf_builder {
  static constexpr u32 BASE = 0x400000;
  static constexpr u32 CODE_OFFSET = 0x100;  // after the headers
  static constexpr u32 CAPACITY = 8192;
  u8* image;
  u32 size = 0;

  Elf32_Ehdr& ehdr() { return *reinterpret_cast<Elf32_Ehdr*>(image); }
  // Program header i (they follow the file header): p_type, p_offset,
  // p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align.
  u32* phdr(int i) { return reinterpret_cast<u32*>(image + 52 + 32 * i); }

  elf_builder(const u32* code, u32 words, const char* data = nullptr)
      : image(static_cast<u8*>(kzalloc(CAPACITY, GFP_KERNEL))) {
    Elf32_Ehdr& e = ehdr();
    const u8 ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    memcpy(e.e_ident, ident, sizeof ident);
    e.e_type = 2;
    e.e_machine = 8;
    e.e_version = 1;
    e.e_entry = BASE + CODE_OFFSET;
    e.e_phoff = 52;
    e.e_flags = 0x1000;
    e.e_ehsize = 52;
    e.e_phentsize = 32;
    put(CODE_OFFSET, code, words * 4);
    if (data) put(size, data, static_cast<u32>(strlen(data)));
    // One load segment from the file's start: readable and executable.
    add_phdr(1, 0, BASE, size, size, 5);
  }
  elf_builder(const elf_builder&) = delete;
  elf_builder& operator=(const elf_builder&) = delete;
  ~elf_builder() { kfree(image); }

  void put(u32 offset, const void* data, u32 len) {
    memcpy(image + offset, data, len);
    if (offset + len > size) size = offset + len;
  }
  void add_phdr(u32 type, u32 offset, u32 vaddr, u32 filesz, u32 memsz, u32 flags) {
    u32 h[8] = {type, offset, vaddr, vaddr, filesz, memsz, flags, 0x1000};
    memcpy(phdr(ehdr().e_phnum++), h, sizeof h);
  }
  // An interpreter header naming len bytes of path (kept at 0x400).
  void set_interp(const char* path, u32 len) {
    put(0x400, path, len);
    add_phdr(3, 0x400, 0, len, len, 4);
  }
  // The user address of byte offset off of the image.
  static constexpr u32 at(u32 off) { return BASE + off; }
};

// MIPS instructions for hand-made programs.
namespace mips {
constexpr u32 lui(u32 rt, u32 imm) { return 0x3c000000 | (rt << 16) | (imm & 0xffff); }
constexpr u32 ori(u32 rt, u32 rs, u32 imm) { return 0x34000000 | (rs << 21) | (rt << 16) | (imm & 0xffff); }
constexpr u32 addiu(u32 rt, u32 rs, u32 imm) { return 0x24000000 | (rs << 21) | (rt << 16) | (imm & 0xffff); }
constexpr u32 lw(u32 rt, u32 off, u32 base) { return 0x8c000000 | (base << 21) | (rt << 16) | (off & 0xffff); }
constexpr u32 addu(u32 rd, u32 rs, u32 rt) { return 0x00000021 | (rs << 21) | (rt << 16) | (rd << 11); }
constexpr u32 syscall = 0x0000000c;
constexpr u32 nop = 0;
constexpr u32 ZERO = 0, V0 = 2, A0 = 4, A1 = 5, A2 = 6, A3 = 7, SP = 29;
}  // namespace mips

}  // namespace zelvo::ktest
