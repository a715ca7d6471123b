// The block journal of ext3 and ext4 volumes: a circular log of
// big-endian blocks (in a file of the volume or on a device of its own)
// that makes groups of metadata updates atomic. Updates run inside handles
// of the running transaction; a commit copies the transaction's buffers
// into the log, ends it with a commit block, and a checkpoint later writes
// the copies to their home blocks and moves the log tail past them.
#pragma once

#include <zelvo/buffer_head.h>
#include <zelvo/fs.h>
#include <zelvo/gfp.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>
#include <zelvo/timer.h>
#include <zelvo/wait.h>

namespace zelvo {

struct proc_dir_entry;
struct crypto_shash;

// ---- On-disk format (all big-endian) ----

inline constexpr u32 jbd2_magic_number = 0xC03B3998;

enum jbd2_block_type : u32 {
  jbd2_block_descriptor = 1,
  jbd2_block_commit = 2,
  jbd2_block_superblock_v1 = 3,
  jbd2_block_superblock_v2 = 4,
  jbd2_block_revoke = 5,
};

inline u32 jbd2_be32(const u8* p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}
inline u16 jbd2_be16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
inline void jbd2_put_be32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}
inline void jbd2_put_be16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}

// Big-endian integers as the log stores them, whatever the processor:
// read and assigned as host integers. Byte arrays keep every on-disk
// structure below free of padding and of alignment needs.
struct be16_field {
  u8 bytes[2];
  operator u16() const { return jbd2_be16(bytes); }
  be16_field& operator=(u16 v) {
    jbd2_put_be16(bytes, v);
    return *this;
  }
};
struct be32_field {
  u8 bytes[4];
  operator u32() const { return jbd2_be32(bytes); }
  be32_field& operator=(u32 v) {
    jbd2_put_be32(bytes, v);
    return *this;
  }
};
struct be64_field {
  u8 bytes[8];
  operator u64() const { return static_cast<u64>(jbd2_be32(bytes)) << 32 | jbd2_be32(bytes + 4); }
  be64_field& operator=(u64 v) {
    jbd2_put_be32(bytes, static_cast<u32>(v >> 32));
    jbd2_put_be32(bytes + 4, static_cast<u32>(v));
    return *this;
  }
};

// The header of every superblock, descriptor, commit and revoke block.
struct jbd2_block_header {
  be32_field hdr_magic;
  be32_field hdr_blocktype;  // jbd2_block_type
  be32_field hdr_sequence;   // the transaction's ID (unused in the superblock)
};

// The journal superblock, at the start of log block 0.
struct jbd2_disk_super {
  jbd2_block_header js_header;  // superblock_v1 or superblock_v2
  be32_field js_blocksize;
  be32_field js_total_blocks;     // blocks of the journal area
  be32_field js_first_log_block;  // first block of the log (0 is this one)
  be32_field js_tail_tid;         // the oldest transaction that may need replay
  be32_field js_tail_block;       // where it starts; 0: the log is empty
  be32_field js_errno;            // negative errno of an abort, 0 when clean
  be32_field js_feature_compat;
  be32_field js_feature_incompat;
  be32_field js_feature_ro_compat;
  u8 js_uuid[16];
  be32_field js_user_count;  // file systems sharing the journal
  u8 js_reserved_68[12];     // kept as the formatting tool wrote it
  u8 js_checksum_type;       // checksum_type_crc32c with csum_v2
  u8 js_reserved_81[171];
  be32_field js_checksum;    // with csum_v2: CRC32C of these 1024 bytes
  u8 js_users[48][16];       // UUIDs of the sharing file systems
};
inline constexpr u32 jbd2_super_size = 1024;
// The fewest log blocks (js_first_log_block up to js_total_blocks, the
// last one counted) a journal loads with: the room its transactions need.
inline constexpr u32 jbd2_min_log_blocks = 1024;
static_assert(sizeof(jbd2_disk_super) == jbd2_super_size);
static_assert(__builtin_offsetof(jbd2_disk_super, js_user_count) == 64);
static_assert(__builtin_offsetof(jbd2_disk_super, js_checksum_type) == 80);
static_assert(__builtin_offsetof(jbd2_disk_super, js_checksum) == 252);
static_assert(__builtin_offsetof(jbd2_disk_super, js_users) == 256);

inline constexpr u32 jbd2_feature_checksum = 0x1;  // compat
inline constexpr u32 jbd2_feature_revoke = 0x1;    // incompat
inline constexpr u32 jbd2_feature_64bit = 0x2;
inline constexpr u32 jbd2_feature_async_commit = 0x4;
inline constexpr u32 jbd2_feature_csum_v2 = 0x8;
inline constexpr u32 jbd2_known_compat = 0x1;
inline constexpr u32 jbd2_known_ro_compat = 0x0;
inline constexpr u32 jbd2_known_incompat = 0xF;
inline constexpr u8 checksum_type_crc32 = 1;
inline constexpr u8 checksum_type_crc32c = 4;

// One tag of a descriptor block. Its size on disk (j_tag_bytes) is 8, 12
// with 64-bit block numbers (tag_blocknr_high is present), and 2 more of
// zero padding with csum_v2: never touch more than that many bytes.
struct jbd2_block_tag {
  be32_field tag_blocknr;
  be16_field tag_checksum;  // csum_v2: half of the logged copy's CRC32C
  be16_field tag_flags;
  be32_field tag_blocknr_high;
};
static_assert(sizeof(jbd2_block_tag) == 12);

inline constexpr u16 tag_flag_escape = 1;
inline constexpr u16 tag_flag_same_uuid = 2;
inline constexpr u16 tag_flag_last_tag = 8;
// The UUID field after the first tag of a descriptor block.
inline constexpr u32 jbd2_tag_uuid_bytes = 16;

// With csum_v2, the last 4 bytes of every descriptor and revoke block.
struct jbd2_block_tail {
  be32_field tail_checksum;
};

struct jbd2_commit_header {
  jbd2_block_header cb_header;
  u8 cb_chksum_type;
  u8 cb_chksum_size;
  u8 cb_padding[2];
  be32_field cb_chksum[8];  // only element 0 is used
  be64_field cb_commit_sec;
  be32_field cb_commit_nsec;
};
static_assert(__builtin_offsetof(jbd2_commit_header, cb_chksum) == 16);
static_assert(__builtin_offsetof(jbd2_commit_header, cb_commit_sec) == 48);
static_assert(sizeof(jbd2_commit_header) == 60);

// A revoke block: this header, then 4- or 8-byte block numbers.
struct jbd2_revoke_header {
  jbd2_block_header rb_header;
  be32_field rb_count;  // bytes in use, this header included
};
static_assert(sizeof(jbd2_revoke_header) == 16);

// The on-disk structure at the start of a log block's bytes.
template <typename T>
inline T* jbd2_disk_at(void* data) {
  return static_cast<T*>(data);
}
template <typename T>
inline const T* jbd2_disk_at(const void* data) {
  return static_cast<const T*>(data);
}
// The tail at the end of a block of size bytes.
inline jbd2_block_tail* jbd2_tail_of(void* block, u32 size) {
  return static_cast<jbd2_block_tail*>(static_cast<void*>(static_cast<u8*>(block) + size - sizeof(jbd2_block_tail)));
}
inline const jbd2_block_tail* jbd2_tail_of(const void* block, u32 size) {
  return jbd2_tail_of(const_cast<void*>(block), size);
}

// ---- Journal status flags (j_status) ----

inline constexpr u32 jflag_unmount = 0x1;
inline constexpr u32 jflag_abort = 0x2;
inline constexpr u32 jflag_ack_err = 0x4;
inline constexpr u32 jflag_flushed = 0x8;
inline constexpr u32 jflag_loaded = 0x10;
inline constexpr u32 jflag_barrier = 0x20;
inline constexpr u32 jflag_abort_on_syncdata_err = 0x40;  // a failed ordered-data write stops the journal

// Transaction IDs compare modulo 2^32.
inline bool tid_gt(u32 x, u32 y) { return static_cast<s32>(x - y) > 0; }
inline bool tid_geq(u32 x, u32 y) { return static_cast<s32>(x - y) >= 0; }

// ---- In memory ----

struct jbd2_journal;

// A revoke record: copies of block rr_block logged by transactions up to
// rr_tid must not be replayed.
struct jbd2_revoke_record {
  list_head rr_hash;  // bucket of its table
  u32 rr_tid;
  u64 rr_block;
};
struct jbd2_revoke_table {
  u32 hash_size;  // buckets, a power of two
  u32 hash_shift;
  list_head* hash_table;
  u32 hash_records;  // records in all buckets: the revoke blocks they take
};

// Buffer state bits of the journal, above the block layer's own.
enum jbd2_buffer_bits : u32 {
  BHF_JBD = BHF_PRIVATE_START,          // a journal head is attached
  BHF_JWRITE = BHF_PRIVATE_START + 1,   // being written to the log
  BHF_FREED = BHF_PRIVATE_START + 2,    // truncated while its transaction committed
  BHF_REVOKED = BHF_PRIVATE_START + 3,  // a revoke of the block is recorded
  BHF_REVOKEVALID = BHF_PRIVATE_START + 4,  // BHF_REVOKED can be trusted
  BHF_JBDDIRTY = BHF_PRIVATE_START + 5,     // dirty, but written home only by the checkpoint
  BHF_STATE_LOCK = BHF_PRIVATE_START + 6,   // guards the journal head's fields
  BHF_HEAD_LOCK = BHF_PRIVATE_START + 7,    // guards attaching the journal head
  BHF_UNSHADOW = BHF_PRIVATE_START + 8,     // wake-up channel: the log copy is written
  BHF_VERIFIED = BHF_PRIVATE_START + 9,     // contents checked (the journal superblock)
};
inline bool buffer_jbd(const buffer_head* bh) { return bh_test(bh, BHF_JBD); }
inline bool buffer_jwrite(const buffer_head* bh) { return bh_test(bh, BHF_JWRITE); }
inline void set_buffer_jwrite(buffer_head* bh) { bh_set(bh, BHF_JWRITE); }
inline void clear_buffer_jwrite(buffer_head* bh) { bh_clear(bh, BHF_JWRITE); }
inline bool buffer_freed(const buffer_head* bh) { return bh_test(bh, BHF_FREED); }
inline void set_buffer_freed(buffer_head* bh) { bh_set(bh, BHF_FREED); }
inline void clear_buffer_freed(buffer_head* bh) { bh_clear(bh, BHF_FREED); }
inline bool buffer_revoked(const buffer_head* bh) { return bh_test(bh, BHF_REVOKED); }
inline void set_buffer_revoked(buffer_head* bh) { bh_set(bh, BHF_REVOKED); }
inline void clear_buffer_revoked(buffer_head* bh) { bh_clear(bh, BHF_REVOKED); }
inline bool test_clear_buffer_revoked(buffer_head* bh) { return bh_test_clear(bh, BHF_REVOKED); }
inline bool buffer_revokevalid(const buffer_head* bh) { return bh_test(bh, BHF_REVOKEVALID); }
inline void set_buffer_revokevalid(buffer_head* bh) { bh_set(bh, BHF_REVOKEVALID); }
inline bool test_set_buffer_revokevalid(buffer_head* bh) { return bh_test_set(bh, BHF_REVOKEVALID); }
inline bool buffer_jbddirty(const buffer_head* bh) { return bh_test(bh, BHF_JBDDIRTY); }
inline void set_buffer_jbddirty(buffer_head* bh) { bh_set(bh, BHF_JBDDIRTY); }
inline void clear_buffer_jbddirty(buffer_head* bh) { bh_clear(bh, BHF_JBDDIRTY); }
inline bool test_clear_buffer_jbddirty(buffer_head* bh) { return bh_test_clear(bh, BHF_JBDDIRTY); }
inline bool test_clear_buffer_dirty(buffer_head* bh) { return bh_test_clear(bh, BHF_DIRTY); }
inline bool buffer_verified(const buffer_head* bh) { return bh_test(bh, BHF_VERIFIED); }
inline void set_buffer_verified(buffer_head* bh) { bh_set(bh, BHF_VERIFIED); }

struct jbd2_transaction;

// The file system's hooks on a buffer's contents: on_frozen runs just
// before the contents are frozen for the log (a last chance to fill in a
// checksum), on_abort when an aborted journal drops a dirtied buffer.
struct jbd2_trigger_ops {
  void (*on_frozen)(jbd2_trigger_ops* triggers, buffer_head* bh, void* mapped_data, size_t size);
  void (*on_abort)(jbd2_trigger_ops* triggers, buffer_head* bh);
};

// The journal's record of one buffer it manages (bh->b_private points
// here): which transaction owns it and on which of its lists it sits,
// which transaction wants it next, which committed one must still write
// it home, and the frozen and committed copies of its contents.
struct jbd2_journal_head {
  buffer_head* b_bh;
  int b_jcount;        // references; under the head lock
  unsigned b_jlist;    // jbd2_buffer_list
  unsigned b_modified; // the owner dirtied it (a credit was charged)
  u8* b_frozen_data;     // contents frozen for the committing transaction's log copy
  u8* b_committed_data;  // last committed contents, kept by undo access
  jbd2_transaction* b_transaction;       // owner: the running or the committing transaction
  jbd2_transaction* b_next_transaction;  // the running transaction that wants it after the committing one
  jbd2_journal_head* b_tnext;  // the owner's list, circular
  jbd2_journal_head* b_tprev;
  jbd2_transaction* b_cp_transaction;  // committed transaction that must write it home
  jbd2_journal_head* b_cpnext;  // that transaction's checkpoint list, circular
  jbd2_journal_head* b_cpprev;
  jbd2_trigger_ops* b_triggers;         // for the live contents
  jbd2_trigger_ops* b_frozen_triggers;  // for b_frozen_data
};

// The lists of a transaction a buffer can sit on (b_jlist).
enum jbd2_buffer_list : unsigned {
  list_none = 0,
  list_metadata = 1,     // dirtied metadata to log
  list_forget = 2,       // superseded or freed; processed after the commit
  list_io = 3,           // temporary log-copy buffer in flight
  list_shadow = 4,       // live buffer whose log copy is in flight
  list_log_control = 5,  // descriptor or revoke block in flight
  list_reserved = 6,     // accessed, not (yet) dirtied
  list_types = 7,
};

inline jbd2_journal_head* bh2jh(const buffer_head* bh) { return static_cast<jbd2_journal_head*>(bh->b_private); }
inline buffer_head* jh2bh(const jbd2_journal_head* jh) { return jh->b_bh; }


// The journal's record of a file whose data is ordered before the
// metadata that exposes it. The file system allocates it from
// jbd2_inode_cache and keeps it for the inode's life; it does not hold
// the inode. Fields under j_list_spinlock.
struct jbd2_inode {
  // The transaction whose commit must write this file's data, or none.
  jbd2_transaction* i_transaction;
  // The running transaction that filed it while the committing one
  // still holds it: the record moves there once that commit is done.
  jbd2_transaction* i_next_transaction;
  list_head i_list;  // on i_transaction's t_ordered_inodes
  inode* i_vfs_inode;
  u32 i_flags;  // jbd2_inode_commit_running
};
// Bit of i_flags: the commit is writing or waiting on the file's pages;
// releasing the record sleeps on this bit.
inline constexpr int jbd2_inode_commit_running = 0;

// The phases a transaction passes, in order.
enum jbd2_transaction_phase {
  phase_running,          // accepting handles
  phase_locked,           // no new handles; waiting for open ones to stop
  phase_flush,            // no handles; ordered data being written
  phase_commit,           // metadata being written to the log
  phase_commit_dflush,    // waiting for the log writes
  phase_commit_jflush,    // writing the commit record
  phase_commit_callback,  // committed; statistics and callbacks
  phase_finished,         // committed; only checkpointing remains
};

struct jbd2_transaction {
  jbd2_journal* t_owner_journal;
  u32 t_id;
  jbd2_transaction_phase t_phase;
  u32 t_first_log_block;  // log head when its commit began writing
  int t_metadata_count;   // buffers on t_list_metadata
  // Buffer lists, each circular through b_tnext/b_tprev from its first
  // element (jbd2_buffer_list); the checkpoint lists through b_cpnext/b_cpprev.
  jbd2_journal_head* t_list_reserved;
  jbd2_journal_head* t_list_metadata;
  jbd2_journal_head* t_list_forget;
  jbd2_journal_head* t_list_checkpoint;     // committed, not yet written home
  jbd2_journal_head* t_list_checkpoint_io;  // committed, home write started
  jbd2_journal_head* t_list_io;
  jbd2_journal_head* t_list_shadow;
  jbd2_journal_head* t_list_log_control;
  list_head t_ordered_inodes;  // jbd2_inode records whose data goes first
  // Orders credit checks of extensions against the commit's lock.
  spinlock t_handle_spinlock;
  int t_open_handles;  // handles attached and not yet stopped
  // Log blocks promised to the open handles plus those already used; a
  // handle that dirties more buffers than it asked for is charged here.
  int t_credits;
  // Ordered data was filed: with the log on another device, the file
  // system's device is flushed before the commit record.
  int t_needs_fs_flush;
  // Links of the checkpoint ring (j_checkpoint_ring), once committed.
  jbd2_transaction* t_ring_next;
  jbd2_transaction* t_ring_prev;
  u32 t_log_blocks;         // log blocks it occupies, commit block included
  list_head t_callbacks;    // run after the commit record is durable
  list_head t_fs_private_list; // the file system's own, handed to j_commit_hook
  u32 t_commit_deadline;    // jiffies: committed by the periodic commit from then on
  // For the commit statistics: when it started, when its commit was
  // asked for (0: never), and how many handles it took.
  u32 t_start_jiffies;
  u32 t_commit_requested_jiffies;
  u32 t_handles_started;
  // The longest a handle waited to join it, in jiffies: handles never wait
  // for a start here, so it stays 0 (the statistics' wait total with it).
  u32 t_max_wait_jiffies;
  u64 t_start_ktime;  // monotonic nanoseconds at creation: the batching wait's reference
};

// Totals over every commit of a journal, shown averaged by the info file.
// Times are in jiffies.
struct jbd2_run_stats {
  u32 rs_transactions;
  u32 rs_requested;      // commits some caller asked for
  u32 rs_wait;           // total of the transactions' t_max_wait_jiffies
  u32 rs_request_delay;  // from the request to the lock
  u32 rs_running;        // from the start to the lock
  u32 rs_locked;         // from the lock until the open handles drained
  u32 rs_flushing;       // writing ordered data and freezing copies
  u32 rs_logging;        // writing the log blocks and the commit block
  u32 rs_handle_count;
  u32 rs_blocks;         // credits
  u32 rs_blocks_logged;
};

// Work a transaction's owner wants done once its commit is on disk.
struct jbd2_commit_callback {
  list_head link;
  void (*fn)(jbd2_commit_callback* cb, bool error);
};

struct jbd2_journal_handle {
  jbd2_transaction* h_transaction;
  task_struct* h_task;
  int h_nesting;  // nesting depth of the owning task
  int h_credits_left;       // buffers the handle may still file
  int h_requested_credits;  // asked for at the last start, restart or extension
  // The caller's kind and line of the start, kept for whoever inspects
  // the handle; the journal itself never reads them.
  u8 h_kind;
  u16 h_line;
  u32 h_start_jiffies;  // when the handle was attached to its transaction
  int h_fs_error;  // the caller's error slot
  bool h_journal_data;  // for the caller's use
  bool h_aborted;
  // The outermost stop commits the transaction and waits for it, after
  // giving other tasks a moment to join it (synchronous batching).
  bool h_sync;
  list_head h_link;  // the journal's open handles
};

struct jbd2_journal {
  u32 j_status;
  s32 j_abort_errno;
  buffer_head* j_sb_bh;
  jbd2_disk_super* j_sb;  // inside j_sb_bh
  int j_format;
  rwlock j_state_rwlock;
  mutex j_commit_mutex;
  // Serialises checkpointing, the filing of committed transactions on the
  // checkpoint ring and every write of the log tail or the empty mark to
  // the superblock: its holder sees the ring and its copies stable. Taken
  // inside j_commit_mutex, outside j_state_rwlock.
  mutex j_checkpoint_mutex;
  // Guards the checkpoint ring's links (taken inside j_state_rwlock): the
  // ring changes under both, so either one keeps a walk of it stable.
  spinlock j_list_spinlock;
  waitqueue_head j_wait_updates;    // a locked transaction's handles drained
  waitqueue_head j_wait_transaction_locked;  // also: updates allowed again
  // Updates locked out by jbd2_journal_lock_updates: while the depth is
  // not 0 no handle starts; j_barrier is held by the task that locked them.
  int j_barrier_depth;
  mutex j_barrier;
  task_struct* j_barrier_owner;  // the task holding j_barrier
  jbd2_transaction* j_running_transaction;
  jbd2_transaction* j_committing_transaction;
  // The task running a commit, from the lock of the transaction until it
  // leaves j_committing_transaction: whatever it starts must not wait for
  // that commit.
  task_struct* j_committing_task;
  // The oldest committed transaction whose copies have not all reached
  // home, or none: the ring runs through t_ring_next to the newest, whose
  // t_ring_next is the oldest again. The oldest one's first log block is
  // the log tail.
  jbd2_transaction* j_checkpoint_ring;
  // The checkpoint's batch of copies going home (checkpoint.cpp), used
  // under j_checkpoint_mutex.
  static constexpr u32 checkpoint_batch_size = 64;
  buffer_head* j_checkpoint_batch[checkpoint_batch_size];
  list_head j_handles;
  block_device* j_fs_bdev;
  block_device* j_log_bdev;
  u32 j_block_size;
  u32 j_total_blocks;
  u32 j_log_first;  // log area [j_log_first, j_log_end)
  u32 j_log_end;
  u32 j_log_head;  // next log block to write
  u32 j_log_tail;  // oldest log block in use (j_log_head when the log is empty)
  u32 j_tail_tid;
  u32 j_log_free;
  u32 j_next_tid;
  u32 j_committed_tid;  // last committed ID
  // The highest ID whose commit was asked for: a commit is pending while
  // it differs from j_committed_tid.
  u32 j_requested_tid;
  // The journal's commit thread ("jbd2/<device>"), from load to destroy;
  // without it (no kernel threads yet, or stopped) commits run in the
  // caller's context.
  task_struct* j_commit_task;
  waitqueue_head j_wait_commit;       // the commit thread: work to do
  waitqueue_head j_wait_done_commit;  // a commit finished, or the thread went idle
  u32 j_failed_commit_tid;
  // The most log blocks one transaction may take (its credits, revoke
  // blocks included): a quarter of the log.
  u32 j_max_credits;
  // Buffers filed by handles that had no credits left (charged to their
  // transaction instead): a caller that reserved too few.
  u32 j_overdrawn_buffers;
  // With csum_v2: the "crc32c" hash that every checksum of the log goes
  // through, and its seed from the journal's UUID.
  crypto_shash* j_crc32c;
  u32 j_csum_seed;
  u32 j_tag_bytes;
  u64 j_start_block;  // device journal: its superblock's block
  // Inode journal: its file's block map; device journal: none.
  inode* j_journal_inode;
  int (*j_bmap)(jbd2_journal* j, u32 lblk, u64* pblk);
  // Revoke records: the running transaction (or recovery) records into
  // j_revoke_current, the committing one writes out of the other table.
  spinlock j_revoke_spinlock;  // guards the tables' buckets
  jbd2_revoke_table* j_revoke_current;
  jbd2_revoke_table* j_revoke_tables[2];
  // Periodic commit: a running transaction is committed once it is
  // j_commit_interval_jiffies old; the timer, armed when it starts, wakes
  // the commit thread at its deadline. Zero (the journal's state until its
  // owner sets an interval) commits only on request.
  u32 j_commit_interval_jiffies;
  timer_list j_commit_timer_list;
  void* j_fs_private;
  // Called by the commit with the journal and the transaction once its
  // commit record is durable (or the commit failed), after the
  // transaction's callbacks, with no lock held; set by the file system.
  void (*j_commit_hook)(jbd2_journal* j, jbd2_transaction* t);
  // The commit's batch of log blocks written together: a block's worth
  // of 12-byte tags, the most one descriptor can name.
  buffer_head** j_write_batch;
  u32 j_write_batch_size;
  // The device's name ("/" shown as "!"); an inode journal adds "-" and
  // the inode number. Names the /proc directory.
  char j_dev_name[56];
  spinlock j_stats_lock;
  jbd2_run_stats j_run_stats;
  u64 j_avg_commit_ns;  // running average: each commit weighs a quarter
  // Synchronous batching: a synchronous stop by a task other than the
  // last one to stop such a handle waits about a commit's time, bounded
  // by these microseconds, so that other tasks can join the transaction
  // before its commit is forced.
  u32 j_min_batch_us;
  u32 j_max_batch_us;
  int j_last_sync_pid;
  // I/O priority of the commit thread's writes (0: the thread's default).
  u16 j_ioprio;
  proc_dir_entry* j_proc_dir;  // /proc/fs/jbd2/<j_devname>
};

// ---- Journal object (journal.cpp) ----

jbd2_journal* jbd2_journal_init_inode(inode* journal_inode, block_device* fs_dev);
jbd2_journal* jbd2_journal_init_dev(block_device* log_dev, block_device* fs_dev, u64 start, u32 len, u32 blocksize);
// Reads and checks the superblock, replays the log, empties it.
int jbd2_journal_load(jbd2_journal* j);
int jbd2_journal_wipe(jbd2_journal* j, int write);
// Commits and checkpoints everything and leaves the log empty.
int jbd2_journal_flush(jbd2_journal* j);
int jbd2_journal_destroy(jbd2_journal* j);
// Stops all further log writes at once, recording nothing in the superblock.
void __jbd2_journal_abort_hard(jbd2_journal* j);
// Aborts with a cause: the first cause given is kept and, when not 0,
// recorded in the superblock.
void jbd2_journal_abort(jbd2_journal* j, int errno_value);
// Records j_abort_errno in the superblock of a loaded journal.
void jbd2_journal_update_sb_errno(jbd2_journal* j);
int jbd2_journal_errno(jbd2_journal* j);
int jbd2_journal_clear_err(jbd2_journal* j);
// The file system has seen the recorded error (if there is one).
void jbd2_journal_ack_err(jbd2_journal* j);
// Journal blocks in a 4 KiB page of the file system whose inode this is.
u32 jbd2_journal_blocks_per_page(const inode* ino);
inline bool is_journal_aborted(const jbd2_journal* j) { return j->j_status & jflag_abort; }
int jbd2_journal_bmap(jbd2_journal* j, u32 lblk, u64* pblk);
// Takes the log block at the head (advancing it) and maps it.
int jbd2_journal_next_log_block(jbd2_journal* j, u64* pblk);
// Sets the age (jiffies, nonzero) at which running transactions are
// committed without a request.
void jbd2_journal_set_commit_interval(jbd2_journal* j, u32 interval);
// Sets the I/O priority of the journal's commit thread, now and whenever
// the thread is started again.
void jbd2_journal_set_ioprio(jbd2_journal* j, u16 ioprio);

// ---- Superblock (super.cpp) ----

// Reads the superblock's block (once), unchecked: 0 or -EIO.
int jbd2_journal_read_superblock(jbd2_journal* j);
int journal_get_superblock(jbd2_journal* j);
void jbd2_write_superblock(jbd2_journal* j, u32 rw);
void jbd2_journal_update_sb_log_tail(jbd2_journal* j, u32 tail_tid, u32 tail_block, u32 rw);
void jbd2_mark_journal_empty(jbd2_journal* j);
// The oldest transaction still in the log, with its first log block: 1 if
// that lets the tail move past j_tail_tid.
int jbd2_journal_get_log_tail(jbd2_journal* j, u32* tid, u32* block);
// Writes the new tail to the superblock, then frees the log space before
// it. The caller holds j_checkpoint_mutex.
void __jbd2_update_log_tail(jbd2_journal* j, u32 tid, u32 block);
// The same under j_checkpoint_mutex, and only when tid is after the
// current tail's: a tail never moves back.
void jbd2_update_log_tail(jbd2_journal* j, u32 tid, u32 block);
int jbd2_journal_check_used_features(jbd2_journal* j, u32 compat, u32 ro, u32 incompat);
int jbd2_journal_check_available_features(jbd2_journal* j, u32 compat, u32 ro, u32 incompat);
int jbd2_journal_set_features(jbd2_journal* j, u32 compat, u32 ro, u32 incompat);
// Clears feature bits in the in-memory superblock; the next superblock write stores them.
void jbd2_journal_clear_features(jbd2_journal* j, u32 compat, u32 ro, u32 incompat);
// CRC32C from seed over the bytes, without the final inversion: through
// the "crc32c" hash when one is given, else computed directly.
u32 jbd2_chksum(crypto_shash* tfm, u32 seed, const void* data, u32 len);
u32 jbd2_superblock_csum(crypto_shash* tfm, const jbd2_disk_super* sb);
u32 jbd2_block_tail_csum(jbd2_journal* j, const u8* block);
u32 jbd2_commit_block_csum(jbd2_journal* j, const u8* block);
u32 jbd2_tag_csum(jbd2_journal* j, u32 tid, const u8* block);
// What a tag stores of that checksum: its low 16 bits, the half e2fsck
// checks when it replays the log.
inline u16 jbd2_tag_csum16(jbd2_journal* j, u32 tid, const u8* block) {
  return static_cast<u16>(jbd2_tag_csum(j, tid, block));
}
enum jbd2_feature_word { jbd2_compat, jbd2_incompat, jbd2_ro_compat };
// Whether a version-2 superblock has the bit in the word.
bool jbd2_has_feature(const jbd2_journal* j, jbd2_feature_word word, u32 bit);
u32 jbd2_journal_tag_bytes(const jbd2_journal* j);

// ---- Transactions, handles and buffers (transaction.cpp) ----

// Starts (or nests) the task's handle with nblocks credits; gfp is for the
// handle and a new transaction, kind and line are the caller's labels.
jbd2_journal_handle* jbd2__journal_start(jbd2_journal* j, int nblocks, gfp_t gfp, u8 kind, u16 line);
jbd2_journal_handle* jbd2_journal_start(jbd2_journal* j, int nblocks);
// Stops the task's handle; the outermost stop returns its unused credits
// and, for a synchronous handle, commits its transaction and waits: 0,
// -EIO for an aborted handle, or the commit's error.
int jbd2_journal_stop(jbd2_journal_handle* h);
// More credits for the handle in its transaction: 0 granted, 1 refused
// (the transaction is full or closing: restart instead), -EIO aborted.
int jbd2_journal_extend(jbd2_journal_handle* h, int nblocks);
// Moves the handle to a fresh transaction with nblocks credits, asking the
// commit thread to commit the one it leaves; the nesting is kept.
int jbd2__journal_restart(jbd2_journal_handle* h, int nblocks, gfp_t gfp);
int jbd2_journal_restart(jbd2_journal_handle* h, int nblocks);
jbd2_journal_handle* jbd2_journal_current_handle(jbd2_journal* j);
// Waits for the open handles to stop and keeps new ones from starting
// until jbd2_journal_unlock_updates; the caller must hold no handle.
void jbd2_journal_lock_updates(jbd2_journal* j);
void jbd2_journal_unlock_updates(jbd2_journal* j);
void jbd2_journal_abort_handle(jbd2_journal_handle* h);
// Buffer access (buffer_access.cpp). Write access before a change:
// 0, -EROFS (aborted) or -ENOMEM; a buffer the committing transaction
// still logs gets a frozen copy first, so its log copy stays as it was.
int jbd2_journal_get_write_access(jbd2_journal_handle* h, buffer_head* bh);
// For a newly allocated block, whose old contents do not matter.
int jbd2_journal_get_create_access(jbd2_journal_handle* h, buffer_head* bh);
// Write access that also keeps, until the handle's transaction is
// committed, a copy of the buffer as last committed (b_committed_data): a
// block freed in the transaction stays marked in the copy, so an
// allocator that checks both never reuses it before the free is on disk.
int jbd2_journal_get_undo_access(jbd2_journal_handle* h, buffer_head* bh);
// Files bh, changed after access, on the handle's transaction: 0,
// -EUCLEAN for a buffer without a journal head, -EINVAL for one another
// transaction holds in a way access would have prevented.
int jbd2_journal_dirty_metadata(jbd2_journal_handle* h, buffer_head* bh);
// Drops a buffer being freed from the handle's transaction (consumes the
// caller's reference): 0, or -EIO for a buffer with a committed copy.
int jbd2_journal_forget(jbd2_journal_handle* h, buffer_head* bh);
void jbd2_journal_set_triggers(buffer_head* bh, jbd2_trigger_ops* type);
void jbd2_buffer_frozen_trigger(jbd2_journal_head* jh, void* mapped_data, jbd2_trigger_ops* triggers);
void jbd2_buffer_abort_trigger(jbd2_journal_head* jh, jbd2_trigger_ops* triggers);
// Page truncation from byte offset on (the page locked): 0, or -EBUSY
// when part of the page is cut from a buffer the committing transaction
// still logs (wait for the commit and retry).
int jbd2_journal_invalidatepage(jbd2_journal* j, page* pg, u32 offset);
// Page release: 1 if the page's buffers were freed, 0 while the journal
// still holds one.
int jbd2_journal_try_to_free_buffers(jbd2_journal* j, page* pg, gfp_t gfp);

// Journal heads and buffer lists (journal_head.cpp).
jbd2_journal_head* jbd2_journal_add_journal_head(buffer_head* bh);
jbd2_journal_head* jbd2_journal_grab_journal_head(buffer_head* bh);
void jbd2_journal_put_journal_head(jbd2_journal_head* jh);
// The state lock of a buffer's journal head, taken before j_list_spinlock.
void jbd_lock_bh_state(buffer_head* bh);
void jbd_unlock_bh_state(buffer_head* bh);
// Filing: the caller holds the state lock and j_list_spinlock.
void __jbd2_journal_file_buffer(jbd2_journal_head* jh, jbd2_transaction* t, unsigned jlist);
void jbd2_journal_file_buffer(jbd2_journal_head* jh, jbd2_transaction* t, unsigned jlist);
void __jbd2_journal_temp_unlink_buffer(jbd2_journal_head* jh);
void __jbd2_journal_unfile_buffer(jbd2_journal_head* jh);
void jbd2_journal_unfile_buffer(jbd2_journal* j, jbd2_journal_head* jh);
void __jbd2_journal_refile_buffer(jbd2_journal_head* jh);
void jbd2_journal_refile_buffer(jbd2_journal* j, jbd2_journal_head* jh);
// The first buffer of t's list jlist, or none; j_list_spinlock held.
jbd2_journal_head* jbd2_first_on_list(jbd2_transaction* t, unsigned jlist);

int jbd2_journal_revoke(jbd2_journal_handle* h, u64 blocknr, buffer_head* bh);
// Ordered data (ordered_inode.cpp). A fresh record for inode, on no
// transaction.
void jbd2_journal_init_jbd_inode(jbd2_inode* jinode, inode* inode);
// Files the record's data to be written before the handle's transaction
// commits: 0, or -EIO for an aborted handle.
int jbd2_journal_file_inode(jbd2_journal_handle* h, jbd2_inode* jinode);
// Takes the record off its transaction, after any commit writing its
// pages is done; nothing without a journal. The caller frees it then.
void jbd2_journal_release_jbd_inode(jbd2_journal* j, jbd2_inode* jinode);
// Before a file shrinks to new_size: when the committing transaction
// holds its record, starts writing its pages past new_size, which the
// commit must still see on disk. 0, or the write error (journal aborted).
int jbd2_journal_begin_ordered_truncate(jbd2_journal* j, jbd2_inode* jinode, s64 new_size);
// The commit's side: writes and waits for the data of t's ordered
// inodes (0, or the first error), and moves the records on once t no
// longer needs them.
int jbd2_write_ordered_inodes(jbd2_journal* j, jbd2_transaction* t);
void jbd2_release_ordered_inodes(jbd2_journal* j, jbd2_transaction* t);
void jbd2_journal_add_callback(jbd2_journal_handle* h, jbd2_commit_callback* cb);

// ---- Revoke records (revoke.cpp) ----

// Two tables of buckets buckets (a power of two): 0 or -ENOMEM.
int jbd2_journal_init_revoke(jbd2_journal* j, u32 buckets);
void jbd2_journal_destroy_revoke(jbd2_journal* j);
jbd2_revoke_table* jbd2_journal_init_revoke_table(u32 buckets);
void jbd2_journal_destroy_revoke_table(jbd2_revoke_table* table);
// 1 if a record of bh's block was removed from the running transaction.
int jbd2_journal_cancel_revoke(jbd2_journal_handle* h, buffer_head* bh);
void jbd2_clear_buffer_revoked_flags(jbd2_journal* j);
void jbd2_journal_switch_revoke_table(jbd2_journal* j);
// Log blocks the records of the running and of the committing
// transaction take.
u32 jbd2_running_revoke_blocks(jbd2_journal* j);
u32 jbd2_committing_revoke_blocks(jbd2_journal* j);
// Writes the committing transaction's records into revoke blocks filed on
// its log-control list (the commit waits for them), and frees them.
void jbd2_journal_write_revoke_records(jbd2_journal* j, jbd2_transaction* t, u32 rw);
// Recovery: records (block, the latest revoking ID), tests a logged copy
// of block by transaction tid against them, and empties the table.
int jbd2_journal_set_revoke(jbd2_journal* j, u64 blocknr, u32 tid);
int jbd2_journal_test_revoke(jbd2_journal* j, u64 blocknr, u32 tid);
void jbd2_journal_clear_revoke(jbd2_journal* j);

// ---- Commit (commit.cpp) ----

// Takes the next log block for a block the journal writes itself
// (descriptor, revoke or commit block): the journal head of its zeroed,
// up-to-date buffer, or none.
jbd2_journal_head* jbd2_journal_get_descriptor_buffer(jbd2_journal* j);
// Makes the log copy of jh_in (which must be jbddirty) for log block
// blocknr: a temporary buffer over the live buffer's data, or over a
// frozen copy when it must be escaped; files jh_in on t's shadow list and
// the copy on its io list. Bit 0 of the result: escaped; bit 1: a copy
// was made. -ENOMEM when a needed copy cannot be had.
int jbd2_journal_write_metadata_buffer(jbd2_transaction* t, jbd2_journal_head* jh_in, jbd2_journal_head** jh_out,
                                       u64 blocknr);
void journal_end_buffer_io_sync(buffer_head* bh, int uptodate);
// Commits the running transaction; the caller holds j_commit_mutex.
int jbd2_journal_commit_transaction(jbd2_journal* j);
void jbd2_journal_free_transaction(jbd2_transaction* t);
// Drops a transaction that will never commit (an aborted journal's
// running one): its buffers leave it without reaching the log or home.
void jbd2_journal_discard_transaction(jbd2_transaction* t);

// ---- Commit thread and commit requests (commit_thread.cpp) ----

// Starts the journal's commit thread when kernel threads can be made.
void jbd2_journal_start_thread(jbd2_journal* j);
// Stops it; commits from then on run in the caller's context.
void jbd2_journal_kill_thread(jbd2_journal* j);
// Arms the commit timer for the running transaction's deadline; the
// caller holds j_state_rwlock.
void jbd2_arm_commit_timer(jbd2_journal* j, jbd2_transaction* t);
// Asks for the commit of running transaction tid: 1 if this asked, 0 if it
// was asked already or is not running. The caller holds j_state_rwlock.
int __jbd2_log_start_commit(jbd2_journal* j, u32 tid);
int jbd2_log_start_commit(jbd2_journal* j, u32 tid);
// Asks for the running transaction's commit: 1 with its ID (or the
// committing one's) in *ptid, 0 when neither exists.
int jbd2_journal_start_commit(jbd2_journal* j, u32* ptid);
// Whether the commit thread runs and commits for the calling task (which
// is neither the thread nor a task that must not sleep).
bool jbd2_commit_thread_serves(jbd2_journal* j);
// Waits until transaction tid is committed: 0, or -EIO once the journal
// is aborted.
int jbd2_log_wait_commit(jbd2_journal* j, u32 tid);
// Commits the running transaction and waits for it, through a synchronous
// handle (so that concurrent callers share one commit): 0 or an error. A
// task holding a handle cannot wait for its own transaction: 0 at once.
int jbd2_journal_force_commit(jbd2_journal* j);
// Asks for the commit of the running transaction and waits for it and for
// any commit in progress, without starting a handle (updates may be
// locked out): 0 or -EIO.
int jbd2_journal_commit_and_wait(jbd2_journal* j);
// 1 if it waited for a commit, 0 if there was nothing to commit.
int jbd2_journal_force_commit_nested(jbd2_journal* j);
// Makes sure transaction tid is committed: 0 or the wait's result.
int jbd2_complete_transaction(jbd2_journal* j, u32 tid);
// 1 if the commit of tid will still flush the file system's device.
int jbd2_trans_will_send_data_barrier(jbd2_journal* j, u32 tid);

// ---- Checkpoint (checkpoint.cpp) ----

// Writes the buffers of the oldest committed transaction home and waits
// for them, which frees it, and moves the log tail: 0 or an error (the
// journal is then aborted). The caller holds j_checkpoint_mutex.
int jbd2_log_do_checkpoint(jbd2_journal* j);
// Puts a committed buffer on t's checkpoint list; the state lock and
// j_list_spinlock held.
void __jbd2_journal_insert_checkpoint(jbd2_journal_head* jh, jbd2_transaction* t);
// Takes a buffer off its checkpoint list: 1 if that freed its transaction.
// j_list_spinlock held.
int __jbd2_journal_remove_checkpoint(jbd2_journal_head* jh);
// Drops the buffers of committed transactions that are home already, at
// commit start: how many. j_list_spinlock held.
int __jbd2_journal_clean_checkpoint_list(jbd2_journal* j);
// Appends a committed transaction to the checkpoint ring; the state lock
// (for writing) and j_list_spinlock held.
void jbd2_journal_append_to_ring(jbd2_journal* j, jbd2_transaction* t);
// Log blocks a new handle may count on: none below a reserve of 32 free
// blocks, then seven eighths of the rest. The caller holds j_state_rwlock.
u32 __jbd2_log_space_left(const jbd2_journal* j);
// The space a handle start needs: a full transaction, plus the blocks of
// the one committing. The caller holds j_state_rwlock.
u32 jbd2_log_space_needed(jbd2_journal* j);
// Frees log space until a handle start has what it needs: checkpoints,
// moves the tail or waits for the commit in progress; aborts the journal
// when none of them can help. The caller holds j_state_rwlock for
// writing, which is dropped meanwhile and held again on return.
void __jbd2_log_wait_for_space(jbd2_journal* j);
// Moves the log tail to the oldest transaction still in the log: 0 if it
// moved, 1 if it could not (aborted journal, or no further on). The caller
// holds j_checkpoint_mutex.
int jbd2_cleanup_journal_tail(jbd2_journal* j);
// Drops every committed transaction without writing its buffers (what an
// aborted journal still holds at destroy).
void jbd2_journal_drop_checkpoints(jbd2_journal* j);
// Unlinks a committed transaction from the checkpoint ring; the ring then
// starts at its successor when it was the oldest. j_state_rwlock (for
// writing) and j_list_spinlock held.
void __jbd2_journal_drop_transaction(jbd2_journal* j, jbd2_transaction* t);
// The transaction after t in the checkpoint ring, or none after the newest.
inline jbd2_transaction* jbd2_ring_after(const jbd2_journal* j, const jbd2_transaction* t) {
  return t->t_ring_next == j->j_checkpoint_ring ? nullptr : t->t_ring_next;
}

// ---- Caches and copy buffers (caches.cpp) ----

struct kmem_cache;
extern kmem_cache* jbd2_revoke_record_cache;
extern kmem_cache* jbd2_revoke_table_cache;
extern kmem_cache* jbd2_journal_head_cache;
extern kmem_cache* jbd2_handle_cache;
// The records of ordered-data inodes filed on transactions.
extern kmem_cache* jbd2_inode_cache;
extern kmem_cache* jbd2_transaction_cache;
// Makes the record caches that are not made yet (start-up, or the first
// journal when start-up did not run): 0 or -ENOMEM, and then none is left.
int jbd2_journal_init_caches();
// Removes /proc/fs/jbd2 and every cache.
void jbd2_journal_exit();
// Makes the copy cache for journals of block size size, shared by all of
// them (none for a page-sized block): 0, -EINVAL (too large) or -ENOMEM.
int jbd2_journal_create_slab(u32 size);
// The copy cache for that block size, or null.
kmem_cache* jbd2_copy_cache(u32 size);
// A copy buffer of size bytes (a power of two), aligned to its size up
// to a page; blocks below a page need jbd2_journal_create_slab first.
void* jbd2_alloc(size_t size, gfp_t flags);
void jbd2_free(void* ptr, size_t size);

// ---- Statistics (stats.cpp) ----

// /proc/fs/jbd2, made at start-up (or with the first journal) and removed
// at shut-down.
void jbd2_proc_root_init();
void jbd2_proc_root_exit();

// /proc/fs/jbd2/<device>/info: made with the journal, removed with it.
void jbd2_stats_proc_init(jbd2_journal* j);
void jbd2_stats_proc_exit(jbd2_journal* j);
// Adds a finished commit to the journal's totals and commit-time average.
void jbd2_stats_add(jbd2_journal* j, const jbd2_run_stats* s, u64 commit_ns);

// ---- Recovery (recovery.cpp) ----

int jbd2_journal_recover(jbd2_journal* j);
int jbd2_journal_skip_recovery(jbd2_journal* j);

// Reads log block lblk: a referenced buffer, or nullptr with *err set.
buffer_head* jread(jbd2_journal* j, u32 lblk, int* err);
inline u32 jbd2_log_next(const jbd2_journal* j, u32 block) { return block + 1 >= j->j_log_end ? j->j_log_first : block + 1; }

}  // namespace zelvo
