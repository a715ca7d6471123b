// /proc/crypto: one record per registry entry, newest first, larvals
// included.
#include "internal.h"

#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/module.h>
#include <zelvo/init.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>

namespace zelvo {

namespace {

void* c_start(seq_file* m, s64* pos) {
  down_read(&crypto_alg_sem);
  return seq_list_start(&crypto_alg_list, *pos);
}

void* c_next(seq_file* m, void* p, s64* pos) { return seq_list_next(p, &crypto_alg_list, pos); }

void c_stop(seq_file* m, void* p) { up_read(&crypto_alg_sem); }

int c_show(seq_file* m, void* p) {
  crypto_alg* alg = list_entry(static_cast<list_head*>(p), crypto_alg, list);
  seq_printf(m, "name         : %s\n", alg->name);
  seq_printf(m, "driver       : %s\n", alg->driver);
  seq_printf(m, "module       : %s\n", alg->module ? alg->module->name : "kernel");
  seq_printf(m, "priority     : %d\n", alg->priority);
  seq_printf(m, "refcnt       : %d\n", atomic_read(&alg->refcnt));
  seq_printf(m, "selftest     : %s\n", (alg->flags & F_TESTED) ? "passed" : "unknown");

  if (alg->flags & F_LARVAL) {
    seq_printf(m, "type         : larval\n");
    seq_printf(m, "flags        : 0x%x\n", alg->flags);
  } else if (alg->type && alg->type->show) {
    alg->type->show(m, alg);
  } else {
    switch (alg->flags & (CRYPTO_ALG_TYPE_MASK | F_LARVAL)) {
      case CRYPTO_ALG_TYPE_CIPHER:
        seq_printf(m, "type         : cipher\n");
        seq_printf(m, "blocksize    : %u\n", alg->blocksize);
        seq_printf(m, "min keysize  : %u\n", alg->cipher.min_keysize);
        seq_printf(m, "max keysize  : %u\n", alg->cipher.max_keysize);
        break;
      case CRYPTO_ALG_TYPE_COMPRESS: seq_printf(m, "type         : compression\n"); break;
      default: seq_printf(m, "type         : unknown\n"); break;
    }
  }
  seq_printf(m, "\n");
  return 0;
}

const seq_operations crypto_seq_ops = {.start = c_start, .stop = c_stop, .next = c_next, .show = c_show};

int crypto_info_open(inode*, file* f) { return seq_open(f, &crypto_seq_ops); }

const file_operations proc_crypto_ops = {
    .llseek = seq_lseek, .read = seq_read, .open = crypto_info_open, .release = seq_release};

}  // namespace

int crypto_init_proc() { return proc_create("crypto", 0, nullptr, &proc_crypto_ops) ? 0 : -ENOMEM; }

void crypto_exit_proc() { remove_proc_entry("crypto", nullptr); }

int crypto_algapi_init() { return crypto_init_proc(); }

device_initcall(crypto_algapi_init);

}  // namespace zelvo
