// Parameters of built-in parts and of modules, settable from text.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct kernel_param;

// set (text, parameter) -> 0 or an error; get (buffer, parameter) -> length
// or an error; free (argument), optional.
struct param_ops {
  int (*set)(const char* val, const kernel_param* kp);
  int (*get)(char* buffer, const kernel_param* kp);
  void (*free)(void* arg);
};

struct kparam_string {
  u32 maxlen;
  char* string;
};

struct kparam_array {
  u32 max;
  u32 elemsize;
  u32* num;
  const param_ops* ops;
  void* elem;
};

struct kernel_param {
  const char* name;
  const param_ops* ops;
  u16 perm;
  s16 level;
  union {
    void* arg;
    const kparam_string* str;
    const kparam_array* arr;
  };
};

extern const param_ops param_ops_byte, param_ops_short, param_ops_ushort, param_ops_int, param_ops_uint,
    param_ops_long, param_ops_ulong, param_ops_charp, param_ops_bool, param_ops_invbool, param_ops_bint,
    param_ops_string, param_array_ops;

int param_set_byte(const char* val, const kernel_param* kp);
int param_get_byte(char* buffer, const kernel_param* kp);
int param_set_short(const char* val, const kernel_param* kp);
int param_get_short(char* buffer, const kernel_param* kp);
int param_set_ushort(const char* val, const kernel_param* kp);
int param_get_ushort(char* buffer, const kernel_param* kp);
int param_set_int(const char* val, const kernel_param* kp);
int param_get_int(char* buffer, const kernel_param* kp);
int param_set_uint(const char* val, const kernel_param* kp);
int param_get_uint(char* buffer, const kernel_param* kp);
int param_set_long(const char* val, const kernel_param* kp);
int param_get_long(char* buffer, const kernel_param* kp);
int param_set_ulong(const char* val, const kernel_param* kp);
int param_get_ulong(char* buffer, const kernel_param* kp);
int param_set_charp(const char* val, const kernel_param* kp);
int param_get_charp(char* buffer, const kernel_param* kp);
void param_free_charp(void* arg);
int param_set_bool(const char* val, const kernel_param* kp);
int param_get_bool(char* buffer, const kernel_param* kp);
int param_set_invbool(const char* val, const kernel_param* kp);
int param_get_invbool(char* buffer, const kernel_param* kp);
int param_set_bint(const char* val, const kernel_param* kp);
int param_array_set(const char* val, const kernel_param* kp);
int param_array_get(char* buffer, const kernel_param* kp);
void param_array_free(void* arg);
int param_set_copystring(const char* val, const kernel_param* kp);
int param_get_string(char* buffer, const kernel_param* kp);

// Splits args into words and sets the matching parameters of params whose
// level lies in [min_level, max_level]; other words go to unknown. Returns 0
// or the first error (the words after it are left alone).
int parse_args(const char* doing, char* args, const kernel_param* params, size_t num, s16 min_level,
               s16 max_level, int (*unknown)(char* param, char* val, const char* doing));

bool parameq(const char* a, const char* b);
bool parameqn(const char* a, const char* b, size_t n);
void destroy_params(const kernel_param* params, size_t num);

// The built-in parameters, in link order.
const kernel_param* builtin_params_start();
size_t builtin_params_count();

struct module;
struct module_attribute;
struct module_kobject;

// Builds and removes /sys/module/<name>/parameters of a loaded module: one
// file per parameter with a permission, named by its full name.
int module_param_sysfs_setup(module* mod, const kernel_param* kparam, size_t num_params);
void module_param_sysfs_remove(module* mod);

// The built-in parts' directories under /sys/module, with their parameter
// and version files.
int param_sysfs_init();

// A parameter file's read (the value and a newline) and write (the set
// operation on the text; the written length or the error). -EPERM without
// the operation.
ssize_t param_attr_show(module_attribute* mattr, module_kobject* mk, char* buf);
ssize_t param_attr_store(module_attribute* mattr, module_kobject* mk, const char* buf, size_t len);

// Serialises every set and get.
void __kernel_param_lock();
void __kernel_param_unlock();

// A parameter of the kernel's own ("initcall_debug") or of a built-in part
// ("printk.time"), given with its full name.
#define __module_param_call(fullname, id, ops_, arg_, perm_, level_)                                    \
  static const ::zelvo::kernel_param __param_##id                                                       \
      __attribute__((used, section("__param"), aligned(alignof(::zelvo::kernel_param)))) = {            \
          fullname, &(ops_), perm_, level_, {(void*)(arg_)}}

#define core_param(name, var, type, perm) __module_param_call(#name, name, ::zelvo::param_ops_##type, &(var), perm, -1)
#define module_param_named_full(fullname, id, var, type, perm) \
  __module_param_call(fullname, id, ::zelvo::param_ops_##type, &(var), perm, -1)

}  // namespace zelvo
