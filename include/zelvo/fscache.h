// FS-Cache for network file systems: registration, cookies (the file
// system's handles on cached indexes and files) and the page calls that
// route reads and writes through a cache.
#pragma once

#include <asm/atomic.h>
#include <zelvo/list.h>
#include <zelvo/radix_tree.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct address_space;
struct fscache_cache_tag;
struct fscache_cookie;
struct inode;
struct page;

inline constexpr u8 FSCACHE_COOKIE_TYPE_INDEX = 0;
inline constexpr u8 FSCACHE_COOKIE_TYPE_DATAFILE = 1;

// Answers of check_aux about stored coherency data.
enum fscache_checkaux { FSCACHE_CHECKAUX_OKAY = 0, FSCACHE_CHECKAUX_NEEDS_UPDATE = 1, FSCACHE_CHECKAUX_OBSOLETE = 2 };

// Called by the backend when a page's read from the cache ends.
using fscache_rw_complete_t = void (*)(page* pg, void* context, int error);

// A file system's description of one kind of cookie.
struct fscache_cookie_def {
  char name[16];
  u8 type;
  fscache_cache_tag* (*choose_cache)(const void* parent_netfs_data, const void* cookie_netfs_data);
  u16 (*get_key)(const void* cookie_netfs_data, void* buffer, u16 bufmax);
  void (*get_size)(const void* cookie_netfs_data, u64* size);
  u16 (*get_aux)(const void* cookie_netfs_data, void* buffer, u16 bufmax);
  fscache_checkaux (*check_aux)(void* cookie_netfs_data, const void* data, u16 datalen);
  void (*hold_context)(void* cookie_netfs_data, void* context);
  void (*drop_context)(void* cookie_netfs_data, void* context);
  void (*mark_page_cached)(void* cookie_netfs_data, address_space* mapping, page* pg);
  void (*uncached_all)(void* cookie_netfs_data);
};

// A network file system's registration.
struct fscache_netfs {
  u32 version;
  const char* name;
  fscache_cookie* primary_index;
  list_head link;
};

// Bits of a cookie's flags.
enum {
  FSCACHE_COOKIE_LOOKING_UP = 0,
  FSCACHE_COOKIE_CREATING = 1,
  FSCACHE_COOKIE_NO_DATA_YET = 2,
  FSCACHE_COOKIE_PENDING_FILL = 3,
  FSCACHE_COOKIE_UNAVAILABLE = 5,
  FSCACHE_COOKIE_WAITING_ON_READS = 6,
  FSCACHE_COOKIE_INVALIDATING = 7,
};

// Tags of the store tree.
inline constexpr u32 FSCACHE_COOKIE_PENDING_TAG = 0;
inline constexpr u32 FSCACHE_COOKIE_STORING_TAG = 1;

struct fscache_cookie {
  atomic_t usage;
  atomic_t n_children;
  spinlock lock;
  spinlock stores_lock;
  hlist_head backing_objects;
  const fscache_cookie_def* def;
  fscache_cookie* parent;
  void* netfs_data;
  radix_tree stores;
  u32 flags;
};

// ---- Registration and cookies ----
int __fscache_register_netfs(fscache_netfs* netfs);
void __fscache_unregister_netfs(fscache_netfs* netfs);
fscache_cookie* __fscache_acquire_cookie(fscache_cookie* parent, const fscache_cookie_def* def, void* netfs_data);
void __fscache_relinquish_cookie(fscache_cookie* cookie, int retire);
void __fscache_update_cookie(fscache_cookie* cookie);
void __fscache_invalidate(fscache_cookie* cookie);
void __fscache_wait_on_invalidate(fscache_cookie* cookie);
int __fscache_attr_changed(fscache_cookie* cookie);

// ---- Pages ----
int __fscache_read_or_alloc_page(fscache_cookie* cookie, page* pg, fscache_rw_complete_t end_io_func, void* context,
                                 gfp_t gfp);
int __fscache_read_or_alloc_pages(fscache_cookie* cookie, address_space* mapping, list_head* pages, u32* nr_pages,
                                  fscache_rw_complete_t end_io_func, void* context, gfp_t gfp);
int __fscache_alloc_page(fscache_cookie* cookie, page* pg, gfp_t gfp);
int __fscache_write_page(fscache_cookie* cookie, page* pg, gfp_t gfp);
bool __fscache_check_page_write(fscache_cookie* cookie, page* pg);
void __fscache_wait_on_page_write(fscache_cookie* cookie, page* pg);
void __fscache_uncache_page(fscache_cookie* cookie, page* pg);
bool __fscache_maybe_release_page(fscache_cookie* cookie, page* pg, gfp_t gfp);
void __fscache_uncache_all_inode_pages(fscache_cookie* cookie, inode* ino);

// The cache mark of a page: the cache holds data for it.
bool PageFsCache(const page* pg);

}  // namespace zelvo
