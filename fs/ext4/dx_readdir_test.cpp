// Reading directories in hash order. A MIPS program fills a directory with
// thousands of names and lists it through getdents64 and lseek (order,
// positions, seeks, names changing between calls); the volumes are saved
// for e2fsck (the CTest check "ext4-fsck"). In the kernel: positions are
// the names' hashes, and names of one hash share a position, the second
// delivered first on the call after a caller stopped between them.
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/open_calls.h>
#include <zelvo/read_write.h>
#include <zelvo/readdir.h>
#include <zelvo/slab.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

KTEST(ext4_dx, getdents_lists_a_hashed_directory_in_hash_order) {
  static const struct {
    const char* image;
    const char* count;
    const char* saved;
  } cases[] = {{"ext4_1k.img", "3000", "ext4_1k-dx-rw.img"}, {"ext4_4k.img", "5000", "ext4_4k-dx-rw.img"}};
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ktest::loaded_disk disk(img.bytes, img.size);
    ktest::exec_env env;
    ktest::programs_namespace ns(env);
    u64 mark = ktest::log_mark();
    ktest::program_run run(env, "ext4_dxread", "240", "ext4", c.count);
    const char* errors = strstr(ktest::log_since(mark), "EXT4-fs error");
    if (errors) KEXPECT_STREQ(errors, "");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    if (run.status) KEXPECT_STREQ(run.output(), "");
    zs_ktest_save_file(c.saved, disk.rd.data, img.size);
  }
}

// What a readdir call handed out, up to a refusal.
struct listing {
  static constexpr int MAX = 32;
  char names[MAX][16];
  s64 pos[MAX];
  int n = 0;
  int accept = MAX;  // names taken before refusing
};

int collect(void* cookie, const char* name, int len, s64 pos, u64, u32) {
  auto* l = static_cast<listing*>(cookie);
  if (l->n >= l->accept || l->n >= listing::MAX || len >= 16) return -EINVAL;
  memcpy(l->names[l->n], name, static_cast<size_t>(len));
  l->names[l->n][len] = 0;
  l->pos[l->n++] = pos;
  return 0;
}

int index_of(const listing& l, const char* name) {
  for (int i = 0; i < l.n; ++i)
    if (!strcmp(l.names[i], name)) return i;
  return -1;
}

// A one-block directory on a volume whose default hash is the legacy one,
// under which the pairs below collide.
KTEST(ext4_dx, positions_are_hashes_and_equal_hashes_share_one) {
  static const char* const pairs[][2] = {{"c575", "c775"}, {"c5008", "c5808"}, {"c10203", "c10403"}};
  static const char* const others[] = {"a", "bb", "zz9"};
  ktest::ext4_image img("ext4_1k.img");
  KASSERT(img.bytes != nullptr);
  img.bytes[1024 + s_default_hash_version] = dx_hash_legacy;
  img.fix_super_csum();
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  ktest::own_files files;
  ktest::rooted_at root(m.mnt);
  {
    ktest::kernel_args args;
    KASSERT(sys_mkdir(args("/c"), 0755) == 0);
  }
  char path[32];
  dx_hash_info hinfo{};
  hinfo.hash_version = dx_hash_legacy + static_cast<int>(EXT4_SB(m.mnt->mnt_sb)->s_hash_unsigned);
  auto hash_of = [&](const char* name) {
    ext4fs_dirhash(name, static_cast<u32>(strlen(name)), &hinfo);
    return hinfo.hash;
  };
  auto create = [&](const char* name) {
    snprintf(path, sizeof path, "/c/%s", name);
    file* f = filp_open(path, O_WRONLY | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    filp_close(f, nullptr);
  };
  for (const auto& p : pairs) {
    KASSERT(hash_of(p[0]) == hash_of(p[1]));
    create(p[0]);
    create(p[1]);
  }
  for (const char* o : others) create(o);
  file* dir = filp_open("/c", O_RDONLY | O_DIRECTORY, 0);
  KASSERT(!IS_ERR(dir));

  // A whole listing: every name (without an index "." and ".." too) at
  // its hash without bit 0, in order, and the end-of-directory position
  // after.
  listing all;
  KEXPECT_EQ(vfs_readdir(dir, collect, &all), 0);
  KEXPECT_EQ(all.n, 2 + 6 + 3);
  KEXPECT(index_of(all, ".") >= 0 && index_of(all, "..") >= 0);
  for (int i = 0; i < all.n; ++i) {
    KEXPECT_EQ(all.pos[i], static_cast<s64>(hash_of(all.names[i]) >> 1));
    if (i) KEXPECT(all.pos[i] >= all.pos[i - 1]);
  }
  KEXPECT_EQ(dir->f_pos, 0x7FFFFFFF);

  // Stopping between two names of one hash: the position is theirs, and
  // the next call starts with the second.
  for (const auto& p : pairs) {
    int first = index_of(all, p[0]) < index_of(all, p[1]) ? 0 : 1;
    int at = index_of(all, p[first]);
    KEXPECT_EQ(index_of(all, p[1 - first]), at + 1);
    KEXPECT_EQ(vfs_llseek(dir, 0, SEEK_SET), 0);
    listing head;
    head.accept = at + 1;
    KEXPECT_EQ(vfs_readdir(dir, collect, &head), 0);
    KEXPECT_EQ(dir->f_pos, all.pos[at]);
    listing rest;
    KEXPECT_EQ(vfs_readdir(dir, collect, &rest), 0);
    KEXPECT(rest.n > 0 && !strcmp(rest.names[0], p[1 - first]));
    KEXPECT_EQ(rest.n, all.n - at - 1);
    if (rest.n > 0) KEXPECT_EQ(rest.pos[0], all.pos[at]);
  }

  // Files opened for 64-bit positions get the minor hash (0 here) below
  // the major one, and their own end of directory.
  dir->f_mode |= FM_64BITHASH;
  KEXPECT_EQ(vfs_llseek(dir, 0, SEEK_SET), 0);
  listing wide;
  KEXPECT_EQ(vfs_readdir(dir, collect, &wide), 0);
  KEXPECT_EQ(wide.n, all.n);
  for (int i = 0; i < wide.n && i < all.n; ++i) KEXPECT_EQ(wide.pos[i], all.pos[i] << 32);
  KEXPECT_EQ(dir->f_pos, 0x7FFFFFFFFFFFFFFF);
  KEXPECT_EQ(vfs_llseek(dir, 0, SEEK_END), 0x7FFFFFFFFFFFFFFF);
  filp_close(dir, nullptr);
}

}  // namespace
}  // namespace zelvo
