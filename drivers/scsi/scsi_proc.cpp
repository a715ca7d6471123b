// /proc/scsi and /proc/scsi/scsi: the list of attached logical units; one
// directory per host driver with a file per host, read and written through
// the driver's proc_info hook.
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/kernel.h>
#include <zelvo/scsi_host.h>
#include <zelvo/fs.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/mm.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <asm/uaccess.h>

#include "scsi_priv.h"

namespace zelvo {

proc_dir_entry* proc_scsi;
int scsi_logging_level;
static ctl_table_header* scsi_table_header;

namespace {

const char* scsi_device_type_name(int type) {
  static const char* const names[] = {"Direct-Access    ", "Sequential-Access", "Printer          ",
                                      "Processor        ", "WORM             ", "CD-ROM           ",
                                      "Scanner          ", "Optical Device   ", "Medium Changer   ",
                                      "Communications   "};
  if (type == 0x1E) return "Well-known LUN   ";
  if (type == 0x1F) return "No Device        ";
  if (type >= 0 && type < 10) return names[type];
  return "Unknown          ";
}

void put_field(seq_file* m, const char* field, int len) {
  for (int i = 0; i < len; ++i) {
    signed char c = static_cast<signed char>(field[i]);
    seq_printf(m, "%c", c >= 0x20 ? c : ' ');
  }
}

int scsi_proc_show(seq_file* m, void*) {
  bool header = false;
  u32 flags = spin_lock_irqsave(&scsi_host_list_lock);
  scsi_host* shost;
  list_for_each_entry(shost, &scsi_host_list, host_list) {
    if (!header) {
      seq_puts(m, "Attached devices:\n");
      header = true;
    }
    // Units leave the list under the host lock.
    spin_irqsave_guard units(shost->host_lock);
    scsi_device* sdev;
    list_for_each_entry(sdev, &shost->devices, siblings) {
      if (sdev->sdev_state == SDEV_CREATED || sdev->sdev_state == SDEV_DEL) continue;
      seq_printf(m, "Host: scsi%u Channel: %02u Id: %02u Lun: %02u\n  Vendor: ", shost->host_no, sdev->channel,
                 sdev->id, sdev->lun);
      put_field(m, sdev->vendor, 8);
      seq_puts(m, " Model: ");
      put_field(m, sdev->model, 16);
      seq_puts(m, " Rev: ");
      put_field(m, sdev->rev, 4);
      seq_puts(m, "\n");
      seq_printf(m, "  Type:   %s ", scsi_device_type_name(sdev->type));
      seq_printf(m, "               ANSI  SCSI revision: %02x",
                 sdev->scsi_level - (sdev->scsi_level > 1 ? 1 : 0));
      seq_puts(m, sdev->scsi_level == SCSI_1_CCS ? " CCS\n" : "\n");
    }
  }
  spin_unlock_irqrestore(&scsi_host_list_lock, flags);
  return 0;
}

int scsi_proc_open(inode*, file* f) { return single_open(f, scsi_proc_show, nullptr); }

// Four numbers, each starting one character after the end of the previous.
void parse_address(char* p, u32 out[4]) {
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<u32>(simple_strtoul(p, &p, 0));
    if (*p) ++p;
  }
}

ssize_t scsi_proc_write(file*, u32 buf, size_t length, s64*) {
  if (!buf || length > PAGE_SIZE) return -EINVAL;
  char* text = static_cast<char*>(kmalloc(PAGE_SIZE + 1, GFP_KERNEL));
  if (!text) return -ENOMEM;
  ssize_t err = 0;
  if (copy_from_user(text, buf, static_cast<u32>(length))) err = -EFAULT;
  else if (length == PAGE_SIZE && text[PAGE_SIZE - 1]) err = -EINVAL;
  text[length] = 0;
  u32 a[4];
  if (err) {
  } else if (length >= 22 && !strncmp(text, "scsi add-single-device", 22)) {
    parse_address(text + 23, a);
    scsi_host* shost = scsi_host_lookup(a[0]);
    err = shost ? scsi_scan_host_selected(shost, a[1], a[2], a[3]) : -ENXIO;
    if (shost) scsi_host_put(shost);
  } else if (length >= 25 && !strncmp(text, "scsi remove-single-device", 25)) {
    parse_address(text + 26, a);
    scsi_host* shost = scsi_host_lookup(a[0]);
    scsi_device* sdev = shost ? scsi_device_lookup(shost, a[1], a[2], a[3]) : nullptr;
    if (!sdev) {
      err = -ENXIO;
    } else {
      scsi_remove_device(sdev);
      scsi_device_put(sdev);
    }
    if (shost) scsi_host_put(shost);
  } else {
    err = -EINVAL;
  }
  kfree(text);
  return err ? err : static_cast<ssize_t>(length);
}

const file_operations scsi_proc_fops = {.llseek = seq_lseek,
                                        .read = seq_read,
                                        .write = scsi_proc_write,
                                        .open = scsi_proc_open,
                                        .release = single_release};

}  // namespace

// ---- per-host files ----

namespace {

// Serialises the templates' directory counts.
mutex global_host_template_mutex;

// Writes longer than this are refused: the text must fit the driver's page.
constexpr size_t PROC_BLOCK_SIZE = PAGE_SIZE - 1024;

int proc_scsi_read(char* buffer, char** start, s64 offset, int length, int* eof, void* data) {
  scsi_host* shost = static_cast<scsi_host*>(data);
  int n = shost->hostt->proc_info(shost, buffer, start, offset, length, 0);
  if (n < length) *eof = 1;
  return n;
}

int proc_scsi_write(file*, u32 buf, unsigned long count, void* data) {
  scsi_host* shost = static_cast<scsi_host*>(data);
  if (count > PROC_BLOCK_SIZE) return -EOVERFLOW;
  char* page = reinterpret_cast<char*>(__get_free_pages(GFP_KERNEL, 0));
  if (!page) return -ENOMEM;
  int ret = -EFAULT;
  char* start;
  if (!copy_from_user(page, buf, static_cast<u32>(count)))
    ret = shost->hostt->proc_info(shost, page, &start, 0, static_cast<int>(count), 1);
  free_pages(reinterpret_cast<unsigned long>(page), 0);
  return ret;
}

}  // namespace

void scsi_proc_hostdir_add(const scsi_host_template* sht) {
  if (!sht->proc_info) return;
  mutex_lock(&global_host_template_mutex);
  if (!sht->present++) {
    // Without /proc/scsi itself there is no place for the directory.
    sht->proc_dir = proc_scsi ? proc_mkdir(sht->proc_name, proc_scsi) : nullptr;
    if (!sht->proc_dir) printk(KERN_ERR "%s: proc_mkdir failed for %s\n", "scsi_proc_hostdir_add", sht->proc_name);
  }
  mutex_unlock(&global_host_template_mutex);
}

void scsi_proc_hostdir_rm(const scsi_host_template* sht) {
  if (!sht->proc_info) return;
  mutex_lock(&global_host_template_mutex);
  if (!--sht->present && sht->proc_dir) {
    remove_proc_entry(sht->proc_name, proc_scsi);
    sht->proc_dir = nullptr;
  }
  mutex_unlock(&global_host_template_mutex);
}

void scsi_proc_host_add(scsi_host* shost) {
  const scsi_host_template* sht = shost->hostt;
  if (!sht->proc_dir) return;
  char name[12];
  snprintf(name, sizeof name, "%u", shost->host_no);
  proc_dir_entry* p = create_proc_entry(name, S_IFREG | 0644, sht->proc_dir);
  if (!p) {
    printk(KERN_ERR "%s: Failed to register host %d in%s\n", "scsi_proc_host_add", shost->host_no, sht->proc_name);
    return;
  }
  p->legacy_write = proc_scsi_write;
  p->legacy_read = proc_scsi_read;
  p->data = shost;
}

void scsi_proc_host_rm(scsi_host* shost) {
  const scsi_host_template* sht = shost->hostt;
  if (!sht->proc_dir) return;
  char name[12];
  snprintf(name, sizeof name, "%u", shost->host_no);
  remove_proc_entry(name, sht->proc_dir);
}

namespace {
ctl_table scsi_table[] = {
    {"logging_level", &scsi_logging_level, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};
ctl_table scsi_dir_table[] = {
    {"scsi", nullptr, 0, 0555, scsi_table, nullptr, nullptr, nullptr, nullptr},
    {},
};
ctl_table scsi_root_table[] = {
    {"dev", nullptr, 0, 0555, scsi_dir_table, nullptr, nullptr, nullptr, nullptr},
    {},
};
}  // namespace

int scsi_init_sysctl() {
  scsi_table_header = register_sysctl_table(scsi_root_table);
  return scsi_table_header ? 0 : -ENOMEM;
}

void scsi_exit_sysctl() {
  if (scsi_table_header) unregister_sysctl_table(scsi_table_header);
  scsi_table_header = nullptr;
}

int scsi_init_procfs() {
  proc_scsi = proc_mkdir("scsi", nullptr);
  if (!proc_scsi) return -ENOMEM;
  if (!proc_create("scsi/scsi", 0, nullptr, &scsi_proc_fops)) {
    remove_proc_entry("scsi", nullptr);
    proc_scsi = nullptr;
    return -ENOMEM;
  }
  return 0;
}

void scsi_exit_procfs() {
  remove_proc_entry("scsi/scsi", nullptr);
  remove_proc_entry("scsi", nullptr);
  proc_scsi = nullptr;
}

}  // namespace zelvo
