// The private record of an open /proc mount table (mounts, mountinfo,
// mountstats), shared by the table files and the mount list iterator.
#pragma once

#include <zelvo/fs_struct.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/mount.h>
#include <zelvo/seq_file.h>

namespace zelvo {

struct mount_table_state {
  seq_file m;  // first: the file's private pointer is both
  mnt_namespace* ns;
  path root;  // the opener's root
  int (*show)(seq_file* m, vfsmount* mnt);
};

inline mount_table_state* mount_table_of(seq_file* m) { return reinterpret_cast<mount_table_state*>(m); }

// Iterates the namespace's mounts in list order under namespace_sem (read),
// taken in start and released in stop.
extern const seq_operations mounts_op;

}  // namespace zelvo
