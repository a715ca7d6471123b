// Writing through the journal: read-write mounts of the mkfs.ubifs images,
// the directory and file operations, what survives an unmount, what a stop
// without unmount leaves for the replay, and commits under load.
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/ktest.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/pagemap.h>
#include <zelvo/read_write.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/writeback.h>

#include "../ktest_vfs.h"
#include "ktest_ubifs_volume.h"
#include "ubifs.h"

namespace zelvo {
namespace {

// Bytes of a file's contents: a pattern that does not repeat within a
// block, so a block written at the wrong place shows.
u8 pattern_byte(u32 seed, u32 i) { return static_cast<u8>((i * 2654435761u + seed) >> 13); }

// Writes len bytes of pattern seed to path (created or truncated); an
// error or 0.
int write_file(const char* path, u32 seed, u32 len, bool sync = false) {
  ktest::kernel_args args;
  s32 fd = sys_open(args(path), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return fd;
  char* buf = args.buffer(8192);
  int err = 0;
  for (u32 done = 0; done < len && !err;) {
    // Uneven pieces, so writes start and end inside blocks.
    u32 n = len - done < 5000 ? len - done : 5000;
    for (u32 i = 0; i < n; i++) buf[i] = static_cast<char>(pattern_byte(seed, done + i));
    s32 w = sys_write(static_cast<u32>(fd), args.addr(buf), n);
    if (w != static_cast<s32>(n)) err = w < 0 ? w : -EIO;
    done += n;
  }
  if (!err && sync) err = sys_fsync(static_cast<u32>(fd));
  sys_close(static_cast<u32>(fd));
  return err;
}

// Whether path holds exactly len bytes of pattern seed.
bool file_matches(const char* path, u32 seed, u32 len) {
  ktest::kernel_args args;
  s32 fd = sys_open(args(path), O_RDONLY, 0);
  if (fd < 0) return false;
  char* buf = args.buffer(4096);
  u32 total = 0;
  bool ok = true;
  for (;;) {
    s32 n = sys_read(static_cast<u32>(fd), args.addr(buf), 3000);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (s32 i = 0; i < n && ok; i++) ok = static_cast<u8>(buf[i]) == pattern_byte(seed, total + i);
    total += static_cast<u32>(n);
    if (!ok || total > len) break;
  }
  sys_close(static_cast<u32>(fd));
  return ok && total == len;
}

int stat_of(const char* path, kstat* s) {
  ktest::kernel_args args;
  return vfs_lstat(args(path), s);
}

// The index and whole-file-system checks run while the object exists: each
// index change checks the tree, each mount checks every node it indexes.
struct checks_on {
  u32 saved = ubifs_dbg;
  checks_on() { ubifs_dbg |= UBIFS_CHK_GEN | UBIFS_CHK_INDEX | UBIFS_CHK_FS; }
  ~checks_on() { ubifs_dbg = saved; }
};

// A mount of the volume that goes away with the object.
struct mounted {
  vfsmount* mnt;
  mounted(ktest::ubifs_volume& vol, int flags) : mnt(vol.mount(flags)) {}
  // The task acts as a user task (own_files): the last reference's
  // unmount waits in its task work, run here.
  ~mounted() {
    if (!IS_ERR(mnt)) mntput(mnt);
    task_work_run();
  }
  bool ok() const { return !IS_ERR(mnt); }
  ubifs_info* c() const { return ubifs_of(mnt->mnt_sb); }
};

// The changes of the tree operations, applied to a mounted image.
void change_everything() {
  ktest::kernel_args args;
  KEXPECT_EQ(sys_mkdir(args("/d"), 0755), 0);
  KEXPECT_EQ(sys_mkdir(args("/d/sub"), 0700), 0);
  KEXPECT_EQ(write_file("/d/ten", 1, 10000), 0);
  KEXPECT_EQ(write_file("/small", 2, 100), 0);
  KEXPECT_EQ(write_file("/big", 3, 70000), 0);
  KEXPECT_EQ(write_file("/gone", 4, 5000), 0);
  KEXPECT_EQ(sys_symlink(args("d/ten"), args("/sym")), 0);
  KEXPECT_EQ(sys_link(args("/small"), args("/d/small-link")), 0);
  KEXPECT_EQ(sys_mknod(args("/fifo2"), S_IFIFO | 0600, 0), 0);
  KEXPECT_EQ(sys_mknod(args("/chr"), S_IFCHR | 0600, MKDEV(4, 300)), 0);
  // Renames: within a directory, across directories, over an existing file.
  KEXPECT_EQ(sys_rename(args("/small"), args("/small2")), 0);
  KEXPECT_EQ(sys_rename(args("/d/ten"), args("/ten")), 0);
  KEXPECT_EQ(write_file("/victim", 5, 300), 0);
  KEXPECT_EQ(sys_rename(args("/ten"), args("/victim")), 0);
  // Truncation inside a block and to a block boundary; a removed file, a
  // removed image file and a removed directory.
  KEXPECT_EQ(sys_truncate(args("/victim"), 5000), 0);
  KEXPECT_EQ(sys_truncate(args("/big"), 8192), 0);
  KEXPECT_EQ(sys_unlink(args("/gone")), 0);
  KEXPECT_EQ(sys_unlink(args("/hello.txt")), 0);
  KEXPECT_EQ(sys_rmdir(args("/d/sub")), 0);
  KEXPECT_EQ(sys_rmdir(args("/a")), -ENOTEMPTY);
}

// What change_everything leaves, as seen on any later mount.
void check_everything() {
  kstat s;
  KEXPECT(file_matches("/victim", 1, 5000));
  KEXPECT(file_matches("/small2", 2, 100));
  KEXPECT(file_matches("/d/small-link", 2, 100));
  KEXPECT(file_matches("/big", 3, 8192));
  KEXPECT_EQ(stat_of("/small2", &s), 0);
  KEXPECT_EQ(s.nlink, 2u);
  KEXPECT_EQ(stat_of("/gone", &s), -ENOENT);
  KEXPECT_EQ(stat_of("/hello.txt", &s), -ENOENT);
  KEXPECT_EQ(stat_of("/ten", &s), -ENOENT);
  KEXPECT_EQ(stat_of("/d/ten", &s), -ENOENT);
  KEXPECT_EQ(stat_of("/d/sub", &s), -ENOENT);
  KEXPECT_EQ(stat_of("/d", &s), 0);
  KEXPECT(S_ISDIR(s.mode));
  KEXPECT_EQ(s.nlink, 2u);
  KEXPECT_EQ(stat_of("/fifo2", &s), 0);
  KEXPECT(S_ISFIFO(s.mode));
  KEXPECT_EQ(stat_of("/chr", &s), 0);
  KEXPECT(S_ISCHR(s.mode));
  KEXPECT_EQ(s.rdev, new_encode_dev(MKDEV(4, 300)));
  ktest::kernel_args args;
  char* target = args.buffer(64);
  KEXPECT_EQ(sys_readlink(args("/sym"), args.addr(target), 63), 5);
  KEXPECT_STREQ(target, "d/ten");
  // The image's own files are untouched.
  KEXPECT_EQ(stat_of("/a/b/c/deep.txt", &s), 0);
  KEXPECT_EQ(stat_of("/many/f299", &s), 0);
}

void changes_survive_unmount(const char* compr) {
  ktest::own_files files;
  checks_on checks;
  ktest::ubifs_volume vol(compr);
  KASSERT(vol.ready());
  {
    mounted m(vol, 0);
    KASSERT(m.ok());
    ktest::rooted_at r(m.mnt);
    change_everything();
    check_everything();
  }
  {
    mounted m(vol, MS_RDONLY);
    KASSERT(m.ok());
    ktest::rooted_at r(m.mnt);
    check_everything();
  }
  // Once more read-write: the replay of the same journal again, and more
  // changes on top.
  {
    mounted m(vol, 0);
    KASSERT(m.ok());
    ktest::rooted_at r(m.mnt);
    check_everything();
    KEXPECT_EQ(write_file("/small2", 6, 20000), 0);
  }
  mounted m(vol, MS_RDONLY);
  KASSERT(m.ok());
  ktest::rooted_at r(m.mnt);
  KEXPECT(file_matches("/small2", 6, 20000));
  KEXPECT(file_matches("/d/small-link", 6, 20000));
}

// A copy of the flash as it stands, attached as another UBI device: the
// state a power cut would leave.
void stop_without_unmount() {
  ktest::own_files files;
  checks_on checks;
  ktest::ubifs_volume vol("favor_lzo");
  KASSERT(vol.ready());
  mounted m(vol, 0);
  KASSERT(m.ok());
  ktest::kernel_args args;
  u32 orphan_ino = 0;
  s32 held = -1;
  {
    ktest::rooted_at r(m.mnt);
    KEXPECT_EQ(write_file("/synced", 7, 30000, true), 0);
    KEXPECT_EQ(sys_mkdir(args("/newdir"), 0755), 0);
    KEXPECT_EQ(write_file("/newdir/f", 8, 4096, true), 0);
    KEXPECT_EQ(sys_unlink(args("/text.txt")), 0);
    // A file deleted while still open: only the orphan list remembers it.
    KEXPECT_EQ(write_file("/open-deleted", 10, 9000, true), 0);
    kstat st;
    KEXPECT_EQ(stat_of("/open-deleted", &st), 0);
    orphan_ino = static_cast<u32>(st.ino);
    held = sys_open(args("/open-deleted"), O_RDONLY, 0);
    KEXPECT(held >= 0);
    KEXPECT_EQ(sys_unlink(args("/open-deleted")), 0);
    s32 fd = sys_open(args("/"), O_RDONLY, 0);
    KEXPECT(fd >= 0);
    KEXPECT_EQ(sys_fsync(static_cast<u32>(fd)), 0);
    sys_close(static_cast<u32>(fd));
  }

  ktest::ubifs_volume copy("none", false);
  memcpy(copy.nand.data, vol.nand.data, vol.nand.mtd.size);
  copy.attach();
  KASSERT(copy.ready());
  mounted after(copy, 0);
  KASSERT(after.ok());
  ktest::rooted_at r(after.mnt);
  KEXPECT(file_matches("/synced", 7, 30000));
  KEXPECT(file_matches("/newdir/f", 8, 4096));
  kstat s;
  KEXPECT_EQ(stat_of("/text.txt", &s), -ENOENT);
  KEXPECT_EQ(stat_of("/many/f0", &s), 0);
  // The mount found the orphan and removed the inode with its data.
  KEXPECT_EQ(stat_of("/open-deleted", &s), -ENOENT);
  void* ino = kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_KERNEL);
  ubifs_key key = ino_key(orphan_ino);
  KEXPECT_EQ(ubifs_tnc_lookup(after.c(), &key, ino), -ENOENT);
  key = data_key(orphan_ino, 0);
  KEXPECT_EQ(ubifs_tnc_lookup(after.c(), &key, ino), -ENOENT);
  kfree(ino);
  sys_close(static_cast<u32>(held));
}

// After a stop without unmount, a read-only mount defers the recovery and
// the remount to read-write completes it.
void deferred_recovery() {
  ktest::own_files files;
  checks_on checks;
  ktest::ubifs_volume vol("lzo");
  KASSERT(vol.ready());
  mounted m(vol, 0);
  KASSERT(m.ok());
  {
    ktest::rooted_at r(m.mnt);
    KEXPECT_EQ(write_file("/synced", 5, 12000, true), 0);
  }
  ktest::ubifs_volume copy("none", false);
  memcpy(copy.nand.data, vol.nand.data, vol.nand.mtd.size);
  copy.attach();
  KASSERT(copy.ready());
  {
    mounted ro(copy, MS_RDONLY);
    KASSERT(ro.ok());
    ktest::rooted_at r(ro.mnt);
    ubifs_info* c = ro.c();
    KEXPECT_EQ(c->need_recovery, 1u);
    KEXPECT(file_matches("/synced", 5, 12000));
    task_work_run();
    KEXPECT_EQ(do_remount_sb(ro.mnt->mnt_sb, 0, nullptr, 0), 0);
    KEXPECT_EQ(c->need_recovery, 0u);
    KEXPECT_EQ(c->ro_mount, 0u);
    KEXPECT_EQ(write_file("/later", 6, 7000, true), 0);
  }
  mounted again(copy, MS_RDONLY);
  KASSERT(again.ok());
  ktest::rooted_at r(again.mnt);
  KEXPECT_EQ(again.c()->need_recovery, 0u);
  KEXPECT(file_matches("/synced", 5, 12000));
  KEXPECT(file_matches("/later", 6, 7000));
}

// An extended-attribute inode with value text, made for host.
inode* new_xattr(ubifs_info* c, inode* host, const char* text) {
  inode* x = ubifs_new_inode(c, host, S_IFREG | 0644);
  if (IS_ERR(x)) return x;
  ubifs_inode* ui = ubifs_inode_of(x);
  ui->xattr = 1;
  ui->flags |= UBIFS_XATTR_FL;
  ui->data_len = static_cast<int>(strlen(text));
  ui->data = kmalloc(static_cast<size_t>(ui->data_len) + 1, GFP_KERNEL);
  memcpy(ui->data, text, static_cast<size_t>(ui->data_len) + 1);
  x->i_size = ui->ui_size = ui->data_len;
  return x;
}

// The value length an attribute inode has in the index, or an error.
int indexed_value_len(ubifs_info* c, u32 inum) {
  void* node = kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_KERNEL);
  ubifs_key key = ino_key(inum);
  int err = ubifs_tnc_lookup(c, &key, node);
  int len = err ? err : static_cast<int>(get_le32(node, INO_DATA_LEN));
  kfree(node);
  return len;
}

// Attribute entries and inodes through the journal: added, changed,
// removed, and removed with their host.
void xattr_journal() {
  ktest::own_files files;
  checks_on checks;
  ktest::ubifs_volume vol("none");
  KASSERT(vol.ready());
  mounted m(vol, 0);
  KASSERT(m.ok());
  ktest::rooted_at r(m.mnt);
  ubifs_info* c = m.c();
  KEXPECT_EQ(write_file("/host", 1, 100), 0);
  file* f = filp_open("/host", O_RDONLY, 0);
  KASSERT(!IS_ERR(f));
  inode* host = file_inode(f);
  hashed_name one = make_name("user.one", 8), two = make_name("user.two", 8);
  inode* x1 = new_xattr(c, host, "hello");
  inode* x2 = new_xattr(c, host, "kept");
  KASSERT(!IS_ERR(x1) && !IS_ERR(x2));
  KEXPECT_EQ(ubifs_jnl_update(c, host, &one, x1, 0, 1), 0);
  KEXPECT_EQ(ubifs_jnl_update(c, host, &two, x2, 0, 1), 0);
  u8* xent = static_cast<u8*>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_KERNEL));
  ubifs_key key = make_key(host->i_ino, UBIFS_XENT_KEY, c->key_hash("user.one", 8));
  KEXPECT_EQ(ubifs_tnc_lookup_nm(c, &key, xent, "user.one", 8), 0);
  KEXPECT_EQ(get_le64(xent, DENT_INUM), u64{x1->i_ino});
  KEXPECT_EQ(indexed_value_len(c, x1->i_ino), 5);

  ubifs_inode* ui = ubifs_inode_of(x1);
  kfree(ui->data);
  ui->data = kmalloc(7, GFP_KERNEL);
  memcpy(ui->data, "world!", 7);
  ui->data_len = 6;
  x1->i_size = ui->ui_size = 6;
  KEXPECT_EQ(ubifs_jnl_change_xattr(c, x1, host), 0);
  KEXPECT_EQ(indexed_value_len(c, x1->i_ino), 6);

  clear_nlink(x1);
  KEXPECT_EQ(ubifs_jnl_delete_xattr(c, host, x1, &one), 0);
  KEXPECT_EQ(ubifs_tnc_lookup_nm(c, &key, xent, "user.one", 8), -ENOENT);
  KEXPECT_EQ(indexed_value_len(c, x1->i_ino), -ENOENT);
  KEXPECT_EQ(indexed_value_len(c, x2->i_ino), 4);

  // The host's removal takes its remaining attribute along.
  u32 x2_ino = x2->i_ino;
  ubifs_drop_new_inode(x1);
  ubifs_drop_new_inode(x2);
  filp_close(f, nullptr);
  ktest::kernel_args args;
  KEXPECT_EQ(sys_unlink(args("/host")), 0);
  task_work_run();
  KEXPECT_EQ(indexed_value_len(c, x2_ino), -ENOENT);
  kfree(xent);
}

// More written than the journal holds: commits run and nothing is lost.
void commits_under_load() {
  ktest::own_files files;
  ktest::ubifs_volume vol("none");
  KASSERT(vol.ready());
  constexpr int FILES = 40;
  constexpr u32 SIZE = 24000;
  u64 cmt_no;
  {
    mounted m(vol, 0);
    KASSERT(m.ok());
    ktest::rooted_at r(m.mnt);
    u64 first = m.c()->cmt_no;
    char name[32];
    // Three rounds over the same names: old versions become dirty space,
    // and LEBs holding nothing but old versions are free again after the
    // next commit.
    for (int round = 0; round < 3; round++)
      for (int i = 0; i < FILES; i++) {
        snprintf(name, sizeof(name), "/load%d", i);
        KEXPECT_EQ(write_file(name, static_cast<u32>(round * 100 + i), SIZE, true), 0);
      }
    cmt_no = m.c()->cmt_no;
    KEXPECT(cmt_no > first);
    for (int i = 0; i < FILES; i++) {
      snprintf(name, sizeof(name), "/load%d", i);
      KEXPECT(file_matches(name, static_cast<u32>(200 + i), SIZE));
    }
  }
  mounted m(vol, MS_RDONLY);
  KASSERT(m.ok());
  ktest::rooted_at r(m.mnt);
  KEXPECT(m.c()->cmt_no >= cmt_no);
  char name[32];
  for (int i = 0; i < FILES; i++) {
    snprintf(name, sizeof(name), "/load%d", i);
    KEXPECT(file_matches(name, static_cast<u32>(200 + i), SIZE));
  }
  kstat s;
  KEXPECT_EQ(stat_of("/many/f150", &s), 0);
}

// Files written until the volume is full: every file whose write and
// fsync succeeded reads back after a remount; once half of them are
// deleted there is room again (garbage collection), and after all of them
// more.
void fill_to_enospc() {
  ktest::own_files files;
  ktest::ubifs_volume vol("none");
  KASSERT(vol.ready());
  constexpr int MAX_FILES = 200;
  constexpr u32 SIZE = 60000;
  int written = 0;
  char name[32];
  {
    mounted m(vol, 0);
    KASSERT(m.ok());
    ktest::rooted_at r(m.mnt);
    int err = 0;
    while (written < MAX_FILES) {
      snprintf(name, sizeof(name), "/fill%d", written);
      err = write_file(name, static_cast<u32>(written), SIZE, true);
      if (err) break;
      written++;
    }
    KEXPECT_EQ(err, -ENOSPC);
    KEXPECT(written > 10);
    KEXPECT_EQ(m.c()->ro_error, 0u);
  }
  {
    mounted m(vol, MS_RDONLY);
    KASSERT(m.ok());
    ktest::rooted_at r(m.mnt);
    int intact = 0;
    for (int i = 0; i < written; i++) {
      snprintf(name, sizeof(name), "/fill%d", i);
      intact += file_matches(name, static_cast<u32>(i), SIZE);
    }
    KEXPECT_EQ(intact, written);
  }
  {
    mounted m(vol, 0);
    KASSERT(m.ok());
    ktest::rooted_at r(m.mnt);
    ktest::kernel_args args;
    // Every other file first: the freed space is spread over LEBs that
    // still hold live data, which garbage collection moves.
    for (int i = 0; i < written; i += 2) {
      snprintf(name, sizeof(name), "/fill%d", i);
      KEXPECT_EQ(sys_unlink(args(name)), 0);
    }
    KEXPECT_EQ(write_file("/between", 70, SIZE, true), 0);
    for (int i = 1; i < written; i += 2) {
      snprintf(name, sizeof(name), "/fill%d", i);
      KEXPECT(file_matches(name, static_cast<u32>(i), SIZE));
      KEXPECT_EQ(sys_unlink(args(name)), 0);
    }
    for (int i = 0; i < 4; i++) {
      snprintf(name, sizeof(name), "/after%d", i);
      KEXPECT_EQ(write_file(name, static_cast<u32>(77 + i), SIZE, true), 0);
    }
  }
  mounted m(vol, MS_RDONLY);
  KASSERT(m.ok());
  ktest::rooted_at r(m.mnt);
  KEXPECT(file_matches("/between", 70, SIZE));
  for (int i = 0; i < 4; i++) {
    snprintf(name, sizeof(name), "/after%d", i);
    KEXPECT(file_matches(name, static_cast<u32>(77 + i), SIZE));
  }
}

// Link counts and sizes of directories through mkdir, rmdir and renames of
// directories within and across parents, over an empty directory, and a
// rename over a non-empty one refused; the same after a remount.
void directory_links() {
  ktest::own_files files;
  ktest::ubifs_volume vol("none");
  KASSERT(vol.ready());
  kstat s;
  u32 root_links = 0;
  s64 d_size = 0;
  auto links = [&](const char* path) -> u32 { return stat_of(path, &s) ? 0 : s.nlink; };
  {
    mounted m(vol, 0);
    KASSERT(m.ok());
    ktest::rooted_at r(m.mnt);
    ktest::kernel_args args;
    root_links = links("/");
    KEXPECT_EQ(sys_mkdir(args("/d"), 0755), 0);
    KEXPECT_EQ(sys_mkdir(args("/d/s"), 0755), 0);
    KEXPECT_EQ(sys_mkdir(args("/t"), 0755), 0);
    KEXPECT_EQ(links("/"), root_links + 2);
    KEXPECT_EQ(links("/d"), 3u);
    // Across parents: /d loses the ".." of s, the root gains it.
    KEXPECT_EQ(sys_rename(args("/d/s"), args("/s")), 0);
    KEXPECT_EQ(links("/d"), 2u);
    KEXPECT_EQ(links("/"), root_links + 3);
    // Over an empty directory in the same parent: the replaced one goes.
    KEXPECT_EQ(sys_rename(args("/s"), args("/t")), 0);
    KEXPECT_EQ(links("/"), root_links + 2);
    KEXPECT_EQ(stat_of("/s", &s), -ENOENT);
    // Over a non-empty one: refused.
    KEXPECT_EQ(write_file("/t/inside", 1, 10), 0);
    KEXPECT_EQ(sys_mkdir(args("/u"), 0755), 0);
    KEXPECT_EQ(sys_rename(args("/u"), args("/t")), -ENOTEMPTY);
    KEXPECT_EQ(sys_rmdir(args("/u")), 0);
    // An entry adds its aligned size to its directory, removal takes it.
    KEXPECT_EQ(stat_of("/d", &s), 0);
    d_size = s.size;
    KEXPECT_EQ(d_size, UBIFS_INO_NODE_SZ);
    KEXPECT_EQ(write_file("/d/abc", 2, 10), 0);
    KEXPECT_EQ(stat_of("/d", &s), 0);
    KEXPECT_EQ(s.size, d_size + ubifs_align(UBIFS_DENT_NODE_SZ + 3 + 1, 8));
    d_size = s.size;
  }
  mounted m(vol, MS_RDONLY);
  KASSERT(m.ok());
  ktest::rooted_at r(m.mnt);
  KEXPECT_EQ(links("/"), root_links + 2);
  KEXPECT_EQ(links("/d"), 2u);
  KEXPECT_EQ(links("/t"), 2u);
  KEXPECT_EQ(stat_of("/d", &s), 0);
  KEXPECT_EQ(s.size, d_size);
  KEXPECT(file_matches("/t/inside", 1, 10));
}

// The workload of the power-cut sweep, with the power going at flash
// operation n from now; which of its steps were synced before the cut.
constexpr int CUT_STEPS = 4;
__attribute__((noinline)) void cut_workload(ktest::ubifs_volume& vol, int n, bool* synced) {
  mounted m(vol, 0);
  KASSERT(m.ok());
  ktest::rooted_at r(m.mnt);
  ktest::kernel_args args;
  vol.nand.cut_at = vol.nand.ops + n;
  auto step = [&](int i, int result) { synced[i] = result == 0 && !vol.nand.power_lost; };
  step(0, write_file("/a", 2, 9000, true));
  sys_mkdir(args("/dir"), 0755);
  step(1, write_file("/dir/b", 3, 5000, true));
  sys_rename(args("/base"), args("/dir/base"));
  s32 fd = sys_open(args("/"), O_RDONLY, 0);
  step(2, fd < 0 ? fd : sys_fsync(static_cast<u32>(fd)));
  if (fd >= 0) sys_close(static_cast<u32>(fd));
  step(3, write_file("/c", 4, 13000, true));
}

// The mount after the cut: recovered, checked, and holding what was synced.
__attribute__((noinline)) bool check_after_cut(ktest::ubifs_volume& vol, int n, const bool* synced) {
  mounted m(vol, 0);
  KEXPECT_EQ(m.ok() ? 0 : PTR_ERR(m.mnt), 0);
  if (!m.ok()) return false;
  ktest::rooted_at r(m.mnt);
  int bad = 0;
  if (synced[0]) bad += !file_matches("/a", 2, 9000);
  if (synced[1]) bad += !file_matches("/dir/b", 3, 5000);
  // The base file is under one of its names, whole.
  bool renamed = synced[2] || file_matches("/dir/base", 1, 20000);
  bad += !file_matches(renamed ? "/dir/base" : "/base", 1, 20000);
  if (synced[3]) bad += !file_matches("/c", 4, 13000);
  KEXPECT_EQ(bad * 1000 + n, n);
  KEXPECT_EQ(m.c()->ro_error, 0u);
  return true;
}

// Power cut at every few flash operations of a workload in turn: the next
// mount recovers, the whole-file-system check passes, and every file that
// was synced before the cut reads back.
void power_cut_sweep() {
  ktest::own_files files;
  checks_on checks;
  ktest::ubifs_volume vol("none");
  KASSERT(vol.ready());
  {
    mounted m(vol, 0);
    KASSERT(m.ok());
    ktest::rooted_at r(m.mnt);
    KEXPECT_EQ(write_file("/base", 1, 20000, true), 0);
  }
  vol.ubi.detach();
  ktest::flash_snapshot snap(vol.nand);
  int rounds = 0;
  for (int n = 1; n < 400; n++) {
    snap.restore();
    vol.attach();
    KASSERT(vol.ready());
    bool synced[CUT_STEPS] = {};
    cut_workload(vol, n, synced);
    bool cut = vol.nand.power_lost;
    vol.ubi.detach();
    vol.nand.power_return();
    vol.attach();
    KASSERT(vol.ready());
    bool mounted_again = check_after_cut(vol, n, synced);
    vol.ubi.detach();
    rounds++;
    if (!cut || !mounted_again) break;
  }
  KEXPECT(rounds > 10);
  vol.attach();
}

void remounts() {
  ktest::own_files files;
  ktest::ubifs_volume vol("lzo");
  KASSERT(vol.ready());
  {
    mounted m(vol, MS_RDONLY);
    KASSERT(m.ok());
    ktest::rooted_at r(m.mnt);
    ktest::kernel_args args;
    KEXPECT_EQ(write_file("/x", 9, 10), -EROFS);
    super_block* sb = m.mnt->mnt_sb;
    KEXPECT_EQ(do_remount_sb(sb, 0, nullptr, 0), 0);
    KEXPECT_EQ(m.c()->ro_mount, 0u);
    KEXPECT_EQ(write_file("/x", 9, 9000), 0);
    // The closed file is released in the task's work: it must not count
    // as open for writing.
    task_work_run();
    KEXPECT_EQ(do_remount_sb(sb, MS_RDONLY, nullptr, 0), 0);
    KEXPECT_EQ(m.c()->ro_mount, 1u);
    KEXPECT(file_matches("/x", 9, 9000));
    // The switch to read-only wrote a clean master node.
    KEXPECT_EQ(get_le32(m.c()->mst_node, MST_FLAGS) & UBIFS_MST_DIRTY, 0u);
    KEXPECT_EQ(do_remount_sb(sb, 0, nullptr, 0), 0);
    KEXPECT_EQ(sys_unlink(args("/x")), 0);
  }
  mounted again(vol, MS_RDONLY);
  KASSERT(again.ok());
  ktest::rooted_at r(again.mnt);
  kstat s;
  KEXPECT_EQ(stat_of("/x", &s), -ENOENT);
}

// The write-fault operation of a shared mapping, called as the fault path
// calls it: a clean page takes a reservation once, a page already holding
// one takes none more, and a page truncated away, or a file system that
// went read-only after an error, give SIGBUS without keeping anything.
void mapped_write_faults() {
  ktest::own_files files;
  ktest::ubifs_volume vol("none");
  KASSERT(vol.ready());
  mounted m(vol, 0);
  KASSERT(m.ok());
  ktest::rooted_at r(m.mnt);
  ubifs_info* c = m.c();
  KASSERT(write_file("/mapped", 9, 3 * PAGE_SIZE, true) == 0);
  file* f = filp_open("/mapped", O_RDWR, 0);
  KASSERT(!IS_ERR(f));
  vm_area_struct vma = {};
  vma.vm_file = f;
  vma.vm_flags = VM_READ | VM_WRITE | VM_SHARED | VM_MAYWRITE;
  KASSERT(f->f_op->mmap(f, &vma) == 0);
  KASSERT(vma.vm_ops && vma.vm_ops->page_mkwrite);
  auto fault = [&](page* pg) {
    vm_fault vmf = {FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE, pg->index, 0, pg};
    return static_cast<u32>(vma.vm_ops->page_mkwrite(&vma, &vmf));
  };
  page* first = read_mapping_page(f->f_mapping, 0, f);
  page* last = read_mapping_page(f->f_mapping, 2, f);
  KASSERT(!IS_ERR(first) && !IS_ERR(last));
  auto reserved_now = [c] { return c->bi.budg_data_growth + c->bi.budg_dd_growth; };
  s64 before = reserved_now(), data_before = c->bi.budg_data_growth;
  KEXPECT_EQ(fault(first), 0u);
  KEXPECT(PagePrivate(first) && PageDirty(first));
  // The fault path then dirties the page through the mapping: it is dirty
  // already, so nothing is counted twice.
  KEXPECT_EQ(set_page_dirty(first), 0);
  s64 reserved = reserved_now();
  KEXPECT(reserved > before);
  // The page's block is on flash: the reservation is for a dirtied block.
  KEXPECT_EQ(c->bi.budg_data_growth, data_before);
  KEXPECT_EQ(fault(first), 0u);
  KEXPECT_EQ(reserved_now(), reserved);
  // Read-only after an error: no write may dirty anything.
  c->ro_error = 1;
  KEXPECT_EQ(fault(last), VM_FAULT_SIGBUS);
  c->ro_error = 0;
  KEXPECT(!PagePrivate(last));
  // Truncation takes the last page out of the file first.
  KEXPECT_EQ(do_truncate(f->f_path.dentry, PAGE_SIZE, 0, f), 0);
  s64 truncated = reserved_now();
  KEXPECT_EQ(fault(last), VM_FAULT_SIGBUS);
  KEXPECT_EQ(reserved_now(), truncated);
  page_cache_release(first);
  page_cache_release(last);
  KEXPECT_EQ(vfs_fsync(f, 0), 0);
  KEXPECT_EQ(reserved_now(), before);
  filp_close(f, nullptr);
}

}  // namespace

// Every test also checks that no internal assertion failed on the way
// (reservations given back, counters consistent).
KTEST(ubifs_journal, changes_survive_unmount) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  static const char* const compressors[] = {"none", "favor_lzo", "zlib"};
  for (const char* compr : compressors)
    KEXPECT(ktest::in_ubi_thread([&] { changes_survive_unmount(compr); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_journal, a_stop_without_unmount_replays_the_journal) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { stop_without_unmount(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_journal, a_read_only_mount_defers_recovery_to_the_remount) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { deferred_recovery(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_journal, attribute_entries_and_inodes_through_the_journal) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { xattr_journal(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_journal, commits_under_load_keep_everything) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { commits_under_load(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_journal, filling_to_enospc_loses_nothing) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { fill_to_enospc(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_journal, directory_links_and_sizes_follow_the_tree) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { directory_links(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_journal, power_cuts_keep_what_was_synced) {
  ktest::ubifs_volume::fs_up();
  KEXPECT(ktest::in_ubi_thread([] { power_cut_sweep(); }));
}

KTEST(ubifs_journal, remounts_switch_between_read_only_and_read_write) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { remounts(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_journal, write_faults_on_a_shared_mapping_reserve_space_once) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { mapped_write_faults(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

}  // namespace zelvo
