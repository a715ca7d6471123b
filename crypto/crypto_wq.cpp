// The workqueue "crypto", where asynchronous crypto work runs.
#include "internal.h"

#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/workqueue.h>

namespace zelvo {

workqueue* kcrypto_wq;

int crypto_wq_init() {
  kcrypto_wq = alloc_workqueue("crypto", WQF_MEM_RECLAIM | WQF_CPU_INTENSIVE, 1);
  return kcrypto_wq ? 0 : -ENOMEM;
}

void crypto_wq_exit() { destroy_workqueue(kcrypto_wq); }

device_initcall(crypto_wq_init);

}  // namespace zelvo
