// The registry of namespace types that tag /sys directories and uevents.
#include <zelvo/errno.h>
#include <zelvo/kobject.h>

namespace zelvo {

namespace {

spinlock kobj_ns_type_lock;
const ns_type_operations* kobj_ns_ops_tbl[KOBJ_NS_TYPES];

// The registered operations of a type; the caller holds the lock.
const ns_type_operations* registered_ops(int type) {
  if (type <= KOBJ_NS_TYPE_NONE || type >= KOBJ_NS_TYPES) return nullptr;
  return kobj_ns_ops_tbl[type];
}

}  // namespace

int kobj_ns_type_register(const ns_type_operations* ops) {
  int type = ops->type;
  spin_lock(&kobj_ns_type_lock);
  int error = 0;
  if (type != KOBJ_NS_TYPE_NET) error = -EINVAL;
  else if (kobj_ns_ops_tbl[type]) error = -EBUSY;
  else kobj_ns_ops_tbl[type] = ops;
  spin_unlock(&kobj_ns_type_lock);
  return error;
}

int kobj_ns_type_registered(int type) {
  spin_lock(&kobj_ns_type_lock);
  int registered = registered_ops(type) != nullptr;
  spin_unlock(&kobj_ns_type_lock);
  return registered;
}

const ns_type_operations* kobj_child_ns_ops(kobject* parent) {
  if (parent && parent->ktype && parent->ktype->child_ns_type) return parent->ktype->child_ns_type(parent);
  return nullptr;
}

const ns_type_operations* kobj_ns_ops(kobject* kobj) { return kobj_child_ns_ops(kobj->parent); }

const void* kobject_namespace(kobject* kobj) {
  const ns_type_operations* ops = kobj_ns_ops(kobj);
  if (!ops || ops->type == KOBJ_NS_TYPE_NONE || !kobj->ktype->namespace_tag) return nullptr;
  return kobj->ktype->namespace_tag(kobj);
}

void* kobj_ns_grab_current(int type) {
  spin_lock(&kobj_ns_type_lock);
  const ns_type_operations* ops = registered_ops(type);
  void* ns = ops ? ops->grab_current_ns() : nullptr;
  spin_unlock(&kobj_ns_type_lock);
  return ns;
}

const void* kobj_ns_netlink(int type, sock* sk) {
  spin_lock(&kobj_ns_type_lock);
  const ns_type_operations* ops = registered_ops(type);
  const void* ns = ops ? ops->netlink_ns(sk) : nullptr;
  spin_unlock(&kobj_ns_type_lock);
  return ns;
}

const void* kobj_ns_initial(int type) {
  spin_lock(&kobj_ns_type_lock);
  const ns_type_operations* ops = registered_ops(type);
  const void* ns = ops ? ops->initial_ns() : nullptr;
  spin_unlock(&kobj_ns_type_lock);
  return ns;
}

void kobj_ns_drop(int type, void* ns) {
  spin_lock(&kobj_ns_type_lock);
  const ns_type_operations* ops = registered_ops(type);
  if (ops && ops->drop_ns) ops->drop_ns(ns);
  spin_unlock(&kobj_ns_type_lock);
}

}  // namespace zelvo
