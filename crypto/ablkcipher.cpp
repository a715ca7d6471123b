// Asynchronous block-cipher transforms and their IV-generating form: the
// two kind tables, key setting, the lookup that builds a cipher's default
// IV generator on demand, and the skeleton of generator instances.
#include "internal.h"

#include <zelvo/cpumask.h>
#include <zelvo/crypto_skcipher.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/init.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>

namespace zelvo {

const char* skcipher_default_geniv = "chainiv";

namespace {

constexpr unsigned int MAX_IVSIZE = PAGE_SIZE / 8;

// A cipher without IV generates nothing: givencrypt is plain encryption.
int skcipher_null_givencrypt(skcipher_givcrypt_request* req) { return crypto_ablkcipher_encrypt(&req->creq); }
int skcipher_null_givdecrypt(skcipher_givcrypt_request* req) { return crypto_ablkcipher_decrypt(&req->creq); }

}  // namespace

void crypto_ablkcipher_view(crypto_tfm* tfm, int (*setkey)(crypto_ablkcipher*, const u8*, unsigned int),
                            int (*encrypt)(ablkcipher_request*), int (*decrypt)(ablkcipher_request*),
                            unsigned int ivsize) {
  ablkcipher_tfm* crt = &tfm->crt.ablkcipher;
  crt->setkey = setkey;
  crt->encrypt = encrypt;
  crt->decrypt = decrypt;
  if (!ivsize) {
    crt->givencrypt = skcipher_null_givencrypt;
    crt->givdecrypt = skcipher_null_givdecrypt;
  }
  crt->base = __crypto_ablkcipher_cast(tfm);
  crt->ivsize = ivsize;
}

namespace {

int setkey(crypto_ablkcipher* tfm, const u8* key, unsigned int keylen) {
  ablkcipher_alg* cipher = &tfm->base.alg->ablkcipher;
  if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
    crypto_ablkcipher_set_flags(tfm, RES_BAD_KEY_LEN);
    return -EINVAL;
  }
  return crypto_setkey_aligned(key, keylen, crypto_ablkcipher_alignmask(tfm), GFP_ATOMIC,
                               [&](const u8* k) { return cipher->setkey(tfm, k, keylen); });
}

unsigned int crypto_ablkcipher_ctxsize(crypto_alg* alg, u32, u32) { return alg->ctxsize; }

int no_givdecrypt(skcipher_givcrypt_request*) { return -ENOSYS; }

int crypto_init_ablkcipher_ops(crypto_tfm* tfm, u32, u32) {
  ablkcipher_alg* alg = &tfm->alg->ablkcipher;
  if (alg->ivsize > MAX_IVSIZE) return -EINVAL;
  crypto_ablkcipher_view(tfm, setkey, alg->encrypt, alg->decrypt, alg->ivsize);
  return 0;
}

int crypto_init_givcipher_ops(crypto_tfm* tfm, u32, u32) {
  ablkcipher_alg* alg = &tfm->alg->ablkcipher;
  ablkcipher_tfm* crt = &tfm->crt.ablkcipher;
  if (alg->ivsize > MAX_IVSIZE) return -EINVAL;
  crt->setkey = (tfm->alg->flags & F_GENIV) ? alg->setkey : setkey;
  crt->encrypt = alg->encrypt;
  crt->decrypt = alg->decrypt;
  crt->givencrypt = alg->givencrypt;
  crt->givdecrypt = alg->givdecrypt ? alg->givdecrypt : no_givdecrypt;
  crt->base = __crypto_ablkcipher_cast(tfm);
  crt->ivsize = alg->ivsize;
  return 0;
}

void show_common(seq_file* m, crypto_alg* alg, const char* type, const char* no_geniv) {
  seq_printf(m, "type         : %s\n", type);
  seq_printf(m, "async        : %s\n", (alg->flags & F_ASYNC) ? "yes" : "no");
  seq_printf(m, "blocksize    : %u\n", alg->blocksize);
  seq_printf(m, "min keysize  : %u\n", alg->ablkcipher.min_keysize);
  seq_printf(m, "max keysize  : %u\n", alg->ablkcipher.max_keysize);
  seq_printf(m, "ivsize       : %u\n", alg->ablkcipher.ivsize);
  seq_printf(m, "geniv        : %s\n", alg->ablkcipher.geniv ? alg->ablkcipher.geniv : no_geniv);
}
void crypto_ablkcipher_show(seq_file* m, crypto_alg* alg) { show_common(m, alg, "ablkcipher", "<default>"); }
void crypto_givcipher_show(seq_file* m, crypto_alg* alg) { show_common(m, alg, "givcipher", "<built-in>"); }

bool is_givcipher(const crypto_alg* alg) {
  return (alg->flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_GIVCIPHER;
}

// The two attributes a generator template is built from.
struct geniv_attrs {
  rtattr ptype;
  crypto_attr_type type;
  rtattr palg;
  crypto_attr_alg_data alg;
  rtattr* tb[3];
};

void geniv_attrs_fill(geniv_attrs* a, u32 type, u32 mask, const char* name) {
  memset(a, 0, sizeof(*a));
  a->ptype = {.rta_len = sizeof(rtattr) + sizeof(crypto_attr_type), .rta_type = TMPL_ATTR_TYPE};
  a->type = {.type = type | F_GENIV, .mask = mask | F_GENIV};
  a->palg = {.rta_len = sizeof(rtattr) + sizeof(crypto_attr_alg_data), .rta_type = TMPL_ATTR_ALG};
  strlcpy(a->alg.name, name, CRYPTO_MAX_ALG_NAME);
  a->tb[0] = &a->ptype;
  a->tb[1] = &a->palg;
}
static_assert(sizeof(rtattr) + sizeof(crypto_attr_type) == 12);
static_assert(sizeof(rtattr) + sizeof(crypto_attr_alg_data) == 68);

}  // namespace

// Builds and registers the IV generator named geniv over alg, standing a
// lookup larval of kind type for it meanwhile; -EAGAIN when the caller
// should look again.
int crypto_build_geniv(crypto_alg* alg, const char* geniv, u32 type, u32 mask, u32 ltype, u32 lmask) {
  crypto_alg* larval = crypto_larval_lookup(alg->driver, ltype, lmask);
  if (IS_ERR(larval)) return static_cast<int>(PTR_ERR(larval));
  int err = -EAGAIN;
  if (!crypto_is_larval(larval)) {
    crypto_mod_put(larval);
    return err;
  }
  geniv_attrs attrs;
  geniv_attrs_fill(&attrs, type, mask, alg->driver);
  crypto_template* tmpl = geniv ? crypto_lookup_template(geniv) : nullptr;
  if (!tmpl) {
    err = -ENOENT;
  } else {
    crypto_instance* inst = tmpl->alloc(attrs.tb);
    if (IS_ERR(inst)) {
      err = static_cast<int>(PTR_ERR(inst));
    } else {
      err = crypto_register_instance(tmpl, inst);
      if (err) tmpl->free(inst);
      else err = -EAGAIN;  // the caller's next lookup finds the instance
    }
    crypto_tmpl_put(tmpl);
  }
  crypto_larval_kill(larval);
  crypto_mod_put(larval);
  return err;
}

const char* crypto_default_geniv(const crypto_alg* alg) {
  u32 ivsize = crypto_skcipher_alg_ivsize(alg);
  if (ivsize != alg->blocksize) return "chainiv";
  return (alg->flags & F_ASYNC) ? "eseqiv" : skcipher_default_geniv;
}

unsigned int crypto_skcipher_alg_ivsize(const crypto_alg* alg) {
  return alg->type == &crypto_blkcipher_type ? alg->blkcipher.ivsize : alg->ablkcipher.ivsize;
}

namespace {

const char* skcipher_alg_geniv(const crypto_alg* alg) {
  return alg->type == &crypto_blkcipher_type ? alg->blkcipher.geniv : alg->ablkcipher.geniv;
}

}  // namespace

crypto_alg* crypto_lookup_skcipher(const char* name, u32 type, u32 mask) {
  crypto_alg* alg = crypto_alg_mod_lookup(name, type, mask);
  if (IS_ERR(alg)) return alg;
  if (is_givcipher(alg) || !crypto_skcipher_alg_ivsize(alg)) return alg;
  crypto_mod_put(alg);

  // Untested algorithms too: a generator under test is waited for below.
  alg = crypto_alg_mod_lookup(name, type | F_TESTED, mask & ~F_TESTED);
  if (IS_ERR(alg)) return alg;
  if (is_givcipher(alg)) {
    if ((alg->flags ^ type ^ ~mask) & F_TESTED) {
      crypto_mod_put(alg);
      return static_cast<crypto_alg*>(ERR_PTR(-ENOENT));
    }
    return alg;
  }
  if (!crypto_skcipher_alg_ivsize(alg)) return alg;

  const char* geniv = skcipher_alg_geniv(alg);
  if (!geniv) geniv = crypto_default_geniv(alg);
  int err = crypto_build_geniv(alg, geniv, type, mask, (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_GIVCIPHER,
                               mask | CRYPTO_ALG_TYPE_MASK);
  crypto_mod_put(alg);
  return static_cast<crypto_alg*>(ERR_PTR(err));
}

namespace {

void skcipher_adjust(u32* type, u32* mask) {
  *type &= ~(CRYPTO_ALG_TYPE_MASK | F_GENIV);
  *type |= CRYPTO_ALG_TYPE_BLKCIPHER;
  *mask &= ~(CRYPTO_ALG_TYPE_MASK | F_GENIV);
  *mask |= CRYPTO_ALG_TYPE_BLKCIPHER_MASK;
}

}  // namespace

int crypto_grab_skcipher(crypto_spawn* spawn, const char* name, u32 type, u32 mask) {
  skcipher_adjust(&type, &mask);
  return crypto_grab_with_lookup(crypto_lookup_skcipher, spawn, name, type, mask);
}

crypto_ablkcipher* crypto_alloc_ablkcipher(const char* name, u32 type, u32 mask) {
  skcipher_adjust(&type, &mask);
  crypto_tfm* tfm = crypto_alloc_with_lookup(crypto_lookup_skcipher, name, type, mask);
  return IS_ERR(tfm) ? static_cast<crypto_ablkcipher*>(static_cast<void*>(tfm)) : __crypto_ablkcipher_cast(tfm);
}

// ---- Generator instances ------------------------------------------------------------

crypto_instance* skcipher_geniv_alloc(crypto_template* tmpl, rtattr** tb, u32 type, u32 mask) {
  crypto_alg* alg;
  crypto_instance* inst = crypto_geniv_instance_alloc(tb, CRYPTO_ALG_TYPE_GIVCIPHER, CRYPTO_ALG_TYPE_BLKCIPHER_MASK,
                                                      type, mask, &alg);
  if (IS_ERR(inst)) return inst;

  ablkcipher_alg* out = &inst->alg.ablkcipher;
  if (alg->type == &crypto_blkcipher_type) {
    out->ivsize = alg->blkcipher.ivsize;
    out->min_keysize = alg->blkcipher.min_keysize;
    out->max_keysize = alg->blkcipher.max_keysize;
    out->geniv = alg->blkcipher.geniv;
    out->setkey = async_setkey;
    out->encrypt = async_encrypt;
    out->decrypt = async_decrypt;
  } else {
    *out = alg->ablkcipher;
    out->givencrypt = nullptr;
    out->givdecrypt = nullptr;
  }
  int err = -EINVAL;
  if (out->ivsize) err = crypto_geniv_names(inst, tmpl, tb, alg, out->geniv ? out->geniv : crypto_default_geniv(alg), -EAGAIN);
  if (err) {
    crypto_free_spawn_instance(inst);
    return static_cast<crypto_instance*>(ERR_PTR(err));
  }
  inst->alg.flags = CRYPTO_ALG_TYPE_GIVCIPHER | F_GENIV | (alg->flags & F_ASYNC);
  inst->alg.priority = alg->priority;
  inst->alg.blocksize = alg->blocksize;
  inst->alg.alignmask = alg->alignmask;
  inst->alg.type = &crypto_givcipher_type;
  return inst;
}

void skcipher_geniv_free(crypto_instance* inst) { crypto_free_spawn_instance(inst); }

int skcipher_geniv_init(crypto_tfm* tfm) {
  auto* inst = reinterpret_cast<crypto_instance*>(tfm->alg);
  crypto_ablkcipher* cipher = crypto_spawn_skcipher(crypto_instance_spawn(inst));
  if (IS_ERR(cipher)) return static_cast<int>(PTR_ERR(cipher));
  tfm->crt.ablkcipher.base = cipher;
  tfm->crt.ablkcipher.reqsize += crypto_ablkcipher_reqsize(cipher);
  return 0;
}

void skcipher_geniv_exit(crypto_tfm* tfm) { crypto_free_ablkcipher(tfm->crt.ablkcipher.base); }

const crypto_type crypto_ablkcipher_type = {
    .ctxsize = crypto_ablkcipher_ctxsize,
    .extsize = nullptr,
    .init = crypto_init_ablkcipher_ops,
    .init_tfm = nullptr,
    .show = crypto_ablkcipher_show,
    .report = nullptr,
    .lookup = nullptr,
    .type = CRYPTO_ALG_TYPE_ABLKCIPHER,
    .maskclear = 0,
    .maskset = 0,
    .tfmsize = 0,
};

const crypto_type crypto_givcipher_type = {
    .ctxsize = crypto_ablkcipher_ctxsize,
    .extsize = nullptr,
    .init = crypto_init_givcipher_ops,
    .init_tfm = nullptr,
    .show = crypto_givcipher_show,
    .report = nullptr,
    .lookup = nullptr,
    .type = CRYPTO_ALG_TYPE_GIVCIPHER,
    .maskclear = 0,
    .maskset = 0,
    .tfmsize = 0,
};

// More than one of the first two CPUs possible: eseqiv needs no lock
// between messages, chainiv serialises them.
int skcipher_module_init() {
  int possible = 0;
  for (int cpu = 0; cpu < 2; cpu++) possible += cpu_possible(cpu) ? 1 : 0;
  skcipher_default_geniv = possible > 1 ? "eseqiv" : "chainiv";
  return 0;
}

device_initcall(skcipher_module_init);

}  // namespace zelvo
