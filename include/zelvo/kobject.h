// Kernel objects: the reference-counted, named nodes of the /sys tree, the
// sets (ksets) that group them, the types (ktypes) that free and describe
// them, and the uevents that announce them to user space.
#pragma once

#include <stdarg.h>
#include <zelvo/gfp.h>
#include <zelvo/kref.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/sysfs.h>
#include <zelvo/types.h>

namespace zelvo {

struct kobject;
struct kset;
struct sock;

// ---- Namespace types -------------------------------------------------------

enum kobj_ns_type : int {
  KOBJ_NS_TYPE_NONE = 0,
  KOBJ_NS_TYPE_NET = 1,
  KOBJ_NS_TYPES = 2,
};

struct ns_type_operations {
  int type;
  void* (*grab_current_ns)();
  const void* (*netlink_ns)(sock* sk);
  const void* (*initial_ns)();
  void (*drop_ns)(void* ns);
};

int kobj_ns_type_register(const ns_type_operations* ops);
int kobj_ns_type_registered(int type);
const ns_type_operations* kobj_child_ns_ops(kobject* parent);
const ns_type_operations* kobj_ns_ops(kobject* kobj);
void* kobj_ns_grab_current(int type);
const void* kobj_ns_netlink(int type, sock* sk);
const void* kobj_ns_initial(int type);
void kobj_ns_drop(int type, void* ns);

// ---- Objects, types and sets -----------------------------------------------

struct sysfs_ops {
  ssize_t (*show)(kobject* kobj, attribute* attr, char* page);
  ssize_t (*store)(kobject* kobj, attribute* attr, const char* buf, size_t count);
  const void* (*namespace_tag)(kobject* kobj, const attribute* attr);
};

struct ktype {
  void (*release)(kobject* kobj);
  const sysfs_ops* sysfs_ops;
  attribute** default_attrs;  // null-terminated, may be null
  const ns_type_operations* (*child_ns_type)(kobject* kobj);
  const void* (*namespace_tag)(kobject* kobj);
};

struct kobject {
  const char* name;  // owned; never contains '/'
  list_head entry;   // in the kset's member list, self-linked when in none
  kobject* parent;   // holds a reference while set
  struct kset* kset;
  struct ktype* ktype;
  sysfs_dirent* sd;
  struct kref kref;
  unsigned int state_initialized : 1;
  unsigned int state_in_sysfs : 1;
  unsigned int state_add_uevent_sent : 1;
  unsigned int state_remove_uevent_sent : 1;
  unsigned int uevent_suppress : 1;  // set and cleared by the owner only
};

struct uevent_env;

struct uevent_ops {
  int (*filter)(kset* k, kobject* kobj);  // 0 suppresses the event
  const char* (*name)(kset* k, kobject* kobj);
  int (*uevent)(kset* k, kobject* kobj, uevent_env* env);
};

struct kset {
  list_head list;
  spinlock list_lock;
  kobject kobj;
  const struct uevent_ops* uevent_ops;
};

inline const char* kobject_name(const kobject* kobj) { return kobj->name; }
inline kset* to_kset(kobject* kobj) { return kobj ? container_of(kobj, kset, kobj) : nullptr; }

void kobject_init(kobject* kobj, ktype* t);
int kobject_set_name(kobject* kobj, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int kobject_set_name_vargs(kobject* kobj, const char* fmt, va_list args);
int kobject_add(kobject* kobj, kobject* parent, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int kobject_init_and_add(kobject* kobj, ktype* t, kobject* parent, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
kobject* kobject_create_and_add(const char* name, kobject* parent);

// /sys/kernel, the parent of the entries other subsystems add there.
extern kobject* kernel_kobj;
int ksysfs_init();
kobject* kobject_get(kobject* kobj);
void kobject_put(kobject* kobj);
void kobject_del(kobject* kobj);
char* kobject_get_path(kobject* kobj, gfp_t gfp);
int kobject_rename(kobject* kobj, const char* new_name);
int kobject_move(kobject* kobj, kobject* new_parent);
// The tag of the object's directory when its parent tags its children.
const void* kobject_namespace(kobject* kobj);

void kset_init(kset* k);
int kset_register(kset* k);
void kset_unregister(kset* k);
kset* kset_create_and_add(const char* name, const struct uevent_ops* ops, kobject* parent_kobj);
kobject* kset_find_obj(kset* k, const char* name);

// Attributes whose show and store take the kobj_attr itself.
struct kobj_attr {
  attribute attr;
  ssize_t (*show)(kobject* kobj, kobj_attr* attr, char* buf);
  ssize_t (*store)(kobject* kobj, kobj_attr* attr, const char* buf, size_t count);
};

extern const sysfs_ops kobj_sysfs_ops;
extern ktype kset_ktype;
extern ktype dynamic_kobj_ktype;

// ---- Uevents ---------------------------------------------------------------

enum kobject_action : int {
  KOBJ_ADD,
  KOBJ_REMOVE,
  KOBJ_CHANGE,
  KOBJ_MOVE,
  KOBJ_ONLINE,
  KOBJ_OFFLINE,
  KOBJ_MAX
};

inline constexpr int UEVENT_NUM_ENVP = 32;
inline constexpr int UEVENT_BUFFER_SIZE = 2048;
inline constexpr size_t UEVENT_HELPER_PATH_LEN = 256;
inline constexpr int NETLINK_KOBJECT_UEVENT = 15;

struct uevent_env {
  // One slot more than the variables, so that the list handed to the
  // helper program always ends in a null entry.
  char* envp[UEVENT_NUM_ENVP + 1];
  int envp_idx;
  char buf[UEVENT_BUFFER_SIZE];
  int buflen;
};

extern const char* const kobject_actions[KOBJ_MAX];
// The number of the last event sent (/sys/kernel/uevent_seqnum).
extern u64 uevent_seqnum;
// The helper program started for each event; empty: none.
extern char uevent_helper[UEVENT_HELPER_PATH_LEN];

int kobject_uevent(kobject* kobj, kobject_action action);
int kobject_uevent_env(kobject* kobj, kobject_action action, char* envp_ext[]);
int add_uevent_var(uevent_env* env, const char* format, ...) __attribute__((format(printf, 2, 3)));
int kobject_action_type(const char* buf, size_t count, kobject_action* type);
// Start-up: the uevent socket of every network namespace.
int kobject_uevent_init();

}  // namespace zelvo
