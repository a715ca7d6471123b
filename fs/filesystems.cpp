// The registry of file-system types: registration, lookup by name (with
// the type.subtype rule), the list for the root mount and sysfs(2).
#include <asm/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/init.h>
#include <zelvo/mm.h>
#include <zelvo/namei.h>
#include <zelvo/proc_fs.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

fs_type* file_systems;
rwlock file_systems_lock;

// The link that points at the type named by the first len characters, or
// the final null link.
fs_type** find_filesystem(const char* name, size_t len) {
  fs_type** p;
  for (p = &file_systems; *p; p = &(*p)->next)
    if (strlen((*p)->name) == len && strncmp((*p)->name, name, len) == 0) break;
  return p;
}

fs_type* __get_fs_type(const char* name, size_t len) {
  read_lock(&file_systems_lock);
  fs_type* fs = *find_filesystem(name, len);
  // Types from loadable modules would be pinned here; every type so far is
  // built in.
  read_unlock(&file_systems_lock);
  return fs;
}

}  // namespace

void get_filesystem(fs_type*) {}
void put_filesystem(fs_type*) {}

int register_filesystem(fs_type* fs) {
  BUG_ON(strchr(fs->name, '.'));
  if (fs->next) return -EBUSY;
  write_lock(&file_systems_lock);
  fs_type** p = find_filesystem(fs->name, strlen(fs->name));
  int res = 0;
  if (*p)
    res = -EBUSY;
  else
    *p = fs;
  write_unlock(&file_systems_lock);
  return res;
}

int unregister_filesystem(fs_type* fs) {
  write_lock(&file_systems_lock);
  for (fs_type** tmp = &file_systems; *tmp; tmp = &(*tmp)->next) {
    if (*tmp != fs) continue;
    *tmp = fs->next;
    fs->next = nullptr;
    write_unlock(&file_systems_lock);
    synchronize_sched();
    return 0;
  }
  write_unlock(&file_systems_lock);
  return -EINVAL;
}

fs_type* get_fs_type(const char* name) {
  const char* dot = strchr(name, '.');
  size_t len = dot ? static_cast<size_t>(dot - name) : strlen(name);
  // Loading a type's module on demand needs the module loader; without it a
  // missing type stays missing.
  fs_type* fs = __get_fs_type(name, len);
  if (dot && fs && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
    put_filesystem(fs);
    fs = nullptr;
  }
  return fs;
}

int get_filesystem_list(char* buf) {
  constexpr int LIMIT = PAGE_SIZE - 80;
  int len = 0;
  read_lock(&file_systems_lock);
  for (fs_type* tmp = file_systems; tmp && len < LIMIT; tmp = tmp->next)
    len += sprintf(buf + len, "%s\t%s\n", (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", tmp->name);
  read_unlock(&file_systems_lock);
  return len;
}

namespace {

s32 fs_index(u32 user_name) {
  pathname_record* name = getname(user_name);
  if (IS_ERR(name)) return static_cast<s32>(PTR_ERR(name));
  s32 err = -EINVAL;
  read_lock(&file_systems_lock);
  s32 index = 0;
  for (fs_type* tmp = file_systems; tmp; tmp = tmp->next, index++) {
    if (strcmp(tmp->name, name->name) == 0) {
      err = index;
      break;
    }
  }
  read_unlock(&file_systems_lock);
  final_putname(name);
  return err;
}

s32 fs_name(u32 index, u32 buf) {
  read_lock(&file_systems_lock);
  fs_type* tmp = file_systems;
  for (; tmp && index > 0; tmp = tmp->next, index--) {
  }
  read_unlock(&file_systems_lock);
  if (!tmp) return -EINVAL;
  // The name goes out through a copy in kernel memory: a type's name may
  // live anywhere in the image.
  char* name = kstrdup(tmp->name, GFP_KERNEL);
  put_filesystem(tmp);
  if (!name) return -ENOMEM;
  u32 len = static_cast<u32>(strlen(name)) + 1;
  s32 res = copy_to_user(buf, name, len) ? -EFAULT : 0;
  kfree(name);
  return res;
}

s32 fs_maxindex() {
  s32 index = 0;
  read_lock(&file_systems_lock);
  for (fs_type* tmp = file_systems; tmp; tmp = tmp->next) index++;
  read_unlock(&file_systems_lock);
  return index;
}

}  // namespace

s32 sys_sysfs(s32 option, u32 arg1, u32 arg2) {
  switch (option) {
    case 1:
      return fs_index(arg1);
    case 2:
      return fs_name(arg1, arg2);
    case 3:
      return fs_maxindex();
    default:
      return -EINVAL;
  }
}

namespace {

int filesystems_proc_show(seq_file* m, void*) {
  read_lock(&file_systems_lock);
  for (fs_type* tmp = file_systems; tmp; tmp = tmp->next)
    seq_printf(m, "%s\t%s\n", (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", tmp->name);
  read_unlock(&file_systems_lock);
  return 0;
}

int filesystems_proc_open(inode*, file* f) { return single_open(f, filesystems_proc_show, nullptr); }

const file_operations filesystems_proc_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = filesystems_proc_open, .release = single_release};

int proc_filesystems_init() {
  proc_create_data("filesystems", 0, nullptr, &filesystems_proc_fops, nullptr);
  return 0;
}
device_initcall(proc_filesystems_init);

}  // namespace

}  // namespace zelvo
