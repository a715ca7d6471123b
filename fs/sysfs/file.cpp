// The /sys tree: attribute files.
#include <zelvo/errno.h>
#include <zelvo/kobject.h>

#include "sysfs.h"

namespace zelvo {

int sysfs_create_file(kobject* kobj, const attribute* attr) {
  if (!kobj->sd) return -ENOENT;
  sysfs_dirent* sd = sysfs_new_dirent(attr->name, attr->mode, false);
  if (!sd) return -ENOMEM;
  sd->s_attr = attr;
  spin_lock(&sysfs_lock);
  int error = sysfs_link_dirent(kobj->sd, sd);
  spin_unlock(&sysfs_lock);
  if (error) sysfs_free_dirent(sd);
  return error;
}

}  // namespace zelvo
