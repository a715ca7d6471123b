// The /sys tree: a directory per added kernel object, holding its
// attribute files. So far the tree records names, modes and namespace tags,
// enough to tell what exists; file contents come with the file system.
#pragma once

#include <zelvo/list.h>
#include <zelvo/types.h>

namespace zelvo {

struct kobject;

// An attribute file: its name and mode.
struct attribute {
  const char* name;
  u16 mode;
};

// One directory or file of the tree.
struct sysfs_dirent {
  const char* s_name;  // a copy owned by the entry
  sysfs_dirent* s_parent;
  list_head s_sibling;   // link in the parent's children
  list_head s_children;  // a directory's entries
  const void* s_ns;      // namespace tag, in a tagged directory
  int s_ns_type;         // a directory's: namespace type of its entries, 0 none
  const attribute* s_attr;  // a file's attribute, for its reads and writes
  u16 s_mode;
  bool s_is_dir;
  bool s_removed;  // a directory removed while subdirectories remained
};

// Creates the object's directory under its parent's (or at the top of /sys)
// and stores it in the object. 0, -EEXIST when the name is taken, -ENOENT
// when the parent has no directory, -ENOMEM.
int sysfs_create_dir(kobject* kobj);
// Removes the object's directory and its files and clears the object's
// node; nothing when the object has no directory.
void sysfs_remove_dir(kobject* kobj);
// 0, -EEXIST when the new name is taken, -ENOMEM.
int sysfs_rename_dir(kobject* kobj, const char* new_name);
// Moves the directory under the new parent's (null: the top of /sys).
int sysfs_move_dir(kobject* kobj, kobject* new_parent);
// Creates an attribute file in the object's directory; -EEXIST for a
// duplicate name.
int sysfs_create_file(kobject* kobj, const attribute* attr);

// A set of attribute files created and removed together, in a
// subdirectory of that name when it has one.
struct attribute_group {
  const char* name;
  attribute** attrs;  // null-terminated
};

// Creates the group's files (and its subdirectory); on failure nothing of
// the group remains. 0, -EINVAL when the object has no directory, -EEXIST,
// -ENOMEM.
int sysfs_create_group(kobject* kobj, const attribute_group* grp);
// Removes the group's files (and its subdirectory); missing ones are skipped.
void sysfs_remove_group(kobject* kobj, const attribute_group* grp);

// The entry of the given name (and tag, in a tagged directory) in a
// directory (null: the top of /sys), or null.
sysfs_dirent* sysfs_get_dirent(sysfs_dirent* parent, const void* ns, const char* name);

}  // namespace zelvo
