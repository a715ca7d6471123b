// The automount file system: instances whose directories trigger mounts by
// a user-space daemon, answered through the pipe given at mount, the root
// directory's ioctls and /dev/autofs.
#pragma once

#include <asm/atomic.h>
#include <zelvo/completion.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>
#include <zelvo/wait.h>

namespace zelvo {

inline constexpr u32 AUTOFS_SUPER_MAGIC = 0x187;
inline constexpr u32 AUTOFS_SBI_MAGIC = 0x6D4A556D;
inline constexpr int AUTOFS_MIN_PROTO_VERSION = 3;
inline constexpr int AUTOFS_MAX_PROTO_VERSION = 5;
inline constexpr int AUTOFS_PROTO_SUBVERSION = 2;

inline constexpr u32 AUTOFS_TYPE_INDIRECT = 1;
inline constexpr u32 AUTOFS_TYPE_DIRECT = 2;
inline constexpr u32 AUTOFS_TYPE_OFFSET = 4;
inline constexpr bool autofs_type_trigger(u32 t) { return t == AUTOFS_TYPE_DIRECT || t == AUTOFS_TYPE_OFFSET; }

inline constexpr u32 AUTOFS_INF_EXPIRING = 1;
inline constexpr u32 AUTOFS_INF_PENDING = 4;

inline constexpr int AUTOFS_EXP_IMMEDIATE = 1;
inline constexpr int AUTOFS_EXP_LEAVES = 2;

enum autofs_notify { NFY_NONE, NFY_MOUNT, NFY_EXPIRE };

// Packet types.
inline constexpr int autofs_ptype_missing = 0;
inline constexpr int autofs_ptype_expire = 1;
inline constexpr int autofs_ptype_expire_multi = 2;
inline constexpr int autofs_ptype_missing_indirect = 3;
inline constexpr int autofs_ptype_expire_indirect = 4;
inline constexpr int autofs_ptype_missing_direct = 5;
inline constexpr int autofs_ptype_expire_direct = 6;

struct autofs_packet_hdr {
  s32 proto_version;
  s32 type;
};
struct autofs_packet_missing {
  autofs_packet_hdr hdr;
  u32 token;
  s32 len;
  char name[NAME_MAX + 1];
};
struct autofs_packet_expire {
  autofs_packet_hdr hdr;
  s32 len;
  char name[NAME_MAX + 1];
};
struct autofs_packet_expire_multi {
  autofs_packet_hdr hdr;
  u32 token;
  s32 len;
  char name[NAME_MAX + 1];
};
struct autofs_v5_packet {
  autofs_packet_hdr hdr;
  u32 token;
  u32 dev;
  u64 ino;
  u32 uid, gid, pid, tgid, len;
  char name[NAME_MAX + 1];
  u32 pad;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(autofs_packet_missing) == 272 && sizeof(autofs_packet_expire) == 268);
static_assert(sizeof(autofs_packet_expire_multi) == 272 && sizeof(autofs_v5_packet) == 304);
static_assert(__builtin_offsetof(autofs_v5_packet, ino) == 16 && __builtin_offsetof(autofs_v5_packet, name) == 44);

struct autofs_sbi;

struct autofs_info {
  dentry* d;
  u32 flags;
  completion expire_complete;
  list_head active;
  int active_count;
  list_head expiring;
  autofs_sbi* sbi;
  unsigned long last_used;
  atomic_t count;
  u32 uid, gid;
};

struct autofs_wait {
  waitqueue_head queue;
  autofs_wait* next;
  u32 token;
  hashed_name name;
  u32 dev;
  u64 ino;
  u32 uid, gid, pid, tgid;
  s32 status;
  u32 waiters;
};

struct autofs_sbi {
  u32 magic;
  int pipefd;
  file* pipe;
  s32 daemon_pgrp;
  int catatonic;
  int version;
  int sub_version;
  int min_proto, max_proto;
  unsigned long expire_timeout;
  u32 type;
  super_block* sb;
  mutex wq_mutex;
  mutex pipe_mutex;
  spinlock fs_lock;
  autofs_wait* waits;
  spinlock lookup_lock;
  list_head active_list;
  list_head expiring_list;
};

template <typename T> T* autofs_err(long error) { return static_cast<T*>(ERR_PTR(error)); }

inline autofs_sbi* autofs4_sbi(super_block* sb) { return static_cast<autofs_sbi*>(sb->s_fs_info); }
inline autofs_info* autofs4_dentry_ino(dentry* d) { return static_cast<autofs_info*>(d->d_fsdata); }

// The daemon's process group (and everyone while catatonic) may change the tree.
bool autofs4_oz_mode(autofs_sbi* sbi);

// inode.cpp
inode* autofs4_get_inode(super_block* sb, u16 mode);
autofs_info* autofs4_new_ino(autofs_sbi* sbi);
void autofs4_clean_ino(autofs_info* ino);
void autofs4_free_ino(autofs_info* ino);
extern const dentry_operations autofs4_dentry_operations;
extern const inode_operations autofs4_dir_inode_operations;
extern const inode_operations autofs4_symlink_inode_operations;
extern const file_operations autofs4_root_operations;
extern const file_operations autofs4_dir_operations;
bool is_autofs4_dentry(dentry* d);
int autofs4_fill_super(super_block* s, void* data, int silent);
void autofs4_kill_sb(super_block* sb);

// waitq.cpp
int autofs4_wait(autofs_sbi* sbi, dentry* d, autofs_notify notify);
int autofs4_wait_release(autofs_sbi* sbi, u32 token, int status);
void autofs4_catatonic_mode(autofs_sbi* sbi);
u32 autofs4_encode_dev(u32 dev);

// expire.cpp
int autofs4_expire_wait(dentry* d);
int autofs4_do_expire_multi(super_block* sb, vfsmount* mnt, autofs_sbi* sbi, int how);
int autofs4_expire_run(super_block* sb, vfsmount* mnt, autofs_sbi* sbi, u32 uaddr);
int autofs4_expire_multi(super_block* sb, vfsmount* mnt, autofs_sbi* sbi, u32 arg);
bool autofs4_may_umount(vfsmount* mnt);

// The pipe given by a daemon: a FIFO that can be written, switched to
// one packet per write.
int autofs_prepare_pipe(file* pipe);

// inode.cpp: start-up registers the control device and "autofs"; exit
// takes both back.
int init_autofs4_fs();
void exit_autofs4_fs();

// dev-ioctl.cpp
int autofs_dev_ioctl_init();
void autofs_dev_ioctl_exit();

}  // namespace zelvo
