// FS-Cache with a cache back end kept in memory and a small network file
// system that describes servers (indexes) and files (data) to it: cookies
// acquired and relinquished, objects looked up and created, pages stored
// and read back, and caches added and withdrawn.
#include <zelvo/err.h>
#include <zelvo/idr.h>
#include <zelvo/kobject.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/proc_fs.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <zelvo/timer.h>

#include "../../kernel/ktest_tasks.h"
#include "../../kernel/workqueue_internal.h"
#include "../ktest_vfs.h"
#include "internal.h"

namespace zelvo {
namespace {

// ---- The back end: a cache of a few files in kernel memory ----

constexpr int MAX_FILES = 8;
constexpr u32 MAX_PAGES = 4;

struct kt_file {
  bool used;
  u8 key[16];
  u16 keylen;
  u32 aux;
  u8* pages[MAX_PAGES];
};

struct kt_cache {
  fscache_cache cache;
  kt_file files[MAX_FILES];
  int lookups, creations, stores, discards;
  bool fail_store;
};

struct kt_object {
  fscache_object fo;
  atomic_t ref;
  kt_file* file;
};

kt_cache* kc_of(fscache_object* o) { return container_of(o->cache, kt_cache, cache); }
kt_object* ko_of(fscache_object* o) { return container_of(o, kt_object, fo); }

void drop_pages(kt_file* f) {
  for (u8*& p : f->pages) {
    kfree(p);
    p = nullptr;
  }
}

fscache_object* kt_new_object(fscache_cache* cache, fscache_cookie* cookie) {
  auto* o = static_cast<kt_object*>(kzalloc(sizeof(kt_object), GFP_KERNEL));
  if (!o) return static_cast<fscache_object*>(ERR_PTR(-ENOMEM));
  fscache_object_init(&o->fo, cookie, cache);
  atomic_set(&o->ref, 1);
  atomic_inc(&cache->object_count);
  return &o->fo;
}

// Finds the file by its key, or creates it; stored coherency data that the
// file system calls obsolete throws the data away.
int kt_find_object(fscache_object* o) {
  kt_cache* kc = kc_of(o);
  fscache_cookie* cookie = o->cookie;
  u8 key[16];
  u16 len = cookie->def->get_key(cookie->netfs_data, key, sizeof(key));
  kc->lookups++;
  for (kt_file& f : kc->files) {
    if (!f.used || f.keylen != len || memcmp(f.key, key, len)) continue;
    if (fscache_check_aux(o, &f.aux, sizeof(f.aux)) == FSCACHE_CHECKAUX_OBSOLETE) drop_pages(&f);
    ko_of(o)->file = &f;
    fscache_obtained_object(o);
    return 0;
  }
  fscache_object_lookup_negative(o);
  for (kt_file& f : kc->files) {
    if (f.used) continue;
    f = kt_file{};
    f.used = true;
    memcpy(f.key, key, len);
    f.keylen = len;
    ko_of(o)->file = &f;
    kc->creations++;
    fscache_obtained_object(o);
    return 0;
  }
  fscache_abort_object(o);
  return -ENOSPC;
}

void kt_find_done(fscache_object*) {}

fscache_object* kt_get_ref(fscache_object* o) {
  kt_object* ko = ko_of(o);
  if (atomic_read(&ko->ref) <= 0) return nullptr;
  atomic_inc(&ko->ref);
  return o;
}

void kt_put_ref(fscache_object* o) {
  kt_object* ko = ko_of(o);
  if (atomic_dec_return(&ko->ref) > 0) return;
  fscache_cache* cache = o->cache;
  kfree(ko);
  atomic_dec_return(&cache->object_count);
  wake_up_all(&fscache_cache_cleared_wq);
}

void kt_store_aux(fscache_object* o) {
  kt_file* f = ko_of(o)->file;
  fscache_cookie* cookie = o->cookie;
  if (f && cookie) cookie->def->get_aux(cookie->netfs_data, &f->aux, sizeof(f->aux));
}

void kt_invalidate(fscache_operation* op) {
  if (kt_file* f = ko_of(op->object)->file) drop_pages(f);
  fscache_op_complete(op, false);
}

// A retired object's file goes from the cache.
void kt_discard_object(fscache_object* o) {
  kt_cache* kc = kc_of(o);
  kc->discards++;
  kt_file* f = ko_of(o)->file;
  if (f && o->state == FSCACHE_OBJECT_RECYCLING) {
    drop_pages(f);
    f->used = false;
  }
}

void kt_sync(fscache_cache*) {}
void kt_detach_pages(fscache_cache*) {}
int kt_size_changed(fscache_object*) { return 0; }

int kt_read_page(fscache_retrieval* r, page* pg, gfp_t) {
  kt_file* f = ko_of(r->op.object)->file;
  u8* data = f && pg->index < MAX_PAGES ? f->pages[pg->index] : nullptr;
  if (!data) {
    fscache_retrieval_complete(r, 1);
    return -ENODATA;
  }
  memcpy(page_address(pg), data, PAGE_SIZE);
  fscache_mark_page_cached(r, pg);
  r->end_io_func(pg, r->context, 0);
  fscache_retrieval_complete(r, 1);
  return 0;
}

int kt_prepare_page(fscache_retrieval* r, page* pg, gfp_t) {
  fscache_mark_page_cached(r, pg);
  fscache_retrieval_complete(r, 1);
  return 0;
}

int kt_store_page(fscache_storage* op, page* pg) {
  kt_cache* kc = kc_of(op->op.object);
  kt_file* f = ko_of(op->op.object)->file;
  if (kc->fail_store || !f || pg->index >= MAX_PAGES) return -EIO;
  if (!f->pages[pg->index]) f->pages[pg->index] = static_cast<u8*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
  memcpy(f->pages[pg->index], page_address(pg), PAGE_SIZE);
  kc->stores++;
  return 0;
}

void kt_forget_page(fscache_object* o, page*) { spin_unlock(&o->cookie->lock); }

const fscache_backend_ops kt_ops = {
    .name = "ktcache",
    .new_object = kt_new_object,
    .find_object = kt_find_object,
    .find_done = kt_find_done,
    .get_ref = kt_get_ref,
    .store_aux = kt_store_aux,
    .invalidate = kt_invalidate,
    .discard_object = kt_discard_object,
    .put_ref = kt_put_ref,
    .sync = kt_sync,
    .size_changed = kt_size_changed,
    .read_page = kt_read_page,
    .prepare_page = kt_prepare_page,
    .store_page = kt_store_page,
    .forget_page = kt_forget_page,
    .detach_pages = kt_detach_pages,
};

// A cache in service with its root object, freed with the object.
struct kt_cache_in_service {
  kt_cache* kc = static_cast<kt_cache*>(kzalloc(sizeof(kt_cache), GFP_KERNEL));
  int added;
  explicit kt_cache_in_service(const char* tag) {
    fscache_init_cache(&kc->cache, &kt_ops, "kt-%d", 1);
    fscache_object* root = kt_new_object(&kc->cache, nullptr);
    added = fscache_add_cache(&kc->cache, root, tag);
    if (added) kt_put_ref(root);
  }
  void withdraw() {
    if (added) return;
    fscache_withdraw_cache(&kc->cache);
    added = -1;
  }
  ~kt_cache_in_service() {
    withdraw();
    for (kt_file& f : kc->files) drop_pages(&f);
    kfree(kc);
  }
};

// ---- The network file system: servers hold files ----

fscache_netfs ktnfs = {.version = 1, .name = "ktnfs", .primary_index = nullptr, .link = {}};

struct kt_inode {
  u32 id;
  u64 size;
  u32 mtime;
  int marked;  // pages the cache marked
};

u16 id_key(const void* data, void* buffer, u16 bufmax) {
  if (bufmax < 4) return 0;
  memcpy(buffer, &static_cast<const kt_inode*>(data)->id, 4);
  return 4;
}
void inode_size(const void* data, u64* size) { *size = static_cast<const kt_inode*>(data)->size; }
u16 inode_aux(const void* data, void* buffer, u16 bufmax) {
  if (bufmax < 4) return 0;
  memcpy(buffer, &static_cast<const kt_inode*>(data)->mtime, 4);
  return 4;
}
fscache_checkaux inode_check_aux(void* data, const void* stored, u16 len) {
  u32 mtime;
  if (len != 4) return FSCACHE_CHECKAUX_OBSOLETE;
  memcpy(&mtime, stored, 4);
  return mtime == static_cast<kt_inode*>(data)->mtime ? FSCACHE_CHECKAUX_OKAY : FSCACHE_CHECKAUX_OBSOLETE;
}
void inode_marked(void* data, address_space*, page*) { static_cast<kt_inode*>(data)->marked++; }

const fscache_cookie_def server_def = {.name = "ktnfs.server", .type = FSCACHE_COOKIE_TYPE_INDEX, .get_key = id_key};
const fscache_cookie_def file_def = {.name = "ktnfs.file",
                                     .type = FSCACHE_COOKIE_TYPE_DATAFILE,
                                     .get_key = id_key,
                                     .get_size = inode_size,
                                     .get_aux = inode_aux,
                                     .check_aux = inode_check_aux,
                                     .mark_page_cached = inode_marked};

// ---- Running it ----

// FS-Cache and what it sits on, once: tasks and workqueues with workers,
// /sys/kernel, /proc.
void fscache_up() {
  ktest::tasks_up();
  ktest::ramfs_type();  // the caches of the VFS core and the radix-tree nodes
  idr_init_cache();
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  if (!system_wq) KASSERT(ktest::run_in_thread([] { init_workqueues(); }, 200000, ktest::tick_once));
  if (!kernel_kobj) KASSERT(ksysfs_init() == 0);
  if (!get_fs_type("proc")) proc_root_init();
  if (!fscache_cookie_jar) KASSERT(fscache_init() == 0);
}

// In the driver thread: sleeps a jiffy at a time until cond() holds.
template <typename Cond> bool settles(Cond cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    schedule_timeout_uninterruptible(1);
  }
  return cond();
}

template <typename Body> void in_thread(Body body) {
  fscache_up();
  KEXPECT(ktest::run_in_thread(body, 1000000, ktest::tick_once));
}

int read_errors, reads_done;
void read_done(page*, void*, int error) {
  ++reads_done;
  if (error) ++read_errors;
}

KTEST(fscache, cookies_acquired_and_relinquished) {
  in_thread([] {
    KEXPECT_EQ(__fscache_register_netfs(&ktnfs), 0);
    fscache_netfs twin = {.version = 2, .name = "ktnfs", .primary_index = nullptr, .link = {}};
    KEXPECT_EQ(__fscache_register_netfs(&twin), -EEXIST);
    KEXPECT(twin.primary_index == nullptr);
    kt_inode server{7, 0, 0, 0}, file{70, 4097, 1, 0};
    KEXPECT(__fscache_acquire_cookie(nullptr, &file_def, &file) == nullptr);

    // No cache: a data cookie is only unavailable, and pages are refused.
    fscache_cookie* idx = __fscache_acquire_cookie(ktnfs.primary_index, &server_def, &server);
    fscache_cookie* uncached = __fscache_acquire_cookie(idx, &file_def, &file);
    KASSERT(uncached != nullptr);
    KEXPECT_EQ(uncached->flags, 1u << FSCACHE_COOKIE_UNAVAILABLE);
    page* pg = alloc_page(GFP_KERNEL);
    KEXPECT_EQ(__fscache_read_or_alloc_page(uncached, pg, read_done, nullptr, GFP_KERNEL), -ENOBUFS);
    __fscache_relinquish_cookie(uncached, 0);

    kt_cache_in_service one("ktag");
    KEXPECT_EQ(one.added, 0);
    kt_cache_in_service busy("ktag");
    KEXPECT_EQ(busy.added, -EEXIST);
    // The store limit is the size in pages, rounded up.
    struct {
      u32 id;
      u64 size;
      u32 limit;
    } sizes[] = {{71, 0, 0}, {72, 4096, 1}, {73, 4097, 2}};
    for (auto& s : sizes) {
      kt_inode in{s.id, s.size, 1, 0};
      fscache_cookie* c = __fscache_acquire_cookie(idx, &file_def, &in);
      KASSERT(c != nullptr);
      fscache_object* o = fscache_first_object(c);
      KASSERT(o != nullptr);
      KEXPECT_EQ(o->store_limit, s.limit);
      KEXPECT(settles([c] { return !fscache_test_bit(FSCACHE_COOKIE_LOOKING_UP, &c->flags); }));
      KEXPECT(settles([o] { return o->state == FSCACHE_OBJECT_ACTIVE; }));
      __fscache_relinquish_cookie(c, 0);
    }
    // Each file, the server index and the primary index were made once.
    KEXPECT_EQ(one.kc->creations, 5);
    fscache_object* idx_object = fscache_first_object(idx);
    KASSERT(idx_object != nullptr);
    KEXPECT(settles([idx_object] { return idx_object->n_children == 0 && idx_object->n_ops == 0; }));
    __fscache_relinquish_cookie(idx, 0);
    __fscache_unregister_netfs(&ktnfs);
    KEXPECT(settles([&] { return atomic_read(&one.kc->cache.object_count) == 1; }));  // the root's
    // Withdrawal returns once every object is gone; the tag is free again.
    one.withdraw();
    KEXPECT_EQ(atomic_read(&one.kc->cache.object_count), 0);
    kt_cache_in_service again("ktag");
    KEXPECT_EQ(again.added, 0);
    __free_page(pg);
    KEXPECT_EQ(atomic_read(&fscache_fsdef_index.n_children), 0);
  });
}

KTEST(fscache, pages_stored_and_read_back) {
  in_thread([] {
    kt_cache_in_service cache("kstore");
    KASSERT(cache.added == 0);
    KASSERT(__fscache_register_netfs(&ktnfs) == 0);
    kt_inode server{8, 0, 0, 0}, file{80, 2 * PAGE_SIZE, 5, 0};
    fscache_cookie* idx = __fscache_acquire_cookie(ktnfs.primary_index, &server_def, &server);
    fscache_cookie* c = __fscache_acquire_cookie(idx, &file_def, &file);
    KASSERT(c != nullptr);
    fscache_object* o = fscache_first_object(c);
    KEXPECT(settles([o] { return o->state == FSCACHE_OBJECT_ACTIVE; }));

    // A new file has no data yet: the read reserves space and marks the page.
    page* pg = alloc_page(GFP_KERNEL);
    pg->index = 1;
    reads_done = read_errors = 0;
    KEXPECT_EQ(__fscache_read_or_alloc_page(c, pg, read_done, nullptr, GFP_KERNEL), -ENODATA);
    KEXPECT(PageFsCache(pg));
    KEXPECT_EQ(file.marked, 1);
    memset(page_address(pg), 0x5a, PAGE_SIZE);

    // Written twice before its write ran: queued and stored once.
    KEXPECT_EQ(__fscache_write_page(c, pg, GFP_KERNEL), 0);
    KEXPECT_EQ(__fscache_write_page(c, pg, GFP_KERNEL), 0);
    __fscache_wait_on_page_write(c, pg);
    KEXPECT(!__fscache_check_page_write(c, pg));
    KEXPECT(settles([&] { return cache.kc->stores == 1; }));
    KEXPECT_EQ(cache.kc->stores, 1);
    __fscache_uncache_page(c, pg);
    KEXPECT(!PageFsCache(pg));

    // A fresh page of that index is read back from the cache.
    page* back = alloc_page(GFP_KERNEL);
    back->index = 1;
    KEXPECT_EQ(__fscache_read_or_alloc_page(c, back, read_done, nullptr, GFP_KERNEL), 0);
    KEXPECT_EQ(reads_done, 1);
    KEXPECT_EQ(read_errors, 0);
    KEXPECT_EQ(memcmp(page_address(back), page_address(pg), PAGE_SIZE), 0);
    // A page beyond the store limit stays queued and is not written.
    page* far = alloc_page(GFP_KERNEL);
    far->index = 3;
    KEXPECT_EQ(__fscache_alloc_page(c, far, GFP_KERNEL), 0);
    KEXPECT_EQ(__fscache_write_page(c, far, GFP_KERNEL), 0);
    KEXPECT(settles([o] { return !fscache_test_bit(FSCACHE_OBJECT_PENDING_WRITE, &o->flags); }));
    KEXPECT(__fscache_check_page_write(c, far));
    KEXPECT_EQ(cache.kc->stores, 1);
    KEXPECT(__fscache_maybe_release_page(c, far, 0));
    KEXPECT(!__fscache_check_page_write(c, far));
    __fscache_uncache_page(c, back);

    // Retired: the file leaves the cache with its object.
    __fscache_relinquish_cookie(c, 1);
    KEXPECT(settles([&] { return cache.kc->discards >= 1; }));
    bool kept = false;
    for (kt_file& f : cache.kc->files) kept |= f.used && f.keylen == 4 && !memcmp(f.key, &file.id, 4);
    KEXPECT(!kept);
    __fscache_relinquish_cookie(idx, 0);
    __fscache_unregister_netfs(&ktnfs);
    cache.withdraw();
    __free_page(pg);
    __free_page(back);
    __free_page(far);
  });
}

// A write to the row of /proc/sys/fscache sets the workqueue's limit at once.
KTEST(fscache, max_active_row_sets_the_workqueue_limit) {
  fscache_up();
  ktest::kernel_args args;
  u32 saved = fscache_object_max_active;
  ctl_table* row = &fscache_sysctls[0];
  size_t len = 2;
  s64 pos = 0;
  KEXPECT_EQ(row->proc_handler(row, 1, args("8\n"), &len, &pos), 0);
  KEXPECT_EQ(fscache_object_max_active, 8u);
  KEXPECT_EQ(fscache_object_wq->saved_max_active, 8);
  workqueue_set_max_active(fscache_object_wq, static_cast<int>(saved));
  fscache_object_max_active = saved;
}

}  // namespace
}  // namespace zelvo
