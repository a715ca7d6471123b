// The crypto manager: builds a missing algorithm from its template when a
// lookup finds nothing ("cryptomgr_probe"), and reports the test result of
// every newly registered algorithm ("cryptomgr_test").
#include "internal.h"

#include <zelvo/bug.h>
#include <zelvo/ctype.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/kthread.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

constexpr int CRYPTO_MAX_ATTRS = 32;

struct cryptomgr_param {
  rtattr* tb[CRYPTO_MAX_ATTRS + 2];
  struct {
    rtattr attr;
    crypto_attr_type data;
  } type;
  union {
    rtattr attr;
    struct {
      rtattr attr;
      crypto_attr_alg_data data;
    } alg;
    struct {
      rtattr attr;
      crypto_attr_u32_data data;
    } nu32;
  } attrs[CRYPTO_MAX_ATTRS];
  char template_name[CRYPTO_MAX_ALG_NAME];
  crypto_larval* larval;  // held until the probe has woken its waiters
};
static_assert(sizeof(rtattr) + sizeof(crypto_attr_alg_data) == 68);
static_assert(sizeof(rtattr) + sizeof(crypto_attr_type) == 12);
static_assert(sizeof(rtattr) + sizeof(crypto_attr_u32_data) == 8);

struct crypto_test_param {
  char driver[CRYPTO_MAX_ALG_NAME];
};

bool name_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

int cryptomgr_probe(void* data) {
  auto* param = static_cast<cryptomgr_param*>(data);
  crypto_template* tmpl = crypto_lookup_template(param->template_name);
  if (tmpl) {
    int err;
    do {
      if (tmpl->create) {
        err = tmpl->create(tmpl, param->tb);
        continue;
      }
      crypto_instance* inst = tmpl->alloc(param->tb);
      if (IS_ERR(inst)) {
        err = static_cast<int>(PTR_ERR(inst));
      } else {
        err = crypto_register_instance(tmpl, inst);
        if (err) tmpl->free(inst);
      }
    } while (err == -EAGAIN && !signal_pending(get_current()));
    crypto_tmpl_put(tmpl);
  }
  complete_all(&param->larval->completion);
  crypto_mod_put(&param->larval->alg);
  kfree(param);
  return 0;
}

// Splits "tmpl(param,...)" into the record's attributes; false when the
// name is not of that form.
bool cryptomgr_parse(cryptomgr_param* param, const char* name) {
  const char* p = name;
  while (name_char(*p)) p++;
  size_t len = static_cast<size_t>(p - name);
  if (!len || *p != '(') return false;
  memcpy(param->template_name, name, len);

  int i = 0;
  for (;;) {
    name = ++p;
    bool notnum = false;
    for (; name_char(*p); p++) notnum |= !isdigit(static_cast<unsigned char>(*p));
    if (*p == '(') {
      int depth = 0;
      for (;;) {
        if (!*++p) return false;
        if (*p == '(') depth++;
        else if (*p == ')' && !depth--) break;
      }
      notnum = true;
      p++;
    }
    len = static_cast<size_t>(p - name);
    if (!len) return false;

    if (notnum) {
      auto& a = param->attrs[i].alg;
      a.attr.rta_len = sizeof(a);
      a.attr.rta_type = TMPL_ATTR_ALG;
      memcpy(a.data.name, name, len);
    } else {
      auto& n = param->attrs[i].nu32;
      n.attr.rta_len = sizeof(n);
      n.attr.rta_type = TMPL_ATTR_U32;
      n.data.num = static_cast<u32>(simple_strtoul(name, nullptr, 0));
    }
    param->tb[i + 1] = &param->attrs[i].attr;
    i++;
    if (i >= CRYPTO_MAX_ATTRS) return false;
    if (*p == ')') break;
    if (*p != ',') return false;
  }
  param->tb[i + 1] = nullptr;
  return true;
}

int cryptomgr_schedule_probe(crypto_larval* larval) {
  auto* param = static_cast<cryptomgr_param*>(kzalloc(sizeof(cryptomgr_param), GFP_KERNEL));
  if (!param) return NOTIFY_OK;
  if (!cryptomgr_parse(param, larval->alg.name)) {
    kfree(param);
    return NOTIFY_OK;
  }
  param->type.attr.rta_len = sizeof(param->type);
  param->type.attr.rta_type = TMPL_ATTR_TYPE;
  param->type.data.type = larval->alg.flags & ~F_TESTED;
  param->type.data.mask = larval->mask & ~F_TESTED;
  param->tb[0] = &param->type.attr;

  // The probe keeps the larval alive until it has woken the waiters, even
  // if the lookup gives up first.
  param->larval = larval;
  crypto_mod_get(&larval->alg);
  task_struct* thread = kthread_run(cryptomgr_probe, param, "cryptomgr_probe");
  if (IS_ERR(thread)) {
    crypto_mod_put(&larval->alg);
    kfree(param);
    return NOTIFY_OK;
  }
  wait_for_completion_interruptible(&larval->completion);
  return NOTIFY_STOP;
}

int cryptomgr_test(void* data) {
  auto* param = static_cast<crypto_test_param*>(data);
  crypto_alg_tested(param->driver, alg_test(param->driver, param->driver, 0, 0));
  kfree(param);
  return 0;
}

int cryptomgr_schedule_test(crypto_alg* alg) {
  auto* param = static_cast<crypto_test_param*>(kzalloc(sizeof(crypto_test_param), GFP_KERNEL));
  if (!param) return NOTIFY_OK;
  memcpy(param->driver, alg->driver, sizeof(param->driver));
  task_struct* thread = kthread_run(cryptomgr_test, param, "cryptomgr_test");
  if (IS_ERR(thread)) {
    kfree(param);
    return NOTIFY_OK;
  }
  return NOTIFY_STOP;
}

int cryptomgr_notify(notifier_block* nb, u32 event, void* data) {
  switch (event) {
    case EV_ALG_REQUEST: return cryptomgr_schedule_probe(static_cast<crypto_larval*>(data));
    case EV_ALG_REGISTER: return cryptomgr_schedule_test(static_cast<crypto_alg*>(data));
    default: return NOTIFY_DONE;
  }
}

}  // namespace

notifier_block cryptomgr_notifier = {.notifier_call = cryptomgr_notify, .next = nullptr, .priority = 0};

int cryptomgr_init() { return crypto_register_notifier(&cryptomgr_notifier); }
void cryptomgr_exit() {
  int err = crypto_unregister_notifier(&cryptomgr_notifier);
  BUG_ON(err);
}

subsys_initcall(cryptomgr_init);

}  // namespace zelvo
