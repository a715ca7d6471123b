// What the files of the crypto API share and nobody else needs.
#pragma once

#include <zelvo/crypto_algapi.h>
#include <zelvo/module.h>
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
