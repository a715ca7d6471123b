// The path walk: components, "." and "..", trailing slashes, name copies,
// permission checks and symbolic links.
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/namei.h>
#include <zelvo/stat.h>

#include "ktest_vfs.h"

namespace zelvo {
namespace {

dentry* make_node(dentry* parent, const char* name, u16 mode) {
  inode* dir = parent->d_inode;
  dentry* d = d_alloc_name(parent, name);
  int err = S_ISDIR(mode) ? dir->i_op->mkdir(dir, d, mode & 07777) : dir->i_op->create(dir, d, mode & 07777, false);
  d_rehash(d);
  dput(d);  // the file system keeps its own pin
  return err ? nullptr : d;
}

// Symbolic links whose body is kept in i_private.
void* body_follow_link(dentry* d, nameidata* nd) {
  nd_set_link(nd, static_cast<char*>(d->d_inode->i_private));
  return nullptr;
}
const inode_operations body_link_iops = {.follow_link = body_follow_link, .readlink = generic_readlink};

dentry* make_link(dentry* parent, const char* name, char* body) {
  inode* inode = new_inode(parent->d_sb);
  inode->i_ino = get_next_ino();
  inode->i_mode = S_IFLNK | 0777;
  inode->i_op = &body_link_iops;
  inode->i_private = body;
  dentry* d = d_alloc_name(parent, name);
  d_add(d, inode);  // the reference pins it, as ramfs pins its tree
  return d;
}

struct walk_tree {
  ktest::ramfs_mount m;
  ktest::rooted_at root{m.mnt};
  dentry* a = make_node(m.root(), "a", S_IFDIR | 0755);
  dentry* b = make_node(a, "b", S_IFDIR | 0755);
  dentry* f = make_node(a, "f", S_IFREG | 0644);
};

int walk(const char* name, u32 flags, dentry** result) {
  path p;
  int err = kern_path(name, flags, &p);
  *result = err ? nullptr : p.dentry;
  if (!err) path_put(&p);
  return err;
}

KTEST(namei, components_dots_and_trailing_slashes) {
  walk_tree t;
  struct {
    const char* name;
    u32 flags;
    int err;
    dentry* want;
  } cases[] = {
      {"/", 0, 0, t.m.root()},
      {"a/b", 0, 0, t.b},
      {"/a//b/", 0, 0, t.b},
      {"a/./b/..", 0, 0, t.a},
      {"/..", 0, 0, t.m.root()},
      {"a/../../..", 0, 0, t.m.root()},
      {"a/f", 0, 0, t.f},
      {"a/f/", 0, -ENOTDIR, nullptr},
      {"a/f/.", 0, -ENOTDIR, nullptr},
      {"a/f/..", 0, -ENOTDIR, nullptr},
      {"a/f", WALK_DIRECTORY, -ENOTDIR, nullptr},
      {"a/missing", 0, -ENOENT, nullptr},
      {"a/missing/b", 0, -ENOENT, nullptr},
      {"", 0, -ENOENT, nullptr},
      {"", WALK_EMPTY, 0, t.m.root()},
  };
  for (auto& c : cases) {
    dentry* got;
    KEXPECT_EQ(walk(c.name, c.flags, &got), c.err);
    KEXPECT(got == c.want);
  }
  // The working directory is the start of relative names.
  path pa = {t.m.mnt, t.a};
  set_fs_pwd(t.root.fs, &pa);
  dentry* got;
  KEXPECT_EQ(walk("b/../f", 0, &got), 0);
  KEXPECT(got == t.f);
}

KTEST(namei, name_copies_and_their_limits) {
  ktest::ramfs_type();
  ktest::kernel_args args;
  char* name = args.buffer(PATH_MAX + 1);
  struct {
    u32 len;
    long err;
    u8 separate;
  } cases[] = {{EMBEDDED_NAME_MAX - 1, 0, 0}, {EMBEDDED_NAME_MAX, 0, 1}, {4095, 0, 1}, {4096, -ENAMETOOLONG, 0}};
  for (auto& c : cases) {
    memset(name, 'x', PATH_MAX + 1);
    name[c.len] = 0;
    pathname_record* r = getname(ktest::kernel_args::addr(name));
    KEXPECT_EQ(IS_ERR(r) ? PTR_ERR(r) : 0, c.err);
    if (IS_ERR(r)) continue;
    KEXPECT_EQ(r->separate, c.separate);
    KEXPECT_EQ(strlen(r->name), size_t{c.len});
    final_putname(r);
  }
  // Kernel names have the same limit.
  ktest::ramfs_mount m;
  ktest::rooted_at root{m.mnt};
  path p;
  memset(name, '/', PATH_MAX + 1);
  name[4095] = 0;
  KEXPECT_EQ(kern_path(name, 0, &p), 0);
  KEXPECT(p.dentry == m.root());
  path_put(&p);
  name[4095] = '/';
  name[4096] = 0;
  KEXPECT_EQ(kern_path(name, 0, &p), -ENAMETOOLONG);
  int empty = 0;
  pathname_record* r = getname_flags(args(""), 0, &empty);
  KEXPECT_EQ(PTR_ERR(r), -ENOENT);
  KEXPECT_EQ(empty, 1);
}

KTEST(namei, permission_by_owner_group_and_others) {
  walk_tree t;
  if (!cred_jar) cred_init();
  inode* inode = t.f->d_inode;
  cred* c = prepare_creds();
  c->fsuid = make_kuid(c->user_ns, 1000);
  c->fsgid = make_kgid(c->user_ns, 1000);
  c->cap_effective = CAP_EMPTY_SET;
  const cred* old = override_creds(c);
  struct {
    u16 mode;
    u32 uid, gid;
    int mask;
    int err;
  } cases[] = {
      {0600, 1000, 0, MAY_READ | MAY_WRITE, 0},
      {0060, 1000, 1000, MAY_READ, -EACCES},  // the owner bits decide for the owner
      {0060, 0, 1000, MAY_READ | MAY_WRITE, 0},
      {0604, 0, 0, MAY_READ, 0},
      {0604, 0, 0, MAY_WRITE, -EACCES},
      {0755, 0, 0, MAY_EXEC, 0},
      {0644, 0, 0, MAY_EXEC, -EACCES},
  };
  for (auto& cs : cases) {
    inode->i_mode = static_cast<u16>(S_IFREG | cs.mode);
    inode->i_uid = make_kuid(c->user_ns, cs.uid);
    inode->i_gid = make_kgid(c->user_ns, cs.gid);
    KEXPECT_EQ(inode_permission(inode, cs.mask), cs.err);
  }
  inode->i_mode = S_IFREG | 0666;
  inode->i_flags |= S_IMMUTABLE;
  KEXPECT_EQ(inode_permission(inode, MAY_WRITE), -EACCES);
  inode->i_flags &= ~S_IMMUTABLE;
  // Search permission is checked on every directory passed.
  t.a->d_inode->i_mode = S_IFDIR | 0600;
  dentry* got;
  KEXPECT_EQ(walk("a/f", 0, &got), -EACCES);
  revert_creds(old);
  put_cred(c);
  // With the override capability the same walk passes.
  KEXPECT_EQ(walk("a/f", 0, &got), 0);
  t.m.sb()->s_flags |= MS_RDONLY;
  KEXPECT_EQ(inode_permission(inode, MAY_WRITE), -EROFS);
  t.m.sb()->s_flags &= ~MS_RDONLY;
}

KTEST(namei, symbolic_links) {
  walk_tree t;
  ktest::kernel_args args;
  make_link(t.m.root(), "rel", args.buffer(8, "a/b"));
  make_link(t.a, "abs", args.buffer(8, "/a/f"));
  make_link(t.a, "up", args.buffer(8, ".."));
  dentry* got;
  KEXPECT_EQ(walk("rel", WALK_FOLLOW, &got), 0);
  KEXPECT(got == t.b);
  KEXPECT_EQ(walk("rel", 0, &got), 0);
  KEXPECT(S_ISLNK(got->d_inode->i_mode));
  KEXPECT_EQ(walk("rel/..", 0, &got), 0);  // links in the middle are always followed
  KEXPECT(got == t.a);
  KEXPECT_EQ(walk("a/abs", WALK_FOLLOW, &got), 0);
  KEXPECT(got == t.f);
  KEXPECT_EQ(walk("a/up/a/up/a/b", 0, &got), 0);
  KEXPECT(got == t.b);
  KEXPECT_EQ(walk("rel/", 0, &got), 0);  // a trailing slash follows the link
  KEXPECT(got == t.b);

  // A chain: c1 -> c2 -> ... -> c41 -> "a"; 40 links are followed, 41 are not.
  char names[42][8];
  for (int i = 0; i <= 41; i++) snprintf(names[i], sizeof(names[i]), "c%d", i);
  char to_a[] = "a";
  make_link(t.m.root(), names[41], to_a);
  for (int i = 40; i >= 1; i--) make_link(t.m.root(), names[i], names[i + 1]);
  KEXPECT_EQ(walk("c2", WALK_FOLLOW, &got), 0);
  KEXPECT(got == t.a);
  KEXPECT_EQ(walk("c1", WALK_FOLLOW, &got), -ELOOP);

  // Nesting: each body names the next link in the middle of a path.
  char nest[10][8];
  for (int i = 0; i < 10; i++) snprintf(nest[i], sizeof(nest[i]), "n%d/.", i + 1);
  make_link(t.m.root(), "n10", to_a);
  for (int i = 9; i >= 1; i--) {
    char name[8];
    snprintf(name, sizeof(name), "n%d", i);
    make_link(t.m.root(), name, nest[i]);
  }
  KEXPECT_EQ(walk("n3/.", 0, &got), 0);  // eight levels deep
  KEXPECT(got == t.a);
  KEXPECT_EQ(walk("n2/.", 0, &got), -ELOOP);
}

KTEST(namei, reading_and_protecting_links) {
  walk_tree t;
  if (!cred_jar) cred_init();
  ktest::kernel_args args;
  make_link(t.m.root(), "rel", args.buffer(8, "a/b"));
  char* buf = args.buffer(16);
  u32 ubuf = ktest::kernel_args::addr(buf);
  KEXPECT_EQ(sys_readlink(args("rel"), ubuf, 16), 3);
  KEXPECT_EQ(memcmp(buf, "a/b", 3), 0);
  KEXPECT_EQ(buf[3], 0);  // no NUL is added
  KEXPECT_EQ(sys_readlink(args("rel"), ubuf, 2), 2);
  // A link of 3000 in a sticky world-writable directory of 2000.
  t.a->d_inode->i_mode = S_IFDIR | 01777;
  t.a->d_inode->i_uid = kuid_t{2000};
  dentry* l = make_link(t.a, "l", args.buffer(8, "b"));
  l->d_inode->i_uid = kuid_t{3000};
  cred* c = prepare_creds();
  c->fsuid = kuid_t{1000};
  c->cap_effective = CAP_EMPTY_SET;
  const cred* old = override_creds(c);
  sysctl_protected_symlinks = 1;
  dentry* got;
  KEXPECT_EQ(walk("a/l", WALK_FOLLOW, &got), -EACCES);
  KEXPECT_EQ(walk("a/l/.", 0, &got), 0);  // in the middle of a path it is followed
  KEXPECT(got == t.b);
  sysctl_protected_symlinks = 0;
  KEXPECT_EQ(walk("a/l", WALK_FOLLOW, &got), 0);
  revert_creds(old);
  put_cred(c);
}

KTEST(namei, lookup_one_len_refuses_special_names) {
  walk_tree t;
  const char* bad[] = {"", ".", "..", "x/y"};
  mutex_lock(&t.a->d_inode->i_mutex);
  for (const char* name : bad) KEXPECT_EQ(PTR_ERR(lookup_one_len(name, t.a, static_cast<int>(strlen(name)))), -EACCES);
  KEXPECT_EQ(PTR_ERR(lookup_one_len("f\0g", t.a, 3)), -EACCES);
  dentry* d = lookup_one_len("f", t.a, 1);
  KEXPECT(d == t.f);
  dput(d);
  mutex_unlock(&t.a->d_inode->i_mutex);
}

}  // namespace
}  // namespace zelvo
