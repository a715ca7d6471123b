// Mount options of ext4 volumes: what each option string does to a mount
// (accepted, refused with its message, or only warned about), the options
// the mount table then shows, the volume's own option string, and the
// /proc/fs/ext4/<device>/options file a program reads.
#include <zelvo/binfmts.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mount.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/statfs.h>

#include "../jbd2/jbd2.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

using ktest::exec_env;
using ktest::ext4_image;
using ktest::program_run;

struct option_case {
  const char* options;
  const char* shown;    // by the mount table; null: the mount fails
  const char* message;  // in the log, or null
  const char* image = "ext4_1k.img";
  const char* type = "ext4";
};

// The mount table's options of a mounted volume.
void show(vfsmount* mnt, char* text, u32 size) {
  seq_file s = {};
  s.buf = text;
  s.size = size;
  mnt->mnt_sb->s_op->show_options(&s, mnt->mnt_root);
  text[s.count < size ? s.count : size - 1] = 0;
}

void check_option_cases(const option_case* cases, u32 n, const char* stored = nullptr) {
  for (u32 i = 0; i < n; ++i) {
    const option_case& c = cases[i];
    ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    if (stored) {
      strlcpy(reinterpret_cast<char*>(img.bytes + 1024 + s_mount_options), stored, 64);
      img.fix_super_csum();
    }
    u64 mark = ktest::log_mark();
    ktest::ext4_disk_mount m(img.bytes, img.size, c.type, MS_RDONLY, c.options);
    const char* log = ktest::log_since(mark);
    char got[256];
    if (m.mounted()) show(m.mnt, got, sizeof got);
    else snprintf(got, sizeof got, "(mount failed %ld)", PTR_ERR(m.mnt));
    char report[320];
    snprintf(report, sizeof report, "%s: %s", c.options, got);
    char want[320];
    snprintf(want, sizeof want, "%s: %s", c.options, c.shown ? c.shown : "(mount failed -22)");
    KEXPECT_STREQ(report, want);
    bool logged = !c.message || strstr(log, c.message);
    // A refused number has no message of its own.
    if (!c.shown && !c.message) logged = !strstr(log, "Unrecognized");
    if (!logged) KEXPECT_STREQ(c.options, log);
  }
}

KTEST(ext4_options, each_option_string_and_what_the_mount_table_shows) {
  static const option_case cases[] = {
      {"", ",data=ordered", nullptr},
      {"auto_da_alloc=0", ",noauto_da_alloc,data=ordered", nullptr},
      {"noauto_da_alloc,auto_da_alloc=1", ",data=ordered", nullptr},
      {"noauto_da_alloc,auto_da_alloc", ",data=ordered", nullptr},
      {"barrier=0", ",nobarrier,data=ordered", nullptr},
      {"nobarrier,barrier", ",data=ordered", nullptr},
      {"commit=0", ",data=ordered", nullptr},
      {"commit=1", ",commit=1,data=ordered", nullptr},
      {"commit=0x10", ",commit=16,data=ordered", nullptr},
      {"commit=010", ",commit=8,data=ordered", nullptr},
      {"commit=5000000", nullptr, nullptr},
      {"journal_async_commit", ",journal_checksum,journal_async_commit,data=ordered", nullptr},
      {"inode_readahead_blks=0", ",data=ordered,inode_readahead_blks=0", nullptr},
      {"inode_readahead_blks=48", nullptr,
       "EXT4-fs: inode_readahead_blks must be 0 or a power of 2 smaller than 2^31"},
      {"inode_readahead_blks=1073741824", ",data=ordered,inode_readahead_blks=1073741824", nullptr},
      {"inode_readahead_blks=2147483648", nullptr, nullptr},
      {"dioread_nolock", nullptr, "can't mount with dioread_nolock if block size != PAGE_SIZE"},
      {"dioread_nolock", ",dioread_nolock,data=ordered", nullptr, "ext4_4k.img"},
      {"dioread_nolock", nullptr, "Mount option \"dioread_nolock\" incompatible with ext3", "ext3_1k.img", "ext3"},
      {"data=journal", nullptr, "Mount option \"data=journal\" incompatible with ext2", "ext2_1k.img", "ext2"},
      {"quota", ",data=ordered", "quota option not supported"},
      {"acl,noacl", ",data=ordered", "acl option not supported"},
      {"user_xattr,sb=5,nouid32", ",nouid32,data=ordered", nullptr},
      {"errors=remount-ro", ",errors=remount-ro,data=ordered", nullptr},
      {"errors=panic,errors=continue", ",data=ordered", nullptr},
      {"journal_ioprio=7", ",data=ordered", nullptr},
      {"journal_ioprio=8", nullptr, "Invalid journal IO priority (must be 0-7)"},
      {"nobh,orlov", ",data=ordered", "Ignoring removed orlov option"},
      {"nouser_xattr", ",nouser_xattr,data=ordered", "Mount option \"nouser_xattr\" will be removed by 3.5\n"},
      {"stripe=4294967295", nullptr, nullptr},
      {"stripe=4,resgid=7", ",resgid=7,stripe=4,data=ordered", nullptr},
      {"frobnicate", nullptr, "Unrecognized mount option \"frobnicate\" or missing value"},
      {"commit=", nullptr, "Unrecognized mount option \"commit=\" or missing value"},
      {"commit=-1", nullptr, "Unrecognized mount option \"commit=-1\" or missing value"},
      {"data=writeback,init_itable=3", ",data=writeback,init_itable=3", nullptr},
      {"discard", ",discard,data=ordered", "mounting with \"discard\" option, but the device does not support discard"},
      {"debug", ",debug,data=ordered", "[EXT4 FS bs=1024, gc=1, bpg=8192, ipg="},
      {"minixdf,grpid,debug,discard,block_validity,data_err=abort,noinit_itable",
       ",minixdf,grpid,block_validity,discard,data_err=abort,noinit_itable,debug,data=ordered", nullptr},
      {"max_dir_size_kb=64,resuid=5,min_batch_time=3,max_batch_time=0,i_version",
       ",resuid=5,min_batch_time=3,i_version,data=ordered,max_dir_size_kb=64", nullptr},
  };
  check_option_cases(cases, sizeof cases / sizeof cases[0]);
}

// The volume's own option string is parsed first and counts as a default;
// a fault in it only warns.
KTEST(ext4_options, the_volumes_own_options) {
  static const option_case with_own[] = {
      {"", ",commit=7,data=ordered", nullptr},
      {"delalloc", ",delalloc,commit=7,data=ordered", nullptr},
      {"commit=5", ",data=ordered", nullptr},
  };
  check_option_cases(with_own, 3, "nodelalloc,commit=7");
  static const option_case bad_own[] = {
      {"", ",data=ordered", "failed to parse options in superblock: bogus"},
  };
  check_option_cases(bad_own, 1, "bogus");
}

// Options that decide owners: grpid gives new files the directory's
// group; nouid32 keeps only 16-bit ids, storing larger ones as the
// overflow id.
KTEST(ext4_options, owners_under_grpid_and_nouid32) {
  static const struct {
    const char* options;
    const char* owners;
  } cases[] = {
      {"", "new-file 0 0\nread-back 70000 70001\n"},
      {"grpid", "new-file 0 5\nread-back 70000 70001\n"},
      {"nouid32", "new-file 0 0\nread-back 65534 65534\n"},
      {"bsdgroups,nouid32", "new-file 0 5\nread-back 65534 65534\n"},
  };
  for (const auto& c : cases) {
    ext4_image img("ext4_1k.img");
    KASSERT(img.bytes != nullptr);
    ktest::loaded_disk disk(img.bytes, img.size);
    exec_env env;
    ktest::programs_namespace ns(env);
    program_run run(env, "ext4_errors", "240", "ext4", c.options, "owners");
    KEXPECT(run.ended);
    char want[256];
    const char* second = strchr(c.owners, '\n') + 1;
    snprintf(want, sizeof want,
             "mount 0\nmkdir 0\nchown-dir 0\ncreate 5\n%.*screate 5\nchown 0\numount 0\nmount 0\n%sumount 0\n",
             static_cast<int>(second - c.owners), c.owners, second);
    char report[300];
    snprintf(report, sizeof report, "%s: %s", c.options, run.output());
    char expected[300];
    snprintf(expected, sizeof expected, "%s: %s", c.options, want);
    KEXPECT_STREQ(report, expected);
  }
}

// KiB a program writes as uid:gid before the volume is full for it; -1
// when the run did not go as planned.
long fill_as(const char* options, const char* uid, const char* gid) {
  ext4_image img("ext4_1k.img");
  if (!img.bytes) return -1;
  ktest::loaded_disk disk(img.bytes, img.size);
  exec_env env;
  ktest::programs_namespace ns(env);
  program_run run(env, "ext4_errors", "240", "ext4", options, "fill", uid, gid);
  const char* out = run.output();
  const char* filled = strstr(out, "filled ");
  if (!run.ended || !filled || !strstr(out, "fill-error -28\n")) {
    KEXPECT_STREQ(options, out);
    return -1;
  }
  long kib = 0;
  for (const char* p = filled + 7; *p >= '0' && *p <= '9'; ++p) kib = kib * 10 + (*p - '0');
  return kib;
}

// The blocks kept in reserve serve the reserved-blocks user (resuid), the
// members of the reserved-blocks group (resgid) and root; anyone else
// finds the volume full earlier.
KTEST(ext4_options, the_reserve_serves_resuid_and_resgid) {
  long others = fill_as("", "1000", "1000");
  KASSERT(others > 0);
  static const struct {
    const char* options;
    const char* uid;
    const char* gid;
    bool reserve;
  } cases[] = {
      {"resuid=1000", "1000", "1000", true},
      {"resgid=1000", "2000", "1000", true},
      {"resgid=1000", "2000", "2000", false},
      {"", "0", "0", true},
  };
  for (const auto& c : cases) {
    long kib = fill_as(c.options, c.uid, c.gid);
    // The volume keeps 153 blocks of 1 KiB in reserve.
    bool used_reserve = kib > others + 100;
    bool as_others = kib >= others - 16 && kib <= others + 16;
    if (c.reserve ? !used_reserve : !as_others) {
      char report[128];
      snprintf(report, sizeof report, "%s as %s:%s filled %ld KiB, others %ld", c.options, c.uid, c.gid, kib, others);
      KEXPECT_STREQ(report, "");
    }
  }
}

// minixdf counts the metadata as available space; the default (bsddf)
// leaves it (the journal included, as mkfs counted it) out of the blocks
// statfs reports.
KTEST(ext4_options, minixdf_and_bsddf_in_statfs) {
  static const struct {
    const char* options;
    bool whole;  // all 3072 blocks of the volume reported
  } cases[] = {{"", false}, {"minixdf", true}, {"minixdf,bsddf", false}};
  for (const auto& c : cases) {
    ext4_image img("ext4_1k.img");
    KASSERT(img.bytes != nullptr);
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", MS_RDONLY, c.options);
    KASSERT(m.mounted());
    kstatfs st = {};
    KEXPECT_EQ(m.mnt->mnt_sb->s_op->statfs(m.mnt->mnt_root, &st), 0);
    KEXPECT_EQ(st.f_blocks, c.whole ? 3072u : 3072u - img.le32(1024 + s_overhead_clusters));
  }
}

// The journal's checksum features follow the options at each read-write
// mount: over commit blocks, or per block on a volume with metadata
// checksums, plus the asynchronous commit; a mount without the options
// drops what an earlier one set.
KTEST(ext4_options, journal_checksum_features_follow_the_options) {
  static const struct {
    const char* image;
    const char* options;
    u32 compat;
    u32 incompat;  // of the checksum bits
  } cases[] = {
      {"ext3_1k.img", "", 0, 0},
      {"ext3_1k.img", "journal_checksum", jbd2_feature_checksum, 0},
      {"ext3_1k.img", "journal_async_commit", jbd2_feature_checksum, jbd2_feature_async_commit},
      {"ext4_1k.img", "journal_checksum", 0, jbd2_feature_csum_v2},
      {"ext4_1k.img", "journal_async_commit", 0, jbd2_feature_csum_v2 | jbd2_feature_async_commit},
  };
  const u32 csum_bits = jbd2_feature_async_commit | jbd2_feature_csum_v2;
  for (const auto& c : cases) {
    ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0, c.options);
    KASSERT(m.mounted());
    const jbd2_disk_super* jsb = EXT4_SB(m.mnt->mnt_sb)->s_journal->j_sb;
    KEXPECT_EQ(u32{jsb->js_feature_compat}, c.compat);
    KEXPECT_EQ(jsb->js_feature_incompat & csum_bits, c.incompat);
    m.mount_again(0, "");
    KASSERT(m.mounted());
    jsb = EXT4_SB(m.mnt->mnt_sb)->s_journal->j_sb;
    KEXPECT_EQ(u32{jsb->js_feature_compat}, 0u);
    KEXPECT_EQ(jsb->js_feature_incompat & csum_bits, 0u);
  }
}

// Loading the inodes of a group one by one reads its inode table in one
// run ahead by default; with inode_readahead_blks=0 every table block is a
// read of its own.
KTEST(ext4_options, inode_table_readahead) {
  static const struct {
    const char* options;
    bool ahead;
  } cases[] = {{"", true}, {"inode_readahead_blks=0", false}};
  for (const auto& c : cases) {
    ext4_image img("ext4_1k.img");
    KASSERT(img.bytes != nullptr);
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", MS_RDONLY, c.options);
    KASSERT(m.mounted());
    super_block* sb = m.mnt->mnt_sb;
    ext4_sb_info* sbi = EXT4_SB(sb);
    u32 in_use = sbi->s_inodes_per_group - ext4_itable_unused_count(sb, ext4_get_group_desc(sb, 0, nullptr));
    u32 blocks = in_use / sbi->s_inodes_per_block;
    KASSERT(blocks >= 8u);
    u32 before = m.disk.rd.nr_served;
    for (u32 ino = sbi->s_first_inode; ino <= in_use; ++ino) {
      inode* i = ext4_iget(sb, ino);
      if (!IS_ERR(i)) iput(i);
    }
    u32 reads = m.disk.rd.nr_served - before;
    // The mount itself read the table's first blocks.
    if (c.ahead) KEXPECT(reads <= 3u);
    else KEXPECT(reads >= blocks - 3);
  }
}

// A directory stops growing at max_dir_size_kb: the name that would need
// a block past the limit gets ENOSPC.
KTEST(ext4_options, directories_stop_at_max_dir_size_kb) {
  static const struct {
    const char* options;
    u32 least, most;  // names made
    const char* error;
  } cases[] = {
      {"max_dir_size_kb=2", 30, 120, "names-error -28\n"},
      {"", 150, 150, "names-error 0\n"},
  };
  for (const auto& c : cases) {
    ext4_image img("ext4_1k.img");
    KASSERT(img.bytes != nullptr);
    ktest::loaded_disk disk(img.bytes, img.size);
    exec_env env;
    ktest::programs_namespace ns(env);
    program_run run(env, "ext4_errors", "240", "ext4", c.options, "names");
    const char* out = run.output();
    const char* made = strstr(out, "made ");
    u32 n = 0;
    for (const char* p = made ? made + 5 : ""; *p >= '0' && *p <= '9'; ++p) n = n * 10 + static_cast<u32>(*p - '0');
    if (!run.ended || n < c.least || n > c.most || !strstr(out, c.error)) KEXPECT_STREQ(c.options, out);
  }
}

// What a program reads: the /proc options file (every value, one a line)
// and the volume's line of /proc/mounts.
KTEST(ext4_options, a_program_reads_the_options_in_force) {
  ext4_image img("ext4_1k.img");
  KASSERT(img.bytes != nullptr);
  ktest::loaded_disk disk(img.bytes, img.size);
  if (!get_fs_type("proc")) proc_root_init();
  exec_env env;
  ktest::programs_namespace ns(env);
  program_run run(env, "ext4_errors", "240", "ext4", "errors=remount-ro,commit=7", "options", "e4d");
  KEXPECT(run.ended);
  static const char file[] =
      "mount 0\nmount-proc 0\nrw\ndelalloc\nbarrier\nuser_xattr\nresuid=0\nresgid=0\nerrors=remount-ro\ncommit=7\n"
      "min_batch_time=0\nmax_batch_time=15000\nstripe=0\ndata=ordered\ninode_readahead_blks=32\ninit_itable=10\n"
      "max_dir_size_kb=0\n";
  const char* out = run.output();
  if (strncmp(out, file, sizeof file - 1) || !strstr(out, " /mnt ext4 rw") ||
      !strstr(out, ",errors=remount-ro,commit=7,data=ordered"))
    KEXPECT_STREQ(out, file);
}

}  // namespace
}  // namespace zelvo
