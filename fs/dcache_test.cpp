// The dentry cache: name hashing, inline and external names, lookups by
// parent, and what the last reference and pruning do.
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>

#include "ktest_vfs.h"

namespace zelvo {
namespace {

KTEST(dcache, name_hash_values) {
  KEXPECT_EQ(full_name_hash("a", 1), 0x42f2u);
  KEXPECT_EQ(full_name_hash("ab", 2), 0x32408u);
  KEXPECT_EQ(full_name_hash("", 0), 0u);
}

KTEST(dcache, names_inline_up_to_35_bytes_and_survive_renames_between_kinds) {
  ktest::ramfs_mount m;
  char n35[36], n36[37];
  memset(n35, 'a', 35);
  n35[35] = 0;
  memset(n36, 'b', 36);
  n36[36] = 0;
  dentry* a = d_alloc_name(m.root(), n35);
  dentry* b = d_alloc_name(m.root(), n36);
  KASSERT(a && b);
  KEXPECT(a->d_name.name == a->d_iname);
  KEXPECT(b->d_name.name != b->d_iname);
  KEXPECT_EQ(ramfs_mknod(m.dir(), a, S_IFREG | 0644, 0), 0);
  d_rehash(a);
  d_rehash(b);
  d_move(a, b);  // a takes b's long name, b the short one
  KEXPECT_STREQ(a->d_name.name, n36);
  KEXPECT_EQ(a->d_name.len, 36u);
  KEXPECT_STREQ(b->d_name.name, n35);
  KEXPECT_EQ(b->d_name.len, 35u);
  hashed_name q = make_name(n36, 36);
  dentry* found = d_lookup(m.root(), &q);
  KEXPECT(found == a);
  dput(found);
  dput(b);
  simple_unlink(m.dir(), a);
  d_delete(a);
  dput(a);

  // Two inline names: the moved entry gets the target's name and length.
  dentry* s1 = d_alloc_name(m.root(), "ab");
  dentry* s2 = d_alloc_name(m.root(), "xyz");
  KEXPECT_EQ(ramfs_mknod(m.dir(), s1, S_IFREG | 0644, 0), 0);
  d_rehash(s1);
  d_rehash(s2);
  d_move(s1, s2);
  KEXPECT_STREQ(s1->d_name.name, "xyz");
  KEXPECT_EQ(s1->d_name.len, 3u);
  KEXPECT_EQ(s1->d_name.hash, full_name_hash("xyz", 3));
  dput(s2);
  simple_unlink(m.dir(), s1);
  d_delete(s1);
  dput(s1);
}

KTEST(dcache, lookup_keeps_to_the_parent_and_the_root_is_its_own_parent) {
  ktest::ramfs_mount m;
  KEXPECT_STREQ(m.root()->d_name.name, "/");
  KEXPECT_EQ(m.root()->d_name.hash, 0u);
  KEXPECT(IS_ROOT(m.root()));
  KEXPECT(d_ancestor(m.root(), m.root()) == nullptr);

  dentry* d1 = d_alloc_name(m.root(), "d1");
  KEXPECT_EQ(m.dir()->i_op->mkdir(m.dir(), d1, 0755), 0);
  d_rehash(d1);
  dentry* x = d_alloc_name(d1, "x");
  d_rehash(x);
  hashed_name q = make_name("x", 1);
  KEXPECT(d_lookup(m.root(), &q) == nullptr);
  dentry* found = d_lookup(d1, &q);
  KEXPECT(found == x);
  KEXPECT(d_ancestor(m.root(), x) == d1);
  KEXPECT(is_subdir(x, m.root()));
  dput(found);
  dput(x);  // negative and hashed: cached on the LRU
  KEXPECT(d_lookup(d1, &q) == x);
  dput(x);
  d_drop(x);
  KEXPECT(d_lookup(d1, &q) == nullptr);
  KEXPECT_EQ(simple_rmdir(m.dir(), d1), 0);
  d_delete(d1);
  dput(d1);
}

KTEST(dcache, pruning_gives_referenced_dentries_a_second_pass) {
  ktest::ramfs_mount m;
  dentry* d = d_alloc_name(m.root(), "cached");
  d_rehash(d);
  dput(d);
  KEXPECT_EQ(m.sb()->s_nr_dentry_unused, 1);
  KEXPECT(d->d_flags & DCACHE_REFERENCED);
  prune_dcache_sb(m.sb(), 1);
  KEXPECT_EQ(m.sb()->s_nr_dentry_unused, 1);
  KEXPECT(!(d->d_flags & DCACHE_REFERENCED));
  prune_dcache_sb(m.sb(), 1);
  KEXPECT_EQ(m.sb()->s_nr_dentry_unused, 0);
  hashed_name q = make_name("cached", 6);
  KEXPECT(d_lookup(m.root(), &q) == nullptr);
}

KTEST(dcache, invalidate_refuses_a_busy_directory_and_delete_keeps_a_lone_dentry_hashed) {
  ktest::ramfs_mount m;
  dentry* dir = d_alloc_name(m.root(), "dir");
  KEXPECT_EQ(m.dir()->i_op->mkdir(m.dir(), dir, 0755), 0);
  d_rehash(dir);
  dget(dir);
  KEXPECT_EQ(d_invalidate(dir), -EBUSY);
  dput(dir);
  dentry* neg = d_alloc_name(m.root(), "neg");
  d_rehash(neg);
  dget(neg);
  KEXPECT_EQ(d_invalidate(neg), 0);
  KEXPECT(d_unhashed(neg));
  dput(neg);
  dput(neg);

  dentry* f = d_alloc_name(m.root(), "f");
  KEXPECT_EQ(ramfs_mknod(m.dir(), f, S_IFREG | 0644, 0), 0);
  d_rehash(f);
  dput(f);  // only the pin is left
  KEXPECT_EQ(f->d_count, 1u);
  drop_nlink(f->d_inode);
  d_delete(f);
  KEXPECT(f->d_inode == nullptr);
  KEXPECT(!d_unhashed(f));
  dput(f);
  KEXPECT_EQ(simple_rmdir(m.dir(), dir), 0);
  d_delete(dir);
  dput(dir);
}

KTEST(dcache, subtree_walks_find_mount_points_and_free_what_is_unused) {
  ktest::ramfs_mount m;
  dentry* dir = d_alloc_name(m.root(), "dir");
  KEXPECT_EQ(m.dir()->i_op->mkdir(m.dir(), dir, 0755), 0);
  d_rehash(dir);
  dentry* deep = d_alloc_name(dir, "deep");
  KEXPECT_EQ(dir->d_inode->i_op->mkdir(dir->d_inode, deep, 0755), 0);
  d_rehash(deep);
  dentry* unused[2] = {d_alloc_name(deep, "n1"), d_alloc_name(dir, "n2")};
  for (dentry* d : unused) {
    d_rehash(d);
    dput(d);  // negative and cached
  }
  dentry* held = d_alloc_name(deep, "held");
  d_rehash(held);

  KEXPECT_EQ(have_submounts(m.root()), 0);
  deep->d_flags |= DCACHE_MOUNTED;
  KEXPECT_EQ(have_submounts(m.root()), 1);
  deep->d_flags &= ~DCACHE_MOUNTED;

  int unused_before = m.sb()->s_nr_dentry_unused;
  shrink_dcache_parent(m.root());
  KEXPECT_EQ(m.sb()->s_nr_dentry_unused, unused_before - 2);
  hashed_name q1 = make_name("n1", 2), qh = make_name("held", 4);
  KEXPECT(d_lookup(deep, &q1) == nullptr);
  dentry* again = d_lookup(deep, &qh);
  KEXPECT(again == held);
  dput(again);
  dput(held);
  dentry* dirs[] = {deep, dir};
  for (dentry* d : dirs) {
    inode* parent = d->d_parent->d_inode;
    KEXPECT_EQ(simple_rmdir(parent, d), 0);
    d_delete(d);
    dput(d);
  }
}

KTEST(dcache, materialise_refuses_loops_and_splices_disconnected_directories) {
  ktest::ramfs_mount m;
  dentry* a = d_alloc_name(m.root(), "a");
  KEXPECT_EQ(m.dir()->i_op->mkdir(m.dir(), a, 0755), 0);
  d_rehash(a);
  inode* dir = a->d_inode;
  dentry* below = d_alloc_name(a, "loop");
  ihold(dir);
  dentry* r = d_materialise_unique(below, dir);
  KEXPECT_EQ(PTR_ERR(r), -ELOOP);
  KEXPECT_EQ(atomic_read(&dir->i_count), 1);
  dput(below);

  // A directory known only by a file handle joins the tree under its name.
  inode* lost = ramfs_get_inode(m.sb(), m.dir(), S_IFDIR | 0755, 0);
  ihold(lost);
  dentry* anon = d_obtain_alias(lost);
  KASSERT(!IS_ERR(anon));
  KEXPECT(anon->d_flags & DCACHE_DISCONNECTED);
  dentry* named = d_alloc_name(m.root(), "found");
  r = d_materialise_unique(named, lost);
  KEXPECT(r == anon);
  KEXPECT(!(anon->d_flags & DCACHE_DISCONNECTED));
  KEXPECT(anon->d_parent == m.root());
  KEXPECT_STREQ(anon->d_name.name, "found");
  hashed_name q = make_name("found", 5);
  dentry* hit = d_lookup(m.root(), &q);
  KEXPECT(hit == anon);
  dput(hit);
  dput(named);
  d_drop(anon);  // not pinned like a created entry: let it go with its last reference
  dput(anon);
  dput(anon);
  KEXPECT_EQ(simple_rmdir(m.dir(), a), 0);
  d_delete(a);
  dput(a);
}

}  // namespace
}  // namespace zelvo
