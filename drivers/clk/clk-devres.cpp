// Clocks held by a device as managed resources: put back when the driver
// detaches, or earlier by devm_clk_put.
#include <zelvo/bug.h>
#include <zelvo/clk.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

namespace zelvo {

namespace {

void devm_clk_release(device*, void* res) { clk_put(*static_cast<clk**>(res)); }

int devm_clk_match(device*, void* res, void* data) {
  auto* c = static_cast<clk**>(res);
  if (!c || !*c) {
    WARN_ON(!c || !*c);
    return 0;
  }
  return *c == data;
}

}  // namespace

clk* devm_clk_get(device* dev, const char* id) {
  auto* ptr = static_cast<clk**>(devres_alloc(devm_clk_release, sizeof(clk*), GFP_KERNEL));
  if (!ptr) return static_cast<clk*>(ERR_PTR(-ENOMEM));
  clk* c = clk_get(dev, id);
  if (!IS_ERR(c)) {
    *ptr = c;
    devres_add(dev, ptr);
  } else {
    devres_free(ptr);
  }
  return c;
}

void devm_clk_put(device* dev, clk* c) {
  int ret = devres_release(dev, devm_clk_release, devm_clk_match, c);
  WARN_ON(ret);
}

}  // namespace zelvo
