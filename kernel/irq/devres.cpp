// Interrupt requests tied to a device: freed when its driver detaches.
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/interrupt.h>

namespace zelvo {

namespace {

struct irq_devres {
  unsigned int irq;
  void* dev_id;
};

void devm_irq_release(device*, void* res) {
  irq_devres* r = static_cast<irq_devres*>(res);
  free_irq(r->irq, r->dev_id);
}

int devm_irq_match(device*, void* res, void* data) {
  irq_devres* r = static_cast<irq_devres*>(res);
  irq_devres* want = static_cast<irq_devres*>(data);
  return r->irq == want->irq && r->dev_id == want->dev_id;
}

}  // namespace

int devm_request_threaded_irq(device* dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                              unsigned long irqflags, const char* devname, void* dev_id) {
  irq_devres* dr = static_cast<irq_devres*>(devres_alloc(devm_irq_release, sizeof(irq_devres), GFP_KERNEL));
  if (!dr) return -ENOMEM;
  int rc = request_threaded_irq(irq, handler, thread_fn, irqflags, devname, dev_id);
  if (rc) {
    devres_free(dr);
    return rc;
  }
  dr->irq = irq;
  dr->dev_id = dev_id;
  devres_add(dev, dr);
  return 0;
}

void devm_free_irq(device* dev, unsigned int irq, void* dev_id) {
  irq_devres match = {irq, dev_id};
  WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &match));
  free_irq(irq, dev_id);
}

}  // namespace zelvo
