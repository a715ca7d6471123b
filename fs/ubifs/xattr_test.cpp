// Extended attributes through the inode operations of a read-write mount:
// name and size limits, the host's counters, listing with and without the
// administration capability, and what survives an unmount and a replay.
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/ktest.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../ktest_vfs.h"
#include "ktest_ubifs_volume.h"
#include "ubifs.h"

namespace zelvo {
namespace {

constexpr int XATTR_CREATE = 1, XATTR_REPLACE = 2;

struct checks_on {
  u32 saved = ubifs_dbg;
  checks_on() { ubifs_dbg |= UBIFS_CHK_GEN | UBIFS_CHK_INDEX | UBIFS_CHK_FS; }
  ~checks_on() { ubifs_dbg = saved; }
};

struct mounted {
  vfsmount* mnt;
  mounted(ktest::ubifs_volume& vol, int flags) : mnt(vol.mount(flags)) {}
  ~mounted() {
    if (!IS_ERR(mnt)) mntput(mnt);
    task_work_run();
  }
  bool ok() const { return !IS_ERR(mnt); }
  ubifs_info* c() const { return ubifs_of(mnt->mnt_sb); }
};

// An open file or directory of the mounted volume, created when missing,
// whose attributes the tests change with its inode mutex held as the VFS
// holds it.
struct host {
  file* f;
  explicit host(const char* path, bool dir = false, bool create = true) {
    ktest::kernel_args args;
    if (dir && create) sys_mkdir(args(path), 0755);
    f = filp_open(path, dir || !create ? O_RDONLY : O_RDWR | O_CREAT, 0644);
  }
  ~host() {
    if (!IS_ERR(f)) filp_close(f, nullptr);
  }
  bool ok() const { return !IS_ERR(f); }
  dentry* d() const { return f->f_path.dentry; }
  inode* i() const { return file_inode(f); }
  ubifs_inode* ui() const { return ubifs_inode_of(i()); }
  int set_bytes(const char* name, const void* v, size_t len, int flags = 0) {
    mutex_lock(&i()->i_mutex);
    int err = ubifs_setxattr(d(), name, v, len, flags);
    mutex_unlock(&i()->i_mutex);
    return err;
  }
  int set(const char* name, const char* v, int flags = 0) { return set_bytes(name, v, strlen(v), flags); }
  int remove(const char* name) {
    mutex_lock(&i()->i_mutex);
    int err = ubifs_removexattr(d(), name);
    mutex_unlock(&i()->i_mutex);
    return err;
  }
  ssize_t get(const char* name, char* buf, size_t size) { return ubifs_getxattr(d(), name, buf, size); }
  // Whether name holds exactly value.
  bool has(const char* name, const char* value) {
    char buf[64];
    ssize_t n = get(name, buf, sizeof(buf));
    return n == static_cast<ssize_t>(strlen(value)) && memcmp(buf, value, static_cast<size_t>(n)) == 0;
  }
};

int entry_sz(int nlen) { return ubifs_align(UBIFS_DENT_NODE_SZ + nlen + 1, 8); }
int value_sz(int vlen) { return ubifs_align(UBIFS_INO_NODE_SZ + vlen + 1, 8); }

// A name list as listxattr writes it, with '|' for each NUL.
void list_text(const char* buf, ssize_t n, char* out) {
  for (ssize_t k = 0; k < n; k++) out[k] = buf[k] ? buf[k] : '|';
  out[n > 0 ? n : 0] = '\0';
}

void names_and_limits() {
  ktest::own_files files;
  ktest::ubifs_volume vol("none");
  KASSERT(vol.ready());
  mounted m(vol, 0);
  KASSERT(m.ok());
  ktest::rooted_at r(m.mnt);
  host h("/limits");
  KASSERT(h.ok());
  static char long_name[300];
  memcpy(long_name, "user.", 5);
  memset(long_name + 5, 'n', 251);  // 256 bytes
  static const struct {
    const char* name;
    int err;
  } names[] = {
      {"user.", -EINVAL},           {"trusted.", -EINVAL},     {"security.", -EINVAL},
      {"system.posix", -EOPNOTSUPP}, {"plain", -EOPNOTSUPP},   {"use.r", -EOPNOTSUPP},
      {long_name, -ENAMETOOLONG},   {"user.a", 0},             {"trusted.t", 0},
      {"security.s", 0},
  };
  for (const auto& t : names) {
    KEXPECT_EQ(h.set(t.name, "v"), t.err);
    KEXPECT_EQ(h.get(t.name, nullptr, 0), t.err ? t.err : 1);
  }
  long_name[255] = '\0';  // 255 bytes: the longest name
  KEXPECT_EQ(h.set(long_name, "v"), 0);

  // Values up to a block are accepted.
  static char big[UBIFS_MAX_INO_DATA + 1];
  for (size_t k = 0; k < sizeof(big); k++) big[k] = static_cast<char>(k * 13);
  KEXPECT_EQ(h.set_bytes("user.big", big, sizeof(big)), -ERANGE);
  KEXPECT_EQ(h.set_bytes("user.big", big, sizeof(big) - 1), 0);
  static char back[UBIFS_MAX_INO_DATA];
  KEXPECT_EQ(h.get("user.big", back, sizeof(back)), UBIFS_MAX_INO_DATA);
  KEXPECT_EQ(memcmp(back, big, sizeof(back)), 0);
  KEXPECT_EQ(h.get("user.big", back, 100), -ERANGE);
  KEXPECT_EQ(h.set_bytes("user.empty", "", 0), 0);
  KEXPECT_EQ(h.get("user.empty", back, 0), 0);

  // Create-only, replace-only and absent attributes.
  KEXPECT_EQ(h.set("user.a", "w", XATTR_CREATE), -EEXIST);
  KEXPECT(h.has("user.a", "v"));
  KEXPECT_EQ(h.set("user.new", "w", XATTR_REPLACE), -ENODATA);
  KEXPECT_EQ(h.get("user.new", back, sizeof(back)), -ENODATA);
  KEXPECT_EQ(h.remove("user.new"), -ENODATA);
  KEXPECT_EQ(h.set("user.a", "w", XATTR_REPLACE), 0);
  KEXPECT(h.has("user.a", "w"));
  KEXPECT_EQ(h.remove("user."), -EINVAL);

  // Symbolic links have no attribute operations.
  ktest::kernel_args args;
  KEXPECT_EQ(sys_symlink(args("limits"), args("/limits-link")), 0);
  struct path p;
  KASSERT(kern_path("/limits-link", 0, &p) == 0);
  KEXPECT(!p.dentry->d_inode->i_op->setxattr);
  path_put(&p);
}

void counters() {
  ktest::own_files files;
  checks_on checks;
  ktest::ubifs_volume vol("none");
  KASSERT(vol.ready());
  mounted m(vol, 0);
  KASSERT(m.ok());
  ktest::rooted_at r(m.mnt);
  host h("/counted");
  KASSERT(h.ok());
  ubifs_inode* ui = h.ui();
  KEXPECT_EQ(h.set("user.one", "12345"), 0);
  KEXPECT_EQ(h.set("security.two", "abc"), 0);
  KEXPECT_EQ(ui->xattr_cnt, 2u);
  KEXPECT_EQ(ui->xattr_names, 8u + 12u);
  u32 expected = static_cast<u32>(entry_sz(8) + value_sz(5) + entry_sz(12) + value_sz(3));
  KEXPECT_EQ(ui->xattr_size, expected);

  // Replacing changes the size by the difference of the value inodes'.
  KEXPECT_EQ(h.set("user.one", "54321"), 0);
  KEXPECT_EQ(ui->xattr_size, expected);
  static char longer[100];
  memset(longer, 'x', sizeof(longer));
  KEXPECT_EQ(h.set_bytes("user.one", longer, sizeof(longer)), 0);
  expected += static_cast<u32>(value_sz(100) - value_sz(5));
  KEXPECT_EQ(ui->xattr_size, expected);
  KEXPECT_EQ(ui->xattr_cnt, 2u);

  // A journal that fails leaves every counter and the tree as they were.
  m.c()->ro_error = 1;
  KEXPECT_EQ(h.set("user.three", "x"), -EROFS);
  KEXPECT_EQ(h.set("user.one", "y"), -EROFS);
  KEXPECT_EQ(h.remove("security.two"), -EROFS);
  m.c()->ro_error = 0;
  KEXPECT_EQ(ui->xattr_cnt, 2u);
  KEXPECT_EQ(ui->xattr_names, 20u);
  KEXPECT_EQ(ui->xattr_size, expected);
  KEXPECT_EQ(h.get("user.three", nullptr, 0), -ENODATA);
  KEXPECT_EQ(h.get("user.one", nullptr, 0), 100);  // the value of the flash
  KEXPECT(h.has("security.two", "abc"));

  KEXPECT_EQ(h.remove("user.one"), 0);
  KEXPECT_EQ(h.remove("security.two"), 0);
  KEXPECT_EQ(ui->xattr_cnt, 0u);
  KEXPECT_EQ(ui->xattr_size, 0u);
  KEXPECT_EQ(ui->xattr_names, 0u);
  KEXPECT_EQ(h.get("user.one", nullptr, 0), -ENODATA);
}

void listing() {
  ktest::own_files files;
  ktest::ubifs_volume vol("none");
  KASSERT(vol.ready());
  mounted m(vol, 0);
  KASSERT(m.ok());
  ktest::rooted_at r(m.mnt);
  host h("/listed");
  KASSERT(h.ok());
  KEXPECT_EQ(ubifs_listxattr(h.d(), nullptr, 0), 0);
  KEXPECT_EQ(h.set("user.a", "1"), 0);
  KEXPECT_EQ(h.set("trusted.b", "2"), 0);
  KEXPECT_EQ(h.set("security.c", "3"), 0);
  constexpr ssize_t FULL = 7 + 10 + 11;
  KEXPECT_EQ(ubifs_listxattr(h.d(), nullptr, 0), FULL);
  char buf[64], text[64];
  KEXPECT_EQ(ubifs_listxattr(h.d(), buf, FULL - 1), -ERANGE);
  ssize_t n = ubifs_listxattr(h.d(), buf, FULL);
  KEXPECT_EQ(n, FULL);
  // The order is the order of the name hashes; each name once.
  list_text(buf, n, text);
  KEXPECT(strstr(text, "user.a|") && strstr(text, "trusted.b|") && strstr(text, "security.c|"));

  // Without the administration capability trusted names are left out, but
  // the buffer must still hold them all.
  cred* cr = prepare_creds();
  cr->cap_effective = CAP_EMPTY_SET;
  const cred* old = override_creds(cr);
  KEXPECT_EQ(ubifs_listxattr(h.d(), buf, FULL - 1), -ERANGE);
  n = ubifs_listxattr(h.d(), buf, FULL);
  revert_creds(old);
  put_cred(cr);
  KEXPECT_EQ(n, FULL - 10);
  list_text(buf, n, text);
  KEXPECT(!strstr(text, "trusted.") && strstr(text, "user.a|") && strstr(text, "security.c|"));
}

// Attributes of a file and a directory, written in each compressor's
// image, checked on a read-only mount after the unmount and on a mount of
// the flash as a stop without unmount left it.
void set_some(host& f, host& d) {
  KEXPECT_EQ(f.set("user.kept", "file value"), 0);
  KEXPECT_EQ(f.set("user.changed", "first"), 0);
  KEXPECT_EQ(f.set("user.changed", "second, longer"), 0);
  KEXPECT_EQ(f.set("user.gone", "x"), 0);
  KEXPECT_EQ(f.remove("user.gone"), 0);
  KEXPECT_EQ(d.set("trusted.dir", "dir value"), 0);
}

void check_some() {
  host f("/with-attrs", false, false), d("/attr-dir", true, false);
  KASSERT(f.ok() && d.ok());
  KEXPECT(f.has("user.kept", "file value"));
  KEXPECT(f.has("user.changed", "second, longer"));
  KEXPECT_EQ(f.get("user.gone", nullptr, 0), -ENODATA);
  KEXPECT(d.has("trusted.dir", "dir value"));
  KEXPECT_EQ(f.ui()->xattr_cnt, 2u);
  KEXPECT_EQ(ubifs_listxattr(f.d(), nullptr, 0), 9 + 12 + 2);
}

void survives_unmount(const char* compr) {
  ktest::own_files files;
  checks_on checks;
  ktest::ubifs_volume vol(compr);
  KASSERT(vol.ready());
  {
    mounted m(vol, 0);
    KASSERT(m.ok());
    ktest::rooted_at r(m.mnt);
    host f("/with-attrs"), d("/attr-dir", true);
    KASSERT(f.ok() && d.ok());
    set_some(f, d);
  }
  mounted m(vol, MS_RDONLY);
  KASSERT(m.ok());
  ktest::rooted_at r(m.mnt);
  check_some();
}

void survives_replay() {
  ktest::own_files files;
  checks_on checks;
  ktest::ubifs_volume vol("favor_lzo");
  KASSERT(vol.ready());
  mounted m(vol, 0);
  KASSERT(m.ok());
  {
    ktest::rooted_at r(m.mnt);
    host f("/with-attrs"), d("/attr-dir", true);
    KASSERT(f.ok() && d.ok());
    set_some(f, d);
    // The attributes reach the flash with their host's synchronisation.
    KEXPECT_EQ(vfs_fsync(f.f, 0), 0);
    KEXPECT_EQ(vfs_fsync(d.f, 0), 0);
  }
  ktest::ubifs_volume copy("none", false);
  memcpy(copy.nand.data, vol.nand.data, vol.nand.mtd.size);
  copy.attach();
  KASSERT(copy.ready());
  mounted after(copy, 0);
  KASSERT(after.ok());
  ktest::rooted_at r(after.mnt);
  check_some();
}

}  // namespace

KTEST(ubifs_xattr, names_values_and_flags_are_checked) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { names_and_limits(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_xattr, host_counters_follow_every_change_and_failure) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { counters(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_xattr, listing_hides_trusted_names_from_unprivileged_callers) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { listing(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_xattr, attributes_survive_unmount_and_replay) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  static const char* const compressors[] = {"none", "lzo"};
  for (const char* compr : compressors) KEXPECT(ktest::in_ubi_thread([&] { survives_unmount(compr); }));
  KEXPECT(ktest::in_ubi_thread([] { survives_replay(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

}  // namespace zelvo
