// Attribute containers: a companion class device, named like the device,
// for every device that a container matches; and transport classes, which
// give the devices of a transport their setup, configure and remove hooks
// through containers.
#pragma once

#include <zelvo/device.h>
#include <zelvo/klist.h>
#include <zelvo/list.h>

namespace zelvo {

inline constexpr u32 ATTRIBUTE_CONTAINER_NO_CLASSDEVS = 0x01;

struct attribute_container {
  list_head node;
  klist containers;
  device_class* class_;
  const attribute_group* grp;
  device_attribute** attrs;
  int (*match)(attribute_container* cont, device* dev);
  u32 flags;
};

inline bool attribute_container_no_classdevs(const attribute_container* cont) {
  return cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

using container_fn_t = int (*)(attribute_container* cont, device* dev, device* classdev);

int attribute_container_register(attribute_container* cont);
int attribute_container_unregister(attribute_container* cont);
void attribute_container_add_device(device* dev, container_fn_t fn);
void attribute_container_remove_device(device* dev, void (*fn)(attribute_container* cont, device* dev,
                                                               device* classdev));
void attribute_container_device_trigger(device* dev, container_fn_t fn);
void attribute_container_trigger(device* dev, int (*fn)(attribute_container* cont, device* dev));
int attribute_container_add_attrs(device* classdev);
int attribute_container_add_class_device(device* classdev);
int attribute_container_add_class_device_adapter(attribute_container* cont, device* dev, device* classdev);
void attribute_container_remove_attrs(device* classdev);
void attribute_container_class_device_del(device* classdev);
attribute_container* attribute_container_classdev_to_container(device* classdev);
device* attribute_container_find_class_device(attribute_container* cont, device* dev);

// ---- Transport classes ------------------------------------------------------------
struct transport_container;

struct transport_class {
  device_class class_;
  int (*setup)(transport_container* tc, device* dev, device* classdev);
  int (*configure)(transport_container* tc, device* dev, device* classdev);
  int (*remove)(transport_container* tc, device* dev, device* classdev);
};

struct transport_container {
  attribute_container ac;
  const attribute_group* statistics;
};

struct anon_transport_class {
  transport_class tclass;
  attribute_container container;
};

inline transport_class* class_to_transport_class(device_class* cls) {
  return container_of(cls, transport_class, class_);
}
inline transport_container* attribute_container_to_transport_container(attribute_container* ac) {
  return container_of(ac, transport_container, ac);
}

int transport_class_register(transport_class* tclass);
void transport_class_unregister(transport_class* tclass);
int anon_transport_class_register(anon_transport_class* atc);
void anon_transport_class_unregister(anon_transport_class* atc);
void transport_setup_device(device* dev);
void transport_add_device(device* dev);
void transport_configure_device(device* dev);
void transport_remove_device(device* dev);
void transport_destroy_device(device* dev);

}  // namespace zelvo
