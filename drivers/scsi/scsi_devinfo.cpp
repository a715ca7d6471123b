// The device quirk tables: INQUIRY vendor and model to quirk flags. The
// global table starts from the built-in list below and from the
// "scsi_mod.dev_flags" text; /proc/scsi/device_info lists and extends it.
#include <zelvo/scsi_devinfo.h>

#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/list.h>
#include <zelvo/moduleparam.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/scsi_host.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/utility.h>
#include <asm/uaccess.h>

namespace zelvo {

u32 scsi_default_dev_flags;
module_param_named_full("scsi_mod.default_dev_flags", default_dev_flags, scsi_default_dev_flags, uint, 0644);

namespace {

char scsi_dev_flags[256];
const kparam_string scsi_dev_flags_param = {sizeof scsi_dev_flags, scsi_dev_flags};
__module_param_call("scsi_mod.dev_flags", dev_flags, param_ops_string, &scsi_dev_flags_param, 0, -1);

constexpr u32 VENDOR_LEN = 8, MODEL_LEN = 16;

struct scsi_dev_info_entry {
  list_head dev_info_list;
  char vendor[VENDOR_LEN];
  char model[MODEL_LEN];
  u32 flags;
  int compatible;
};

struct scsi_dev_info_list_table {
  list_head node;
  list_head scsi_dev_info_list;
  const char* name;
  int key;
};

struct static_row {
  const char* vendor;
  const char* model;
  u32 flags;
};

// Matched by vendor and model prefix; the first match wins.
const static_row scsi_static_device_list[] = {
    {"Aashima", "IMAGERY 2400SP", 0x1},
    {"CHINON", "CD-ROM CDS-431", 0x1},
    {"CHINON", "CD-ROM CDS-535", 0x1},
    {"DENON", "DRD-25X", 0x1},
    {"HITACHI", "DK312C", 0x1},
    {"HITACHI", "DK314C", 0x1},
    {"IBM", "2104-DU3", 0x1},
    {"IBM", "2104-TU3", 0x1},
    {"IMS", "CDD521/10", 0x1},
    {"MAXTOR", "XT-3280", 0x1},
    {"MAXTOR", "XT-4380S", 0x1},
    {"MAXTOR", "MXT-1240S", 0x1},
    {"MAXTOR", "XT-4170S", 0x1},
    {"MAXTOR", "XT-8760S", 0x1},
    {"MEDIAVIS", "RENO CD-ROMX2A", 0x1},
    {"MICROTEK", "ScanMakerIII", 0x1},
    {"NEC", "CD-ROM DRIVE:841", 0x1},
    {"PHILIPS", "PCA80SC", 0x1},
    {"RODIME", "RO3000S", 0x1},
    {"SUN", "SENA", 0x1},
    {"SANYO", "CRD-250S", 0x1},
    {"SEAGATE", "ST157N", 0x1},
    {"SEAGATE", "ST296", 0x1},
    {"SEAGATE", "ST1581", 0x1},
    {"SONY", "CD-ROM CDU-541", 0x1},
    {"SONY", "CD-ROM CDU-55S", 0x1},
    {"SONY", "CD-ROM CDU-561", 0x1},
    {"SONY", "CD-ROM CDU-8012", 0x1},
    {"SONY", "SDT-5000", 0x200000},
    {"TANDBERG", "TDC 3600", 0x1},
    {"TEAC", "CD-R55S", 0x1},
    {"TEAC", "CD-ROM", 0x1},
    {"TEAC", "MT-2ST/45S2-27", 0x1},
    {"HP", "C1750A", 0x1},
    {"HP", "C1790A", 0x1},
    {"HP", "C2500A", 0x1},
    {"MEDIAVIS", "CDR-H93MV", 0x1},
    {"MICROTEK", "ScanMaker II", 0x1},
    {"MITSUMI", "CD-R CR-2201CS", 0x1},
    {"NEC", "D3856", 0x1},
    {"QUANTUM", "LPS525S", 0x1},
    {"QUANTUM", "PD1225S", 0x1},
    {"QUANTUM", "FIREBALL ST4.3S", 0x1},
    {"RELISYS", "Scorpio", 0x1},
    {"SANKYO", "CP525", 0x1},
    {"TEXEL", "CD-ROM", 0x1},
    {"transtec", "T5008", 0x40000},
    {"YAMAHA", "CDR100", 0x1},
    {"YAMAHA", "CDR102", 0x1},
    {"YAMAHA", "CRW8424S", 0x1},
    {"YAMAHA", "CRW6416S", 0x1},
    {"", "Scanner", 0x1},
    {"3PARdata", "VV", 0x20000},
    {"ADAPTEC", "AACRAID", 0x2},
    {"ADAPTEC", "Adaptec 5400S", 0x2},
    {"AFT PRO", "-IX CF", 0x2},
    {"BELKIN", "USB 2 HS-CF", 0x402},
    {"BROWNIE", "1200U3P", 0x40000},
    {"BROWNIE", "1600U3P", 0x40000},
    {"CANON", "IPUBJD", 0x40},
    {"CBOX3", "USB Storage-SMC", 0x402},
    {"CMD", "CRA-7280", 0x40},
    {"CNSI", "G7324", 0x40},
    {"CNSi", "G8324", 0x40},
    {"COMPAQ", "ARRAY CONTROLLER", 0x820240},
    {"COMPAQ", "LOGICAL VOLUME", 0x800002},
    {"COMPAQ", "CR3500", 0x2},
    {"COMPAQ", "MSA1000", 0x1040},
    {"COMPAQ", "MSA1000 VOLUME", 0x1040},
    {"COMPAQ", "HSV110", 0x21000},
    {"DDN", "SAN DataDirector", 0x40},
    {"DEC", "HSG80", 0x21000},
    {"DELL", "PV660F", 0x40},
    {"DELL", "PV660F   PSEUDO", 0x40},
    {"DELL", "PSEUDO DEVICE .", 0x40},
    {"DELL", "PV530F", 0x40},
    {"DELL", "PERCRAID", 0x2},
    {"DGC", "RAID", 0x40},
    {"DGC", "DISK", 0x40},
    {"EMC", "Invista", 0x240},
    {"EMC", "SYMMETRIX", 0x242},
    {"EMULEX", "MD21/S2     ESDI", 0x10},
    {"easyRAID", "16P", 0x40000},
    {"easyRAID", "X6P", 0x40000},
    {"easyRAID", "F8", 0x40000},
    {"FSC", "CentricStor", 0x240},
    {"Generic", "USB SD Reader", 0x402},
    {"Generic", "USB Storage-SMC", 0x402},
    {"Generic", "USB Storage-SMC", 0x402},
    {"HITACHI", "DF400", 0x20000},
    {"HITACHI", "DF500", 0x20000},
    {"HITACHI", "DISK-SUBSYSTEM", 0x20000},
    {"HITACHI", "HUS1530", 0x2000000},
    {"HITACHI", "OPEN-", 0x20000},
    {"HITACHI", "OP-C-", 0x240},
    {"HITACHI", "3380-", 0x240},
    {"HITACHI", "3390-", 0x240},
    {"HITACHI", "6586-", 0x240},
    {"HITACHI", "6588-", 0x240},
    {"HP", "A6189A", 0x240},
    {"HP", "OPEN-", 0x20000},
    {"HP", "NetRAID-4M", 0x2},
    {"HP", "HSV100", 0x21000},
    {"HP", "C1557A", 0x2},
    {"HP", "C3323-300", 0x20},
    {"HP", "C5713A", 0x40000},
    {"HP", "DF400", 0x240},
    {"HP", "DF500", 0x240},
    {"HP", "DF600", 0x240},
    {"HP", "OP-C-", 0x240},
    {"HP", "3380-", 0x240},
    {"HP", "3390-", 0x240},
    {"HP", "6586-", 0x240},
    {"HP", "6588-", 0x240},
    {"IBM", "AuSaV1S2", 0x2},
    {"IBM", "ProFibre 4000R", 0x240},
    {"IBM", "2105", 0x400000},
    {"iomega", "jaz 1GB", 0x21},
    {"IOMEGA", "ZIP", 0x21},
    {"IOMEGA", "Io20S         *F", 0x8},
    {"INSITE", "Floptical   F*8I", 0x8},
    {"INSITE", "I325VM", 0x8},
    {"iRiver", "iFP Mass Driver", 0x80400},
    {"LASOUND", "CDX7405", 0x90},
    {"MATSHITA", "PD-1", 0x12},
    {"MATSHITA", "DMC-LC5", 0x80400},
    {"MATSHITA", "DMC-LC40", 0x80400},
    {"Medion", "Flash XL  MMC/SD", 0x2},
    {"MegaRAID", "LD", 0x2},
    {"MICROP", "4110", 0x20},
    {"MYLEX", "DACARMRB", 0x20000},
    {"nCipher", "Fastness Crypto", 0x2},
    {"NAKAMICH", "MJ-4.8S", 0x12},
    {"NAKAMICH", "MJ-5.16S", 0x12},
    {"NEC", "PD-1 ODX654P", 0x12},
    {"NEC", "iStorage", 0x20000},
    {"NRC", "MBR-7", 0x12},
    {"NRC", "MBR-7.4", 0x12},
    {"PIONEER", "CD-ROM DRM-600", 0x12},
    {"PIONEER", "CD-ROM DRM-602X", 0x12},
    {"PIONEER", "CD-ROM DRM-604X", 0x12},
    {"PIONEER", "CD-ROM DRM-624X", 0x12},
    {"Promise", "", 0x40},
    {"QUANTUM", "XP34301", 0x20},
    {"REGAL", "CDC-4X", 0x90},
    {"SanDisk", "ImageMate CF-SD1", 0x2},
    {"SEAGATE", "ST34555N", 0x20},
    {"SEAGATE", "ST3390N", 0x20},
    {"SGI", "RAID3", 0x40},
    {"SGI", "RAID5", 0x40},
    {"SGI", "TP9100", 0x20000},
    {"SGI", "Universal Xport", 0x100000},
    {"IBM", "Universal Xport", 0x100000},
    {"SUN", "Universal Xport", 0x100000},
    {"DELL", "Universal Xport", 0x100000},
    {"SMSC", "USB 2 HS-CF", 0x440},
    {"SONY", "CD-ROM CDU-8001", 0x4},
    {"SONY", "TSL", 0x2},
    {"ST650211", "CF", 0x400000},
    {"SUN", "T300", 0x40},
    {"SUN", "T4", 0x40},
    {"TEXEL", "CD-ROM", 0x4},
    {"Tornado-", "F4", 0x40000},
    {"TOSHIBA", "CDROM", 0x100},
    {"TOSHIBA", "CD-ROM", 0x100},
    {"Traxdata", "CDR4120", 0x1},
    {"USB2.0", "SMARTMEDIA/XD", 0x402},
    {"WangDAT", "Model 2600", 0x200000},
    {"WangDAT", "Model 3200", 0x200000},
    {"WangDAT", "Model 1300", 0x200000},
    {"WDC WD25", "00JB-00FUA0", 0x40000},
    {"XYRATEX", "RS", 0x240},
    {"Zzyzx", "RocketStor 500S", 0x40},
    {"Zzyzx", "RocketStor 2000", 0x40},
};

list_head scsi_dev_info_list{&scsi_dev_info_list, &scsi_dev_info_list};
// Lookups during scanning and changes from start-up and /proc.
mutex devinfo_mutex;
bool devinfo_ready;

scsi_dev_info_list_table* table_of(int key) {
  scsi_dev_info_list_table* t;
  list_for_each_entry(t, &scsi_dev_info_list, node) if (t->key == key) return t;
  return nullptr;
}

void scsi_strcpy_devinfo(const char* name, char* to, u32 to_length, const char* from, int compatible) {
  u32 from_length = static_cast<u32>(strlen(from));
  memcpy(to, from, min(to_length, from_length));
  if (from_length < to_length) {
    if (compatible) to[from_length] = '\0';
    else memset(to + from_length, ' ', to_length - from_length);
  }
  if (from_length > to_length)
    printk(KERN_WARNING "%s: %s string '%s' is too long\n", "scsi_strcpy_devinfo", name, from);
}

// Compatible entries match as prefixes after leading spaces; the others
// byte for byte over the whole fields.
bool entry_matches(const scsi_dev_info_entry* e, const u8* vendor, const u8* model) {
  if (!e->compatible)
    return !memcmp(e->vendor, vendor, VENDOR_LEN) && !memcmp(e->model, model, MODEL_LEN);
  u32 w = VENDOR_LEN;
  while (w && *vendor == ' ') {
    ++vendor;
    --w;
  }
  if (memcmp(e->vendor, vendor, min<u32>(w, static_cast<u32>(strnlen(e->vendor, VENDOR_LEN))))) return false;
  w = MODEL_LEN;
  while (w && *model == ' ') {
    ++model;
    --w;
  }
  return !memcmp(e->model, model, min<u32>(w, static_cast<u32>(strnlen(e->model, MODEL_LEN))));
}

scsi_dev_info_entry* find_entry(scsi_dev_info_list_table* t, const u8* vendor, const u8* model) {
  scsi_dev_info_entry* e;
  list_for_each_entry(e, &t->scsi_dev_info_list, dev_info_list) if (entry_matches(e, vendor, model)) return e;
  return nullptr;
}

// Vendor, model and flags groups separated by commas, as the boot
// parameter and /proc writes give them; a wrapping pair of double quotes
// is ignored.
int scsi_dev_info_list_add_str(char* dev_list) {
  char* next = dev_list;
  const char* sep = ",";
  if (next && next[0] == '"') {
    ++next;
    sep = ",\"";
  }
  int res = 0;
  for (char* vendor = strsep(&next, ":"); vendor && vendor[0] && !res; vendor = strsep(&next, ":")) {
    char* model = strsep(&next, ":");
    char* strflags = model ? strsep(&next, sep) : nullptr;
    if (!model || !strflags) {
      printk(KERN_ERR "%s: bad dev info string '%s' '%s' '%s'\n", "scsi_dev_info_list_add_str", vendor,
             model ? model : "(null)", strflags ? strflags : "(null)");
      res = -EINVAL;
    } else {
      res = scsi_dev_info_list_add_keyed(0, vendor, model, strflags, 0, SCSI_DEVINFO_GLOBAL);
    }
  }
  return res;
}

// ---- /proc/scsi/device_info ----

struct devinfo_pos {
  scsi_dev_info_list_table* table;
  scsi_dev_info_entry* entry;
};

bool pos_at(s64 pos, devinfo_pos* out) {
  scsi_dev_info_list_table* t;
  list_for_each_entry(t, &scsi_dev_info_list, node) {
    scsi_dev_info_entry* e;
    list_for_each_entry(e, &t->scsi_dev_info_list, dev_info_list) {
      if (pos-- == 0) {
        *out = {t, e};
        return true;
      }
    }
  }
  return false;
}

void* devinfo_seq_start(seq_file* m, s64* pos) {
  mutex_lock(&devinfo_mutex);
  auto* p = static_cast<devinfo_pos*>(m->priv);
  return pos_at(*pos, p) ? p : nullptr;
}

void* devinfo_seq_next(seq_file* m, void*, s64* pos) {
  ++*pos;
  auto* p = static_cast<devinfo_pos*>(m->priv);
  return pos_at(*pos, p) ? p : nullptr;
}

void devinfo_seq_stop(seq_file*, void*) { mutex_unlock(&devinfo_mutex); }

int devinfo_seq_show(seq_file* m, void* v) {
  auto* p = static_cast<devinfo_pos*>(v);
  if (p->table->name && p->entry->dev_info_list.prev == &p->table->scsi_dev_info_list)
    seq_printf(m, "[%s]:\n", p->table->name);
  seq_printf(m, "'%.8s' '%.16s' 0x%x\n", p->entry->vendor, p->entry->model, p->entry->flags);
  return 0;
}

const seq_operations scsi_devinfo_seq_ops = {
    .start = devinfo_seq_start, .stop = devinfo_seq_stop, .next = devinfo_seq_next, .show = devinfo_seq_show};

int proc_scsi_devinfo_open(inode*, file* f) {
  return seq_open_private(f, &scsi_devinfo_seq_ops, sizeof(devinfo_pos));
}

constexpr u32 DEVINFO_WRITE_MAX = 4096;

ssize_t proc_scsi_devinfo_write(file*, u32 buf, size_t length, s64*) {
  if (!buf || length > DEVINFO_WRITE_MAX) return -EINVAL;
  char* text = static_cast<char*>(kmalloc(DEVINFO_WRITE_MAX + 1, GFP_KERNEL));
  if (!text) return -ENOMEM;
  ssize_t err = static_cast<ssize_t>(length);
  if (copy_from_user(text, buf, static_cast<u32>(length))) {
    err = -EFAULT;
  } else if (length == DEVINFO_WRITE_MAX && text[length - 1]) {
    err = -EINVAL;
  } else {
    text[length] = '\0';
    scsi_dev_info_list_add_str(text);
  }
  kfree(text);
  return err;
}

const file_operations scsi_devinfo_proc_fops = {.llseek = seq_lseek,
                                                .read = seq_read,
                                                .write = proc_scsi_devinfo_write,
                                                .open = proc_scsi_devinfo_open,
                                                .release = seq_release_private};

}  // namespace

u32 scsi_get_device_flags_keyed(scsi_device* sdev, const u8* vendor, const u8* model, int key) {
  mutex_lock(&devinfo_mutex);
  scsi_dev_info_list_table* t = table_of(key);
  u32 flags;
  if (!t) {
    flags = static_cast<u32>(-EINVAL);
  } else if (scsi_dev_info_entry* e = find_entry(t, vendor, model)) {
    flags = e->flags;
  } else if (key != SCSI_DEVINFO_GLOBAL) {
    flags = 0;
  } else {
    flags = sdev && sdev->sdev_bflags ? sdev->sdev_bflags : scsi_default_dev_flags;
  }
  mutex_unlock(&devinfo_mutex);
  return flags;
}

u32 scsi_get_device_flags(scsi_device* sdev, const u8* vendor, const u8* model) {
  return scsi_get_device_flags_keyed(sdev, vendor, model, SCSI_DEVINFO_GLOBAL);
}

int scsi_dev_info_list_add_keyed(int compatible, const char* vendor, const char* model, const char* strflags,
                                 u32 flags, int key) {
  auto* e = static_cast<scsi_dev_info_entry*>(kmalloc(sizeof(scsi_dev_info_entry), GFP_KERNEL));
  if (!e) {
    printk(KERN_ERR "%s: no memory\n", "scsi_dev_info_list_add_keyed");
    return -ENOMEM;
  }
  scsi_strcpy_devinfo("vendor", e->vendor, VENDOR_LEN, vendor, compatible);
  scsi_strcpy_devinfo("model", e->model, MODEL_LEN, model, compatible);
  e->flags = strflags ? static_cast<u32>(simple_strtoul(strflags, nullptr, 0)) : flags;
  e->compatible = compatible;
  mutex_lock(&devinfo_mutex);
  scsi_dev_info_list_table* t = table_of(key);
  if (t) {
    if (compatible) list_add_tail(&e->dev_info_list, &t->scsi_dev_info_list);
    else list_add(&e->dev_info_list, &t->scsi_dev_info_list);
  }
  mutex_unlock(&devinfo_mutex);
  if (!t) {
    kfree(e);
    return -EINVAL;
  }
  return 0;
}

int scsi_dev_info_list_del_keyed(const char* vendor, const char* model, int key) {
  // The strings are matched as INQUIRY fields: padded to their widths.
  u8 v[VENDOR_LEN], m[MODEL_LEN];
  memset(v, ' ', sizeof v);
  memset(m, ' ', sizeof m);
  memcpy(v, vendor, min<u32>(VENDOR_LEN, static_cast<u32>(strlen(vendor))));
  memcpy(m, model, min<u32>(MODEL_LEN, static_cast<u32>(strlen(model))));
  mutex_lock(&devinfo_mutex);
  scsi_dev_info_list_table* t = table_of(key);
  scsi_dev_info_entry* e = t ? find_entry(t, v, m) : nullptr;
  if (e) list_del(&e->dev_info_list);
  mutex_unlock(&devinfo_mutex);
  if (!t) return -EINVAL;
  if (!e) return -ENOENT;
  kfree(e);
  return 0;
}

int scsi_dev_info_add_list(int key, const char* name) {
  auto* t = static_cast<scsi_dev_info_list_table*>(kmalloc(sizeof(scsi_dev_info_list_table), GFP_KERNEL));
  if (!t) return -ENOMEM;
  INIT_LIST_HEAD(&t->node);
  INIT_LIST_HEAD(&t->scsi_dev_info_list);
  t->name = name;
  t->key = key;
  mutex_lock(&devinfo_mutex);
  bool exists = table_of(key) != nullptr;
  if (!exists) list_add_tail(&t->node, &scsi_dev_info_list);
  mutex_unlock(&devinfo_mutex);
  if (exists) {
    kfree(t);
    return -EEXIST;
  }
  return 0;
}

int scsi_dev_info_remove_list(int key) {
  mutex_lock(&devinfo_mutex);
  scsi_dev_info_list_table* t = table_of(key);
  if (t) list_del(&t->node);
  mutex_unlock(&devinfo_mutex);
  if (!t) return -EINVAL;
  while (!list_empty(&t->scsi_dev_info_list)) {
    scsi_dev_info_entry* e = list_first_entry(&t->scsi_dev_info_list, scsi_dev_info_entry, dev_info_list);
    list_del(&e->dev_info_list);
    kfree(e);
  }
  kfree(t);
  return 0;
}

int scsi_init_devinfo() {
  if (!devinfo_ready) {
    mutex_init(&devinfo_mutex);
    devinfo_ready = true;
  }
  int error = scsi_dev_info_add_list(SCSI_DEVINFO_GLOBAL, nullptr);
  if (error) return error;
  error = scsi_dev_info_list_add_str(scsi_dev_flags);
  for (u32 i = 0; !error && i < array_size(scsi_static_device_list); ++i) {
    const static_row& r = scsi_static_device_list[i];
    error = scsi_dev_info_list_add_keyed(1, r.vendor, r.model, nullptr, r.flags, SCSI_DEVINFO_GLOBAL);
  }
  if (!error && !proc_create("scsi/device_info", 0644, nullptr, &scsi_devinfo_proc_fops)) error = -ENOMEM;
  if (error) {
    remove_proc_entry("scsi/device_info", nullptr);
    scsi_dev_info_remove_list(SCSI_DEVINFO_GLOBAL);
  }
  return error;
}

void scsi_exit_devinfo() {
  remove_proc_entry("scsi/device_info", nullptr);
  scsi_dev_info_remove_list(SCSI_DEVINFO_GLOBAL);
}

}  // namespace zelvo
