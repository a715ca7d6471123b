// The side of the crypto API that algorithm and template writers use:
// templates and the instances they build, spawns (an instance's link to an
// algorithm it is built on), template attributes, request queues, the
// notifier chain of the registry, and small helpers for cipher modes.
#pragma once

#include <zelvo/completion.h>
#include <zelvo/crypto.h>
#include <zelvo/notifier.h>
#include <zelvo/rwsem.h>
#include <zelvo/scatterlist.h>

namespace zelvo {

struct workqueue;

// ---- Registry -------------------------------------------------------------------

extern list_head crypto_alg_list;   // newest registration first
extern rw_semaphore crypto_alg_sem;  // guards the registry, templates and spawn lists
extern blocking_notifier_head crypto_chain;
extern workqueue* kcrypto_wq;

// Events on crypto_chain.
enum : u32 {
  EV_ALG_REQUEST = 0,     // data: the lookup larval
  EV_ALG_REGISTER = 1,    // data: the new algorithm
  EV_ALG_UNREGISTER = 2,  // data: the algorithm
  EV_TMPL_REGISTER = 3,   // data: the template
  EV_TMPL_UNREGISTER = 4,
};

// A placeholder in the registry: for an algorithm being built (a lookup
// larval, empty driver name) or for a registered one under test (a test
// larval, the algorithm's driver name).
struct crypto_larval {
  crypto_alg alg;
  crypto_alg* adult;  // the algorithm that satisfies it, with a reference; none until found
  zelvo::completion completion;
  u32 mask;  // of the lookup that created it
};

crypto_alg* crypto_mod_get(crypto_alg* alg);
void crypto_mod_put(crypto_alg* alg);
void crypto_shoot_alg(crypto_alg* alg);

crypto_alg* __crypto_alg_lookup(const char* name, u32 type, u32 mask);
crypto_alg* crypto_alg_lookup(const char* name, u32 type, u32 mask);
crypto_alg* crypto_larval_lookup(const char* name, u32 type, u32 mask);
crypto_alg* crypto_alg_mod_lookup(const char* name, u32 type, u32 mask);
crypto_alg* crypto_find_alg(const char* name, const crypto_type* frontend, u32 type, u32 mask);

crypto_tfm* __crypto_alloc_tfm(crypto_alg* alg, u32 type, u32 mask);
void* crypto_create_tfm(crypto_alg* alg, const crypto_type* frontend);
void* crypto_alloc_tfm(const char* name, const crypto_type* frontend, u32 type, u32 mask);

int crypto_probing_notify(u32 event, void* data);
void crypto_alg_tested(const char* driver, int err);
int crypto_register_notifier(notifier_block* nb);
int crypto_unregister_notifier(notifier_block* nb);

// Releases records collected by a removal: unlinks each and drops one
// reference.
void crypto_remove_final(list_head* list);

// ---- Templates and instances -----------------------------------------------------

struct crypto_instance;
struct rtattr;

struct crypto_template {
  list_head list;
  hlist_head instances;
  zelvo::module* module;
  crypto_instance* (*alloc)(rtattr** tb);
  void (*free)(crypto_instance* inst);
  int (*create)(crypto_template* tmpl, rtattr** tb);
  char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_instance {
  crypto_alg alg;
  crypto_template* tmpl;
  hlist_node list;  // in the template's instance list; unhashed when not linked
  alignas(CRYPTO_MINALIGN) u8 __ctx[];
};

inline void* crypto_instance_ctx(crypto_instance* inst) { return inst->__ctx; }

struct crypto_spawn {
  list_head list;  // in the users list of alg
  crypto_alg* alg;
  crypto_instance* inst;
  const crypto_type* frontend;
  u32 mask;
};

// A template parameter: a header of u16 length (header included) and u16
// kind, then the payload.
struct rtattr {
  u16 rta_len;
  u16 rta_type;
};
inline void* RTA_DATA(rtattr* a) { return reinterpret_cast<u8*>(a) + sizeof(rtattr); }
inline int RTA_PAYLOAD(const rtattr* a) { return a->rta_len - static_cast<int>(sizeof(rtattr)); }

enum : u16 {
  TMPL_ATTR_UNSPEC = 0,
  TMPL_ATTR_ALG = 1,
  TMPL_ATTR_TYPE = 2,
  TMPL_ATTR_U32 = 3,
};
struct crypto_attr_alg_data {
  char name[CRYPTO_MAX_ALG_NAME];
};
struct crypto_attr_type {
  u32 type;
  u32 mask;
};
struct crypto_attr_u32_data {
  u32 num;
};

int crypto_register_template(crypto_template* tmpl);
void crypto_unregister_template(crypto_template* tmpl);
crypto_template* crypto_lookup_template(const char* name);

// head bytes precede the instance (for kinds whose record is larger than a
// crypto_alg); the block is head + instance + one spawn, zeroed.
void* crypto_alloc_instance2(const char* name, crypto_alg* alg, unsigned int head);
crypto_instance* crypto_alloc_instance(const char* name, crypto_alg* alg);
int crypto_register_instance(crypto_template* tmpl, crypto_instance* inst);
int crypto_unregister_instance(crypto_alg* alg);

int crypto_init_spawn(crypto_spawn* spawn, crypto_alg* alg, crypto_instance* inst, u32 mask);
int crypto_init_spawn2(crypto_spawn* spawn, crypto_alg* alg, crypto_instance* inst, const crypto_type* frontend);
void crypto_drop_spawn(crypto_spawn* spawn);
crypto_tfm* crypto_spawn_tfm(crypto_spawn* spawn, u32 type, u32 mask);
void* crypto_spawn_tfm2(crypto_spawn* spawn);
inline crypto_spawn* crypto_instance_spawn(crypto_instance* inst) {
  return static_cast<crypto_spawn*>(crypto_instance_ctx(inst));
}

crypto_attr_type* crypto_get_attr_type(rtattr** tb);
int crypto_check_attr_type(rtattr** tb, u32 type);
const char* crypto_attr_alg_name(rtattr* rta);
crypto_alg* crypto_attr_alg2(rtattr* rta, const crypto_type* frontend, u32 type, u32 mask);
inline crypto_alg* crypto_attr_alg(rtattr* rta, u32 type, u32 mask) { return crypto_attr_alg2(rta, nullptr, type, mask); }
int crypto_attr_u32(rtattr* rta, u32* num);

// Unlinks every instance depending on alg (all of them, or when nalg is
// given those that nalg can serve instead) into list. Caller holds
// crypto_alg_sem for writing.
void crypto_remove_spawns(crypto_alg* alg, list_head* list, crypto_alg* nalg);

// The self-test entry point: nothing is tested here, every algorithm passes.
int alg_test(const char* driver, const char* alg, u32 type, u32 mask);

// ---- Request queues ----------------------------------------------------------------

struct crypto_async_request;
using crypto_completion_t = void (*)(crypto_async_request* req, int err);

struct crypto_async_request {
  list_head list;
  crypto_completion_t complete;
  void* data;
  crypto_tfm* tfm;
  u32 flags;
};

struct crypto_queue {
  list_head list;
  list_head* backlog;
  u32 qlen;
  u32 max_qlen;
};

void crypto_init_queue(crypto_queue* queue, unsigned int max_qlen);
int crypto_enqueue_request(crypto_queue* queue, crypto_async_request* request);
void* __crypto_dequeue_request(crypto_queue* queue, unsigned int offset);
crypto_async_request* crypto_dequeue_request(crypto_queue* queue);
int crypto_tfm_in_queue(crypto_queue* queue, crypto_tfm* tfm);

// ---- Helpers for modes --------------------------------------------------------------

void crypto_xor(u8* dst, const u8* src, unsigned int size);
// Adds one to a big-endian number of size bytes.
void crypto_inc(u8* a, unsigned int size);

// ---- Scatter walk -------------------------------------------------------------------

struct scatter_walk {
  scatterlist* sg;
  u32 offset;  // from the start of the entry's first page
};

void scatterwalk_start(scatter_walk* walk, scatterlist* sg);
void* scatterwalk_map(scatter_walk* walk);
void scatterwalk_unmap(void* vaddr);
void scatterwalk_done(scatter_walk* walk, int out, int more);
void scatterwalk_copychunks(void* buf, scatter_walk* walk, size_t nbytes, int out);
void scatterwalk_map_and_copy(void* buf, scatterlist* sg, unsigned int start, unsigned int nbytes, int out);
// Makes the last of the num entries of prv a link to the list sg.
inline void scatterwalk_sg_chain(scatterlist* prv, unsigned int num, scatterlist* sg) {
  scatterlist* link = &prv[num - 1];
  link->page_link = to_kaddr(sg) | SG_CHAIN_MARK;
  link->offset = 0;
  link->length = 0;
}

// Bytes of the entry left from the walk's position, and of them those in
// the current page.
unsigned int scatterwalk_pagelen(const scatter_walk* walk);

}  // namespace zelvo
