// File-system event notification: listeners (groups) attach marks to
// inodes or mounts; file-system operations report events through one
// dispatch function, which hands a shared event record to every group
// whose marks want it. Groups act at once (directory notification) or
// queue events for a reader (inotify).
#pragma once

#include <asm/atomic.h>
#include <zelvo/fs.h>
#include <zelvo/idr.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>
#include <zelvo/wait.h>

namespace zelvo {

struct fasync_struct;
struct user_struct;
struct vfsmount;

// ---- Event bits -----------------------------------------------------------------------------

inline constexpr u32 FSN_ACCESS = 0x1;
inline constexpr u32 FSN_MODIFY = 0x2;
inline constexpr u32 FSN_ATTRIB = 0x4;
inline constexpr u32 FSN_CLOSE_WRITE = 0x8;
inline constexpr u32 FSN_CLOSE_NOWRITE = 0x10;
inline constexpr u32 FSN_OPEN = 0x20;
inline constexpr u32 FSN_MOVED_FROM = 0x40;
inline constexpr u32 FSN_MOVED_TO = 0x80;
inline constexpr u32 FSN_CREATE = 0x100;
inline constexpr u32 FSN_DELETE = 0x200;
inline constexpr u32 FSN_DELETE_SELF = 0x400;
inline constexpr u32 FSN_MOVE_SELF = 0x800;
inline constexpr u32 FSN_UNMOUNT = 0x2000;
inline constexpr u32 FSN_Q_OVERFLOW = 0x4000;
inline constexpr u32 FSN_IN_IGNORED = 0x8000;
inline constexpr u32 FSN_OPEN_PERM = 0x10000;
inline constexpr u32 FSN_ACCESS_PERM = 0x20000;
inline constexpr u32 FSN_EXCL_UNLINK = 0x4000000;
inline constexpr u32 FSN_EVENT_ON_CHILD = 0x8000000;
inline constexpr u32 FSN_DN_RENAME = 0x10000000;
inline constexpr u32 FSN_DN_MULTISHOT = 0x20000000;
inline constexpr u32 FSN_ISDIR = 0x40000000;
inline constexpr u32 FSN_ONESHOT = 0x80000000;

inline constexpr u32 FSN_CLOSE = FSN_CLOSE_WRITE | FSN_CLOSE_NOWRITE;
inline constexpr u32 FSN_MOVE = FSN_MOVED_FROM | FSN_MOVED_TO;
// Events a child reports to a watching parent.
inline constexpr u32 FSN_EVENTS_POSS_ON_CHILD = 0x303FF;
inline constexpr u32 FSN_PERM_EVENTS = FSN_OPEN_PERM | FSN_ACCESS_PERM;

// Event data kinds.
inline constexpr int FSNOTIFY_EVENT_NONE = 0;
inline constexpr int FSNOTIFY_EVENT_PATH = 1;
inline constexpr int FSNOTIFY_EVENT_INODE = 2;

// fsnotify_mark::flags.
inline constexpr u32 FSNOTIFY_MARK_FLAG_INODE = 0x1;
inline constexpr u32 FSNOTIFY_MARK_FLAG_VFSMOUNT = 0x2;
inline constexpr u32 FSNOTIFY_MARK_FLAG_OBJECT_PINNED = 0x4;
inline constexpr u32 FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY = 0x8;
inline constexpr u32 FSNOTIFY_MARK_FLAG_ALIVE = 0x10;

struct fsnotify_group;
struct fsnotify_mark;
struct fsnotify_event;

struct fsnotify_event_private_data {
  fsnotify_group* group;
  list_head event_list;
};

struct fsnotify_ops {
  bool (*should_send_event)(fsnotify_group* group, inode* to_tell, fsnotify_mark* inode_mark,
                            fsnotify_mark* vfsmount_mark, u32 mask, void* data, int data_type);
  int (*handle_event)(fsnotify_group* group, fsnotify_mark* inode_mark, fsnotify_mark* vfsmount_mark,
                      fsnotify_event* event);
  void (*free_group_priv)(fsnotify_group* group);
  void (*freeing_mark)(fsnotify_mark* mark, fsnotify_group* group);
  void (*free_event_priv)(fsnotify_event_private_data* priv);
};

struct inotify_group_private_data {
  spinlock idr_lock;
  idr idr;
  int last_wd;
  user_struct* user;
};

struct fsnotify_group {
  atomic_t refcnt;
  const fsnotify_ops* ops;
  mutex notification_mutex;
  list_head notification_list;
  waitqueue_head notification_waitq;
  u32 q_len;
  u32 max_events;
  u32 priority;
  mutex mark_mutex;
  atomic_t num_marks;
  list_head marks_list;
  fasync_struct* fsn_fa;
  union {
    void* priv;
    inotify_group_private_data inotify_data;
  };
};

struct fsnotify_mark {
  u32 mask;
  atomic_t refcnt;
  fsnotify_group* group;
  list_head g_list;
  spinlock lock;
  union {
    inode* i_inode;
    vfsmount* m_mnt;
  };
  hlist_node obj_list;
  list_head free_list;
  u32 ignored_mask;
  u32 flags;
  list_head destroy_list;
  void (*free_mark)(fsnotify_mark* mark);
};

struct fsnotify_event_holder {
  fsnotify_event* event;
  list_head event_list;
};

struct fsnotify_event {
  fsnotify_event_holder holder;
  spinlock lock;
  inode* to_tell;
  union {
    path path;
    inode* inode;
  };
  int data_type;
  atomic_t refcnt;
  u32 mask;
  u32 sync_cookie;
  char* file_name;
  size_t name_len;
  pid* tgid;
  list_head private_data_list;
};

// ---- Dispatch ---------------------------------------------------------------------------

int fsnotify(inode* to_tell, u32 mask, void* data, int data_is, const char* file_name, u32 cookie);
int __fsnotify_parent(path* p, dentry* d, u32 mask);
u32 fsnotify_get_cookie();
void __fsnotify_inode_delete(inode* inode);
void __fsnotify_vfsmount_delete(vfsmount* mnt);
void __fsnotify_update_child_dentry_flags(inode* inode);
void fsnotify_unmount_inodes(list_head* list);

// ---- Groups ------------------------------------------------------------------------------

fsnotify_group* fsnotify_alloc_group(const fsnotify_ops* ops);
void fsnotify_get_group(fsnotify_group* group);
void fsnotify_put_group(fsnotify_group* group);
void fsnotify_destroy_group(fsnotify_group* group);
int fsnotify_fasync(int fd, file* f, int on);

// ---- Marks -------------------------------------------------------------------------------

void fsnotify_init_mark(fsnotify_mark* mark, void (*free_mark)(fsnotify_mark*));
int fsnotify_add_mark(fsnotify_mark* mark, fsnotify_group* group, inode* inode, vfsmount* mnt, int allow_dups);
int fsnotify_add_mark_locked(fsnotify_mark* mark, fsnotify_group* group, inode* inode, vfsmount* mnt,
                             int allow_dups);
fsnotify_mark* fsnotify_find_inode_mark(fsnotify_group* group, inode* inode);
fsnotify_mark* fsnotify_find_vfsmount_mark(fsnotify_group* group, vfsmount* mnt);
void fsnotify_set_mark_mask_locked(fsnotify_mark* mark, u32 mask);
void fsnotify_set_mark_ignored_mask_locked(fsnotify_mark* mark, u32 mask);
void fsnotify_recalc_inode_mask(inode* inode);
void fsnotify_recalc_vfsmount_mask(vfsmount* mnt);
void fsnotify_duplicate_mark(fsnotify_mark* dst, fsnotify_mark* src);
void fsnotify_get_mark(fsnotify_mark* mark);
void fsnotify_put_mark(fsnotify_mark* mark);
void fsnotify_destroy_mark(fsnotify_mark* mark, fsnotify_group* group);
void fsnotify_destroy_mark_locked(fsnotify_mark* mark, fsnotify_group* group);
void fsnotify_clear_marks_by_group_flags(fsnotify_group* group, u32 flags);
void fsnotify_clear_marks_by_group(fsnotify_group* group);
void fsnotify_clear_inode_marks_by_group(fsnotify_group* group);
void fsnotify_clear_vfsmount_marks_by_group(fsnotify_group* group);
void fsnotify_clear_marks_by_inode(inode* inode);
void fsnotify_clear_marks_by_mount(vfsmount* mnt);

// ---- Queue ---------------------------------------------------------------------------------

using fsnotify_merge_t = fsnotify_event* (*)(list_head* list, fsnotify_event* event);
fsnotify_event* fsnotify_add_notify_event(fsnotify_group* group, fsnotify_event* event,
                                          fsnotify_event_private_data* priv, fsnotify_merge_t merge);
fsnotify_event* fsnotify_remove_notify_event(fsnotify_group* group);
fsnotify_event* fsnotify_peek_notify_event(fsnotify_group* group);
bool fsnotify_notify_queue_is_empty(fsnotify_group* group);
fsnotify_event_private_data* fsnotify_remove_priv_from_event(fsnotify_group* group, fsnotify_event* event);
void fsnotify_flush_notify(fsnotify_group* group);

// ---- Events ---------------------------------------------------------------------------------

fsnotify_event* fsnotify_create_event(inode* to_tell, u32 mask, void* data, int data_type, const char* name,
                                      u32 cookie, gfp_t gfp);
void fsnotify_get_event(fsnotify_event* event);
void fsnotify_put_event(fsnotify_event* event);
fsnotify_event_holder* fsnotify_alloc_event_holder();
void fsnotify_destroy_event_holder(fsnotify_event_holder* holder);
extern fsnotify_event* q_overflow_event;

// ---- Start-up (initcalls; the tests call them too) --------------------------------------------

int fsnotify_init();
int fsnotify_notification_init();
int fsnotify_mark_init();
int dnotify_init();
int inotify_user_setup();

// ---- Directory notification and inotify ------------------------------------------------------

inline constexpr u32 DN_ACCESS = 0x1;
inline constexpr u32 DN_MODIFY = 0x2;
inline constexpr u32 DN_CREATE = 0x4;
inline constexpr u32 DN_DELETE = 0x8;
inline constexpr u32 DN_RENAME = 0x10;
inline constexpr u32 DN_ATTRIB = 0x20;
inline constexpr u32 DN_MULTISHOT = 0x80000000;

extern int dir_notify_enable;
int fcntl_dirnotify(int fd, file* filp, u32 arg);
void dnotify_flush(file* filp, void* owner);

extern int inotify_max_user_instances;
extern int inotify_max_user_watches;
extern int inotify_max_queued_events;
s32 sys_inotify_init();
s32 sys_inotify_init1(u32 flags);
s32 sys_inotify_add_watch(u32 fd, u32 pathname, u32 mask);
s32 sys_inotify_rm_watch(u32 fd, s32 wd);

}  // namespace zelvo
