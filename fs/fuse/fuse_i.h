// FUSE inside the kernel: the connection to a daemon, the requests queued
// on it, the inodes and open files that stand for the daemon's nodes.
#pragma once

#include <asm/atomic.h>
#include <zelvo/backing_dev.h>
#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/pipe.h>
#include <zelvo/rbtree.h>
#include <zelvo/rwsem.h>
#include <zelvo/spinlock.h>
#include <zelvo/wait.h>

#include "protocol.h"

namespace zelvo {

struct fasync_struct;

inline constexpr u32 FUSE_SUPER_MAGIC = 0x65735546;
inline constexpr u32 FUSE_DEFAULT_MAX_BACKGROUND = 12;
inline constexpr u32 FUSE_DEFAULT_CONGESTION_THRESHOLD = 9;
inline constexpr u32 FUSE_MAX_PAGES_PER_REQ = 32;
// Added to an inode's writectr while page writes are held off.
inline constexpr int FUSE_NOWRITE = -2147483647 - 1;
// Mount flags.
inline constexpr u32 FUSE_DEFAULT_PERMISSIONS = 1 << 0;
inline constexpr u32 FUSE_ALLOW_OTHER = 1 << 1;

enum fuse_req_state : int {
  FUSE_REQ_INIT = 0,
  FUSE_REQ_PENDING = 1,
  FUSE_REQ_READING = 2,
  FUSE_REQ_SENT = 3,
  FUSE_REQ_WRITING = 4,
  FUSE_REQ_FINISHED = 5,
};

struct fuse_arg {
  u32 size;
  void* value;
};

struct fuse_in {
  fuse_in_header h;
  u32 numargs;
  fuse_arg args[3];
};

struct fuse_out {
  fuse_out_header h;
  bool argvar;
  u32 numargs;
  fuse_arg args[3];
};

struct fuse_conn;
struct fuse_file;
struct export_operations;

// The bytes of one request page that carry data.
struct fuse_page_desc {
  u32 length;
  u32 offset;
};

struct fuse_req {
  list_head list;
  // Page writes: link on the inode's writepages list.
  list_head writepages_entry;
  list_head intr_entry;
  atomic_t count;
  u64 intr_unique;
  bool isreply, force, aborted, background, interrupted, locked, waiting;
  int state;
  fuse_in in;
  fuse_out out;
  waitqueue_head waitq;
  // Storage that must outlive the caller's stack frame.
  union {
    struct {
      fuse_init_in in;  // the reply is stored over it (fuse_init_out)
      u8 rest[sizeof(fuse_init_out) - sizeof(fuse_init_in)];
    } init;
    struct {
      fuse_release_in in;
      path p;
    } release;
    fuse_forget_in forget_in;
    fuse_read_in read_in;
    struct {
      fuse_write_in in;
      fuse_write_out out;
    } write;
    u8 notify_reply_in[40];
  } misc;
  fuse_file* ff;
  inode* inode;
  void (*end)(fuse_conn*, fuse_req*);
  fuse_file* stolen_file;
  // Pages that carry the last input (in_pages) or output (out_pages)
  // argument, each with the part of it that holds data; room for
  // max_pages. A request for at most one page uses the inline slot.
  page** pages;
  fuse_page_desc* page_descs;
  u32 max_pages;
  u32 num_pages;
  page* inline_pages[1];
  fuse_page_desc inline_page_descs[1];
  bool in_pages, out_pages;
  // Output pages: what the reply leaves short reads as zeros.
  bool page_zeroing;
  // Output pages may be replaced in the page cache by whole pages the
  // daemon moves in from a pipe.
  bool page_replace;
  // The attribute version a read started under.
  u64 attr_ver;
};

struct fuse_forget_link {
  fuse_forget_one forget_one;
  fuse_forget_link* next;
};

struct fuse_conn {
  spinlock lock;
  mutex inst_mutex;
  atomic_t count;
  u32 user_id, group_id;
  u32 flags;
  u32 max_read, max_write;
  waitqueue_head waitq;
  list_head pending, processing, io;
  u64 khctr;
  u32 max_background, congestion_threshold, num_background, active_background;
  list_head bg_queue;
  list_head interrupts;
  fuse_forget_link forget_list_head;
  fuse_forget_link* forget_list_tail;
  int forget_batch;
  int blocked;
  waitqueue_head blocked_waitq;
  waitqueue_head reserved_req_waitq;
  // Descriptors of the device that asked for SIGIO when work arrives.
  fasync_struct* fasync;
  u64 reqctr;
  int connected;
  // Learnt once, never cleared.
  bool conn_error, conn_init, async_read, atomic_o_trunc, export_support, bdi_initialized;
  bool no_fsync, no_fsyncdir, no_flush, no_setxattr, no_getxattr, no_listxattr, no_removexattr;
  bool no_lock, no_access, no_create, no_interrupt, no_bmap, no_poll, big_writes, dont_mask;
  bool no_flock, no_fallocate, auto_inval_data, do_readdirplus, readdirplus_auto;
  atomic_t num_waiting;
  u32 minor;
  backing_dev_info bdi;
  list_head entry;
  u32 dev;
  dentry* ctl_dentry[5];
  int ctl_ndents;
  u32 scramble_key[4];
  u64 attr_version;
  void (*release)(fuse_conn*);
  super_block* sb;
  rw_semaphore killsb;
  // Open files waiting for a POLL notification, keyed by their kh.
  rb_root polled_files;
  // Block-device mounts: DESTROY, allocated at mount so that unmount can
  // always send it.
  fuse_req* destroy_req;
};

struct fuse_inode {
  inode vfs_inode;
  u64 nodeid;
  u64 nlookup;
  fuse_forget_link* forget;
  u64 i_time;
  u16 orig_i_mode;
  u64 orig_ino;
  u64 attr_version;
  list_head write_files;
  unsigned long state;
  // Page writes: all of them (queued or sent) on writepages, those not yet
  // sent on queued_writes; writectr counts the sent ones, with FUSE_NOWRITE
  // added while truncation or fsync holds new sends off; page_waitq wakes
  // when one ends.
  list_head writepages;
  list_head queued_writes;
  int writectr;
  waitqueue_head page_waitq;
};

inline constexpr int FUSE_I_ADVISE_RDPLUS = 0;

struct fuse_file {
  fuse_conn* fc;
  fuse_req* reserved_req;
  u64 kh;
  u64 fh;
  u64 nodeid;
  atomic_t count;
  u32 open_flags;
  list_head write_entry;
  // In the connection's polled_files while a poller waits for a wake-up.
  rb_node polled_node;
  waitqueue_head poll_wait;
  // Whole-file locks were taken through this file: RELEASE drops them.
  bool flock;
};

inline fuse_inode* get_fuse_inode(inode* i) { return container_of(i, fuse_inode, vfs_inode); }
inline fuse_conn* get_fuse_conn_super(super_block* sb) { return static_cast<fuse_conn*>(sb->s_fs_info); }
inline fuse_conn* get_fuse_conn(inode* i) { return get_fuse_conn_super(i->i_sb); }
inline u64 get_node_id(inode* i) { return get_fuse_inode(i)->nodeid; }

// ---- Requests and the device (dev.cpp) ----
fuse_req* fuse_request_alloc(u32 npages);
// The same without entering file-system reclaim (page writeback).
fuse_req* fuse_request_alloc_nofs(u32 npages);
void fuse_request_free(fuse_req* req);
fuse_req* fuse_get_req(fuse_conn* fc, u32 npages);
fuse_req* fuse_get_req_nofail_nopages(fuse_conn* fc, file* f);
void fuse_put_request(fuse_conn* fc, fuse_req* req);
void fuse_request_send(fuse_conn* fc, fuse_req* req);
void fuse_request_send_background(fuse_conn* fc, fuse_req* req);
// The same with fc->lock held by the caller and the connection known alive.
void fuse_request_send_background_locked(fuse_conn* fc, fuse_req* req);
void fuse_queue_forget(fuse_conn* fc, fuse_forget_link* forget, u64 nodeid, u64 nlookup);
fuse_forget_link* fuse_alloc_forget();
// One lookup of a node, through an open directory, whose reply the kernel
// could not use: the daemon's lookup count stays balanced.
void fuse_force_forget(file* f, u64 nodeid);
void fuse_abort_conn(fuse_conn* fc);
int fuse_dev_init();
void fuse_dev_cleanup();
extern const file_operations fuse_dev_operations;
// The connection a /dev/fuse descriptor is bound to, or none.
fuse_conn* fuse_get_conn(file* f);

// The copy engine (copy.cpp): one device read or write moves its bytes
// through this cursor over the daemon's buffer or over pipe buffers.
struct fuse_copy_state {
  bool write;  // toward the daemon: a device read
  u32 addr;    // the daemon's buffer: the next byte
  // Splice: the pipe and the buffers filled (device read) or taken out of
  // it to be consumed (device write); curbuf and taken say how far.
  pipe_inode_info* pipe;
  pipe_buf* pipebufs;
  u32 nr_segs;
  u32 curbuf;
  u32 taken;
  // Device write by splice with the move flag, into a request that allows
  // page replacement: whole pipe pages may become its pages.
  bool move_pages;
  fuse_conn* fc;
};
void fuse_copy_init_user(fuse_copy_state* cs, bool write, u32 addr);
void fuse_copy_init_pipe(fuse_copy_state* cs, bool write, pipe_inode_info* pipe, pipe_buf* bufs, u32 nr_segs);
// Moves size bytes between val and the cursor: 0, -EFAULT, or for pipes
// -EIO (no buffer slot left, or the data ran out) and -ENOMEM.
int fuse_copy_one(fuse_copy_state* cs, void* val, u32 size);
// The same for the request's pages: n bytes, each page holding the part
// its descriptor names.
int fuse_copy_pages(fuse_copy_state* cs, fuse_req* req, u32 n);
extern const pipe_buf_ops fuse_dev_pipe_buf_ops;

// The checks of a message's out-header against the bytes written:
// FUSE_OUT_REPLY, FUSE_OUT_NOTIFY (unique id 0), or -EINVAL.
enum { FUSE_OUT_REPLY = 0, FUSE_OUT_NOTIFY = 1 };
int fuse_check_out_header(const fuse_out_header* oh, u32 nbytes);
// The checks of a reply's length against what the request expects: 0 and
// the last argument shortened where variable, or -EINVAL.
int fuse_check_reply_len(fuse_out* out, u32 nbytes);
// A notification from the daemon (unique id 0) of size bytes after the
// header, read through cs: its result.
int fuse_notify(fuse_conn* fc, int code, u32 size, fuse_copy_state* cs);
// Queues a message that expects no reply, with the unique id it carries:
// 0, or -ENODEV on a dead connection (the request is then dropped).
int fuse_queue_notify_reply(fuse_conn* fc, fuse_req* req);

// ---- Connections and the super block (inode.cpp) ----
void fuse_conn_init(fuse_conn* fc);
fuse_conn* fuse_conn_get(fuse_conn* fc);
void fuse_conn_put(fuse_conn* fc);
void fuse_conn_kill(fuse_conn* fc);
inode* fuse_iget(super_block* sb, u64 nodeid, u64 generation, fuse_attr* attr, u64 attr_valid, u64 attr_version);
void fuse_change_attributes(inode* inode, fuse_attr* attr, u64 attr_valid, u64 attr_version);
void fuse_change_attributes_common(inode* inode, fuse_attr* attr, u64 attr_valid);
u64 fuse_get_attr_version(fuse_conn* fc);
bool fuse_valid_type(u32 m);
u64 fuse_time_to_jiffies(u64 sec, u32 nsec);
int fuse_reverse_inval_inode(super_block* sb, u64 nodeid, s64 offset, s64 len);
// The inode of a node id in the inode cache, with a reference, or none.
inode* fuse_ilookup(super_block* sb, u64 nodeid);
extern mutex fuse_mutex;
// Every mounted connection, under fuse_mutex.
extern list_head fuse_conn_list;
int fuse_init();
// Undoes fuse_init: types, device, caches and sysfs directories go.
void fuse_exit();
// The two global limits an unprivileged daemon or owner may ask for.
extern u32 max_user_bgreq, max_user_congthresh;

// ---- File handles (export.cpp) ----
extern const export_operations fuse_export_operations;

// ---- The control file system (control.cpp) ----
int fuse_ctl_init();
void fuse_ctl_cleanup();
int fuse_ctl_add_conn(fuse_conn* fc);
void fuse_ctl_remove_conn(fuse_conn* fc);

// ---- Directories and attributes (dir.cpp) ----
void fuse_init_common(inode* inode);
void fuse_init_dir(inode* inode);
void fuse_init_symlink(inode* inode);
void fuse_invalidate_attr(inode* inode);
void fuse_invalidate_entry_cache(dentry* d);
bool fuse_allow_current_process(fuse_conn* fc);
int fuse_update_attributes(inode* inode, kstat* stat, file* f, bool* refreshed);
// One LOOKUP of name in the node: 0 with *ip the inode (none for a
// negative entry), or the error.
int fuse_lookup_name(super_block* sb, u64 nodeid, const hashed_name* name, fuse_entry_out* outarg, inode** ip);
int fuse_do_setattr(inode* inode, iattr* attr, file* f);
int fuse_reverse_inval_entry(super_block* sb, u64 parent_nodeid, u64 child_nodeid, const char* name, u32 len);
// Hands the entries of one READDIR reply to filldir: 0, or -EIO for a
// malformed entry.
int parse_dirfile(const char* buf, u32 nbytes, file* f, void* dstbuf, filldir_t filldir);
// The same for READDIRPLUS: entries after the first refused are skipped.
int parse_dirplusfile(const char* buf, u32 nbytes, file* f, void* dstbuf, filldir_t filldir, u64 attr_version = 0);
extern const dentry_operations fuse_dentry_operations;

// ---- Open files (file.cpp) ----
void fuse_init_file_inode(inode* inode);
fuse_file* fuse_file_alloc(fuse_conn* fc);
void fuse_file_free(fuse_file* ff);
// One more reference to an open-file record (fuse_file_put drops it).
fuse_file* fuse_file_get(fuse_file* ff);
// Releases a handle whose open could not be completed: RELEASE sent and
// waited for, the record freed.
void fuse_sync_release(fuse_file* ff, u32 flags);
// OPEN (OPENDIR) of the node: on success the file holds a new record.
int fuse_do_open(fuse_conn* fc, u64 nodeid, file* f, bool isdir);
int fuse_open_common(inode* inode, file* f, bool isdir);
void fuse_release_common(file* f, int opcode);
int fuse_fsync_common(file* f, s64 start, s64 end, int datasync, bool isdir);
void fuse_finish_open(inode* inode, file* f);
void fuse_read_fill(fuse_req* req, file* f, s64 pos, u32 count, int opcode);
// Raises the cached size to pos (renewing the attribute version): whether it grew.
bool fuse_write_update_size(inode* inode, s64 pos);
u64 fuse_lock_owner_id(fuse_conn* fc, void* id);
// Page writes held off (the caller holds the inode lock; waits until every
// sent one has finished) and let go again; the __ form runs with fc->lock
// held. fuse_flush_writepages sends the queued ones (fc->lock held).
void fuse_set_nowrite(inode* inode);
void fuse_release_nowrite(inode* inode);
void __fuse_release_nowrite(inode* inode);
void fuse_flush_writepages(inode* inode);
// Waits until no page write of the inode is queued or in flight.
void fuse_wait_page_writes(inode* inode);

// ---- Locks, ioctl, poll, fallocate, bmap (fileops.cpp) ----
int fuse_file_lock(file* f, int cmd, file_lock* fl);
int fuse_file_flock(file* f, int cmd, file_lock* fl);
s32 fuse_file_ioctl(file* f, u32 cmd, u32 arg);
s32 fuse_file_compat_ioctl(file* f, u32 cmd, u32 arg);
s32 fuse_dir_ioctl(file* f, u32 cmd, u32 arg);
s32 fuse_dir_compat_ioctl(file* f, u32 cmd, u32 arg);
// The common ioctl engine: the command's result or an error.
s32 fuse_do_ioctl(file* f, u32 cmd, u32 arg, u32 flags);
u32 fuse_file_poll(file* f, poll_table* wait);
s32 fuse_file_fallocate(file* f, int mode, s64 offset, s64 length);
u32 fuse_bmap(address_space* mapping, u32 block);
// The POLL notification: wakes the pollers of the file with this handle.
int fuse_notify_poll_wakeup(fuse_conn* fc, u64 kh);
// Takes a released file out of polled_files (lock held) and wakes its pollers.
void fuse_file_unpoll(fuse_conn* fc, fuse_file* ff);
// Wakes every registered poller (abort, device release); lock held.
void fuse_wake_all_pollers(fuse_conn* fc);

// Fills a request with its opcode, node and one input and one output
// argument (a size of 0 leaves either out).
void fuse_req_one(fuse_req* req, u32 opcode, u64 nodeid, u32 in_size, const void* in, u32 out_size, void* out);
// Sends a request, waits for the reply and drops the request: its error.
int fuse_send_put(fuse_conn* fc, fuse_req* req);

// Caller identity as the request header carries it.
void fuse_req_init_context(fuse_req* req);

}  // namespace zelvo
