// The board's multiprocessor operations.
#pragma once

namespace zelvo {

struct plat_smp_ops {
  void (*smp_setup)();
};

// The operations in use; null until the board registers its own.
extern const plat_smp_ops* mp_ops;
void register_smp_ops(const plat_smp_ops* ops);

extern const plat_smp_ops vodedav_smp_ops;

}  // namespace zelvo
