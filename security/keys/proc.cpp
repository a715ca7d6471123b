// /proc/key-users: every user's key counts and quota use; and the quota
// sysctls under kernel/keys.
#include "internal.h"

#include <asm/bitops.h>

#include <zelvo/init.h>
#include <zelvo/panic.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/sysctl.h>
#include <zelvo/user_namespace.h>

namespace zelvo {

namespace {

void* proc_key_users_start(seq_file*, s64* pos) {
  spin_lock(&key_user_lock);
  rb_node* n = rb_first(&key_user_tree);
  for (s64 i = *pos; n && i > 0; --i) n = rb_next(n);
  return n;
}

void* proc_key_users_next(seq_file*, void* v, s64* pos) {
  (*pos)++;
  return rb_next(static_cast<rb_node*>(v));
}

void proc_key_users_stop(seq_file*, void*) { spin_unlock(&key_user_lock); }

int proc_key_users_show(seq_file* m, void* v) {
  auto* user = rb_entry(static_cast<rb_node*>(v), key_user, tree_link);
  seq_printf(m, "%5u: %5d %d/%d %d/%d %d/%d\n", from_kuid_munged(&init_user_ns, user->uid),
             atomic_read(&user->usage), atomic_read(&user->key_count), atomic_read(&user->instantiated_count),
             static_cast<int>(user->quota_keys), static_cast<int>(key_maxkeys(user->uid)),
             static_cast<int>(user->quota_bytes), static_cast<int>(key_maxbytes(user->uid)));
  return 0;
}

const seq_operations proc_key_users_ops = {
    .start = proc_key_users_start,
    .stop = proc_key_users_stop,
    .next = proc_key_users_next,
    .show = proc_key_users_show,
};

int proc_key_users_open(inode*, file* f) { return seq_open(f, &proc_key_users_ops); }

const file_operations proc_key_users_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = proc_key_users_open, .release = seq_release};

}  // namespace

int key_proc_init() {
  if (!proc_create("key-users", 0, nullptr, &proc_key_users_fops)) panic("Cannot create /proc/key-users\n");
  register_sysctl("kernel/keys", key_sysctls);
  return 0;
}
device_initcall(key_proc_init);

}  // namespace zelvo
