// Mount options of ext4 volumes: parsing a string into the option bits
// and values of ext4_sb_info, and showing the options in force.
#pragma once

#include "ext4.h"

namespace zelvo {

struct seq_file;

// The type name a volume is mounted under.
enum class ext4_type_kind { ext2, ext3, ext4 };

// What the parse needs beyond the super block, and what it hands back for
// the mount to act on.
struct mount_request {
  ext4_type_kind kind;
  bool remount = false;    // options of a mounted volume: the journal stays as it is
  u32 journal_devnum = 0;  // "journal_dev=": the journal's device, packed as users give it
  u32 journal_ioprio = 3;  // best-effort level of the journal's I/O
};

// 1 when every option was accepted (no string: 1), 0 after the message of
// the first one refused. The string is left as it came.
int parse_options(super_block* sb, char* options, mount_request* req);

// The options in force for the mount table: those that differ from the
// defaults, each preceded by a comma.
int ext4_show_options(seq_file* m, dentry* root);

// /proc/fs/ext4/<device>/options: every option with its value, one a line.
void ext4_options_proc_init(super_block* sb);
void ext4_options_proc_release(super_block* sb);

}  // namespace zelvo
