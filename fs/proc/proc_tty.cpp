// /proc/tty: the directories the terminal layer fills with its drivers'
// files, the list of terminal drivers and the list of line disciplines.
#include <zelvo/kernel.h>
#include <zelvo/proc_fs.h>
#include <zelvo/string.h>
#include <zelvo/tty.h>
#include <zelvo/tty_ldisc.h>

#include "internal.h"

namespace zelvo {

namespace {

proc_dir_entry* proc_tty_driver;

const char* driver_type_text(const tty_driver* p, char* buf, size_t size) {
  switch (p->type) {
    case 1:  // system
      if (p->subtype == 1) return "system:/dev/tty";
      if (p->subtype == 2) return "system:vtmaster";
      if (p->subtype == 3) return "system:console";
      return "system";
    case TTY_DRIVER_TYPE_CONSOLE:
      return "console";
    case TTY_DRIVER_TYPE_SERIAL:
      return "serial";
    case TTY_DRIVER_TYPE_PTY:
      if (p->subtype == PTY_TYPE_MASTER) return "pty:master";
      if (p->subtype == PTY_TYPE_SLAVE) return "pty:slave";
      return "pty";
  }
  snprintf(buf, size, "type:%d.%d", p->type, p->subtype);
  return buf;
}

// One line of a driver's range into line (at least 128 bytes); its length.
int show_tty_range(char* line, const tty_driver* p, u32 from, u32 count) {
  char type[32];
  int len = snprintf(line, 128, "%-20s /dev/%-8s ", p->driver_name ? p->driver_name : "unknown", p->name);
  if (p->num > 1)
    len += snprintf(line + len, static_cast<size_t>(128 - len), "%3d %d-%d ", MAJOR(from), MINOR(from),
                    MINOR(from) + count - 1);
  else
    len += snprintf(line + len, static_cast<size_t>(128 - len), "%3d %7d ", MAJOR(from), MINOR(from));
  len += snprintf(line + len, static_cast<size_t>(128 - len), "%s\n", driver_type_text(p, type, sizeof(type)));
  return len < 128 ? len : 127;
}

// Appends a line to the text while it fits; false once it does not.
bool append(char* buf, int size, int* len, const char* line, int n) {
  if (*len + n >= size) return false;
  memcpy(buf + *len, line, static_cast<size_t>(n));
  *len += n;
  buf[*len] = 0;
  return true;
}

}  // namespace

int tty_drivers_show(char* buf, int size) {
  struct fixed {
    const char* path;
    const char* name;
    int major, minor;
    const char* type;
  } const fixed_lines[] = {{"/dev/tty", "tty", 5, 0, "system:/dev/tty"},
                           {"/dev/console", "console", 5, 1, "system:console"},
                           {"/dev/ptmx", "ptmx", 5, 2, "system"},
                           {"/dev/vc/0", "vc/0", 4, 0, "system:vtmaster"}};
  int len = 0;
  bool fits = true;
  char line[128];
  if (size > 0) buf[0] = 0;
  mutex_lock(&tty_mutex);
  tty_driver* p;
  list_for_each_entry(p, &tty_drivers, tty_drivers) {
    if (len == 0) {
      for (const fixed& f : fixed_lines) {
        int n = snprintf(line, sizeof(line), "%-20s /dev/%-8s %3d %7d %s\n", f.path, f.name, f.major, f.minor, f.type);
        fits = fits && append(buf, size, &len, line, n);
      }
    }
    u32 from = MKDEV(static_cast<u32>(p->major), static_cast<u32>(p->minor_start));
    u32 to = from + p->num;
    // Pieces do not cross a major boundary.
    while (fits && MAJOR(from) < MAJOR(to)) {
      u32 next = MKDEV(MAJOR(from) + 1, 0);
      fits = append(buf, size, &len, line, show_tty_range(line, p, from, next - from));
      from = next;
    }
    if (fits && from != to) fits = append(buf, size, &len, line, show_tty_range(line, p, from, to - from));
    if (!fits) break;
  }
  mutex_unlock(&tty_mutex);
  // A cut text asks the /proc side for a larger buffer.
  return fits ? len : size - 1;
}

namespace {
const proc_text_ops tty_drivers_ops = {tty_drivers_show, nullptr};
const proc_text_ops tty_ldiscs_ops = {tty_ldiscs_show, nullptr};
}  // namespace


void proc_tty_register_driver(tty_driver* driver) {
  if (!driver->driver_name || driver->proc_entry || !driver->ops || !driver->ops->proc_fops) return;
  driver->proc_entry = proc_create_data(driver->driver_name, 0, proc_tty_driver, driver->ops->proc_fops, driver);
}

void proc_tty_unregister_driver(tty_driver* driver) {
  proc_dir_entry* ent = driver->proc_entry;
  if (!ent) return;
  remove_proc_entry(driver->driver_name, proc_tty_driver);
  driver->proc_entry = nullptr;
}

void proc_tty_init() {
  if (!proc_mkdir("tty", nullptr)) return;
  proc_mkdir("tty/ldisc", nullptr);
  // Driver files may hold information a user should not see.
  proc_tty_driver = proc_mkdir_mode("tty/driver", 0500, nullptr);
  proc_create_text("tty/ldiscs", 0, &tty_ldiscs_ops);
  proc_create_text("tty/drivers", 0, &tty_drivers_ops);
}

}  // namespace zelvo
