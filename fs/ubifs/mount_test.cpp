// Mounting the images mkfs.ubifs made and reading every file, directory
// and link back against the archive of the directory they were made from.
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/ktest.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/read_write.h>
#include <zelvo/readdir.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/statfs.h>

#include "../ktest_vfs.h"
#include "ktest_ubifs_images.h"
#include "ktest_ubifs_volume.h"
#include "ubifs.h"

namespace zelvo {

namespace {

const char* const compressors[] = {"lzo", "zlib", "none", "favor_lzo"};

// The archive the images were made from.
struct staging {
  const u8* tar = nullptr;
  u32 size = 0;
  staging() { ktest::find_ubifs_image("staging.tar", &tar, &size); }
  // The number of members directly inside dir ("" for the root).
  int children(const char* dir) {
    int n = 0;
    size_t len = strlen(dir);
    ktest::for_each_tar_member(tar, size, [&](const ktest::tar_member& m) {
      const char* rest = m.name;
      if (len) {
        if (strncmp(m.name, dir, len) || m.name[len] != '/') return 0;
        rest += len + 1;
      }
      if (!strchr(rest, '/')) n++;
      return 0;
    });
    return n;
  }
};

// Reads a whole file through the page cache, in pieces of a size that
// does not divide the page size, comparing it with expect; its length, or
// an error (-EIO at the first difference).
s64 read_and_compare(const char* name, const u8* expect, u32 expect_len, u8* buf, u32 cap) {
  file* f = filp_open(name, O_RDONLY, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  s64 pos = 0, total = 0;
  for (;;) {
    ssize_t n = vfs_read(f, __user_copy_kaddr(buf), cap, &pos);
    if (n <= 0) {
      if (n < 0) total = n;
      break;
    }
    if (total + n > expect_len || memcmp(buf, expect + total, static_cast<size_t>(n))) {
      total = -EIO;
      break;
    }
    total += n;
  }
  filp_close(f, nullptr);
  return total;
}

struct dir_listing {
  int count = 0;
  int dots = 0;
  bool ordered = true;
  s64 last_pos = -1;
};

int count_entry(void* buf, const char* name, int namlen, s64 offset, u64 ino, u32 d_type) {
  auto* l = static_cast<dir_listing*>(buf);
  if ((namlen == 1 && name[0] == '.') || (namlen == 2 && name[0] == '.' && name[1] == '.'))
    l->dots++;
  else
    l->count++;
  // Positions are name hashes: readdir gives them in ascending order.
  if (offset < l->last_pos) l->ordered = false;
  l->last_pos = offset;
  return 0;
}

int list_dir(const char* name, dir_listing* l) {
  file* f = filp_open(name, O_RDONLY | O_DIRECTORY, 0);
  if (IS_ERR(f)) return static_cast<int>(PTR_ERR(f));
  int err = vfs_readdir(f, count_entry, l);
  filp_close(f, nullptr);
  return err;
}

// Checks one archive member against the mounted file system; 0 when it
// matches.
int check_member(const ktest::tar_member& m, u8* buf, u32 cap, staging& st) {
  char path[260] = "/";
  strlcat(path, m.name, sizeof(path));
  kstat s;
  ktest::kernel_args args;
  if (vfs_lstat(args(path), &s)) return 1;
  int err = 0;
  switch (m.type) {
    case '0': {
      if (s.size != m.size || !S_ISREG(s.mode)) return 2;
      if (read_and_compare(path, m.data, m.size, buf, cap) != m.size) err = 3;
      break;
    }
    case '5': {
      dir_listing l;
      if (list_dir(path, &l) || l.dots != 2 || !l.ordered || l.count != st.children(m.name)) err = 4;
      break;
    }
    case '2': {
      char* target = args.buffer(256);
      s32 n = sys_readlink(args(path), args.addr(target), 255);
      if (n != static_cast<s32>(strlen(m.link)) || memcmp(target, m.link, strlen(m.link))) err = 5;
      break;
    }
    case '6':
      if ((s.mode & S_IFMT) != S_IFIFO) err = 6;
      break;
    default:
      err = 7;
  }
  if ((s.mode & 07777) != (m.mode & 07777)) err = 8;
  return err;
}

// Mounts the image of one compressor and checks every archive member.
void read_back_all(const char* compr, const char* options, staging& st) {
  constexpr u32 CAP = 3000;
  ktest::ubifs_volume vol(compr);
  KASSERT(vol.ready());
  vfsmount* mnt = vol.mount(MS_RDONLY, options);
  KASSERT(!IS_ERR(mnt));
  u8* buf = static_cast<u8*>(kmalloc(CAP, GFP_KERNEL));
  {
    ktest::own_files files;
    ktest::rooted_at root(mnt);
    int members = 0, bad = 0;
    char first_bad[256] = "";
    ktest::for_each_tar_member(st.tar, st.size, [&](const ktest::tar_member& m) {
      members++;
      if (check_member(m, buf, CAP, st) && !bad++) strlcpy(first_bad, m.name, sizeof(first_bad));
      return 0;
    });
    KEXPECT(members > 300);
    KEXPECT_EQ(bad, 0);
    KEXPECT_STREQ(first_bad, "");
    dir_listing l;
    KEXPECT_EQ(list_dir("/", &l), 0);
    KEXPECT_EQ(l.count, st.children(""));
    // Names that are absent, and an over-long one.
    kstat s;
    ktest::kernel_args args;
    KEXPECT_EQ(vfs_stat(args("/many/f300"), &s), -ENOENT);
    char longname[300];
    memset(longname, 'x', sizeof(longname) - 1);
    longname[0] = '/';
    longname[sizeof(longname) - 1] = 0;
    KEXPECT_EQ(vfs_stat(args(longname), &s), -ENAMETOOLONG);
  }
  kfree(buf);
  mntput(mnt);
}

void read_only_and_statfs() {
  ktest::ubifs_volume vol("favor_lzo");
  KASSERT(vol.ready());
  vfsmount* rw = vol.mount(0);
  KEXPECT(IS_ERR(rw) && PTR_ERR(rw) == -EACCES);
  vfsmount* mnt = vol.mount(MS_RDONLY);
  KASSERT(!IS_ERR(mnt));
  kstatfs st = {};
  KEXPECT_EQ(mnt->mnt_sb->s_op->statfs(mnt->mnt_root, &st), 0);
  KEXPECT_EQ(static_cast<u32>(st.f_type), UBIFS_SUPER_MAGIC);
  KEXPECT_EQ(st.f_bsize, 4096);
  KEXPECT(st.f_blocks > 0 && st.f_bfree <= st.f_blocks && st.f_bavail <= st.f_bfree);
  KEXPECT_EQ(st.f_namelen, 255);
  // A second read-only mount of the same volume shares the super block.
  vfsmount* again = vol.mount(MS_RDONLY);
  KASSERT(!IS_ERR(again));
  KEXPECT(again->mnt_sb == mnt->mnt_sb);
  mntput(again);
  mntput(mnt);
}

// The first place where text lies on the volume's flash, or null.
u8* find_on_flash(ktest::ubifs_volume& vol, const char* text) {
  size_t n = strlen(text);
  for (int l = 0; l < 40; l++) {
    u8* leb = vol.leb(l);
    for (int i = 0; leb && i + static_cast<int>(n) <= ktest::ubifs_volume::LEB_SIZE; i++)
      if (leb[i] == static_cast<u8>(text[0]) && !memcmp(leb + i, text, n)) return leb + i;
  }
  return nullptr;
}

s64 read_hello(vfsmount* mnt) {
  ktest::own_files files;
  ktest::rooted_at root(mnt);
  u8 buf[64];
  return read_and_compare("/hello.txt", reinterpret_cast<const u8*>("hello, world\n"), 13, buf, sizeof(buf));
}

// A data node whose bytes changed: its CRC is checked only when asked.
void changed_data_node() {
  {
    ktest::ubifs_volume vol("none", false);
    u8* p = find_on_flash(vol, "hello, world\n");
    KASSERT(p != nullptr);
    p[0] ^= 0x20;
    vol.attach();
    KASSERT(vol.ready());
    vfsmount* mnt = vol.mount(MS_RDONLY, "chk_data_crc");
    KASSERT(!IS_ERR(mnt));
    KEXPECT(read_hello(mnt) < 0);
    mntput(mnt);
    mnt = vol.mount(MS_RDONLY, "no_chk_data_crc");
    KASSERT(!IS_ERR(mnt));
    KEXPECT_EQ(read_hello(mnt), -EIO);  // read, but not what was written
    mntput(mnt);
  }
}

void damaged_metadata() {
  struct {
    int lnum, offs;
    int result;
  } cases[] = {
      {0, 40, -EUCLEAN},  // the superblock's CRC no longer matches
      {2, 48, -EUCLEAN},  // the two master copies disagree
      {1, 0, -EUCLEAN},   // no master node in LEB 1 any more
  };
  for (const auto& t : cases) {
    ktest::ubifs_volume vol("lzo", false);
    u8* leb = vol.leb(t.lnum);
    KASSERT(leb != nullptr);
    leb[t.offs] ^= 1;
    vol.attach();
    KASSERT(vol.ready());
    vfsmount* mnt = vol.mount(MS_RDONLY);
    KEXPECT(IS_ERR(mnt));
    if (IS_ERR(mnt)) KEXPECT_EQ(PTR_ERR(mnt), t.result);
    if (!IS_ERR(mnt)) mntput(mnt);
  }
}

// Unknown options and compressors are refused.
void bad_options() {
  ktest::ubifs_volume vol("zlib");
  KASSERT(vol.ready());
  const char* bad_options[] = {"compr=lz4", "no_such_option", "bulk_read=1"};
  for (const char* o : bad_options) {
    vfsmount* mnt = vol.mount(MS_RDONLY, o);
    KEXPECT(IS_ERR(mnt) && PTR_ERR(mnt) == -EINVAL);
  }
}

// Index nodes loaded by lookups are freed by the shrinker and read again.
void shrinking_the_index() {
  ktest::ubifs_volume vol("lzo");
  KASSERT(vol.ready());
  vfsmount* mnt = vol.mount(MS_RDONLY);
  KASSERT(!IS_ERR(mnt));
  ubifs_info* c = ubifs_of(mnt->mnt_sb);
  {
    ktest::own_files files;
    ktest::rooted_at root(mnt);
    dir_listing l;
    KEXPECT_EQ(list_dir("/many", &l), 0);
    long loaded = c->clean_zn_cnt;
    KEXPECT(loaded > 1);
    shrink_control sc = {GFP_KERNEL, 0};
    KEXPECT(ubifs_shrinker(&ubifs_shrinker_info, &sc) >= loaded);
    sc.nr_to_scan = 1000;
    KEXPECT_EQ(ubifs_shrinker(&ubifs_shrinker_info, &sc), static_cast<int>(loaded));
    KEXPECT_EQ(c->clean_zn_cnt, 0);
    KEXPECT(c->zroot.child == nullptr);
    // Nothing left to free; lookups load what they need again.
    KEXPECT_EQ(ubifs_shrinker(&ubifs_shrinker_info, &sc), 0);
    dir_listing again;
    KEXPECT_EQ(list_dir("/many", &again), 0);
    KEXPECT_EQ(again.count, l.count);
    KEXPECT(c->clean_zn_cnt > 0);
  }
  mntput(mnt);
}

}  // namespace

KTEST(ubifs_mount, every_file_reads_back_for_each_compressor) {
  ktest::ubifs_volume::fs_up();
  staging st;
  KASSERT(st.tar != nullptr);
  // Sequential reads switch to bulk reading after three pages when the
  // mount allows it.
  static const char* const read_modes[] = {"no_bulk_read", "bulk_read"};
  for (const char* options : read_modes)
    for (const char* compr : compressors)
      KEXPECT(ktest::in_ubi_thread([&] { read_back_all(compr, options, st); }));
}

KTEST(ubifs_mount, changed_data_nodes_fail_reads_when_checked) {
  ktest::ubifs_volume::fs_up();
  KEXPECT(ktest::in_ubi_thread([] { changed_data_node(); }));
}

KTEST(ubifs_mount, damaged_metadata_fails_the_mount) {
  ktest::ubifs_volume::fs_up();
  KEXPECT(ktest::in_ubi_thread([] { damaged_metadata(); }));
}

KTEST(ubifs_mount, unknown_options_are_refused) {
  ktest::ubifs_volume::fs_up();
  KEXPECT(ktest::in_ubi_thread([] { bad_options(); }));
}

KTEST(ubifs_mount, the_shrinker_frees_clean_index_nodes) {
  ktest::ubifs_volume::fs_up();
  KEXPECT(ktest::in_ubi_thread([] { shrinking_the_index(); }));
}

KTEST(ubifs_mount, read_only_and_statfs) {
  ktest::ubifs_volume::fs_up();
  KEXPECT(ktest::in_ubi_thread([] { read_only_and_statfs(); }));
}

}  // namespace zelvo
