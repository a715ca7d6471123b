// The /sys tree: a directory per added kernel object, holding its attribute
// files, binary files and symbolic links. The tree is made of sysfs_dirent
// nodes that exist whether or not the file system is mounted; inodes and
// dentries are built from them on demand (fs/sysfs).
#pragma once

#include <asm/atomic.h>
#include <zelvo/list.h>
#include <zelvo/rbtree.h>
#include <zelvo/types.h>

namespace zelvo {

struct kobject;
struct file;
struct module;
struct vm_area_struct;
struct vm_operations_struct;
struct completion;
struct sysfs_attr_open;
struct sysfs_saved_attrs;

// An attribute file: its name (which must outlive the file: the node points
// at it) and its permission bits (the low 12 bits are used).
struct attribute {
  const char* name;
  u16 mode;
};

struct bin_attribute;

// Hooks of a binary file: read and write move raw bytes at an offset and
// return the count moved or a negative error; mmap returns 0 or an error.
using bin_rw_t = ssize_t (*)(file* f, kobject* kobj, bin_attribute* attr, char* buf, s64 off, size_t count);
using bin_mmap_t = int (*)(file* f, kobject* kobj, bin_attribute* attr, vm_area_struct* vma);

// A binary attribute file: size is the file size (0: unknown).
struct bin_attribute {
  attribute attr;
  u32 size;
  void* private_data;
  bin_rw_t read;
  bin_rw_t write;
  bin_mmap_t mmap;
};

// Attributes created and removed together, in a subdirectory when the
// group has a name. is_visible (may be null) returns 0 to hide an attribute
// or mode bits added to its own.
struct attribute_group {
  const char* name;
  u16 (*is_visible)(kobject* kobj, attribute* attr, int index);
  attribute** attrs;  // null-terminated
};

// ---- Nodes ----------------------------------------------------------------------------

// Type bits of a node's flags (exactly one is set).
inline constexpr u16 SYSFS_DIR = 0x0001;
inline constexpr u16 SYSFS_KOBJ_ATTR = 0x0002;
inline constexpr u16 SYSFS_KOBJ_BIN_ATTR = 0x0004;
inline constexpr u16 SYSFS_KOBJ_LINK = 0x0008;
inline constexpr u16 SYSFS_TYPE_MASK = 0x00ff;
// Types that own a copy of their name, and types with active references.
inline constexpr u16 SYSFS_COPY_NAME = SYSFS_DIR | SYSFS_KOBJ_LINK;
inline constexpr u16 SYSFS_ACTIVE_REF = SYSFS_KOBJ_ATTR | SYSFS_KOBJ_BIN_ATTR;
// A directory's namespace type: the kind of tag its children carry.
inline constexpr int SYSFS_NS_TYPE_SHIFT = 8;
inline constexpr u16 SYSFS_NS_TYPE_MASK = 0x0f00;
// Set when the node is taken out of its parent; never cleared.
inline constexpr u16 SYSFS_FLAG_REMOVED = 0x2000;

struct sysfs_dirent;

struct sysfs_elem_dir {
  kobject* kobj;  // the object it stands for (a group subdirectory: the group's object)
  u32 subdirs;    // child directories
  rb_root children;
};

struct sysfs_elem_symlink {
  sysfs_dirent* target_sd;  // counted
};

struct sysfs_elem_attr {
  const attribute* attr;
  sysfs_attr_open* open;  // null while nobody has the file open
};

struct sysfs_elem_bin_attr {
  bin_attribute* bin_attr;
  hlist_head buffers;  // the open files' buffers
};

// One node of the tree.
struct sysfs_dirent {
  atomic_t s_count;   // references; released at 0
  atomic_t s_active;  // running file operations; deactivated: bias + running
  sysfs_dirent* s_parent;
  const char* s_name;
  rb_node s_rb;  // in the parent's children, ordered by (hash, tag, name)
  union {
    completion* completion;      // while deactivation waits
    sysfs_dirent* removed_list;  // while on a transaction's removed list
  } u;
  const void* s_ns;  // namespace tag, in a tagged directory
  u32 s_hash;        // name hash; also the listing position
  union {
    sysfs_elem_dir s_dir;
    sysfs_elem_symlink s_symlink;
    sysfs_elem_attr s_attr;
    sysfs_elem_bin_attr s_bin_attr;
  };
  u16 s_flags;
  u16 s_mode;
  u32 s_ino;
  sysfs_saved_attrs* s_iattr;  // null until the first attribute change
};

inline u16 sysfs_type(const sysfs_dirent* sd) { return sd->s_flags & SYSFS_TYPE_MASK; }
inline int sysfs_ns_type(const sysfs_dirent* sd) { return (sd->s_flags & SYSFS_NS_TYPE_MASK) >> SYSFS_NS_TYPE_SHIFT; }

// ---- Kobject directories ------------------------------------------------------------------

// Creates the object's directory under its parent's (or at the top of /sys)
// and stores it in the object. 0, -EEXIST, -ENOENT when the parent has no
// directory, -ENOMEM.
int sysfs_create_dir(kobject* kobj);
// Removes the object's directory with its files and links; child
// directories stay until their own objects remove them.
void sysfs_remove_dir(kobject* kobj);
int sysfs_rename_dir(kobject* kobj, const char* new_name);
// Moves the directory under the new parent's (null: the top of /sys).
int sysfs_move_dir(kobject* kobj, kobject* new_parent);

// The child of that tag and name (parent null: the top of /sys), with a
// reference taken, or null.
sysfs_dirent* sysfs_get_dirent(sysfs_dirent* parent, const void* ns, const char* name);
sysfs_dirent* sysfs_get(sysfs_dirent* sd);
void sysfs_put(sysfs_dirent* sd);

// ---- Attribute files ----------------------------------------------------------------------

int sysfs_create_file(kobject* kobj, const attribute* attr);
int sysfs_create_files(kobject* kobj, const attribute* const* attrs);
void sysfs_remove_file(kobject* kobj, const attribute* attr);
void sysfs_remove_files(kobject* kobj, const attribute* const* attrs);
int sysfs_add_file_to_group(kobject* kobj, const attribute* attr, const char* group);
void sysfs_remove_file_from_group(kobject* kobj, const attribute* attr, const char* group);
int sysfs_chmod_file(kobject* kobj, const attribute* attr, u16 mode);
int sysfs_attr_ns(kobject* kobj, const attribute* attr, const void** ns);

// Tells pollers of the attribute (of a subdirectory, when given) that its
// value changed; the node variant may be called from interrupt handlers.
void sysfs_notify(kobject* kobj, const char* dir, const char* attr);
void sysfs_notify_dirent(sysfs_dirent* sd);

// Runs func(data) later from the "sysfsd" worker, so that a store may cause
// its own object's removal. 0, -ENODEV, -EAGAIN (one already pending for
// the object), -ENOMEM.
int sysfs_schedule_callback(kobject* kobj, void (*func)(void*), void* data, module* owner);

// ---- Binary files ---------------------------------------------------------------------------

int sysfs_create_bin_file(kobject* kobj, bin_attribute* attr);
void sysfs_remove_bin_file(kobject* kobj, bin_attribute* attr);

// ---- Symbolic links -------------------------------------------------------------------------

int sysfs_create_link(kobject* kobj, kobject* target, const char* name);
int sysfs_create_link_nowarn(kobject* kobj, kobject* target, const char* name);
int sysfs_create_link_sd(sysfs_dirent* sd, kobject* target, const char* name);
void sysfs_remove_link(kobject* kobj, const char* name);
void sysfs_delete_link(kobject* dir, kobject* target, const char* name);
int sysfs_rename_link(kobject* kobj, kobject* target, const char* old_name, const char* new_name);

// ---- Attribute groups -----------------------------------------------------------------------

int sysfs_create_group(kobject* kobj, const attribute_group* grp);
int sysfs_update_group(kobject* kobj, const attribute_group* grp);
void sysfs_remove_group(kobject* kobj, const attribute_group* grp);
int sysfs_merge_group(kobject* kobj, const attribute_group* grp);
void sysfs_unmerge_group(kobject* kobj, const attribute_group* grp);
int sysfs_add_link_to_group(kobject* kobj, const char* group, kobject* target, const char* link_name);
void sysfs_remove_link_from_group(kobject* kobj, const char* group, const char* link_name);

// ---- The file system ------------------------------------------------------------------------

// Start-up, from the mount code: the node cache, the type and its internal
// mount. 0 or a negative error.
int sysfs_init();

}  // namespace zelvo
