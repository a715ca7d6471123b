// The device quirk tables: built-in rows matched as prefixes, entries from
// the parameter text and /proc matched exactly and found first, the
// fallbacks when nothing matches, and /proc/scsi/device_info.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/scsi_devinfo.h>
#include <zelvo/scsi_host.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../fs/proc/ktest_proc.h"
#include "ktest_scsi.h"
#include "scsi_priv.h"

namespace zelvo {
extern proc_dir_entry* proc_scsi;
}

namespace zelvo::ktest {
namespace {

// INQUIRY vendor and model fields padded with spaces.
struct inq_id {
  u8 vendor[8], model[16];
  inq_id(const char* v, const char* m) {
    memset(vendor, ' ', sizeof vendor);
    memset(model, ' ', sizeof model);
    memcpy(vendor, v, strlen(v));
    memcpy(model, m, strlen(m));
  }
};

u32 flags_of(const char* v, const char* m, scsi_device* sdev = nullptr) {
  inq_id id(v, m);
  return scsi_get_device_flags(sdev, id.vendor, id.model);
}

proc_dir_entry* device_info_entry() {
  for (proc_dir_entry* de = proc_scsi ? proc_scsi->subdir : nullptr; de; de = de->next)
    if (!strcmp(de->name, "device_info")) return de;
  return nullptr;
}

KTEST(scsi_devinfo, built_in_rows_match_as_prefixes) {
  scsi_up();
  struct { const char* vendor; const char* model; u32 flags; } rows[] = {
      {"  IOMEGA", "ZIP 100", 0x21},           // leading spaces skipped, model prefix
      {"TEXEL", "CD-ROM", 0x1},                // an earlier row answers before the later one
      {"ACME", "Scanner 3000", 0x1},           // empty vendor: any vendor
      {"Promise", "anything", 0x40},           // empty model: the whole vendor
      {"HITACHI", "6586-XY", 0x240},           // a model family
      {"WDC WD25", "00JB-00FUA0", 0x40000},    // an eight-character vendor
      {"IOMEG", "ZIP", 0},                     // the vendor is shorter than the row's
  };
  for (auto& r : rows) KEXPECT_EQ(flags_of(r.vendor, r.model), r.flags);
  // Nothing matches: the device's own flags, else the default.
  scsi_device sdev{};
  sdev.sdev_bflags = BLIST_NO_TAGS;
  KEXPECT_EQ(flags_of("NOBODY", "NOTHING", &sdev), static_cast<u32>(BLIST_NO_TAGS));
  scsi_default_dev_flags = BLIST_INQUIRY_36;
  KEXPECT_EQ(flags_of("NOBODY", "NOTHING"), static_cast<u32>(BLIST_INQUIRY_36));
  scsi_default_dev_flags = 0;
  // Other tables: absent is an error, present without a match is 0.
  inq_id id("IOMEGA", "ZIP");
  KEXPECT_EQ(scsi_get_device_flags_keyed(nullptr, id.vendor, id.model, 7), static_cast<u32>(-EINVAL));
  KEXPECT_EQ(scsi_dev_info_add_list(7, "extra"), 0);
  KEXPECT_EQ(scsi_dev_info_add_list(7, "again"), -EEXIST);
  KEXPECT_EQ(scsi_get_device_flags_keyed(nullptr, id.vendor, id.model, 7), 0u);
  KEXPECT_EQ(scsi_dev_info_list_add_keyed(1, "IOMEGA", "ZIP", "0x8000", 0, 7), 0);
  KEXPECT_EQ(scsi_get_device_flags_keyed(nullptr, id.vendor, id.model, 7), static_cast<u32>(BLIST_MODE_SENSE_10));
  KEXPECT_EQ(scsi_dev_info_remove_list(7), 0);
  KEXPECT_EQ(scsi_dev_info_remove_list(7), -EINVAL);
  KEXPECT_EQ(scsi_dev_info_list_add_keyed(1, "A", "B", nullptr, 1, 7), -EINVAL);
}

// Written entries are exact, come before the built-in rows, and a
// malformed group stops the parse after the groups before it.
KTEST(scsi_devinfo, proc_writes_add_exact_entries_first) {
  scsi_up();
  proc_dir_entry* de = device_info_entry();
  KASSERT(de != nullptr);
  proc_open_file f(de);
  KASSERT_EQ(f.open_result, 0);
  u64 mark = log_mark();
  struct { const char* text; ssize_t rc; } writes[] = {
      {"\"ZV:ZMODEL:0x40\"", 16},
      {"IOMEGA:ZIP:0x400,ZW:ZM", 22},
  };
  for (auto& w : writes) {
    s64 pos = 0;
    char text[64];
    strcpy(text, w.text);
    KEXPECT_EQ(f.f.f_op->write(&f.f, __user_copy_kaddr(text), strlen(text), &pos), w.rc);
  }
  KEXPECT(strstr(log_since(mark), "scsi_dev_info_list_add_str: bad dev info string 'ZW' 'ZM' '(null)'") != nullptr);
  KEXPECT_EQ(flags_of("ZV", "ZMODEL"), static_cast<u32>(BLIST_SPARSE_LUNS));
  KEXPECT_EQ(flags_of("ZVX", "ZMODEL"), 0u);
  // The exact entry shadows the built-in row only for exactly that model.
  KEXPECT_EQ(flags_of("IOMEGA", "ZIP"), static_cast<u32>(BLIST_INQUIRY_36));
  KEXPECT_EQ(flags_of("IOMEGA", "ZIP 250"), 0x21u);
  // Bad writes.
  s64 pos = 0;
  // Buffers the copies reach must be in the board's memory.
  char* big = static_cast<char*>(kmalloc(16384, GFP_KERNEL));
  memset(big, 'x', 4097);
  KEXPECT_EQ(f.f.f_op->write(&f.f, __user_copy_kaddr(big), 4097, &pos), -EINVAL);
  KEXPECT_EQ(f.f.f_op->write(&f.f, __user_copy_kaddr(big), 4096, &pos), -EINVAL);
  KEXPECT_EQ(f.f.f_op->write(&f.f, 0, 4, &pos), -EINVAL);
  // The listing: the newest entries first, then the built-in rows.
  char* buf = big;
  size_t used = 0;
  for (ssize_t n; (n = f.read(buf + used, 16383 - used)) > 0;) used += static_cast<size_t>(n);
  buf[used] = '\0';
  const char* newest = "'IOMEGA  ' 'ZIP             ' 0x400\n'ZV      ' 'ZMODEL          ' 0x40\n";
  KEXPECT(!strncmp(buf, newest, strlen(newest)));
  KEXPECT(strstr(buf, "'Aashima' 'IMAGERY 2400SP' 0x1\n") != nullptr);
  KEXPECT(strstr(buf, "'Zzyzx' 'RocketStor 2000' 0x40\n") != nullptr);
  kfree(big);
  KEXPECT_EQ(scsi_dev_info_list_del_keyed("IOMEGA", "ZIP", SCSI_DEVINFO_GLOBAL), 0);
  KEXPECT_EQ(scsi_dev_info_list_del_keyed("ZV", "ZMODEL", SCSI_DEVINFO_GLOBAL), 0);
  KEXPECT_EQ(scsi_dev_info_list_del_keyed("ZV", "ZMODEL", SCSI_DEVINFO_GLOBAL), -ENOENT);
  KEXPECT_EQ(flags_of("IOMEGA", "ZIP"), 0x21u);
}

}  // namespace
}  // namespace zelvo::ktest
