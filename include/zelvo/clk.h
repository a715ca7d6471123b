// The clock interface: named clocks that drivers enable and disable.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct clk;
struct device;

// The clock whose name begins with id, or ERR_PTR(-ENOENT).
clk* clk_get(device* dev, const char* id);
void clk_put(clk* c);
int clk_enable(clk* c);
void clk_disable(clk* c);
int clk_set_parent(clk* c, clk* parent);
clk* clk_get_parent(clk* c);

// clk_get whose clock is put back when the device's driver detaches.
clk* devm_clk_get(device* dev, const char* id);
// Puts back a clock of devm_clk_get now; a clock the device does not hold
// draws a warning.
void devm_clk_put(device* dev, clk* c);

}  // namespace zelvo
