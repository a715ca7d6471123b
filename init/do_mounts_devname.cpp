// Root device names: "root=" text to a device number, by partition UUID,
// by disk and partition name, or by number.
#include <zelvo/ctype.h>
#include <zelvo/fs.h>
#include <zelvo/genhd.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "do_mounts.h"

namespace zelvo {

namespace {

// The user encoding of device numbers: minor bits 0-7, major, then the
// rest of the minor from bit 20.
dev_t new_decode_dev(u32 dev) {
  u32 major = (dev & 0xfff00) >> 8;
  u32 minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
  return MKDEV(major, minor);
}

// A partition-UUID search: the UUID text and how much of it to compare.
struct uuidcmp {
  const char* uuid;
  int len;
};

bool match_part_by_uuid(hd_struct* part, const void* data) {
  return match_dev_by_uuid(part, static_cast<const uuidcmp*>(data));
}

// "<uuid>" or "<uuid>/PARTNROFF=<n>": the partition with that UUID, or the
// one n partitions after it on the same disk.
dev_t devt_from_partuuid(const char* uuid_str) {
  uuidcmp cmp = {uuid_str, 0};
  int offset = 0;
  const char* slash = strchr(uuid_str, '/');
  if (slash) {
    char c = 0;
    if (sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &c) != 1) goto invalid;
    cmp.len = static_cast<int>(slash - uuid_str);
  } else {
    cmp.len = static_cast<int>(strlen(uuid_str));
  }
  if (!cmp.len) goto invalid;
  {
    hd_struct* part = blk_find_part(match_part_by_uuid, &cmp);
    if (!part) return 0;
    dev_t res = part_devt(part);
    if (offset) {
      hd_struct* other = disk_get_part(part->disk, part->partno + offset);
      res = other ? part_devt(other) : 0;
      if (other) disk_put_part(other);
    }
    disk_put_part(part);
    return res;
  }
invalid:
  printk(KERN_ERR "VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
  if (root_wait) printk(KERN_ERR "Disabling rootwait; root= is invalid.\n");
  root_wait = 0;
  return 0;
}

// "/dev/" names: a whole disk, or a disk and a partition number
// ("sda1", "mmcblk0p1"); '/' in disk names is written '!'.
dev_t devt_from_devname(const char* name) {
  if (strcmp(name, "nfs") == 0) return MKDEV(0, 255);
  if (strcmp(name, "ram") == 0) return MKDEV(1, 0);
  char s[32];
  if (strlen(name) > 31) return 0;
  strlcpy(s, name, sizeof(s));
  char* p = s;
  for (; *p; p++) {
    if (*p == '/') *p = '!';
  }
  dev_t res = blk_lookup_devt(s, 0);
  if (res) return res;
  // The trailing digits are a partition number, never one that starts
  // with 0.
  while (p > s && isdigit(p[-1])) p--;
  if (p == s || !*p || *p == '0') return 0;
  int part = static_cast<int>(simple_strtoul(p, nullptr, 10));
  *p = 0;
  res = blk_lookup_devt(s, part);
  if (res) return res;
  if (p < s + 2 || !isdigit(p[-2]) || p[-1] != 'p') return 0;
  p[-1] = 0;
  return blk_lookup_devt(s, part);
}

// "major:minor" in decimal, or one hexadecimal number in the user encoding.
dev_t devt_from_number(const char* name) {
  unsigned maj, min;
  if (sscanf(name, "%u:%u", &maj, &min) == 2) {
    dev_t res = MKDEV(maj, min);
    return MAJOR(res) == maj && MINOR(res) == min ? res : 0;
  }
  char* end;
  unsigned long long v = simple_strtoull(name, &end, 16);
  if (*end || v > 0xFFFFFFFFull) return 0;
  return new_decode_dev(static_cast<u32>(v));
}

}  // namespace

bool match_dev_by_uuid(hd_struct* part, const void* data) {
  auto* cmp = static_cast<const uuidcmp*>(data);
  if (!part->info || strncasecmp(cmp->uuid, part->info->uuid, static_cast<size_t>(cmp->len))) return false;
  return true;
}

dev_t name_to_dev_t(const char* name) {
  if (strncmp(name, "PARTUUID=", 9) == 0) return devt_from_partuuid(name + 9);
  if (strncmp(name, "/dev/", 5) == 0) return devt_from_devname(name + 5);
  return devt_from_number(name);
}

}  // namespace zelvo
