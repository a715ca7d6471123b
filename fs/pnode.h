// Mount trees inside the VFS core: walking, attaching, copying and
// unmounting them, and propagation between peers and slaves.
#pragma once

#include <zelvo/list.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/mount.h>

namespace zelvo {

// Copy flags of clone_mnt and copy_tree.
inline constexpr int COPY_EXPIRE = 0x1;
inline constexpr int COPY_SLAVE = 0x2;
inline constexpr int COPY_ALL = 0x4;
inline constexpr int COPY_MAKE_SHARED = 0x8;
inline constexpr int COPY_PRIVATE = 0x10;
inline constexpr int COPY_SHARED_TO_SLAVE = 0x20;
inline constexpr int COPY_UNPRIVILEGED = 0x40;

inline bool IS_MNT_SHARED(const mount* m) { return m->mnt.mnt_flags & MNTF_SHARED; }
inline bool IS_MNT_SLAVE(const mount* m) { return m->mnt_master != nullptr; }
// Not yet committed to a namespace.
inline bool IS_MNT_NEW(const mount* m) { return !m->mnt_ns; }
inline bool IS_MNT_UNBINDABLE(const mount* m) { return m->mnt.mnt_flags & MNTF_UNBINDABLE; }
inline void CLEAR_MNT_SHARED(mount* m) { m->mnt.mnt_flags &= ~MNTF_SHARED; }
inline void set_mnt_shared(mount* m) {
  m->mnt.mnt_flags &= ~MNTF_SHARED_MASK;
  m->mnt.mnt_flags |= MNTF_SHARED;
}
inline bool mnt_has_parent(const mount* m) { return m != m->mnt_parent; }
// Whether the mount belongs to the current task's namespace.
inline bool check_mnt(mount* m) { return our_mnt(&m->mnt); }

inline mount* next_peer(mount* p) { return list_entry(p->mnt_share.next, mount, mnt_share); }
inline mount* first_slave(mount* p) { return list_entry(p->mnt_slave_list.next, mount, mnt_slave); }
inline mount* next_slave(mount* p) { return list_entry(p->mnt_slave.next, mount, mnt_slave); }

// A list head that starts empty where it is declared.
struct local_list : list_head {
  local_list() { next = prev = this; }
  local_list(const local_list&) = delete;
  local_list& operator=(const local_list&) = delete;
};

// The pre-order successor of p inside the tree of root, or null.
mount* next_mnt(mount* p, mount* root);

// ---- Hash and namespace events (namespace.cpp) ----

list_head* mnt_hash_bucket(vfsmount* parent, dentry* d);
// Clears the dentry's mounted-on flag unless some mount still sits on it.
void dentry_reset_mounted(dentry* d);
// Records a change of the namespace's tree and wakes its pollers.
void touch_mnt_namespace(mnt_namespace* ns);
// Publishes the current change counter to the namespace, if it differs.
void __touch_mnt_namespace(mnt_namespace* ns);
// Counts an unmount in the global change counter.
void mnt_event_inc();
int mnt_get_writers(mount* mnt);
// Makes the mount read-only unless a writer holds it (-EBUSY).
int mnt_make_readonly(mount* mnt);
void __mnt_unmake_readonly(mount* mnt);

// ---- Trees (namespace_tree.cpp) ----

int lock_mount(path* p);
void unlock_mount(path* p);
void mnt_set_mountpoint(mount* parent, dentry* d, mount* child);
void attach_mnt(mount* mnt, path* p);
void detach_mnt(mount* mnt, path* old_path);
void commit_tree(mount* mnt);
int attach_recursive_mnt(mount* source, path* dest, path* parent_path);
int graft_tree(mount* mnt, path* p);
int do_add_mount(mount* newmnt, path* p, int mnt_flags);
mount* clone_mnt(mount* old, dentry* root, int flag);
mount* copy_tree(mount* mnt, dentry* d, int flag);
void umount_tree(mount* mnt, int propagate, list_head* kill);
void release_mounts(list_head* head);

// ---- Propagation (pnode.cpp) ----

mount* propagation_next(mount* m, mount* origin);
void change_mnt_propagation(mount* mnt, unsigned long type);
int propagate_mnt(mount* dest_mnt, dentry* dest_dentry, mount* source_mnt, list_head* tree_list);
int propagate_mount_busy(mount* mnt, int refcnt);
int propagate_umount(list_head* list);
int invent_group_ids(mount* mnt, bool recurse);
void cleanup_group_ids(mount* mnt, mount* end);
bool is_path_reachable(mount* mnt, dentry* d, const path* root);
int get_dominating_id(mount* mnt, const path* root);

}  // namespace zelvo
