// CPU devices of the device model.
#pragma once

#include <zelvo/config.h>
#include <zelvo/device.h>

namespace zelvo {

struct cpu {
  int node_id;
  int hotpluggable;
  device dev;
};

// Registers a CPU's device with id num; 0 or a negative error.
int register_cpu(cpu* c, int num);
// The registered device of a CPU, or null.
cpu* get_cpu_device(int num);

}  // namespace zelvo
