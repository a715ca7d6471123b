// /proc/scsi/<driver>/<host>: one directory per host driver that serves
// text about its hosts through its proc_info hook, one file per host.
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/scsi_host.h>
#include <zelvo/slab.h>
#include <asm/uaccess.h>

#include "scsi_priv.h"

namespace zelvo {

extern proc_dir_entry* proc_scsi;

namespace {

// Templates are read-only records, so their /proc presence is kept here:
// how many of their hosts are added, and their directory.
struct template_dir {
  const scsi_host_template* sht;
  u8 present;
  proc_dir_entry* dir;
};
constexpr int MAX_PROC_TEMPLATES = 16;
template_dir template_dirs[MAX_PROC_TEMPLATES];
mutex global_host_template_mutex;

template_dir* find_template_dir(const scsi_host_template* sht, bool create) {
  template_dir* free_slot = nullptr;
  for (template_dir& t : template_dirs) {
    if (t.sht == sht) return &t;
    if (!t.sht && !free_slot) free_slot = &t;
  }
  if (!create || !free_slot) return nullptr;
  free_slot->sht = sht;
  return free_slot;
}

constexpr u32 PROC_WRITE_MAX = 3072;

scsi_host* proc_host_of(file* f) { return static_cast<scsi_host*>(PDE_DATA(file_inode(f))); }

ssize_t proc_scsi_read(file* f, u32 buf, size_t count, s64* pos) {
  scsi_host* shost = proc_host_of(f);
  char* page = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
  if (!page) return -ENOMEM;
  int length = count < PAGE_SIZE ? static_cast<int>(count) : static_cast<int>(PAGE_SIZE);
  char* start = page;
  int n = shost->hostt->proc_info(shost, page, &start, *pos, length, 0);
  ssize_t ret = n;
  if (n > length || (n > 0 && (start < page || start + n > page + PAGE_SIZE))) {
    ret = -EIO;  // a hook that overran the page is not believed
  } else if (n > 0) {
    if (copy_to_user(buf, start, static_cast<u32>(n))) ret = -EFAULT;
    else *pos += n;
  }
  kfree(page);
  return ret;
}

ssize_t proc_scsi_write(file* f, u32 buf, size_t count, s64*) {
  if (count > PROC_WRITE_MAX) return -EOVERFLOW;
  scsi_host* shost = proc_host_of(f);
  char* page = static_cast<char*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
  if (!page) return -ENOMEM;
  ssize_t ret;
  if (copy_from_user(page, buf, static_cast<u32>(count))) {
    ret = -EFAULT;
  } else {
    char* start = page;
    ret = shost->hostt->proc_info(shost, page, &start, 0, static_cast<int>(count), 1);
  }
  kfree(page);
  return ret;
}

const file_operations proc_scsi_host_fops = {.read = proc_scsi_read, .write = proc_scsi_write};

}  // namespace

void scsi_proc_hostdir_add(const scsi_host_template* sht) {
  // Without /proc/scsi (its start-up failed) there is nowhere to go.
  if (!sht->proc_info || !proc_scsi) return;
  mutex_lock(&global_host_template_mutex);
  template_dir* t = find_template_dir(sht, true);
  if (t && t->present++ == 0) {
    t->dir = proc_mkdir(sht->proc_name, proc_scsi);
    if (!t->dir) printk(KERN_ERR "%s: proc_mkdir failed for %s\n", "scsi_proc_hostdir_add", sht->proc_name);
  }
  mutex_unlock(&global_host_template_mutex);
}

void scsi_proc_hostdir_rm(const scsi_host_template* sht) {
  if (!sht->proc_info) return;
  mutex_lock(&global_host_template_mutex);
  template_dir* t = find_template_dir(sht, false);
  if (t && t->present && --t->present == 0) {
    if (t->dir) remove_proc_entry(sht->proc_name, proc_scsi);
    *t = {};
  }
  mutex_unlock(&global_host_template_mutex);
}

void scsi_proc_host_add(scsi_host* shost) {
  const scsi_host_template* sht = shost->hostt;
  mutex_lock(&global_host_template_mutex);
  template_dir* t = sht->proc_info ? find_template_dir(sht, false) : nullptr;
  proc_dir_entry* dir = t ? t->dir : nullptr;
  mutex_unlock(&global_host_template_mutex);
  if (!dir) return;
  char name[12];
  snprintf(name, sizeof name, "%u", shost->host_no);
  if (!proc_create_data(name, S_IFREG | 0644, dir, &proc_scsi_host_fops, shost))
    printk(KERN_ERR "%s: Failed to register host %d in%s\n", "scsi_proc_host_add", shost->host_no, sht->proc_name);
}

void scsi_proc_host_rm(scsi_host* shost) {
  const scsi_host_template* sht = shost->hostt;
  mutex_lock(&global_host_template_mutex);
  template_dir* t = sht->proc_info ? find_template_dir(sht, false) : nullptr;
  proc_dir_entry* dir = t ? t->dir : nullptr;
  mutex_unlock(&global_host_template_mutex);
  if (!dir) return;
  char name[12];
  snprintf(name, sizeof name, "%u", shost->host_no);
  remove_proc_entry(name, dir);
}

}  // namespace zelvo
