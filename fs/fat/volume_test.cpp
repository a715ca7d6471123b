// FAT volumes mounted from kernel code: the mount options and their text in
// the mount listing, the checks of the boot sector, the choice of FAT
// width, FSINFO and the volume-dirty bit, and damaged chains and
// directories, which give "FAT-fs (...)" errors and the errors= policy.
#include <zelvo/binfmts.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/open_calls.h>
#include <zelvo/pagemap.h>
#include <zelvo/readdir.h>
#include <zelvo/seq_file.h>
#include <zelvo/stat.h>
#include <zelvo/statfs.h>
#include <zelvo/task_work.h>

#include "../nls/nls_internal.h"
#include "ktest_fat.h"

namespace zelvo {

// From read_write.h, whose READ and WRITE collide with the bio flags.
ssize_t __kernel_write(file* f, const char* buf, size_t count, s64* pos);

namespace {

using ktest::fat_disk;
using ktest::fat_kernel_mount;

// Where a FAT12/16 image keeps things, read from its boot sector.
struct layout {
  ktest::sparse_disk& d;
  u32 bps, spc, fat_start, fats, fat_length, root_start, root_entries, data_start;
  explicit layout(ktest::sparse_disk& disk) : d(disk) {
    u8 b[64];
    d.read(0, b, sizeof b);
    bps = fat_get_le16(b + BS_SECTOR_SIZE);
    spc = b[BS_SEC_PER_CLUS];
    fat_start = fat_get_le16(b + BS_RESERVED);
    fats = b[BS_FATS];
    fat_length = fat_get_le16(b + BS_FAT_LENGTH);
    root_entries = fat_get_le16(b + BS_DIR_ENTRIES);
    root_start = fat_start + fats * fat_length;
    data_start = root_start + root_entries * 32 / bps;
  }
  u64 root_entry_pos(const char* name11) {
    for (u32 i = 0; i < root_entries; ++i) {
      u8 e[32];
      u64 pos = static_cast<u64>(root_start) * bps + i * 32;
      d.read(pos, e, 32);
      if (!memcmp(e, name11, 11)) return pos;
    }
    return 0;
  }
  u16 start_of(const char* name11) {
    u8 e[32];
    d.read(root_entry_pos(name11), e, 32);
    return fat_get_le16(e + 26);
  }
  void set_start(const char* name11, u16 cluster) {
    u8 v[2] = {static_cast<u8>(cluster), static_cast<u8>(cluster >> 8)};
    d.write(root_entry_pos(name11) + 26, v, 2);
  }
  // A FAT16 entry, in every copy of the FAT.
  void set_fat16(u32 cluster, u16 value) {
    u8 v[2] = {static_cast<u8>(value), static_cast<u8>(value >> 8)};
    for (u32 f = 0; f < fats; ++f) d.write((fat_start + f * fat_length) * static_cast<u64>(bps) + cluster * 2, v, 2);
  }
  void put8(u32 at, u8 v) { d.write(at, &v, 1); }
  void put16(u32 at, u16 v) {
    u8 b[2] = {static_cast<u8>(v), static_cast<u8>(v >> 8)};
    d.write(at, b, 2);
  }
  void put32(u32 at, u32 v) {
    u8 b[4];
    fat_put_le32(b, v);
    d.write(at, b, 4);
  }
  u8 get8(u64 at) {
    u8 v;
    d.read(at, &v, 1);
    return v;
  }
};

// What a program would see of a path: 0, or the error of lstat, open or
// reading it whole.
int probe(const char* path) {
  ktest::kernel_args args;
  kstat s;
  int err = vfs_lstat(args(path), &s);
  if (err) return err;
  file* f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f)) return static_cast<int>(PTR_ERR(f));
  int ret = 0;
  if (S_ISREG(s.mode)) {
    char* buf = args.buffer(4096);
    for (s64 pos = 0; pos < s.size && !ret; pos += 4096) {
      int n = kernel_read(f, pos, buf, 4096);
      if (n < 0) ret = n;
    }
  } else {
    ret = vfs_readdir(f, [](void*, const char*, int, s64, u64, u32) { return 0; }, nullptr);
  }
  filp_close(f, nullptr);
  return ret;
}

// The mount's option text.
void show_options(vfsmount* mnt, char* out, u32 size) {
  seq_file m = {};
  m.buf = out;
  m.size = size;
  out[0] = 0;
  mnt->mnt_sb->s_op->show_options(&m, mnt->mnt_root);
  out[m.count < size ? m.count : size - 1] = 0;
}

KTEST(fat_volume, options_parse_and_print_back) {
  static const struct {
    const char* options;
    int error;
    const char* shown;    // a part of the option text
    const char* message;  // in the kernel log
  } cases[] = {
      {"umask=022", 0, ",fmask=0022,dmask=0022,codepage=437,iocharset=iso8859-1,shortname=mixed,errors=remount-ro",
       nullptr},
      {"umask=027,fmask=0133", 0, ",fmask=0133,dmask=0027,codepage=437,", nullptr},
      {"umask=0", 0, ",fmask=0000,dmask=0000,allow_utime=0022,", nullptr},
      {"uid=1000,gid=100,umask=022", 0, ",uid=1000,gid=100,fmask=0022", nullptr},
      {"utf8", 0, "shortname=mixed,utf8,errors", nullptr},
      {"utf8,uni_xlate", 0, "shortname=mixed,uni_xlate,errors", nullptr},
      {"nonumtail", 0, ",nonumtail,", nullptr},
      {"check=relaxed", 0, ",check=r,", nullptr},
      {"check=r", 0, ",check=r,", nullptr},
      {"check=s", 0, ",check=s,", nullptr},
      {"check=x", -EINVAL, nullptr, "Unrecognized mount option \"check=x\" or missing value"},
      {"time_offset=720", 0, ",time_offset=720,", nullptr},
      {"time_offset=721", -EINVAL, nullptr, nullptr},
      {"tz=UTC", 0, ",tz=UTC,", nullptr},
      {"shortname=winnt", 0, ",shortname=winnt,", nullptr},
      {"shortname=lower", 0, ",shortname=lower,", nullptr},
      {"nocase", 0, ",shortname=win95,", nullptr},
      {"errors=continue", 0, ",errors=continue", nullptr},
      {"quiet,showexec,sys_immutable,flush,usefree,nfs,rodir", 0,
       ",usefree,quiet,nfs,showexec,sys_immutable,rodir,flush,errors", nullptr},
      {"discard", 0, ",discard", "mounting with \"discard\" option, but the device does not support discard"},
      {"conv=binary,posix", 0, "errors", "\"conv=binary\" option is obsolete, not supported now"},
      {"iocharset=iso8859-15", 0, ",iocharset=iso8859-15,", nullptr},
      {"iocharset=utf8", 0, ",iocharset=utf8,",
       "utf8 is not a recommended IO charset for FAT filesystems, filesystem will be case sensitive!"},
      {"iocharset=koi8-r", -EINVAL, nullptr, "IO charset koi8-r not found"},
      {"codepage=850", -EINVAL, nullptr, "codepage cp850 not found"},
      {"bogus", -EINVAL, nullptr, "FAT-fs (fatd): Unrecognized mount option \"bogus\" or missing value"},
      {"debug,,umask=0", 0, ",fmask=0000", nullptr},
  };
  for (const auto& c : cases) {
    fat_disk d("fat16_empty.zsp");
    KASSERT(d.ok());
    d.add();
    u64 mark = ktest::log_mark();
    fat_kernel_mount m(*d.disk, MS_RDONLY, c.options);
    int error = m.mounted() ? 0 : static_cast<int>(PTR_ERR(m.mnt));
    char shown[256] = "";
    if (m.mounted()) show_options(m.mnt, shown, sizeof shown);
    const char* log = ktest::log_since(mark);
    bool ok = error == c.error && (!c.shown || strstr(shown, c.shown)) && (!c.message || strstr(log, c.message));
    if (!ok) {
      char report[512];
      snprintf(report, sizeof report, "%s: error %d, shown \"%s\", log \"%s\"", c.options, error, shown, log);
      KEXPECT_STREQ(report, "");
    }
  }
}

KTEST(fat_volume, unknown_option_with_the_silent_flag_fails_quietly) {
  fat_disk d("fat16_empty.zsp");
  KASSERT(d.ok());
  d.add();
  u64 mark = ktest::log_mark();
  fat_kernel_mount m(*d.disk, MS_RDONLY | MS_SILENT, "bogus");
  KEXPECT(!m.mounted());
  KEXPECT(strstr(ktest::log_since(mark), "Unrecognized") == nullptr);
}

KTEST(fat_volume, an_unknown_code_page_asks_once_for_its_module) {
  fat_disk d("fat16_empty.zsp");
  KASSERT(d.ok());
  d.add();
  u32 before = nls_module_requests;
  u64 mark = ktest::log_mark();
  fat_kernel_mount m(*d.disk, MS_RDONLY, "codepage=852");
  KEXPECT(!m.mounted());
  KEXPECT_EQ(nls_module_requests, before + 1);
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "codepage cp852 not found") != nullptr);
}

KTEST(fat_volume, bad_boot_sectors_are_refused_with_their_messages) {
  static const struct {
    const char* what;
    void (*apply)(layout& l);
    int error;
    const char* message;
  } cases[] = {
      {"reserved", [](layout& l) { l.put16(BS_RESERVED, 0); }, -EINVAL, "bogus number of reserved sectors"},
      {"fats", [](layout& l) { l.put8(BS_FATS, 0); }, -EINVAL, "bogus number of FAT structure"},
      {"media", [](layout& l) { l.put8(BS_MEDIA, 0x12); }, -EINVAL, "invalid media value (0x12)"},
      {"sector size", [](layout& l) { l.put16(BS_SECTOR_SIZE, 1000); }, -EINVAL, "bogus logical sector size 1000"},
      {"sector size 8192", [](layout& l) { l.put16(BS_SECTOR_SIZE, 8192); }, -EINVAL,
       "bogus logical sector size 8192"},
      {"cluster", [](layout& l) { l.put8(BS_SEC_PER_CLUS, 3); }, -EINVAL, "bogus sectors per cluster 3"},
      {"no cluster", [](layout& l) { l.put8(BS_SEC_PER_CLUS, 0); }, -EINVAL, "bogus sectors per cluster 0"},
      {"root entries", [](layout& l) { l.put16(BS_DIR_ENTRIES, 17); }, -EINVAL,
       "bogus directory-entries per block (17)"},
      {"too many clusters", [](layout& l) {
         // A FAT16 big enough to address more than 65524 clusters.
         l.put16(BS_SECTORS, 0);
         l.put32(BS_TOTAL_SECT, 0x7FFFFFFF);
         l.put16(BS_FAT_LENGTH, 0x1000);
       },
       -EINVAL, "count of clusters too big"},
      {"data beyond the volume", [](layout& l) { l.put16(BS_SECTORS, 5); }, -EINVAL, "count of clusters too big"},
      {"no FAT size at all",
       [](layout& l) {
         l.put16(BS_FAT_LENGTH, 0);
         l.put32(BS_FAT32_LENGTH, 0);
       },
       -EINVAL, "count of clusters too big"},
  };
  for (const auto& c : cases) {
    fat_disk d("fat16_empty.zsp");
    KASSERT(d.ok());
    layout l(*d.disk);
    c.apply(l);
    d.add();
    u64 mark = ktest::log_mark();
    fat_kernel_mount m(*d.disk, MS_RDONLY, nullptr);
    int error = m.mounted() ? 0 : static_cast<int>(PTR_ERR(m.mnt));
    const char* log = ktest::log_since(mark);
    if (error != c.error || !strstr(log, c.message) || !strstr(log, "Can't find a valid FAT filesystem")) {
      char report[300];
      snprintf(report, sizeof report, "%s: error %d", c.what, error);
      KEXPECT_STREQ(report, log);
    }
  }
  // With the silent flag nothing is said.
  fat_disk d("fat16_empty.zsp");
  layout l(*d.disk);
  l.put8(BS_MEDIA, 0x12);
  d.add();
  u64 mark = ktest::log_mark();
  fat_kernel_mount m(*d.disk, MS_RDONLY | MS_SILENT, nullptr);
  KEXPECT(!m.mounted());
  KEXPECT(strstr(ktest::log_since(mark), "FAT-fs") == nullptr);
}

KTEST(fat_volume, cluster_count_chooses_the_fat_width) {
  // 4084 clusters make FAT12, 4085 FAT16, whatever the FAT's own size.
  static const struct {
    u32 clusters;
    u8 bits;
  } cases[] = {{4084, 12}, {4085, 16}};
  for (const auto& c : cases) {
    fat_disk d("fat16_empty.zsp");
    KASSERT(d.ok());
    layout l(*d.disk);
    l.put16(BS_SECTORS, static_cast<u16>(l.data_start + c.clusters * l.spc));
    d.add();
    fat_kernel_mount m(*d.disk, MS_RDONLY, nullptr);
    KASSERT(m.mounted());
    KEXPECT_EQ(MSDOS_SB(m.sb())->fat_bits, c.bits);
    KEXPECT_EQ(MSDOS_SB(m.sb())->max_cluster, c.clusters + 2);
  }
  // A cluster count beyond what the FAT holds is cut to it.
  fat_disk d("fat16_empty.zsp");
  layout l(*d.disk);
  l.put16(BS_SECTORS, 0);
  l.put32(BS_TOTAL_SECT, 0x7FFFFF);
  d.add();
  fat_kernel_mount m(*d.disk, MS_RDONLY, nullptr);
  KASSERT(m.mounted());
  fat_volume* v = MSDOS_SB(m.sb());
  KEXPECT_EQ(v->fat_bits, 16);
  KEXPECT_EQ(v->max_cluster, l.bps * 8 / 16 * l.fat_length);
}

KTEST(fat_volume, sectors_smaller_than_the_device_blocks_are_an_io_error) {
  // 2048-byte sectors on a device of 4096-byte blocks.
  fat_disk d("fat16_empty.zsp");
  KASSERT(d.ok());
  layout l(*d.disk);
  l.put16(BS_SECTOR_SIZE, 2048);
  blk_queue_logical_block_size(d.disk->rd.q, 4096);
  d.add();
  u64 mark = ktest::log_mark();
  fat_kernel_mount m(*d.disk, MS_RDONLY | MS_SILENT, nullptr);
  KEXPECT(!m.mounted());
  if (!m.mounted()) KEXPECT_EQ(PTR_ERR(m.mnt), -EIO);
  KEXPECT(strstr(ktest::log_since(mark), "logical sector size too small for device (logical sector size = 2048)"));
}

KTEST(fat_volume, a_full_fixed_root_refuses_new_names) {
  fat_disk d("fat16_empty.zsp");
  KASSERT(d.ok());
  layout l(*d.disk);
  d.add();
  fat_kernel_mount m(*d.disk, 0, nullptr);
  KASSERT(m.mounted());
  ktest::own_files files;
  ktest::rooted_at root(m.mnt);
  // Upper-case 8.3 names take one entry each.
  int created = 0, error = 0;
  for (u32 i = 0; i <= l.root_entries && !error; ++i) {
    char name[16];
    snprintf(name, sizeof name, "/F%u", i);
    file* f = filp_open(name, O_WRONLY | O_CREAT, 0644);
    if (IS_ERR(f)) {
      error = static_cast<int>(PTR_ERR(f));
    } else {
      filp_close(f, nullptr);
      created++;
    }
  }
  KEXPECT_EQ(created, static_cast<int>(l.root_entries));
  KEXPECT_EQ(error, -ENOSPC);
  // Removing one makes room again.
  ktest::kernel_args args;
  KEXPECT_EQ(sys_unlink(args("/F7")), 0);
  file* f = filp_open("/F7", O_WRONLY | O_CREAT, 0644);
  KEXPECT(!IS_ERR(f));
  if (!IS_ERR(f)) filp_close(f, nullptr);
}

KTEST(fat_volume, discard_covers_each_run_of_freed_clusters) {
  fat_disk d("fat16_empty.zsp");
  KASSERT(d.ok());
  layout l(*d.disk);
  d.disk->support_discard();
  d.add();
  fat_kernel_mount m(*d.disk, 0, "discard");
  KASSERT(m.mounted());
  ktest::own_files files;
  ktest::rooted_at root(m.mnt);
  ktest::kernel_args args;
  char* data = args.buffer(1536);
  // Three clusters, one of another file, then a fourth: two runs.
  auto write_at = [&](const char* name, s64 pos, u32 n) {
    file* f = filp_open(name, O_WRONLY | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    KEXPECT_EQ(__kernel_write(f, data, n, &pos), static_cast<ssize_t>(n));
    filp_close(f, nullptr);
  };
  write_at("/x", 0, 1536);
  write_at("/y", 0, 512);
  write_at("/x", 1536, 512);
  task_work_run();  // the closes are done, so the unlink frees the clusters
  KEXPECT_EQ(sys_unlink(args("/x")), 0);
  KEXPECT_EQ(d.disk->nr_discards, 2u);
  KEXPECT_EQ(d.disk->discards[0][1], 3u);
  KEXPECT_EQ(d.disk->discards[1][1], 1u);
  KEXPECT_EQ(d.disk->discards[1][0], d.disk->discards[0][0] + 4);
  KEXPECT(d.disk->discards[0][0] >= l.data_start);
}

// FSINFO of the FAT32 image: the sector and its fields.
constexpr u32 FSINFO_AT = 512;

KTEST(fat_volume, fsinfo_hint_and_free_count) {
  static const struct {
    u32 free;
    u32 hint;
    const char* options;
    u32 want_free;  // as the volume holds it after mount
    u32 want_hint;
  } cases[] = {
      {1000, 0, "", 1000, 2},
      {1000, 1, "", 1000, 2},
      {0xFFFFFFFF, 5, "", 0xFFFFFFFF, 5},
      {0x7FFFFFF0, 5, "", 0xFFFFFFFF, 5},  // more free than clusters: unknown
  };
  for (const auto& c : cases) {
    fat_disk d("fat32_empty.zsp");
    KASSERT(d.ok());
    layout l(*d.disk);
    l.put32(FSINFO_AT + FSINFO_FREE_OFF, c.free);
    l.put32(FSINFO_AT + FSINFO_NEXT_OFF, c.hint);
    d.add();
    fat_kernel_mount m(*d.disk, MS_RDONLY, c.options);
    KASSERT(m.mounted());
    fat_volume* v = MSDOS_SB(m.sb());
    KEXPECT_EQ(v->free_clusters, c.want_free);
    KEXPECT_EQ(v->prev_free, c.want_hint);
    KEXPECT_EQ(v->free_clus_valid, 0u);
  }
  // A hint beyond the last cluster wraps; statfs counts the free clusters.
  fat_disk d("fat32_empty.zsp");
  layout l(*d.disk);
  l.put32(FSINFO_AT + FSINFO_NEXT_OFF, 0x7FFFFFF0);
  l.put32(FSINFO_AT + FSINFO_FREE_OFF, 7);
  d.add();
  fat_kernel_mount m(*d.disk, MS_RDONLY, nullptr);
  KASSERT(m.mounted());
  fat_volume* v = MSDOS_SB(m.sb());
  KEXPECT_EQ(v->prev_free, 0x7FFFFFF0 % v->max_cluster);
  kstatfs st;
  KEXPECT_EQ(m.sb()->s_op->statfs(m.mnt->mnt_root, &st), 0);
  KEXPECT_EQ(st.f_type, 0x4D44);
  KEXPECT_EQ(st.f_bsize, 512);
  KEXPECT_EQ(st.f_blocks, static_cast<u64>(v->max_cluster - 2));
  KEXPECT_EQ(st.f_bfree, static_cast<u64>(v->max_cluster - 3));  // the root directory's cluster
  KEXPECT_EQ(st.f_namelen, 1530);
  KEXPECT_EQ(v->free_clus_valid, 1u);
}

KTEST(fat_volume, fsinfo_with_wrong_signatures_is_never_rewritten) {
  fat_disk d("fat32_empty.zsp");
  KASSERT(d.ok());
  layout l(*d.disk);
  l.put32(FSINFO_AT + FSINFO_SIG2_OFF, 0x12345678);
  l.put32(FSINFO_AT + FSINFO_FREE_OFF, 77);
  d.add();
  u64 mark = ktest::log_mark();
  {
    fat_kernel_mount m(*d.disk, 0, nullptr);
    KASSERT(m.mounted());
    KEXPECT(strstr(ktest::log_since(mark), "Invalid FSINFO signature: 0x41615252, 0x12345678 (sector = 1)"));
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    ktest::kernel_args args;
    file* f = filp_open("/new.txt", O_WRONLY | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    s64 pos = 0;
    KEXPECT_EQ(__kernel_write(f, args.buffer(8, "data"), 4, &pos), 4);
    filp_close(f, nullptr);
  }
  u8 free[4];
  d.disk->read(FSINFO_AT + FSINFO_FREE_OFF, free, 4);
  KEXPECT_EQ(fat_get_le32(free), 77u);
}

KTEST(fat_volume, fsinfo_follows_allocation) {
  fat_disk d("fat32_empty.zsp");
  KASSERT(d.ok());
  layout l(*d.disk);
  u8 before[4];
  d.disk->read(FSINFO_AT + FSINFO_FREE_OFF, before, 4);
  d.add();
  {
    fat_kernel_mount m(*d.disk, 0, nullptr);
    KASSERT(m.mounted());
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    file* f = filp_open("/three.bin", O_WRONLY | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    ktest::kernel_args args;
    s64 pos = 0;
    KEXPECT_EQ(__kernel_write(f, args.buffer(1536), 1536, &pos), 1536);
    filp_close(f, nullptr);
  }
  u8 after[4];
  d.disk->read(FSINFO_AT + FSINFO_FREE_OFF, after, 4);
  KEXPECT_EQ(fat_get_le32(after), fat_get_le32(before) - 3);
}

// The search for a free cluster starts after the last one taken and wraps
// at the end of the data area: the entries of the last FAT block beyond it
// are zero, but name no cluster, and are never handed out.
KTEST(fat_volume, allocation_wraps_at_the_end_of_the_data_area) {
  fat_disk d("fat16_empty.zsp");
  KASSERT(d.ok());
  d.add();
  fat_kernel_mount m(*d.disk, 0, nullptr);
  KASSERT(m.mounted());
  fat_volume* v = MSDOS_SB(m.mnt->mnt_sb);
  // The volume's FAT does not end with its last block.
  KASSERT((v->max_cluster * 2) % m.mnt->mnt_sb->s_blocksize != 0);
  ktest::own_files files;
  ktest::rooted_at root(m.mnt);
  ktest::kernel_args args;
  const u32 cluster = v->cluster_size;
  u64 mark = ktest::log_mark();
  // The last two clusters are taken first; the next search starts just
  // before them again and must wrap past them to the start.
  static const struct {
    const char* name;
    u32 clusters;
  } files_made[] = {{"/tail.bin", 2}, {"/wrapped.bin", 2}};
  for (const auto& fm : files_made) {
    v->prev_free = v->max_cluster - 3;
    file* f = filp_open(fm.name, O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    char* buf = args.buffer(fm.clusters * cluster);
    memset(buf, fm.name[1], fm.clusters * cluster);
    s64 pos = 0;
    KEXPECT_EQ(__kernel_write(f, buf, fm.clusters * cluster, &pos), static_cast<ssize_t>(fm.clusters * cluster));
    KEXPECT_EQ(vfs_fsync(f, 0), 0);
    int start = MSDOS_I(file_inode(f))->i_start;
    KEXPECT(start >= static_cast<int>(FAT_START_ENT) && start < static_cast<int>(v->max_cluster));
    invalidate_mapping_pages(f->f_mapping, 0, ~0u);
    char* got = args.buffer(fm.clusters * cluster);
    KEXPECT_EQ(kernel_read(f, 0, got, fm.clusters * cluster), static_cast<int>(fm.clusters * cluster));
    KEXPECT_EQ(memcmp(got, buf, fm.clusters * cluster), 0);
    filp_close(f, nullptr);
  }
  task_work_run();
  const char* errors = strstr(ktest::log_since(mark), "FAT-fs (");
  if (errors) KEXPECT_STREQ(errors, "");
}

KTEST(fat_volume, the_dirty_bit_marks_a_mounted_volume) {
  // A clean volume: set while mounted read-write, clear after.
  {
    fat_disk d("fat16_empty.zsp");
    KASSERT(d.ok());
    d.add();
    {
      fat_kernel_mount m(*d.disk, 0, nullptr);
      KASSERT(m.mounted());
      KEXPECT_EQ(d.disk->chunk(0, true)[BS_STATE16] & 1, 1);
    }
    KEXPECT_EQ(d.disk->chunk(0, true)[BS_STATE16] & 1, 0);
  }
  // Remounts: read-only clears the bit, read-write sets it again.
  {
    fat_disk d("fat16_empty.zsp");
    KASSERT(d.ok());
    d.add();
    fat_kernel_mount m(*d.disk, 0, nullptr);
    KASSERT(m.mounted());
    KEXPECT_EQ(do_remount_sb(m.sb(), MS_RDONLY, nullptr, 0), 0);
    KEXPECT_EQ(d.disk->chunk(0, true)[BS_STATE16] & 1, 0);
    KEXPECT_EQ(do_remount_sb(m.sb(), 0, nullptr, 0), 0);
    KEXPECT_EQ(d.disk->chunk(0, true)[BS_STATE16] & 1, 1);
  }
  // A volume found dirty: a read-only mount says nothing, a read-write one
  // warns, and the bit stays.
  fat_disk d("fat32_empty.zsp");
  KASSERT(d.ok());
  d.disk->chunk(0, true)[BS_STATE32] |= 1;
  d.add();
  u64 mark = ktest::log_mark();
  {
    fat_kernel_mount m(*d.disk, MS_RDONLY, nullptr);
    KASSERT(m.mounted());
  }
  KEXPECT(strstr(ktest::log_since(mark), "not properly unmounted") == nullptr);
  {
    fat_kernel_mount m(*d.disk, 0, nullptr);
    KASSERT(m.mounted());
  }
  KEXPECT(strstr(ktest::log_since(mark),
                 "FAT-fs (fatd): Volume was not properly unmounted. Some data may be corrupt. Please run fsck."));
  KEXPECT_EQ(d.disk->chunk(0, true)[BS_STATE32] & 1, 1);
}

// Damage to chains and directories of the FAT16 image mtools filled.
struct damage_case {
  const char* what;
  const char* image;
  void (*apply)(layout& l);
  const char* options;
  int (*action)();       // run on the mounted volume
  int result;
  const char* message;   // in the kernel log
  bool read_only_after;  // the errors= policy
};

int read_big() { return probe("/big.bin"); }
int list_root() { return probe("/"); }
int unlink_big() {
  ktest::kernel_args args;
  return sys_unlink(args("/big.bin"));
}
int unlink_hello_then_big() {
  ktest::kernel_args args;
  int err = sys_unlink(args("/hello.txt"));
  if (err) return err;
  return sys_unlink(args("/big.bin"));
}
// Writes past the first cluster of hello.txt, so that its chain grows.
int extend_hello() {
  file* f = filp_open("/hello.txt", O_WRONLY, 0);
  if (IS_ERR(f)) return static_cast<int>(PTR_ERR(f));
  ktest::kernel_args args;
  s64 pos = 5000;
  int n = static_cast<int>(__kernel_write(f, args.buffer(2, "x"), 1, &pos));
  filp_close(f, nullptr);
  return n < 0 ? n : 0;
}
int lookup_dir() { return probe("/dir/sub/deep.txt"); }

KTEST(fat_volume, damaged_chains_and_directories_give_errors_and_the_policy) {
  static const damage_case cases[] = {
      {"free entry in a chain", "fat16_s1.zsp", [](layout& l) { l.set_fat16(l.start_of("BIG     BIN") + 3, 0); },
       "", read_big, -EIO, "FAT-fs (fatd): error, fat_get_cluster: invalid cluster chain (i_pos ", true},
      {"free entry in a chain, errors=continue", "fat16_s1.zsp",
       [](layout& l) { l.set_fat16(l.start_of("BIG     BIN") + 3, 0); }, "errors=continue", read_big, -EIO,
       "fat_get_cluster: invalid cluster chain", false},
      {"entry beyond the volume", "fat16_s1.zsp",
       [](layout& l) { l.set_fat16(l.start_of("BIG     BIN") + 1, 0xFFF0); }, "", read_big, -EIO,
       "FAT-fs (fatd): error, invalid access to FAT (entry 0x0000fff0)", true},
      {"chain ending early", "fat16_s1.zsp", [](layout& l) { l.set_fat16(l.start_of("BIG     BIN") + 1, 0xFFFF); },
       "", read_big, -EIO, "fat_bmap_cluster: request beyond EOF (i_pos ", true},
      {"looping chain freed", "fat16_s1.zsp",
       [](layout& l) {
         u16 s = l.start_of("BIG     BIN");
         l.set_fat16(s + 5, static_cast<u16>(s + 2));
       },
       "", unlink_big, 0, "FAT-fs (fatd): error, fat_free_clusters: deleting FAT entry beyond EOF", true},
      {"cross-linked chains freed", "fat16_s1.zsp",
       [](layout& l) { l.set_start("HELLO   TXT", static_cast<u16>(l.start_of("BIG     BIN") + 10)); }, "",
       unlink_hello_then_big, 0, "fat_free_clusters: deleting FAT entry beyond EOF", true},
      {"looping chain extended", "fat16_s8.zsp",
       [](layout& l) {
         u16 s = l.start_of("HELLO   TXT");
         l.set_fat16(s, s);
       },
       "", extend_hello, -EIO, "fat_get_cluster: detected the cluster chain loop (i_pos ", true},
      {"file starting before the data area", "fat16_s1.zsp", [](layout& l) { l.set_start("HELLO   TXT", 1); }, "",
       [] { return probe("/hello.txt"); }, -EIO, "fat_get_cluster: invalid start cluster (i_pos ", true},
      {"directory starting beyond the volume", "fat16_s1.zsp", [](layout& l) { l.set_start("DIR        ", 0xFFF0); },
       "", lookup_dir, -EIO, "fat_get_cluster: invalid start cluster (i_pos 0, start 0000fff0)", true},
      {"garbage in the root directory", "fat16_s1.zsp",
       [](layout& l) {
         ktest::test_random r{7};
         u8 junk[512];
         for (u8& b : junk) b = static_cast<u8>(r.next(256));
         l.d.write(static_cast<u64>(l.root_start) * l.bps, junk, sizeof junk);
       },
       "", list_root, 0, "", false},
  };
  for (const damage_case& c : cases) {
    fat_disk d(c.image);
    KASSERT(d.ok());
    layout l(*d.disk);
    c.apply(l);
    d.add();
    u64 mark = ktest::log_mark();
    fat_kernel_mount m(*d.disk, 0, c.options);
    KASSERT(m.mounted());
    int result;
    bool read_only;
    {
      ktest::own_files files;
      ktest::rooted_at root(m.mnt);
      result = c.action();
      read_only = m.sb()->s_flags & MS_RDONLY;
      // The rest of the volume still reads.
      if (strcmp(c.what, "directory starting beyond the volume") && strncmp(c.what, "garbage", 7))
        KEXPECT_EQ(probe("/dir/sub/deep.txt"), 0);
    }
    const char* log = ktest::log_since(mark);
    if (result != c.result || !strstr(log, c.message) || read_only != c.read_only_after) {
      char report[300];
      snprintf(report, sizeof report, "%s: result %d, read-only %d", c.what, result, read_only);
      KEXPECT_STREQ(report, log);
    }
  }
}

// A directory whose first cluster lost its entries, dots and all, still
// counts two links, so its clusters survive the inode going.
KTEST(fat_volume, a_directory_without_dot_entries_keeps_its_clusters) {
  fat_disk d("fat16_s1.zsp");
  KASSERT(d.ok());
  layout l(*d.disk);
  u16 start = l.start_of("DIR        ");
  u8 zero[512] = {};
  l.d.write((static_cast<u64>(start - 2) * l.spc + l.data_start) * l.bps, zero, sizeof zero);
  d.add();
  {
    fat_kernel_mount m(*d.disk, 0, nullptr);
    KASSERT(m.mounted());
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    ktest::kernel_args args;
    kstat s;
    KEXPECT_EQ(vfs_lstat(args("/dir"), &s), 0);
    KEXPECT_EQ(s.nlink, 2u);
  }
  u8 entry[2];
  d.disk->read(static_cast<u64>(l.fat_start) * l.bps + start * 2, entry, 2);
  KEXPECT(entry[0] || entry[1]);
}

}  // namespace
}  // namespace zelvo
