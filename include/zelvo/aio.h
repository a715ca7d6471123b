// I/O control blocks and asynchronous I/O: the kiocb that describes one
// read or write through a file's asynchronous operations, built on the
// caller's stack for synchronous transfers or allocated for the
// asynchronous I/O calls, whose contexts deliver completions as events in
// a ring mapped into the process.
#pragma once

#include <asm/atomic.h>
#include <zelvo/list.h>
#include <zelvo/rcupdate.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>
#include <zelvo/uio.h>
#include <zelvo/wait.h>
#include <zelvo/workqueue.h>

namespace zelvo {

struct eventfd_ctx;
struct file;
struct kioctx;
struct mm_struct;
struct page;
struct task_struct;

// A file operation's "queued: completes later through aio_complete" and
// "retry after a kick"; never seen by user space.
inline constexpr int EIOCBQUEUED = 529;
inline constexpr int EIOCBRETRY = 530;

inline constexpr u32 KIOCB_SYNC_KEY = 0xFFFFFFFFu;
// kiocb::ki_flags bits.
inline constexpr int KIF_KICKED = 1;
inline constexpr int KIF_CANCELLED = 2;

struct io_event {
  u64 data;
  u64 obj;
  s64 res;
  s64 res2;
};
static_assert(sizeof(io_event) == 32);

struct kiocb {
  list_head ki_run_list;
  u32 ki_flags;
  int ki_users;
  u32 ki_key;
  file* ki_filp;
  kioctx* ki_ctx;
  int (*ki_cancel)(kiocb* iocb, io_event* ev);
  ssize_t (*ki_retry)(kiocb* iocb);
  void (*ki_dtor)(kiocb* iocb);
  union {
    u32 user;
    task_struct* tsk;
  } ki_obj;
  u64 ki_user_data;
  s64 ki_pos;
  void* private_;
  u16 ki_opcode;
  size_t ki_nbytes;
  u32 ki_buf;
  size_t ki_left;
  iovec ki_inline_vec;
  iovec* ki_iovec;
  u32 ki_nr_segs;
  u32 ki_cur_seg;
  list_head ki_list;
  list_head ki_batch;
  eventfd_ctx* ki_eventfd;
};

inline bool is_sync_kiocb(const kiocb* iocb) { return iocb->ki_key == KIOCB_SYNC_KEY; }

// The synchronous block: users 1, the synchronous key, the caller waits.
void init_sync_kiocb(kiocb* iocb, file* f);
ssize_t wait_on_sync_kiocb(kiocb* iocb);

// Ends a request: 1 when it was released.
int aio_complete(kiocb* iocb, s32 res, s32 res2);
void kick_iocb(kiocb* iocb);
int aio_put_req(kiocb* iocb);

// ---- Contexts -------------------------------------------------------------------------

inline constexpr int AIO_RING_PAGES = 8;

struct aio_ring_info {
  u32 mmap_base;
  u32 mmap_size;
  page** ring_pages;
  spinlock ring_lock;
  long nr_pages;
  u32 nr;
  u32 tail;
  page* internal_pages[AIO_RING_PAGES];
};

struct kioctx {
  atomic_t users;
  int dead;
  mm_struct* mm;
  u32 user_id;
  hlist_node list;
  waitqueue_head wait;
  spinlock ctx_lock;
  int reqs_active;
  list_head active_reqs;
  list_head run_list;
  u32 max_reqs;
  aio_ring_info ring_info;
  delayed_work wq;
  rcu_head rcu_head;
};

// The shared ring header at the start of the mapping.
struct aio_ring {
  u32 id;
  u32 nr;
  u32 head;
  u32 tail;
  u32 magic;
  u32 compat_features;
  u32 incompat_features;
  u32 header_length;
};
inline constexpr u32 AIO_RING_MAGIC = 0xa10a10a1;

extern unsigned long aio_nr;
extern unsigned long aio_max_nr;

void exit_aio(mm_struct* mm);
int aio_setup();

s32 sys_io_setup(u32 nr_events, u32 ctxp);
s32 sys_io_destroy(u32 ctx);
s32 sys_io_getevents(u32 ctx_id, s32 min_nr, s32 nr, u32 events, u32 timeout);
s32 sys_io_submit(u32 ctx_id, s32 nr, u32 iocbpp);
s32 sys_io_cancel(u32 ctx_id, u32 iocb, u32 result);

}  // namespace zelvo
