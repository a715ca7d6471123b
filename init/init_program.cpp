// The search for the init program: the "rdinit=" program, the "init="
// program, then the usual places, each executed in PID 1 until one runs.
#include <zelvo/binfmts.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <asm/uaccess.h>

namespace zelvo {

namespace {

// Program execution reads its vectors as user memory (PID 1 runs with the
// kernel's address limit), so they and their strings are copied into
// kernel memory: 32-bit addresses of it.
struct init_vectors {
  u32 argv[MAX_INIT_ARGS + 2];
  u32 envp[MAX_INIT_ENVS + 2];
};

bool copy_vector(u32* out, const char* const* strings, int slots) {
  for (int i = 0; i < slots && strings[i]; ++i) {
    char* copy = kstrdup(strings[i], GFP_KERNEL);
    if (!copy) return false;
    out[i] = __user_copy_kaddr(copy);
  }
  return true;
}

void free_vector(const u32* v) {
  for (; *v; ++v) kfree(from_kaddr<char>(*v));
}

}  // namespace

int run_init_process(const char* filename) {
  argv_init[0] = filename;
  auto* v = static_cast<init_vectors*>(kzalloc(sizeof(init_vectors), GFP_KERNEL));
  if (!v) return -ENOMEM;
  int ret = -ENOMEM;
  if (copy_vector(v->argv, argv_init, MAX_INIT_ARGS + 1) && copy_vector(v->envp, envp_init, MAX_INIT_ENVS + 1))
    ret = do_execve(filename, __user_copy_kaddr(v->argv), __user_copy_kaddr(v->envp));
  // The new program has its own copies on its stack.
  free_vector(v->argv);
  free_vector(v->envp);
  kfree(v);
  return ret;
}

bool run_init_programs() {
  if (ramdisk_execute_command) {
    if (!run_init_process(ramdisk_execute_command)) return true;
    printk(KERN_WARNING "Failed to execute %s\n", ramdisk_execute_command);
  }
  if (execute_command) {
    if (!run_init_process(execute_command)) return true;
    printk(KERN_WARNING "Failed to execute %s.  Attempting defaults...\n", execute_command);
  }
  static const char* const defaults[] = {"/sbin/init", "/etc/init", "/bin/init", "/bin/sh"};
  for (const char* path : defaults)
    if (!run_init_process(path)) return true;
  return false;
}

}  // namespace zelvo
