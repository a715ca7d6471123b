// Reading directories in hash order. A MIPS program fills a directory with
// thousands of names and lists it through getdents64 and lseek (order,
// positions, seeks, names changing between calls); the volumes are saved
// for e2fsck (the CTest check "ext4-fsck"). In the kernel: positions are
// the names' hashes; names of one hash share a position, the second
// delivered first on the call after a caller stopped between them, and a
// hash continued into the next leaf is collected with that leaf. A linear
// directory changed between calls resumes at the next entry still there.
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


// Where two names of one hash went when a listing ran.
struct pair_seen {
  const char* names[2];
  int times[2] = {0, 0};
  s64 pos[2] = {-1, -1};
  int total = 0;
};

int note_pair(void* cookie, const char* name, int len, s64 pos, u64, u32) {
  auto* p = static_cast<pair_seen*>(cookie);
  p->total++;
  for (int i = 0; i < 2; ++i)
    if (strlen(p->names[i]) == static_cast<size_t>(len) && !memcmp(p->names[i], name, static_cast<size_t>(len))) {
      p->times[i]++;
      p->pos[i] = pos;
    }
  return 0;
}

// An indexed directory (legacy hash, no checksums) whose colliding pair is
// split across two leaves: the second name moved into the next leaf, whose
// index entry now marks it as continuing the hash. A listing collects the
// next leaf with the first, so the moved name is listed, once, at the
// pair's position.
KTEST(ext4_dx, a_hash_continued_into_the_next_leaf_is_listed) {
  static const char* const pairs[][2] = {{"c575", "c775"}, {"c5008", "c5808"}, {"c10203", "c10403"}};
  constexpr u32 fillers = 300;
  ktest::ext4_image img("ext2_1k.img");
  KASSERT(img.bytes != nullptr);
  img.bytes[1024 + s_default_hash_version] = dx_hash_legacy;
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext2", 0);
  KASSERT(m.mounted());
  ktest::own_files files;
  ktest::rooted_at root(m.mnt);
  {
    ktest::kernel_args args;
    KASSERT(sys_mkdir(args("/d"), 0755) == 0);
  }
  file* t = filp_open("/d/t", O_WRONLY | O_CREAT, 0644);
  KASSERT(!IS_ERR(t));
  filp_close(t, nullptr);
  // Names as links to one file: the volume has few inodes left.
  char path[32];
  auto link = [&](const char* name) {
    snprintf(path, sizeof path, "/d/%s", name);
    ktest::kernel_args args;
    return sys_link(args("/d/t"), args(path));
  };
  char name[16];
  for (u32 i = 0; i < fillers; ++i) {
    snprintf(name, sizeof name, "f%u", i);
    KASSERT(link(name) == 0);
  }
  for (const auto& p : pairs) KASSERT(link(p[0]) == 0);
  file* dir = filp_open("/d", O_RDONLY | O_DIRECTORY, 0);
  KASSERT(!IS_ERR(dir));
  inode* d = file_inode(dir);
  KASSERT(EXT4_I(d)->i_inode_flags & inode_flag_index);
  int err = 0;
  buffer_head* rootbh = ext4_bread(d, 0, &err);
  KASSERT(rootbh != nullptr);
  u8* rb = reinterpret_cast<u8*>(rootbh->b_data);
  KASSERT(rb[30] == 0 && rb[29] == 8);
  u8* entries = rb + 32;
  u32 count = ext4_le16(entries + 2);
  dx_hash_info hinfo{};
  hinfo.hash_version = dx_hash_legacy + static_cast<int>(EXT4_SB(d->i_sb)->s_hash_unsigned);
  // The first pair whose leaf has a next one.
  const char* const* pair = nullptr;
  u32 at = 0, hash = 0;
  for (const auto& p : pairs) {
    ext4fs_dirhash(p[0], static_cast<u32>(strlen(p[0])), &hinfo);
    hash = hinfo.hash;
    at = 0;
    while (at + 1 < count && ext4_le32(entries + (at + 1) * 8) <= hash) ++at;
    if (at + 1 < count) {
      pair = p;
      break;
    }
  }
  KASSERT(pair != nullptr);
  ext4fs_dirhash(pair[1], static_cast<u32>(strlen(pair[1])), &hinfo);
  KASSERT(hinfo.hash == hash);
  ext4_put_le32(entries + (at + 1) * 8, hash | 1);
  mark_buffer_dirty(rootbh);
  brelse(rootbh);
  struct path pp;
  KASSERT(kern_path("/d/t", 0, &pp) == 0);
  u32 ino = static_cast<u32>(pp.dentry->d_inode->i_ino);
  path_put(&pp);
  buffer_head* next = ext4_bread(d, ext4_le32(entries + (at + 1) * 8 + 4) & 0x00FFFFFF, &err);
  KASSERT(next != nullptr);
  KEXPECT_EQ(add_dirent_to_buf(d, next, pair[1], static_cast<u32>(strlen(pair[1])), ino, 1, nullptr), 0);
  brelse(next);
  d->i_version++;

  pair_seen seen;
  seen.names[0] = pair[0];
  seen.names[1] = pair[1];
  KEXPECT_EQ(vfs_readdir(dir, note_pair, &seen), 0);
  KEXPECT_EQ(seen.total, static_cast<int>(2 + 1 + fillers + 3 + 1));
  KEXPECT_EQ(seen.times[0], 1);
  KEXPECT_EQ(seen.times[1], 1);
  KEXPECT_EQ(seen.pos[0], static_cast<s64>(hash >> 1));
  KEXPECT_EQ(seen.pos[1], static_cast<s64>(hash >> 1));
  KEXPECT_EQ(dir->f_pos, 0x7FFFFFFF);
  filp_close(dir, nullptr);
}


// A listing that stops before the name it refuses, which it keeps.
struct stop_at {
  int accept;
  int taken = 0;
  char refused[16] = {};
  bool seen_refused_again = false;
};

int take_until(void* cookie, const char* name, int len, s64, u64, u32) {
  auto* s = static_cast<stop_at*>(cookie);
  if (s->refused[0] && strlen(s->refused) == static_cast<size_t>(len) && !memcmp(s->refused, name, static_cast<size_t>(len)))
    s->seen_refused_again = true;
  if (s->taken == s->accept) {
    if (len < 16) {
      memcpy(s->refused, name, static_cast<size_t>(len));
      s->refused[len] = 0;
    }
    return -EINVAL;
  }
  s->taken++;
  return 0;
}

// Without directory indexes a directory of many blocks is read in block
// order. The name a call stopped at is removed (its record merged into the
// one before): the next call neither shows it from the stale bytes nor
// loses the names after it.
KTEST(ext4_dx, a_linear_directory_changed_between_calls_resumes_cleanly) {
  constexpr u32 names = 150;
  ktest::ext4_image img("ext2_1k.img");
  KASSERT(img.bytes != nullptr);
  img.put_le32(1024 + s_compat_features, img.le32(1024 + s_compat_features) & ~static_cast<u32>(compat_dir_index));
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext2", 0);
  KASSERT(m.mounted());
  ktest::own_files files;
  ktest::rooted_at root(m.mnt);
  {
    ktest::kernel_args args;
    KASSERT(sys_mkdir(args("/l"), 0755) == 0);
  }
  file* t = filp_open("/l/t", O_WRONLY | O_CREAT, 0644);
  KASSERT(!IS_ERR(t));
  filp_close(t, nullptr);
  char path[32];
  for (u32 i = 0; i < names; ++i) {
    snprintf(path, sizeof path, "/l/n%u", i);
    ktest::kernel_args args;
    KASSERT(sys_link(args("/l/t"), args(path)) == 0);
  }
  file* dir = filp_open("/l", O_RDONLY | O_DIRECTORY, 0);
  KASSERT(!IS_ERR(dir));
  KASSERT(!is_dx_dir(file_inode(dir)));
  stop_at s;
  s.accept = 6;
  KEXPECT_EQ(vfs_readdir(dir, take_until, &s), 0);
  KASSERT(s.refused[0] == 'n');
  snprintf(path, sizeof path, "/l/%s", s.refused);
  {
    ktest::kernel_args args;
    KEXPECT_EQ(sys_unlink(args(path)), 0);
  }
  s.accept = 1000;
  s.taken = 0;
  while (vfs_readdir(dir, take_until, &s) == 0 && dir->f_pos < file_inode(dir)->i_size) {
  }
  KEXPECT(!s.seen_refused_again);
  KEXPECT_EQ(s.taken, static_cast<int>(2 + 1 + names - 6 - 1));
  filp_close(dir, nullptr);
}

}  // namespace
}  // namespace zelvo
