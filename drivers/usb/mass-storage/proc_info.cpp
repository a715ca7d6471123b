// The text of /proc/scsi/usb-storage/<host>: which device the host is,
// how it is driven and which quirks it has.
#include <zelvo/kernel.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/utility.h>

#include "usb_storage.h"

namespace zelvo {

namespace {

// The names of the quirk bits, bit 0 first.
const char* const us_quirk_names[] = {
    "SINGLE_LUN",  "NEED_OVERRIDE",       "SCM_MULT_TARG",   "FIX_INQUIRY",     "FIX_CAPACITY",  "IGNORE_RESIDUE",
    "BULK32",      "NOT_LOCKABLE",        "GO_SLOW",         "NO_WP_DETECT",    "MAX_SECTORS_64", "IGNORE_DEVICE",
    "CAPACITY_HEURISTICS", "MAX_SECTORS_MIN", "BULK_IGNORE_TAG", "SANE_SENSE", "CAPACITY_OK",   "BAD_SENSE",
    "NO_READ_DISC_INFO", "NO_READ_CAPACITY_16", "INITIAL_READ10", "WRITE_CACHE",
};

const char* first_name_of(const char* first, const char* second, const char* last) {
  if (first) return first;
  return second ? second : last;
}

// The whole text into buf (size bytes, truncated if it must be); its length.
int us_show_info(scsi_host* host, char* buf, int size) {
  us_data* us = host_to_us(host);
  usb_device* udev = us->pusb_dev;
  const us_unusual_dev* entry = us->unusual_dev;
  size_t n = static_cast<size_t>(size), len = 0;
  len += scnprintf(buf + len, n - len, "   Host scsi%d: usb-storage\n", host->host_no);
  len += scnprintf(buf + len, n - len, "       Vendor: %s\n",
                   first_name_of(udev->manufacturer, entry ? entry->vendorName : nullptr, "Unknown"));
  len += scnprintf(buf + len, n - len, "      Product: %s\n",
                   first_name_of(udev->product, entry ? entry->productName : nullptr, "Unknown"));
  len += scnprintf(buf + len, n - len, "Serial Number: %s\n", udev->serial ? udev->serial : "None");
  len += scnprintf(buf + len, n - len, "     Protocol: %s\n", us->protocol_name);
  len += scnprintf(buf + len, n - len, "    Transport: %s\n", us->transport_name);
  len += scnprintf(buf + len, n - len, "       Quirks:");
  for (size_t bit = 0; bit < array_size(us_quirk_names); ++bit)
    if (us->fflags & (1u << bit)) len += scnprintf(buf + len, n - len, " %s", us_quirk_names[bit]);
  len += scnprintf(buf + len, n - len, "\n");
  return static_cast<int>(len);
}

}  // namespace

int usb_stor_proc_info(scsi_host* host, char* buffer, char** start, s64 offset, int length, int write) {
  // Nothing is set through the file.
  if (write) return length;
  // Three strings of at most 255 UTF-16 units, as UTF-8, and the rest.
  constexpr int TEXT_MAX = 3 * 768 + 1024;
  char* text = static_cast<char*>(kmalloc(TEXT_MAX, GFP_KERNEL));
  if (!text) return -ENOMEM;
  int total = us_show_info(host, text, TEXT_MAX);
  int n = 0;
  if (offset >= 0 && offset < total && length > 0) {
    n = total - static_cast<int>(offset);
    if (n > length) n = length;
    memcpy(buffer, text + offset, static_cast<size_t>(n));
  }
  *start = buffer;
  kfree(text);
  return n;
}

}  // namespace zelvo
