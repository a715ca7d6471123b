// The sysfs node tree: nodes, their name hash and order among siblings,
// active references, the add/remove transaction, and the directories of
// kernel objects with their removal, renaming and moving.
#include <zelvo/completion.h>
#include <zelvo/errno.h>
#include <zelvo/idr.h>
#include <zelvo/kobject.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

#include "sysfs.h"

namespace zelvo {

mutex sysfs_mutex;
spinlock sysfs_assoc_lock;
kmem_cache* sysfs_dir_cachep;

sysfs_dirent sysfs_root = {
    .s_count = {1},
    .s_active = {0},
    .s_parent = nullptr,
    .s_name = "",
    .s_rb = {},
    .u = {},
    .s_ns = nullptr,
    .s_hash = 0,
    .s_dir = {},
    .s_flags = SYSFS_DIR,
    .s_mode = S_IFDIR | 0555,
    .s_ino = 1,
    .s_iattr = nullptr,
};

namespace {

spinlock sysfs_ino_lock;
ida sysfs_ino_ida;

// ---- Inode numbers ----

int sysfs_alloc_ino(u32* pino) {
  int ino;
  for (;;) {
    spin_lock(&sysfs_ino_lock);
    int rc = ida_get_new_above(&sysfs_ino_ida, 2, &ino);
    spin_unlock(&sysfs_ino_lock);
    if (rc != -EAGAIN) {
      if (rc) return rc;
      break;
    }
    if (!ida_pre_get(&sysfs_ino_ida, GFP_KERNEL)) return -ENOMEM;
  }
  *pino = static_cast<u32>(ino);
  return 0;
}

void sysfs_free_ino(u32 ino) {
  spin_lock(&sysfs_ino_lock);
  ida_remove(&sysfs_ino_ida, static_cast<int>(ino));
  spin_unlock(&sysfs_ino_lock);
}

// ---- Order among siblings ----

// Orders (hash, tag, name) against a node: negative, 0 or positive.
int sysfs_name_compare(u32 hash, const void* ns, const char* name, const sysfs_dirent* sd) {
  if (hash != sd->s_hash) return hash < sd->s_hash ? -1 : 1;
  if (ns != sd->s_ns) return reinterpret_cast<uintptr_t>(ns) < reinterpret_cast<uintptr_t>(sd->s_ns) ? -1 : 1;
  return strcmp(name, sd->s_name);
}

// Links sd into its parent's children; -EEXIST when the key is taken.
int sysfs_link_sibling(sysfs_dirent* sd) {
  sysfs_dirent* parent = sd->s_parent;
  rb_node** link = &parent->s_dir.children.rb_node;
  rb_node* above = nullptr;
  while (*link) {
    sysfs_dirent* pos = rb_entry(*link, sysfs_dirent, s_rb);
    above = *link;
    int result = sysfs_name_compare(sd->s_hash, sd->s_ns, sd->s_name, pos);
    if (result < 0) link = &pos->s_rb.rb_left;
    else if (result > 0) link = &pos->s_rb.rb_right;
    else return -EEXIST;
  }
  rb_link_node(&sd->s_rb, above, link);
  rb_insert_color(&sd->s_rb, &parent->s_dir.children);
  if (sysfs_type(sd) == SYSFS_DIR) parent->s_dir.subdirs++;
  return 0;
}

void sysfs_unlink_sibling(sysfs_dirent* sd) {
  if (sysfs_type(sd) == SYSFS_DIR) sd->s_parent->s_dir.subdirs--;
  rb_erase(&sd->s_rb, &sd->s_parent->s_dir.children);
  RB_CLEAR_NODE(&sd->s_rb);
}

// A changed directory's saved times follow the change.
void sysfs_touch_parent(sysfs_dirent* parent) {
  if (!parent->s_iattr) return;
  iattr* ps = &parent->s_iattr->ia_iattr;
  ps->ia_ctime = ps->ia_mtime = current_kernel_time();
}

// Waits until no file operation runs on a removed node and none can start.
void sysfs_deactivate(sysfs_dirent* sd) {
  BUG_ON(!(sd->s_flags & SYSFS_FLAG_REMOVED));
  if (!(sysfs_type(sd) & SYSFS_ACTIVE_REF)) return;
  completion wait;
  init_completion(&wait);
  sd->u.completion = &wait;
  if (atomic_add_return(SD_DEACTIVATED_BIAS, &sd->s_active) != SD_DEACTIVATED_BIAS) wait_for_completion(&wait);
}

// Appends the path of sd below the root to buf ("/a/b").
void sysfs_pathname(sysfs_dirent* sd, char* buf) {
  if (!sd->s_parent) return;
  sysfs_pathname(sd->s_parent, buf);
  strlcat(buf, "/", PATH_MAX);
  strlcat(buf, sd->s_name, PATH_MAX);
}

bool ns_mismatch(const sysfs_dirent* parent, const void* ns) {
  return sysfs_ns_type(parent) ? !ns : ns != nullptr;
}

void warn_ns_mismatch(const sysfs_dirent* parent, const char* name) {
  printk(KERN_WARNING "sysfs: ns %s in '%s' for '%s'\n", sysfs_ns_type(parent) ? "required" : "invalid",
         parent->s_name, name);
}

int create_dir(kobject* kobj, sysfs_dirent* parent_sd, int ns_type, const void* ns, const char* name,
               sysfs_dirent** p_sd) {
  sysfs_dirent* sd = sysfs_new_dirent(name, S_IFDIR | 0755, SYSFS_DIR);
  if (!sd) return -ENOMEM;
  sd->s_flags |= static_cast<u16>(ns_type << SYSFS_NS_TYPE_SHIFT);
  sd->s_ns = ns;
  sd->s_dir.kobj = kobj;
  sysfs_addrm_txn txn;
  sysfs_addrm_start(&txn, parent_sd);
  int error = sysfs_add_one(&txn, sd);
  sysfs_addrm_finish(&txn);
  if (error) {
    sysfs_put(sd);
    return error;
  }
  *p_sd = sd;
  return 0;
}

// The namespace type of the object's children, checked against the
// registry.
int sysfs_read_ns_type(kobject* kobj) {
  const ns_type_operations* ops = kobj_child_ns_ops(kobj);
  if (!ops) return KOBJ_NS_TYPE_NONE;
  int type = ops->type;
  BUG_ON(type <= KOBJ_NS_TYPE_NONE || type >= KOBJ_NS_TYPES || !kobj_ns_type_registered(type));
  return type;
}

void remove_dir(sysfs_dirent* sd) {
  sysfs_addrm_txn txn;
  sysfs_addrm_start(&txn, sd->s_parent);
  sysfs_remove_one(&txn, sd);
  sysfs_addrm_finish(&txn);
}

}  // namespace

int sysfs_init_dir_cache() {
  if (sysfs_dir_cachep) return 0;
  // The inode-number allocator takes its layers from the ID layer cache.
  idr_init_cache();
  sysfs_dir_cachep = kmem_cache_create("sysfs_dir_cache", sizeof(sysfs_dirent), 0, 0, nullptr);
  return sysfs_dir_cachep ? 0 : -ENOMEM;
}

u32 sysfs_name_hash(const void* ns, const char* name) {
  u32 hash = 0;
  for (const char* p = name; *p; ++p) {
    u32 c = static_cast<u32>(static_cast<s32>(static_cast<s8>(*p)));
    hash = (hash + (c << 4) + (c >> 4)) * 11;
  }
  hash ^= (static_cast<u32>(reinterpret_cast<uintptr_t>(ns)) * 0x9E370001u) >> 1;
  hash &= 0x7FFFFFFF;
  // 0 and 1 are the positions of "." and "..", 0x7FFFFFFF the end.
  if (hash < 2) hash += 2;
  if (hash >= 0x7FFFFFFF) hash = 0x7FFFFFFE;
  return hash;
}

// ---- Active references ----

sysfs_dirent* sysfs_get_active(sysfs_dirent* sd) {
  if (!sd) return nullptr;
  for (;;) {
    int v = atomic_read(&sd->s_active);
    if (v < 0) return nullptr;
    if (atomic_cmpxchg(&sd->s_active, v, v + 1) == v) return sd;
  }
}

void sysfs_put_active(sysfs_dirent* sd) {
  if (!sd) return;
  if (atomic_dec_return(&sd->s_active) == SD_DEACTIVATED_BIAS) complete(sd->u.completion);
}

// ---- References and release ----

sysfs_dirent* sysfs_get(sysfs_dirent* sd) {
  if (sd) {
    WARN_ON(!atomic_read(&sd->s_count));
    atomic_inc(&sd->s_count);
  }
  return sd;
}

void sysfs_put(sysfs_dirent* sd) {
  if (sd && atomic_dec_return(&sd->s_count) == 0) release_sysfs_dirent(sd);
}

void release_sysfs_dirent(sysfs_dirent* sd) {
  // Releasing a node drops its parent's reference; the parent may go too.
  while (sd) {
    sysfs_dirent* parent = sd->s_parent;
    if (sysfs_type(sd) == SYSFS_KOBJ_LINK) sysfs_put(sd->s_symlink.target_sd);
    if (sysfs_type(sd) & SYSFS_COPY_NAME) kfree(sd->s_name);
    kfree(sd->s_iattr);
    sysfs_free_ino(sd->s_ino);
    kmem_cache_free(sysfs_dir_cachep, sd);
    sd = parent && atomic_dec_return(&parent->s_count) == 0 ? parent : nullptr;
  }
}

sysfs_dirent* sysfs_new_dirent(const char* name, u16 mode, u16 type) {
  if (sysfs_init_dir_cache()) return nullptr;
  char* dup_name = nullptr;
  if (type & SYSFS_COPY_NAME) {
    dup_name = kstrdup(name, GFP_KERNEL);
    if (!dup_name) return nullptr;
    name = dup_name;
  }
  auto* sd = static_cast<sysfs_dirent*>(kmem_cache_zalloc(sysfs_dir_cachep, GFP_KERNEL));
  if (!sd) {
    kfree(dup_name);
    return nullptr;
  }
  if (sysfs_alloc_ino(&sd->s_ino)) {
    kmem_cache_free(sysfs_dir_cachep, sd);
    kfree(dup_name);
    return nullptr;
  }
  atomic_set(&sd->s_count, 1);
  atomic_set(&sd->s_active, 0);
  RB_CLEAR_NODE(&sd->s_rb);
  sd->s_name = name;
  sd->s_mode = mode;
  sd->s_flags = type;
  return sd;
}

// ---- Add/remove transactions ----

void sysfs_addrm_start(sysfs_addrm_txn* txn, sysfs_dirent* parent_sd) {
  *txn = {};
  txn->parent_sd = parent_sd;
  mutex_lock(&sysfs_mutex);
}

int __sysfs_add_one(sysfs_addrm_txn* txn, sysfs_dirent* sd) {
  sysfs_dirent* parent = txn->parent_sd;
  if (ns_mismatch(parent, sd->s_ns)) {
    warn_ns_mismatch(parent, sd->s_name);
    return -EINVAL;
  }
  sd->s_hash = sysfs_name_hash(sd->s_ns, sd->s_name);
  sd->s_parent = sysfs_get(parent);
  int error = sysfs_link_sibling(sd);
  if (error) return error;
  sysfs_touch_parent(parent);
  return 0;
}

int sysfs_add_one(sysfs_addrm_txn* txn, sysfs_dirent* sd) {
  int error = __sysfs_add_one(txn, sd);
  if (error != -EEXIST) return error;
  auto* path = static_cast<char*>(kzalloc(PATH_MAX, GFP_KERNEL));
  if (path) {
    sysfs_pathname(txn->parent_sd, path);
    strlcat(path, "/", PATH_MAX);
    strlcat(path, sd->s_name, PATH_MAX);
  }
  WARN(1, KERN_WARNING "sysfs: cannot create duplicate filename '%s'\n", path ? path : sd->s_name);
  kfree(path);
  return error;
}

void sysfs_remove_one(sysfs_addrm_txn* txn, sysfs_dirent* sd) {
  BUG_ON(sd->s_flags & SYSFS_FLAG_REMOVED);
  sysfs_unlink_sibling(sd);
  sysfs_touch_parent(sd->s_parent);
  sd->s_flags |= SYSFS_FLAG_REMOVED;
  sd->u.removed_list = txn->removed;
  txn->removed = sd;
}

void sysfs_addrm_finish(sysfs_addrm_txn* txn) {
  // Waiting for running operations happens outside the mutex, so that a
  // running show or store may change the tree itself.
  mutex_unlock(&sysfs_mutex);
  while (sysfs_dirent* sd = txn->removed) {
    txn->removed = sd->u.removed_list;
    sysfs_deactivate(sd);
    sysfs_unmap_bin_file(sd);
    sysfs_put(sd);
  }
}

// ---- Searching ----

sysfs_dirent* sysfs_find_dirent(sysfs_dirent* parent, const void* ns, const char* name) {
  if (ns_mismatch(parent, ns)) {
    warn_ns_mismatch(parent, name);
    return nullptr;
  }
  u32 hash = sysfs_name_hash(ns, name);
  rb_node* node = parent->s_dir.children.rb_node;
  while (node) {
    sysfs_dirent* sd = rb_entry(node, sysfs_dirent, s_rb);
    int result = sysfs_name_compare(hash, ns, name, sd);
    if (result < 0) node = node->rb_left;
    else if (result > 0) node = node->rb_right;
    else return sd;
  }
  return nullptr;
}

sysfs_dirent* sysfs_get_dirent(sysfs_dirent* parent, const void* ns, const char* name) {
  mutex_lock(&sysfs_mutex);
  sysfs_dirent* sd = sysfs_get(sysfs_find_dirent(parent ? parent : &sysfs_root, ns, name));
  mutex_unlock(&sysfs_mutex);
  return sd;
}

int sysfs_hash_and_remove(sysfs_dirent* dir_sd, const void* ns, const char* name) {
  if (!dir_sd) {
    printk(KERN_WARNING "sysfs: can not remove '%s', no directory\n", name);
    return -ENOENT;
  }
  sysfs_addrm_txn txn;
  sysfs_addrm_start(&txn, dir_sd);
  sysfs_dirent* sd = sysfs_find_dirent(dir_sd, ns, name);
  if (sd) sysfs_remove_one(&txn, sd);
  sysfs_addrm_finish(&txn);
  return sd ? 0 : -ENOENT;
}

// ---- Directories of objects ----

int sysfs_create_subdir(kobject* kobj, const char* name, sysfs_dirent** p_sd) {
  return create_dir(kobj, kobj->sd, KOBJ_NS_TYPE_NONE, nullptr, name, p_sd);
}

int sysfs_create_dir(kobject* kobj) {
  BUG_ON(!kobj);
  sysfs_dirent* parent_sd = kobj->parent ? kobj->parent->sd : &sysfs_root;
  if (!parent_sd) return -ENOENT;
  int type = sysfs_read_ns_type(kobj);
  const void* ns = sysfs_ns_type(parent_sd) ? kobject_namespace(kobj) : nullptr;
  sysfs_dirent* sd;
  int error = create_dir(kobj, parent_sd, type, ns, kobject_name(kobj), &sd);
  if (!error) kobj->sd = sd;
  return error;
}

void sysfs_remove_subdir(sysfs_dirent* sd) { remove_dir(sd); }

void sysfs_remove_dir(kobject* kobj) {
  spin_lock(&sysfs_assoc_lock);
  sysfs_dirent* dir_sd = kobj->sd;
  kobj->sd = nullptr;
  spin_unlock(&sysfs_assoc_lock);
  if (!dir_sd) return;

  // Files and links go; child directories belong to their own objects.
  sysfs_addrm_txn txn;
  sysfs_addrm_start(&txn, dir_sd);
  rb_node* node = rb_first(&dir_sd->s_dir.children);
  while (node) {
    sysfs_dirent* sd = rb_entry(node, sysfs_dirent, s_rb);
    node = rb_next(node);
    if (sysfs_type(sd) != SYSFS_DIR) sysfs_remove_one(&txn, sd);
  }
  sysfs_addrm_finish(&txn);
  remove_dir(dir_sd);
}

// ---- Renaming and moving ----

int sysfs_rename(sysfs_dirent* sd, sysfs_dirent* new_parent_sd, const void* new_ns, const char* new_name) {
  mutex_guard guard(&sysfs_mutex);
  if (sd->s_parent == new_parent_sd && sd->s_ns == new_ns && !strcmp(sd->s_name, new_name)) return 0;
  if (sysfs_find_dirent(new_parent_sd, new_ns, new_name)) return -EEXIST;
  if (strcmp(sd->s_name, new_name)) {
    char* copy = kstrdup(new_name, GFP_KERNEL);
    if (!copy) return -ENOMEM;
    if (sysfs_type(sd) & SYSFS_COPY_NAME) kfree(sd->s_name);
    sd->s_name = copy;
  }
  sysfs_unlink_sibling(sd);
  sysfs_get(new_parent_sd);
  sysfs_put(sd->s_parent);
  sd->s_ns = new_ns;
  sd->s_hash = sysfs_name_hash(sd->s_ns, sd->s_name);
  sd->s_parent = new_parent_sd;
  sysfs_link_sibling(sd);
  return 0;
}

int sysfs_rename_dir(kobject* kobj, const char* new_name) {
  sysfs_dirent* sd = kobj->sd;
  if (!sd) return -ENOENT;
  sysfs_dirent* parent_sd = sd->s_parent;
  const void* new_ns = sysfs_ns_type(parent_sd) ? kobject_namespace(kobj) : nullptr;
  return sysfs_rename(sd, parent_sd, new_ns, new_name);
}

int sysfs_move_dir(kobject* kobj, kobject* new_parent_kobj) {
  sysfs_dirent* sd = kobj->sd;
  if (!sd) return -ENOENT;
  BUG_ON(!sd->s_parent);
  sysfs_dirent* new_parent_sd = new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : &sysfs_root;
  const void* new_ns = sysfs_ns_type(sd->s_parent) ? kobject_namespace(kobj) : nullptr;
  return sysfs_rename(sd, new_parent_sd, new_ns, sd->s_name);
}

}  // namespace zelvo
