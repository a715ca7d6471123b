// Lockless walks: conversions to the reference-counted mode, and walks on
// one CPU while the other renames and unlinks along the walked names.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_cpu.h>
#include <zelvo/mm.h>
#include <zelvo/namei.h>
#include <zelvo/open_calls.h>
#include <zelvo/printk.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>

#include "ktest_vfs.h"

namespace zelvo {
namespace {

// Every name of a directory hashes alike, so a look-up compares each
// sibling; hashing, comparing and revalidating pass a check point, where
// the other CPU runs in the middle of a lockless walk.
int same_hash(const dentry*, const inode*, hashed_name* name) {
  checkpoint();
  name->hash = 7;
  return 0;
}
int compare_at_checkpoint(const dentry*, const inode*, const dentry*, const inode*, u32 len, const char* str,
                          const hashed_name* name) {
  checkpoint();
  return !(len == name->len && !memcmp(str, name->name, len));
}

// Revalidation calls by mode; a directory may refuse the lockless mode.
struct reval_log {
  int lockless, counted;
  bool refuse_lockless;
};
reval_log revals;
int revalidate_at_checkpoint(dentry*, u32 flags) {
  checkpoint();
  if (flags & WALK_RCU) {
    ++revals.lockless;
    return revals.refuse_lockless ? -ECHILD : 1;
  }
  ++revals.counted;
  return 1;
}
const dentry_operations colliding_ops = {
    .d_revalidate = revalidate_at_checkpoint, .d_hash = same_hash, .d_compare = compare_at_checkpoint};

dentry* alloc_colliding(dentry* parent, const char* name) {
  hashed_name n = make_name(name, static_cast<u32>(strlen(name)));
  if (parent->d_flags & DCACHE_OP_HASH) n.hash = 7;  // the parent's hash
  dentry* d = d_alloc(parent, &n);
  d_set_d_op(d, &colliding_ops);
  return d;
}

// A directory or file that ramfs pins, with the colliding operations.
dentry* make_colliding(dentry* parent, const char* name, bool dir) {
  inode* pi = parent->d_inode;
  dentry* d = alloc_colliding(parent, name);
  int err = dir ? pi->i_op->mkdir(pi, d, 0755) : pi->i_op->create(pi, d, 0644, false);
  d_rehash(d);
  dput(d);
  return err ? nullptr : d;
}

// /lw/p/a/b/c/leaf and an empty /lw/q, each directory with two siblings
// that share the hash of every name.
struct race_tree {
  ktest::ramfs_mount m;
  ktest::rooted_at root{m.mnt};
  dentry* lw = make_colliding(m.root(), "lw", true);
  dentry* p = make_colliding(lw, "p", true);
  dentry* q = make_colliding(lw, "q", true);
  dentry* a = make_colliding(p, "a", true);
  dentry* b = make_colliding(a, "b", true);
  dentry* c = make_colliding(b, "c", true);
  dentry* leaf = make_colliding(c, "leaf", false);
  race_tree() {
    dentry* dirs[] = {lw, p, q, a, b, c};
    for (dentry* d : dirs) {
      make_colliding(d, "s1", true);
      make_colliding(d, "s2", true);
    }
  }
};

struct lookup_case {
  const char* name;
  bool may_exist;  // else the name never exists while the other CPU works
};

// What a walk gives: the expected dentry, no entry, or something else.
int walk_to(const char* name, dentry** got) {
  path res;
  int err = kern_path(name, 0, &res);
  *got = err ? nullptr : res.dentry;
  if (!err) path_put(&res);
  return err;
}

KTEST(namei_rcu, lockless_walks_convert_where_they_cannot_decide) {
  race_tree t;
  revals = {};
  dentry* got;
  // Cached names: revalidated lockless only, each component once.
  KEXPECT_EQ(walk_to("/lw/p/a/b/c/leaf", &got), 0);
  KEXPECT(got == t.leaf);
  KEXPECT_EQ(revals.lockless, 6);
  KEXPECT_EQ(revals.counted, 0);
  // A revalidation that cannot answer without blocking converts the walk,
  // which revalidates that dentry again with references and goes on.
  revals = {0, 0, true};
  KEXPECT_EQ(walk_to("/lw/p/a/b/c/leaf", &got), 0);
  KEXPECT(got == t.leaf);
  KEXPECT_EQ(revals.lockless, 1);
  KEXPECT_EQ(revals.counted, 6);
  // "..", a missing name and a trailing slash on a file, lockless.
  revals = {};
  struct {
    const char* name;
    int err;
    dentry* want;
  } cases[] = {{"/lw/p/a/b/c/../../b/c/./leaf", 0, t.leaf},
               {"/lw/p/a/../../..", 0, t.m.root()},
               {"/lw/p/a/missing/c", -ENOENT, nullptr},
               {"/lw/p/a/b/c/leaf/", -ENOTDIR, nullptr}};
  for (auto& c : cases) {
    KEXPECT_EQ(walk_to(c.name, &got), c.err);
    KEXPECT(got == c.want);
  }
  // Relative to a descriptor.
  ktest::own_files files;
  ktest::kernel_args args;
  int fd = sys_open(args("/lw/p/a"), O_RDONLY | O_DIRECTORY, 0);
  KASSERT(fd >= 0);
  path res;
  KEXPECT_EQ(user_path_at(fd, args("b/c/leaf"), 0, &res), 0);
  KEXPECT(res.dentry == t.leaf);
  path_put(&res);
  sys_close(static_cast<u32>(fd));
}

// The other CPU moves /lw/p/a to /lw/q/x and back and unlinks and relinks
// the leaf, with only dcache operations (they take no mutex and free
// nothing, so that CPU needs no task). Every walk must end on the leaf or
// find no entry; names that never exist must never be found.
struct mover {
  dentry* a;
  dentry* target;  // the other name of a: q/x, then p/a
  dentry* leaf;
  u32 stop;
  u32 rounds;
};

void move_and_unlink(void* arg) {
  auto* m = static_cast<mover*>(arg);
  while (!__atomic_load_n(&m->stop, __ATOMIC_ACQUIRE)) {
    d_move(m->a, m->target);
    checkpoint();
    d_drop(m->leaf);
    checkpoint();
    d_rehash(m->leaf);
    checkpoint();
    d_move(m->a, m->target);
    __atomic_fetch_add(&m->rounds, 1, __ATOMIC_RELEASE);
    checkpoint();
  }
}

KTEST(namei_rcu, walks_while_the_other_cpu_renames_and_unlinks) {
  race_tree t;
  mover mv{t.a, alloc_colliding(t.q, "x"), t.leaf, 0, 0};
  constexpr u32 order = __builtin_ctz(THREAD_SIZE) - PAGE_SHIFT;
  auto* stack = reinterpret_cast<thread_union*>(__get_free_pages(GFP_KERNEL, order));
  KASSERT(stack != nullptr);
  KASSERT(ktest::start_on_cpu(1, stack, move_and_unlink, &mv));
  const lookup_case cases[] = {{"/lw/p/a/b/c/leaf", true},
                               {"/lw/q/x/b/c/leaf", true},
                               {"/lw/p/a/b/c/../c/leaf", true},
                               {"/lw/p/x/b/c/leaf", false},
                               {"/lw/q/a/b/c/leaf", false}};
  int found = 0, missing = 0, wrong = 0, interleaved = 0;
  for (int i = 0; i < 3000; ++i) {
    const lookup_case& c = cases[i % 5];
    u32 before = __atomic_load_n(&mv.rounds, __ATOMIC_ACQUIRE);
    dentry* got;
    int err = walk_to(c.name, &got);
    interleaved += __atomic_load_n(&mv.rounds, __ATOMIC_ACQUIRE) != before;
    if (err == -ENOENT) {
      ++missing;
    } else if (!err && got == t.leaf && c.may_exist) {
      ++found;
    } else {
      ++wrong;
      printk("wrong walk of %s: %d %p\n", c.name, err, got);
    }
  }
  __atomic_store_n(&mv.stop, 1u, __ATOMIC_RELEASE);
  KEXPECT(ktest::wait_for_cpu(1, 10000000));
  free_pages(reinterpret_cast<unsigned long>(stack), order);
  dput(mv.target);
  KEXPECT_EQ(wrong, 0);
  KEXPECT(found > 0);
  KEXPECT(missing >= 1200);  // at least the names that never exist
  KEXPECT(interleaved > 100);
  // Everything is back in place.
  dentry* got;
  KEXPECT_EQ(walk_to("/lw/p/a/b/c/leaf", &got), 0);
  KEXPECT(got == t.leaf);
}

}  // namespace
}  // namespace zelvo
