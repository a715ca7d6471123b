// Debug traces of the DNS resolver, on while the "dns_resolver.debug"
// parameter is not 0: each line names the calling task.
#pragma once

#include <zelvo/dns_resolver.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>

#define dns_kdebug(FMT, ...)                                                                            \
  do {                                                                                                  \
    if (::zelvo::dns_resolver_debug)                                                                    \
      ::zelvo::printk(KERN_DEBUG "[%-6.6s] " FMT "\n", ::zelvo::get_current()->comm, ##__VA_ARGS__);    \
  } while (0)
#define dns_kenter(FMT, ...) dns_kdebug("==> %s(" FMT ")", __func__, ##__VA_ARGS__)
#define dns_kleave(FMT, ...) dns_kdebug("<== %s()" FMT, __func__, ##__VA_ARGS__)
