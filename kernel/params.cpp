// Parameters of the kernel and of built-in parts: the command-line parser
// and the standard parameter types.
#include <asm/irqflags.h>
#include <zelvo/mutex.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/moduleparam.h>
#include <zelvo/printk.h>
#include <zelvo/list.h>
#include <zelvo/semaphore.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/ctype.h>

extern "C" const zelvo::kernel_param __start___param[] __attribute__((weak));
extern "C" const zelvo::kernel_param __stop___param[] __attribute__((weak));

namespace zelvo {

namespace {

mutex param_lock;

char dash2underscore(char c) { return c == '-' ? '_' : c; }

// Cuts the next word off args: the name, and the value after the first "="
// (NULL without one), with their double quotes removed. Returns the start
// of the word after it.
char* next_arg(char* args, char** param, char** val) {
  size_t i, equals = 0;
  bool in_quote = false, quoted = false;
  if (*args == '"') {
    args++;
    in_quote = quoted = true;
  }
  for (i = 0; args[i]; i++) {
    if (isspace(args[i]) && !in_quote) break;
    if (equals == 0 && args[i] == '=') equals = i;
    if (args[i] == '"') in_quote = !in_quote;
  }
  *param = args;
  if (!equals) {
    *val = nullptr;
  } else {
    args[equals] = 0;
    *val = args + equals + 1;
    if (**val == '"') {
      (*val)++;
      if (args[i - 1] == '"') args[i - 1] = 0;
    }
  }
  // For a quoted word, i is at least 1 past the opening quote's position.
  if (quoted && i && args[i - 1] == '"') args[i - 1] = 0;
  char* next;
  if (args[i]) {
    args[i] = 0;
    next = args + i + 1;
  } else {
    next = args + i;
  }
  while (isspace(*next)) next++;
  return next;
}

int parse_one(char* param, char* val, const char* doing, const kernel_param* params, size_t num, s16 min_level,
              s16 max_level, int (*handle_unknown)(char*, char*, const char*)) {
  for (size_t i = 0; i < num; i++) {
    const kernel_param& kp = params[i];
    if (!parameq(param, kp.name)) continue;
    if (kp.level < min_level || kp.level > max_level) return 0;
    if (!val && kp.ops->set != param_set_bool && kp.ops->set != param_set_bint) return -EINVAL;
    __kernel_param_lock();
    int err = kp.ops->set(val, &kp);
    __kernel_param_unlock();
    return err;
  }
  if (handle_unknown) return handle_unknown(param, val, doing);
  return -ENOENT;
}

}  // namespace

void __kernel_param_lock() { mutex_lock(&param_lock); }
void __kernel_param_unlock() { mutex_unlock(&param_lock); }

bool parameqn(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (dash2underscore(a[i]) != dash2underscore(b[i])) return false;
  return true;
}

bool parameq(const char* a, const char* b) { return parameqn(a, b, strlen(a) + 1); }

int parse_args(const char* doing, char* args, const kernel_param* params, size_t num, s16 min_level, s16 max_level,
               int (*unknown)(char*, char*, const char*)) {
  while (isspace(*args)) args++;
  while (*args) {
    char *param, *val;
    bool irq_was_disabled = arch_irqs_disabled();
    args = next_arg(args, &param, &val);
    int ret = parse_one(param, val, doing, params, num, min_level, max_level, unknown);
    if (irq_was_disabled && !arch_irqs_disabled())
      printk(KERN_WARNING "%s: option '%s' enabled irq's!\n", doing, param);
    switch (ret) {
      case 0: continue;
      case -ENOENT: printk(KERN_ERR "%s: Unknown parameter `%s'\n", doing, param); return ret;
      case -ENOSPC:
        printk(KERN_ERR "%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
        return ret;
      default:
        printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
        return ret;
    }
  }
  return 0;
}

const kernel_param* builtin_params_start() { return __start___param; }
size_t builtin_params_count() { return static_cast<size_t>(__stop___param - __start___param); }

void destroy_params(const kernel_param* params, size_t num) {
  for (size_t i = 0; i < num; i++)
    if (params[i].ops->free) params[i].ops->free(params[i].arg);
}

// ---- Numbers ------------------------------------------------------------------

namespace {

// Numbers are read as the board's long (32 bits; 64 for the hosted long
// type itself): a value beyond that is out of range (-ERANGE), a value that
// does not fit the parameter's narrower type is invalid (-EINVAL).
constexpr u64 LONG_RANGE_MAX = sizeof(long) == 4 ? 0xffffffffull : ~0ull;

template <typename T> int set_unsigned(const char* val, const kernel_param* kp, u64 max, u64 range = 0xffffffffull) {
  if (!val) return -EINVAL;
  unsigned long long v;
  if (int err = kstrtoull(val, 0, &v)) return err;
  if (v > range) return -ERANGE;
  if (v > max) return -EINVAL;
  *static_cast<T*>(kp->arg) = static_cast<T>(v);
  return 0;
}

template <typename T>
int set_signed(const char* val, const kernel_param* kp, s64 min, s64 max, s64 range_min = INT32_MIN,
               s64 range_max = INT32_MAX) {
  if (!val) return -EINVAL;
  long long v;
  if (int err = kstrtoll(val, 0, &v)) return err;
  if (v < range_min || v > range_max) return -ERANGE;
  if (v < min || v > max) return -EINVAL;
  *static_cast<T*>(kp->arg) = static_cast<T>(v);
  return 0;
}

}  // namespace

int param_set_byte(const char* val, const kernel_param* kp) { return set_unsigned<u8>(val, kp, 0xff); }
int param_get_byte(char* buf, const kernel_param* kp) {
  return snprintf(buf, 4096, "%c", *static_cast<u8*>(kp->arg));
}
int param_set_short(const char* val, const kernel_param* kp) { return set_signed<s16>(val, kp, -32768, 32767); }
int param_get_short(char* buf, const kernel_param* kp) { return snprintf(buf, 4096, "%hi", *static_cast<s16*>(kp->arg)); }
int param_set_ushort(const char* val, const kernel_param* kp) { return set_unsigned<u16>(val, kp, 0xffff); }
int param_get_ushort(char* buf, const kernel_param* kp) { return snprintf(buf, 4096, "%hu", *static_cast<u16*>(kp->arg)); }
int param_set_int(const char* val, const kernel_param* kp) { return set_signed<int>(val, kp, INT32_MIN, INT32_MAX); }
int param_get_int(char* buf, const kernel_param* kp) { return snprintf(buf, 4096, "%i", *static_cast<int*>(kp->arg)); }
int param_set_uint(const char* val, const kernel_param* kp) { return set_unsigned<unsigned>(val, kp, 0xffffffffu); }
int param_get_uint(char* buf, const kernel_param* kp) { return snprintf(buf, 4096, "%u", *static_cast<unsigned*>(kp->arg)); }
int param_set_long(const char* val, const kernel_param* kp) {
  constexpr s64 lo = sizeof(long) == 4 ? INT32_MIN : INT64_MIN, hi = sizeof(long) == 4 ? INT32_MAX : INT64_MAX;
  return set_signed<long>(val, kp, lo, hi, lo, hi);
}
int param_get_long(char* buf, const kernel_param* kp) { return snprintf(buf, 4096, "%li", *static_cast<long*>(kp->arg)); }
int param_set_ulong(const char* val, const kernel_param* kp) {
  return set_unsigned<unsigned long>(val, kp, LONG_RANGE_MAX, LONG_RANGE_MAX);
}
int param_get_ulong(char* buf, const kernel_param* kp) {
  return snprintf(buf, 4096, "%lu", *static_cast<unsigned long*>(kp->arg));
}

// ---- Strings ------------------------------------------------------------------

namespace {

// A string copy made for a charp parameter: the link, then the text.
struct kmalloced_param {
  list_head list;
  char val[];
};

// Guarded by param_lock, which every set and free runs under.
list_head kmalloced_params = {&kmalloced_params, &kmalloced_params};

char* kmalloc_parameter(size_t size) {
  auto* p = static_cast<kmalloced_param*>(kmalloc(sizeof(kmalloced_param) + size, GFP_KERNEL));
  if (!p) return nullptr;
  list_add(&p->list, &kmalloced_params);
  return p->val;
}

// Frees param when it is one of the copies; a pointer into the command
// line, or to a static default, is left alone.
void maybe_kfree_parameter(const void* param) {
  kmalloced_param* p;
  list_for_each_entry(p, &kmalloced_params, list) {
    if (p->val == param) {
      list_del(&p->list);
      kfree(p);
      return;
    }
  }
}

}  // namespace

// During the boot's main pass, before the slab allocator serves requests,
// the pointer refers into the command line's working copy, which is never
// freed; later values are private copies, since the writer's text does not
// outlive the write.
int param_set_charp(const char* val, const kernel_param* kp) {
  if (!val) return -EINVAL;
  size_t len = strlen(val);
  if (len > 1024) {
    printk(KERN_ERR "%s: string parameter too long\n", kp->name);
    return -ENOSPC;
  }
  auto* slot = static_cast<const char**>(kp->arg);
  if (!slab_is_available()) {
    maybe_kfree_parameter(*slot);
    *slot = val;
    return 0;
  }
  char* copy = kmalloc_parameter(len + 1);
  if (!copy) return -ENOMEM;
  memcpy(copy, val, len + 1);
  maybe_kfree_parameter(*slot);
  *slot = copy;
  return 0;
}
int param_get_charp(char* buf, const kernel_param* kp) {
  return snprintf(buf, 4096, "%s", *static_cast<const char**>(kp->arg));
}
void param_free_charp(void* arg) { maybe_kfree_parameter(*static_cast<const char**>(arg)); }

int param_set_copystring(const char* val, const kernel_param* kp) {
  const kparam_string* kps = kp->str;
  if (!val) return -EINVAL;
  size_t len = strlen(val);
  if (len + 1 > kps->maxlen) {
    printk(KERN_ERR "%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
    return -ENOSPC;
  }
  memcpy(kps->string, val, len + 1);
  return 0;
}

int param_get_string(char* buf, const kernel_param* kp) {
  const kparam_string* kps = kp->str;
  size_t i = 0;
  for (; i + 1 < kps->maxlen && kps->string[i]; ++i) buf[i] = kps->string[i];
  buf[i] = 0;
  return static_cast<int>(strlen(kps->string));
}

// ---- Booleans -----------------------------------------------------------------

namespace {

int parse_bool(const char* val, bool* result) {
  if (!val) val = "1";
  switch (val[0]) {
    case 'y': case 'Y': case '1': *result = true; return 0;
    case 'n': case 'N': case '0': *result = false; return 0;
    default: return -EINVAL;
  }
}

}  // namespace

int param_set_bool(const char* val, const kernel_param* kp) {
  bool v;
  if (int err = parse_bool(val, &v)) return err;
  *static_cast<bool*>(kp->arg) = v;
  return 0;
}
int param_get_bool(char* buf, const kernel_param* kp) {
  return snprintf(buf, 4096, "%c", *static_cast<bool*>(kp->arg) ? 'Y' : 'N');
}

int param_set_invbool(const char* val, const kernel_param* kp) {
  bool v;
  if (int err = parse_bool(val, &v)) return err;
  *static_cast<bool*>(kp->arg) = !v;
  return 0;
}
int param_get_invbool(char* buf, const kernel_param* kp) {
  return snprintf(buf, 4096, "%c", *static_cast<bool*>(kp->arg) ? 'N' : 'Y');
}

int param_set_bint(const char* val, const kernel_param* kp) {
  bool v;
  if (int err = parse_bool(val, &v)) return err;
  *static_cast<int*>(kp->arg) = v;
  return 0;
}

// ---- Arrays -------------------------------------------------------------------

int param_array_set(const char* val, const kernel_param* kp) {
  const kparam_array* arr = kp->arr;
  if (!val) return -EINVAL;
  u32 local_num;
  u32* num = arr->num ? arr->num : &local_num;
  *num = 0;
  char piece[1025];
  const char* p = val;
  for (;;) {
    if (*num == arr->max) {
      printk(KERN_ERR "%s: can only take %i arguments\n", kp->name, static_cast<int>(arr->max));
      return -EINVAL;
    }
    size_t len = 0;
    while (p[len] && p[len] != ',') len++;
    if (len >= sizeof(piece)) return -ENOSPC;
    memcpy(piece, p, len);
    piece[len] = 0;
    kernel_param elem = *kp;
    elem.arg = static_cast<u8*>(arr->elem) + static_cast<size_t>(arr->elemsize) * *num;
    if (int err = arr->ops->set(piece, &elem)) return err;
    (*num)++;
    if (p[len] != ',') return 0;
    p += len + 1;
  }
}

// The elements, comma-separated, in the 4096-byte page of a parameter file.
// Each element is formatted apart and copied while the page has room, so a
// long array is cut at the page's end instead of written past it.
int param_array_get(char* buf, const kernel_param* kp) {
  constexpr int page_size = 4096;
  const kparam_array* arr = kp->arr;
  auto* elem_text = static_cast<char*>(kmalloc(page_size, GFP_KERNEL));
  if (!elem_text) return -ENOMEM;
  u32 count = arr->num ? *arr->num : arr->max;
  int off = 0;
  for (u32 i = 0; i < count && off < page_size - 1; i++) {
    if (i) buf[off++] = ',';
    kernel_param elem = *kp;
    elem.arg = static_cast<u8*>(arr->elem) + static_cast<size_t>(arr->elemsize) * i;
    int ret = arr->ops->get(elem_text, &elem);
    if (ret < 0) {
      kfree(elem_text);
      return ret;
    }
    int n = ret < page_size - 1 - off ? ret : page_size - 1 - off;
    memcpy(buf + off, elem_text, static_cast<size_t>(n));
    off += n;
  }
  buf[off] = 0;
  kfree(elem_text);
  return off;
}

void param_array_free(void* arg) {
  auto* arr = static_cast<const kparam_array*>(arg);
  if (!arr->ops->free) return;
  for (u32 i = 0; i < (arr->num ? *arr->num : arr->max); i++)
    arr->ops->free(static_cast<u8*>(arr->elem) + static_cast<size_t>(arr->elemsize) * i);
}

const param_ops param_ops_byte = {param_set_byte, param_get_byte, nullptr};
const param_ops param_ops_short = {param_set_short, param_get_short, nullptr};
const param_ops param_ops_ushort = {param_set_ushort, param_get_ushort, nullptr};
const param_ops param_ops_int = {param_set_int, param_get_int, nullptr};
const param_ops param_ops_uint = {param_set_uint, param_get_uint, nullptr};
const param_ops param_ops_long = {param_set_long, param_get_long, nullptr};
const param_ops param_ops_ulong = {param_set_ulong, param_get_ulong, nullptr};
const param_ops param_ops_charp = {param_set_charp, param_get_charp, param_free_charp};
const param_ops param_ops_bool = {param_set_bool, param_get_bool, nullptr};
const param_ops param_ops_invbool = {param_set_invbool, param_get_invbool, nullptr};
const param_ops param_ops_bint = {param_set_bint, param_get_int, nullptr};
const param_ops param_ops_string = {param_set_copystring, param_get_string, nullptr};
const param_ops param_array_ops = {param_array_set, param_array_get, param_array_free};

}  // namespace zelvo
