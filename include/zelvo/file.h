// Open-file records: allocation against the system-wide maximum, the
// release when the last reference goes, and the per-super-block lists.
#pragma once

#include <zelvo/fs.h>

namespace zelvo {

// Allocated records, free records (always 0) and the file maximum.
struct files_stat_struct {
  unsigned long nr_files;
  unsigned long nr_free_files;
  unsigned long max_files;
};
extern files_stat_struct files_stat;

file* get_empty_filp();
file* alloc_file(path* p, u32 mode, const file_operations* fop);
inline file* get_file(file* f) {
  atomic_inc(&f->f_count);
  return f;
}
void fput(file* f);
// Flushes and drops a file taken out of a descriptor table; id is the table.
int filp_close(file* f, void* id);
void put_filp(file* f);
void __fput_sync(file* f);
void flush_delayed_fput();
void file_sb_list_add(file* f, super_block* sb);
void file_sb_list_del(file* f);
void mark_files_ro(super_block* sb);
unsigned long get_max_files();
s64 get_nr_files();
void files_init(unsigned long pages);

}  // namespace zelvo
