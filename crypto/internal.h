// What the files of the crypto API share and nobody else needs.
#pragma once

#include <zelvo/crypto_algapi.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/module.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

namespace zelvo {

extern list_head crypto_template_list;

inline bool crypto_is_larval(const crypto_alg* alg) { return alg->flags & F_LARVAL; }
inline bool crypto_is_dead(const crypto_alg* alg) { return alg->flags & F_DEAD; }
inline bool crypto_is_moribund(const crypto_alg* alg) { return alg->flags & (F_DEAD | F_DYING); }
// A test larval carries the driver name of the algorithm it stands for.
inline bool crypto_is_test_larval(const crypto_alg* alg) { return crypto_is_larval(alg) && alg->driver[0]; }

inline crypto_larval* to_larval(crypto_alg* alg) { return container_of(alg, crypto_larval, alg); }

// Drops one reference; the last one runs the destroy hook.
inline void crypto_alg_put(crypto_alg* alg) {
  if (atomic_dec_return(&alg->refcnt) == 0 && alg->destroy) alg->destroy(alg);
}

inline int crypto_notify(u32 event, void* data) { return blocking_notifier_call_chain(&crypto_chain, event, data); }

inline bool crypto_tmpl_get(crypto_template* tmpl) { return try_module_get(tmpl->module); }
inline void crypto_tmpl_put(crypto_template* tmpl) { module_put(tmpl->module); }

// Whether a record was ever linked into the registry and still is.
inline bool crypto_alg_linked(const crypto_alg* alg) { return alg->list.next && !list_empty(&alg->list); }

crypto_larval* crypto_larval_alloc(const char* name, u32 type, u32 mask);
void crypto_larval_kill(crypto_alg* alg);
crypto_alg* crypto_larval_wait(crypto_alg* alg);

// Validates an algorithm record and names its driver when it has none.
int crypto_check_alg(crypto_alg* alg);
// Under crypto_alg_sem for writing: links alg and a test larval in front of
// it into the registry; the larval, or an error pointer.
crypto_larval* __crypto_register_alg(crypto_alg* alg);
// Lets the manager test the algorithm, waits for the result and kills the larval.
void crypto_wait_for_test(crypto_larval* larval);

// 0 or -ENOENT when the record is not in the registry. Under crypto_alg_sem
// for writing.
int crypto_remove_alg(crypto_alg* alg, list_head* list);

// Builds and registers the IV generator named geniv over alg, a lookup
// larval of type ltype and mask lmask standing for it meanwhile; -EAGAIN
// when it is registered and the caller should look again.
int crypto_build_geniv(crypto_alg* alg, const char* geniv, u32 type, u32 mask, u32 ltype, u32 lmask);

int crypto_init_proc();
void crypto_exit_proc();

// Byte order of the algorithms' words.
inline u32 load_le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (u32{p[3]} << 24); }
inline u32 load_be32(const u8* p) { return (u32{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
inline void store_le32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
  p[2] = static_cast<u8>(v >> 16);
  p[3] = static_cast<u8>(v >> 24);
}
inline void store_be32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}
inline u32 rol32(u32 v, unsigned int s) { return (v << (s & 31)) | (v >> ((32 - s) & 31)); }
inline u32 ror32(u32 v, unsigned int s) { return (v >> (s & 31)) | (v << ((32 - s) & 31)); }

// Zeroes memory the compiler may not drop as dead stores (keys, states).
inline void memzero_explicit(void* p, size_t n) {
  memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace zelvo

namespace zelvo {

// The crypto manager's notifier block (registered at start-up).
extern notifier_block cryptomgr_notifier;
int cryptomgr_init();
void cryptomgr_exit();

}  // namespace zelvo

namespace zelvo {

// A spinlock held with softirqs off, for contexts the IV generators share
// with completions.
class bh_spin_guard {
 public:
  explicit bh_spin_guard(spinlock* lock) : lock_(lock) { _raw_spin_lock_bh(lock); }
  ~bh_spin_guard() { _raw_spin_unlock_bh(lock_); }
  bh_spin_guard(const bh_spin_guard&) = delete;
  bh_spin_guard& operator=(const bh_spin_guard&) = delete;

 private:
  spinlock* lock_;
};

// The IV of a sequence number: zeros, then the number big-endian in the
// last 8 bytes (its last ivsize bytes for shorter IVs).
inline void crypto_seq_block(u8* iv, u64 seq, unsigned int ivsize) {
  memset(iv, 0, ivsize);
  unsigned int len = ivsize < 8 ? ivsize : 8;
  for (unsigned int i = 0; i < len; i++) iv[ivsize - 1 - i] = static_cast<u8>(seq >> (8 * i));
}

}  // namespace zelvo

namespace zelvo {

// Whether two byte strings differ, in time that depends only on their
// length (tags are compared so that a forger learns nothing from timing).
inline bool crypto_memneq(const void* a, const void* b, size_t size) {
  auto* x = static_cast<const u8*>(a);
  auto* y = static_cast<const u8*>(b);
  u8 diff = 0;
  for (size_t i = 0; i < size; i++) {
    diff |= static_cast<u8>(x[i] ^ y[i]);
    __asm__ __volatile__("" : "+r"(diff));
  }
  return diff != 0;
}

// Whether a template's type attribute asks for a synchronous algorithm.
inline u32 crypto_requires_sync(u32 type, u32 mask) { return (type ^ F_ASYNC) & mask & F_ASYNC; }

// Request flags passed to a child before setting its key, result flags
// passed back after.
inline void crypto_pass_req_flags(crypto_tfm* child, const crypto_tfm* parent) {
  child->flags &= ~CRYPTO_TFM_REQ_MASK;
  child->flags |= parent->flags & CRYPTO_TFM_REQ_MASK;
}
inline void crypto_pass_res_flags(crypto_tfm* parent, const crypto_tfm* child) {
  parent->flags |= child->flags & CRYPTO_TFM_RES_MASK;
}

template <typename T> T* crypto_align_ptr(T* p, uintptr_t alignmask) {
  return reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(p) + alignmask) & ~alignmask);
}

}  // namespace zelvo

namespace zelvo {

using crypto_lookup_fn = crypto_alg* (*)(const char* name, u32 type, u32 mask);

// Looks up with lookup and allocates a transform, again while the lookup
// answers -EAGAIN (a generator was just built) and no signal is pending.
crypto_tfm* crypto_alloc_with_lookup(crypto_lookup_fn lookup, const char* name, u32 type, u32 mask);
// Binds the spawn to what lookup finds.
int crypto_grab_with_lookup(crypto_lookup_fn lookup, crypto_spawn* spawn, const char* name, u32 type, u32 mask);

// A zeroed, unlinked instance with ctxsize bytes of context that start with
// a spawn bound to it.
crypto_instance* crypto_alloc_spawn_instance(unsigned int ctxsize);
// Names the instance "tmpl(name)" and "tmpl(driver)"; -ENAMETOOLONG.
int crypto_name_instance(crypto_instance* inst, const char* tmpl, const crypto_alg* alg);

// The start of a generator instance over an algorithm of kind (wrapped
// kinds in kind_mask): checks the type attribute and binds the spawn to the
// algorithm named by attribute 1, returned in *found.
crypto_instance* crypto_geniv_instance_alloc(rtattr** tb, u32 kind, u32 kind_mask, u32 type, u32 mask,
                                             crypto_alg** found);
// Names a generator instance: as its algorithm when it is the algorithm's
// default generator (mismatch when the algorithm names another), else
// "tmpl(name)".
int crypto_geniv_names(crypto_instance* inst, const crypto_template* tmpl, rtattr** tb, const crypto_alg* alg,
                       const char* geniv, int mismatch);
// Drops the instance's first spawn and frees it.
void crypto_free_spawn_instance(crypto_instance* inst);

// Calls set on a copy of the key aligned to alignmask + 1 when the key is
// not, wiping the copy afterwards.
template <typename Set>
int crypto_setkey_aligned(const u8* key, unsigned int keylen, uintptr_t alignmask, gfp_t gfp, Set set) {
  if (!(reinterpret_cast<uintptr_t>(key) & alignmask)) return set(key);
  unsigned int absize = keylen + static_cast<unsigned int>(alignmask);
  auto* buffer = static_cast<u8*>(kmalloc(absize, gfp));
  if (!buffer) return -ENOMEM;
  u8* aligned = crypto_align_ptr(buffer, alignmask);
  memcpy(aligned, key, keylen);
  int ret = set(aligned);
  memzero_explicit(buffer, absize);
  kfree(buffer);
  return ret;
}

}  // namespace zelvo

namespace zelvo {

struct shash_desc;

// Digests a request that lies inside its first page and entry in one
// linear call (1 when it does not: the caller walks it instead).
int shash_digest_first_page(shash_desc* desc, scatterlist* sg, unsigned int nbytes, u8* out);
// An shash transform of alg for a view of another kind to work through,
// holding its own reference on alg; an error pointer (-EAGAIN when alg is
// going away).
struct crypto_shash;
crypto_shash* crypto_inner_shash(crypto_alg* alg);
// The old scatter-list view of an shash algorithm (the kind table's init).
int crypto_init_shash_ops_compat(crypto_tfm* tfm, u32 type, u32 mask);

}  // namespace zelvo

namespace zelvo {

// Bounce spots of the block-cipher walks: a spot of len bytes at p moved,
// when it would run into the next page, to that page's start (a device
// handed a page and an offset sees the whole unit).
inline u8* crypto_walk_spot(u8* p, unsigned int len) {
  auto* end_page = reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(p) + len - 1) & ~uintptr_t{PAGE_SIZE - 1});
  return end_page > p ? end_page : p;
}
// Room for the bounce spots of one unit of bsize bytes (three aligned
// units), then an aligned copy of the IV; the block goes to *buffer
// (atomic allocation), the copy is returned, none without memory.
u8* crypto_walk_copy_iv(u8** buffer, const void* iv, unsigned int bsize, unsigned int ivsize, u32 alignmask);

}  // namespace zelvo
