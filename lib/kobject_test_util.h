// For the kernel-object tests: owners that count their releases, and a
// listener on the uevent socket.
#pragma once

#include <zelvo/kobject.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../net/ktest_net.h"

namespace zelvo::kobject_test {

// The ids of released owners, in release order.
struct release_record {
  int ids[16];
  int count;
};
inline release_record released;

struct owner {
  kobject kobj;
  int id;
  const void* tag;  // the namespace tag of its directory
};

inline void owner_release(kobject* kobj) {
  owner* o = container_of(kobj, owner, kobj);
  if (released.count < 16) released.ids[released.count] = o->id;
  released.count++;
  kfree(o);
}

inline const void* owner_tag(kobject* kobj) { return container_of(kobj, owner, kobj)->tag; }

inline ktype owner_ktype = {.release = owner_release, .namespace_tag = owner_tag};

inline owner* new_owner(int id, ktype* t = &owner_ktype) {
  auto* o = static_cast<owner*>(kzalloc(sizeof(owner), GFP_KERNEL));
  o->id = id;
  kobject_init(&o->kobj, t);
  return o;
}

inline int refs(kobject* kobj) { return atomic_read(&kobj->kref.refcount); }

inline bool exists(kobject* parent, const char* name) {
  sysfs_dirent* sd = sysfs_get_dirent(parent ? parent->sd : nullptr, nullptr, name);
  sysfs_put(sd);
  return sd != nullptr;
}

// The uevent socket of the initial namespace, created once for all tests.
inline void ensure_uevent_socket() {
  static bool ready;
  if (!ready) ready = kobject_uevent_init() == 0;
}

// A netlink socket listening to uevents for the scope of a test.
class uevent_listener {
 public:
  explicit uevent_listener(net* = &init_net) : listener_(make()) {}
  uevent_listener(const uevent_listener&) = delete;
  uevent_listener& operator=(const uevent_listener&) = delete;

  sock* sk() { return listener_.sk(); }
  u32 pending() const { return listener_.pending(); }
  // Takes the next message into text (zero bytes kept); its length, or -1.
  int next(char* text, size_t size) { return listener_.next(text, size); }

 private:
  static ktest::netlink_listener make() {
    ktest::net_up();
    ensure_uevent_socket();
    return ktest::netlink_listener(NETLINK_KOBJECT_UEVENT, 1);
  }
  ktest::netlink_listener listener_;
};

// The strings of a null-terminated list, each with its zero byte, back to
// back; returns the length.
inline int join(char* out, const char* const* parts) {
  int len = 0;
  for (; *parts; ++parts) {
    size_t n = strlen(*parts) + 1;
    memcpy(out + len, *parts, n);
    len += static_cast<int>(n);
  }
  return len;
}

// Whether a message of len bytes holds the variable var (a whole string).
inline bool has_var(const char* text, int len, const char* var) {
  for (int i = 0; i < len; i += static_cast<int>(strlen(text + i)) + 1)
    if (!strcmp(text + i, var)) return true;
  return false;
}

inline bool has_var_prefix(const char* text, int len, const char* prefix) {
  for (int i = 0; i < len; i += static_cast<int>(strlen(text + i)) + 1)
    if (!strncmp(text + i, prefix, strlen(prefix))) return true;
  return false;
}

}  // namespace zelvo::kobject_test
