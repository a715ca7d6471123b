// /proc/scsi and /proc/scsi/scsi: the list of attached logical units.
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/scsi_host.h>
#include <zelvo/fs.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>

#include "scsi_priv.h"

namespace zelvo {

proc_dir_entry* proc_scsi;
u32 scsi_logging_level;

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

const file_operations scsi_proc_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = scsi_proc_open, .release = single_release};

}  // namespace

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

}  // namespace zelvo
