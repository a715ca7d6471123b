// Sets of kernel objects: registration, creation and member lookup.
#include <zelvo/errno.h>
#include <zelvo/kobject.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "kobject_internal.h"

namespace zelvo {

void kset_init(kset* k) {
  kobject_init_internal(&k->kobj);
  INIT_LIST_HEAD(&k->list);
  spin_lock_init(&k->list_lock);
}

int kset_register(kset* k) {
  if (!k) return -EINVAL;
  kset_init(k);
  int err = kobject_add_internal(&k->kobj);
  if (err) return err;
  kobject_uevent(&k->kobj, KOBJ_ADD);
  return 0;
}

void kset_unregister(kset* k) {
  if (!k) return;
  kobject_put(&k->kobj);
}

kobject* kset_find_obj(kset* k, const char* name) {
  kobject* found = nullptr;
  spin_lock(&k->list_lock);
  kobject* member;
  list_for_each_entry(member, &k->list, entry) {
    if (member->name && !strcmp(member->name, name)) {
      // A member on its way out (count zero) ends the search empty-handed.
      if (kref_get_unless_zero(&member->kref)) found = member;
      break;
    }
  }
  spin_unlock(&k->list_lock);
  return found;
}

kset* kset_create_and_add(const char* name, const struct uevent_ops* ops, kobject* parent_kobj) {
  auto* k = static_cast<kset*>(kzalloc(sizeof(kset), GFP_KERNEL));
  if (!k) return nullptr;
  // The name is taken as it is, never as a format.
  if (kobject_set_name(&k->kobj, "%s", name)) {
    kfree(k);
    return nullptr;
  }
  k->uevent_ops = ops;
  k->kobj.parent = parent_kobj;
  k->kobj.ktype = &kset_ktype;
  k->kobj.kset = nullptr;
  if (kset_register(k)) {
    kfree(k->kobj.name);
    kfree(k);
    return nullptr;
  }
  return k;
}

}  // namespace zelvo
