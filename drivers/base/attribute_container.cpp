// Attribute containers: every device that a container matches gets a
// companion class device of the container's class, a child of the device
// with the device's own name, carrying the container's attributes.
#include <zelvo/attribute_container.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

// One per matched device and container.
struct internal_container {
  klist_node node;
  attribute_container* cont;
  alignas(8) device classdev;
};

internal_container* to_internal(device* classdev) { return container_of(classdev, internal_container, classdev); }

void internal_container_klist_get(klist_node* n) {
  get_device(&container_of(n, internal_container, node)->classdev);
}
void internal_container_klist_put(klist_node* n) {
  put_device(&container_of(n, internal_container, node)->classdev);
}

list_head attribute_container_list = {&attribute_container_list, &attribute_container_list};
struct mutex attribute_container_mutex;

void attribute_container_release(device* classdev) {
  internal_container* ic = to_internal(classdev);
  device* parent = classdev->parent;
  kfree(ic);
  put_device(parent);
}

internal_container* next_internal(klist_iter* iter) {
  klist_node* n = klist_next(iter);
  return n ? container_of(n, internal_container, node) : nullptr;
}

}  // namespace

attribute_container* attribute_container_classdev_to_container(device* classdev) {
  return to_internal(classdev)->cont;
}

int attribute_container_register(attribute_container* cont) {
  INIT_LIST_HEAD(&cont->node);
  klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
  mutex_lock(&attribute_container_mutex);
  list_add_tail(&cont->node, &attribute_container_list);
  mutex_unlock(&attribute_container_mutex);
  return 0;
}

int attribute_container_unregister(attribute_container* cont) {
  int retval = -EBUSY;
  mutex_lock(&attribute_container_mutex);
  spin_lock(&cont->containers.k_lock);
  if (list_empty(&cont->containers.k_list)) {
    retval = 0;
    list_del(&cont->node);
  }
  spin_unlock(&cont->containers.k_lock);
  mutex_unlock(&attribute_container_mutex);
  return retval;
}

void attribute_container_add_device(device* dev, container_fn_t fn) {
  mutex_lock(&attribute_container_mutex);
  attribute_container* cont;
  list_for_each_entry(cont, &attribute_container_list, node) {
    if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev)) continue;
    auto* ic = static_cast<internal_container*>(kzalloc(sizeof(internal_container), GFP_KERNEL));
    if (!ic) {
      dev_err(dev, "failed to allocate class container\n");
      continue;
    }
    ic->cont = cont;
    device_initialize(&ic->classdev);
    ic->classdev.parent = get_device(dev);
    ic->classdev.class_ = cont->class_;
    cont->class_->dev_release = attribute_container_release;
    dev_set_name(&ic->classdev, "%s", dev_name(dev));
    if (fn)
      fn(cont, dev, &ic->classdev);
    else
      attribute_container_add_class_device(&ic->classdev);
    klist_add_tail(&ic->node, &cont->containers);
  }
  mutex_unlock(&attribute_container_mutex);
}

void attribute_container_remove_device(device* dev,
                                       void (*fn)(attribute_container* cont, device* dev, device* classdev)) {
  mutex_lock(&attribute_container_mutex);
  attribute_container* cont;
  list_for_each_entry(cont, &attribute_container_list, node) {
    if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev)) continue;
    klist_iter iter;
    klist_iter_init(&cont->containers, &iter);
    while (internal_container* ic = next_internal(&iter)) {
      if (dev != ic->classdev.parent) continue;
      klist_del(&ic->node);
      if (fn) {
        fn(cont, dev, &ic->classdev);
      } else {
        attribute_container_remove_attrs(&ic->classdev);
        device_unregister(&ic->classdev);
      }
    }
    klist_iter_exit(&iter);
  }
  mutex_unlock(&attribute_container_mutex);
}

void attribute_container_device_trigger(device* dev, container_fn_t fn) {
  mutex_lock(&attribute_container_mutex);
  attribute_container* cont;
  list_for_each_entry(cont, &attribute_container_list, node) {
    if (!cont->match(cont, dev)) continue;
    if (attribute_container_no_classdevs(cont)) {
      fn(cont, dev, nullptr);
      continue;
    }
    klist_iter iter;
    klist_iter_init(&cont->containers, &iter);
    while (internal_container* ic = next_internal(&iter))
      if (dev == ic->classdev.parent) fn(cont, dev, &ic->classdev);
    klist_iter_exit(&iter);
  }
  mutex_unlock(&attribute_container_mutex);
}

void attribute_container_trigger(device* dev, int (*fn)(attribute_container* cont, device* dev)) {
  mutex_lock(&attribute_container_mutex);
  attribute_container* cont;
  list_for_each_entry(cont, &attribute_container_list, node) {
    if (cont->match(cont, dev)) fn(cont, dev);
  }
  mutex_unlock(&attribute_container_mutex);
}

int attribute_container_add_attrs(device* classdev) {
  attribute_container* cont = attribute_container_classdev_to_container(classdev);
  if (cont->grp) return sysfs_create_group(&classdev->kobj, cont->grp);
  if (!cont->attrs) return 0;
  for (int i = 0; cont->attrs[i]; i++) {
    int error = device_create_file(classdev, cont->attrs[i]);
    if (error) return error;
  }
  return 0;
}

int attribute_container_add_class_device(device* classdev) {
  int error = device_add(classdev);
  if (error) return error;
  return attribute_container_add_attrs(classdev);
}

int attribute_container_add_class_device_adapter(attribute_container*, device*, device* classdev) {
  return attribute_container_add_class_device(classdev);
}

void attribute_container_remove_attrs(device* classdev) {
  attribute_container* cont = attribute_container_classdev_to_container(classdev);
  if (cont->grp) {
    sysfs_remove_group(&classdev->kobj, cont->grp);
    return;
  }
  if (!cont->attrs) return;
  for (int i = 0; cont->attrs[i]; i++) device_remove_file(classdev, cont->attrs[i]);
}

void attribute_container_class_device_del(device* classdev) {
  attribute_container_remove_attrs(classdev);
  device_del(classdev);
}

device* attribute_container_find_class_device(attribute_container* cont, device* dev) {
  device* cdev = nullptr;
  klist_iter iter;
  klist_iter_init(&cont->containers, &iter);
  while (internal_container* ic = next_internal(&iter)) {
    if (ic->classdev.parent == dev) {
      cdev = &ic->classdev;
      break;
    }
  }
  klist_iter_exit(&iter);
  return cdev;
}

}  // namespace zelvo
