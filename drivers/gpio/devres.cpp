// Managed GPIO requests. This system has no GPIO controller, so every
// request fails with -ENOSYS and nothing stays attached to the device.
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>

namespace zelvo {

namespace {

int gpio_request(unsigned, const char*) { return -ENOSYS; }
int gpio_request_one(unsigned, unsigned long, const char*) { return -ENOSYS; }
// No GPIO can have been granted, so freeing one is always a mistake.
void gpio_free(unsigned) { WARN_ON(1); }

void devm_gpio_release(device*, void* res) { gpio_free(*static_cast<unsigned*>(res)); }
int devm_gpio_match(device*, void* res, void* data) { return *static_cast<unsigned*>(res) == *static_cast<unsigned*>(data); }

}  // namespace

int devm_gpio_request(device* dev, unsigned gpio, const char* label) {
  auto* dr = static_cast<unsigned*>(devres_alloc(devm_gpio_release, sizeof(unsigned), GFP_KERNEL));
  if (!dr) return -ENOMEM;
  int rc = gpio_request(gpio, label);
  if (rc) {
    devres_free(dr);
    return rc;
  }
  *dr = gpio;
  devres_add(dev, dr);
  return 0;
}

int devm_gpio_request_one(device* dev, unsigned gpio, unsigned long flags, const char* label) {
  auto* dr = static_cast<unsigned*>(devres_alloc(devm_gpio_release, sizeof(unsigned), GFP_KERNEL));
  if (!dr) return -ENOMEM;
  int rc = gpio_request_one(gpio, flags, label);
  if (rc) {
    devres_free(dr);
    return rc;
  }
  *dr = gpio;
  devres_add(dev, dr);
  return 0;
}

void devm_gpio_free(device* dev, unsigned int gpio) {
  WARN_ON(devres_release(dev, devm_gpio_release, devm_gpio_match, &gpio));
}

}  // namespace zelvo
