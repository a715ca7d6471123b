// Transport classes: the setup, add, configure, remove and destroy steps of
// a transport's devices (SCSI hosts and targets, ATA ports and links), each
// run over the transport's attribute containers. Anonymous transport
// classes make no class devices and only configure.
#include <zelvo/attribute_container.h>
#include <zelvo/bug.h>

namespace zelvo {

namespace {

int anon_transport_dummy_function(transport_container*, device*, device*) { return 0; }

transport_class* class_of(attribute_container* cont) { return class_to_transport_class(cont->class_); }

int transport_setup_classdev(attribute_container* cont, device* dev, device* classdev) {
  transport_class* tclass = class_of(cont);
  if (tclass->setup) tclass->setup(attribute_container_to_transport_container(cont), dev, classdev);
  return 0;
}

int transport_add_class_device(attribute_container* cont, device*, device* classdev) {
  int error = attribute_container_add_class_device(classdev);
  transport_container* tcont = attribute_container_to_transport_container(cont);
  if (!error && tcont->statistics) error = sysfs_create_group(&classdev->kobj, tcont->statistics);
  return error;
}

int transport_configure(attribute_container* cont, device* dev, device* cdev) {
  transport_class* tclass = class_of(cont);
  if (tclass->configure) tclass->configure(attribute_container_to_transport_container(cont), dev, cdev);
  return 0;
}

int transport_remove_classdev(attribute_container* cont, device* dev, device* classdev) {
  transport_container* tcont = attribute_container_to_transport_container(cont);
  transport_class* tclass = class_of(cont);
  if (tclass->remove) tclass->remove(tcont, dev, classdev);
  if (tclass->remove != anon_transport_dummy_function) {
    if (tcont->statistics) sysfs_remove_group(&classdev->kobj, tcont->statistics);
    attribute_container_class_device_del(classdev);
  }
  return 0;
}

void transport_destroy_classdev(attribute_container* cont, device*, device* classdev) {
  if (class_of(cont)->remove != anon_transport_dummy_function) put_device(classdev);
}

}  // namespace

int transport_class_register(transport_class* tclass) { return class_register(&tclass->class_); }

void transport_class_unregister(transport_class* tclass) { class_unregister(&tclass->class_); }

int anon_transport_class_register(anon_transport_class* atc) {
  atc->container.class_ = &atc->tclass.class_;
  atc->container.flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
  int error = attribute_container_register(&atc->container);
  if (error) return error;
  atc->tclass.setup = anon_transport_dummy_function;
  atc->tclass.remove = anon_transport_dummy_function;
  return 0;
}

void anon_transport_class_unregister(anon_transport_class* atc) {
  BUG_ON(attribute_container_unregister(&atc->container));
}

void transport_setup_device(device* dev) { attribute_container_add_device(dev, transport_setup_classdev); }

void transport_add_device(device* dev) { attribute_container_device_trigger(dev, transport_add_class_device); }

void transport_configure_device(device* dev) { attribute_container_device_trigger(dev, transport_configure); }

void transport_remove_device(device* dev) { attribute_container_device_trigger(dev, transport_remove_classdev); }

void transport_destroy_device(device* dev) { attribute_container_remove_device(dev, transport_destroy_classdev); }

}  // namespace zelvo
