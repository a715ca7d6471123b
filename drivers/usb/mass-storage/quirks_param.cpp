// The "quirks" parameter: a user's per-device overrides of the unusual-
// device flags, "VVVV:PPPP:letters" entries separated by commas, read at
// every probe. The first entry naming the device replaces the flags that
// letters can select; the rest keep what the table said.
#include <zelvo/ctype.h>
#include <zelvo/kernel.h>
#include <zelvo/moduleparam.h>
#include <zelvo/string.h>

#include "usb_storage.h"

namespace zelvo {

u32 usb_stor_delay_use = 1;
module_param_named_full("usb_storage.delay_use", usb_storage_delay_use, usb_stor_delay_use, uint, 0644);

namespace {

char quirks_list[US_QUIRKS_PARAM_SIZE];
const kparam_string quirks_param = {sizeof quirks_list, quirks_list};
__module_param_call("usb_storage.quirks", usb_storage_quirks, param_ops_string, &quirks_param, 0644, -1);

struct letter_flag {
  char letter;
  u32 flag;
};
constexpr letter_flag letter_flags[] = {
    {'a', US_FL_SANE_SENSE},          {'b', US_FL_BAD_SENSE},      {'c', US_FL_FIX_CAPACITY},
    {'d', US_FL_NO_READ_DISC_INFO},   {'e', US_FL_NO_READ_CAPACITY_16}, {'h', US_FL_CAPACITY_HEURISTICS},
    {'i', US_FL_IGNORE_DEVICE},       {'l', US_FL_NOT_LOCKABLE},   {'m', US_FL_MAX_SECTORS_64},
    {'n', US_FL_INITIAL_READ10},      {'o', US_FL_CAPACITY_OK},    {'p', US_FL_WRITE_CACHE},
    {'r', US_FL_IGNORE_RESIDUE},      {'s', US_FL_SINGLE_LUN},     {'w', US_FL_NO_WP_DETECT},
};

constexpr u32 selectable_flags() {
  u32 mask = 0;
  for (const letter_flag& lf : letter_flags) mask |= lf.flag;
  return mask;
}

// A hexadecimal number of one to four digits ending at a ':'; p moves
// past the ':'. False for anything else.
bool parse_id(const char*& p, const char* end, u16* value) {
  u32 v = 0;
  int digits = 0;
  for (; p < end && isxdigit(static_cast<unsigned char>(*p)); ++p, ++digits) {
    if (digits == 4) return false;
    v = v * 16 + static_cast<u32>(isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (tolower(*p) - 'a' + 10));
  }
  if (!digits || p == end || *p != ':') return false;
  ++p;
  *value = static_cast<u16>(v);
  return true;
}

const char* entry_end(const char* p) {
  while (*p && *p != ',') ++p;
  return p;
}

u32 flags_of_letters(const char* p, const char* end) {
  u32 flags = 0;
  for (; p < end; ++p)
    for (const letter_flag& lf : letter_flags)
      if (tolower(static_cast<unsigned char>(*p)) == lf.letter) flags |= lf.flag;
  return flags;
}

}  // namespace

u32 usb_stor_quirks_from(const char* list, u16 vendor, u16 product, u32 fflags) {
  for (const char* entry = list; *entry;) {
    const char* end = entry_end(entry);
    const char* p = entry;
    u16 v, pr;
    if (parse_id(p, end, &v) && parse_id(p, end, &pr) && v == vendor && pr == product)
      return (fflags & ~selectable_flags()) | flags_of_letters(p, end);
    entry = *end ? end + 1 : end;
  }
  return fflags;
}

u32 usb_stor_adjust_quirks(usb_device* udev, u32 fflags) {
  // A copy, so that a write to the parameter meanwhile does not change the
  // text under the parser.
  char list[US_QUIRKS_PARAM_SIZE];
  __kernel_param_lock();
  memcpy(list, quirks_list, sizeof list);
  __kernel_param_unlock();
  list[sizeof list - 1] = '\0';
  return usb_stor_quirks_from(list, udev->descriptor.idVendor, udev->descriptor.idProduct, fflags);
}

}  // namespace zelvo
