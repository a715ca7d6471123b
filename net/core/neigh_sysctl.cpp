// The sysctl directory of a neighbour parameter set:
// net/<protocol>/neigh/<device or "default">.
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/net_namespace.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>

#include "neigh_internal.h"

namespace zelvo {

namespace {

int zero;
// The largest packet count whose byte value fits in an int.
int unres_qlen_max = 0x7fffffff / NEIGH_QUEUE_PACKET_BYTES;

enum {
  NEIGH_VAR_MCAST_PROBE,
  NEIGH_VAR_UCAST_PROBE,
  NEIGH_VAR_APP_PROBE,
  NEIGH_VAR_RETRANS_TIME,
  NEIGH_VAR_BASE_REACHABLE_TIME,
  NEIGH_VAR_DELAY_PROBE_TIME,
  NEIGH_VAR_GC_STALETIME,
  NEIGH_VAR_QUEUE_LEN,
  NEIGH_VAR_QUEUE_LEN_BYTES,
  NEIGH_VAR_PROXY_QLEN,
  NEIGH_VAR_ANYCAST_DELAY,
  NEIGH_VAR_PROXY_DELAY,
  NEIGH_VAR_LOCKTIME,
  NEIGH_VAR_RETRANS_TIME_MS,
  NEIGH_VAR_BASE_REACHABLE_TIME_MS,
  NEIGH_VAR_GC_INTERVAL,
  NEIGH_VAR_GC_THRESH1,
  NEIGH_VAR_GC_THRESH2,
  NEIGH_VAR_GC_THRESH3,
  NEIGH_VAR_MAX
};

ctl_table row(const char* name, proc_handler* handler) {
  return {name, nullptr, sizeof(int), 0644, nullptr, handler, nullptr, nullptr, nullptr};
}

struct neigh_sysctl_table {
  ctl_table_header* header;
  ctl_table rows[NEIGH_VAR_MAX + 1];
};

}  // namespace

int proc_unres_qlen(ctl_table* ctl, int write, u32 buffer, size_t* lenp, s64* ppos) {
  int size = *static_cast<int*>(ctl->data) / NEIGH_QUEUE_PACKET_BYTES;
  ctl_table tmp = *ctl;
  tmp.extra1 = &zero;
  tmp.extra2 = &unres_qlen_max;
  tmp.data = &size;
  int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
  if (write && !ret) *static_cast<int*>(ctl->data) = size * NEIGH_QUEUE_PACKET_BYTES;
  return ret;
}

int neigh_sysctl_register(net_device* dev, neigh_parms* p, const char* p_name,
                          int (*handler)(ctl_table*, int, u32, size_t*, s64*)) {
  auto* t = static_cast<neigh_sysctl_table*>(kzalloc(sizeof(neigh_sysctl_table), GFP_KERNEL));
  if (!t) return -ENOBUFS;
  ctl_table* r = t->rows;
  r[NEIGH_VAR_MCAST_PROBE] = row("mcast_solicit", proc_dointvec);
  r[NEIGH_VAR_UCAST_PROBE] = row("ucast_solicit", proc_dointvec);
  r[NEIGH_VAR_APP_PROBE] = row("app_solicit", proc_dointvec);
  r[NEIGH_VAR_RETRANS_TIME] = row("retrans_time", proc_dointvec_userhz_jiffies);
  r[NEIGH_VAR_BASE_REACHABLE_TIME] = row("base_reachable_time", proc_dointvec_jiffies);
  r[NEIGH_VAR_DELAY_PROBE_TIME] = row("delay_first_probe_time", proc_dointvec_jiffies);
  r[NEIGH_VAR_GC_STALETIME] = row("gc_stale_time", proc_dointvec_jiffies);
  r[NEIGH_VAR_QUEUE_LEN] = row("unres_qlen", proc_unres_qlen);
  r[NEIGH_VAR_QUEUE_LEN_BYTES] = row("unres_qlen_bytes", proc_dointvec_minmax);
  r[NEIGH_VAR_QUEUE_LEN_BYTES].extra1 = &zero;
  r[NEIGH_VAR_PROXY_QLEN] = row("proxy_qlen", proc_dointvec);
  r[NEIGH_VAR_ANYCAST_DELAY] = row("anycast_delay", proc_dointvec_userhz_jiffies);
  r[NEIGH_VAR_PROXY_DELAY] = row("proxy_delay", proc_dointvec_userhz_jiffies);
  r[NEIGH_VAR_LOCKTIME] = row("locktime", proc_dointvec_userhz_jiffies);
  r[NEIGH_VAR_RETRANS_TIME_MS] = row("retrans_time_ms", proc_dointvec_ms_jiffies);
  r[NEIGH_VAR_BASE_REACHABLE_TIME_MS] = row("base_reachable_time_ms", proc_dointvec_ms_jiffies);
  r[NEIGH_VAR_GC_INTERVAL] = row("gc_interval", proc_dointvec_jiffies);
  r[NEIGH_VAR_GC_THRESH1] = row("gc_thresh1", proc_dointvec);
  r[NEIGH_VAR_GC_THRESH2] = row("gc_thresh2", proc_dointvec);
  r[NEIGH_VAR_GC_THRESH3] = row("gc_thresh3", proc_dointvec);
  r[NEIGH_VAR_MCAST_PROBE].data = &p->mcast_probes;
  r[NEIGH_VAR_UCAST_PROBE].data = &p->ucast_probes;
  r[NEIGH_VAR_APP_PROBE].data = &p->app_probes;
  r[NEIGH_VAR_RETRANS_TIME].data = &p->retrans_time;
  r[NEIGH_VAR_BASE_REACHABLE_TIME].data = &p->base_reachable_time;
  r[NEIGH_VAR_DELAY_PROBE_TIME].data = &p->delay_probe_time;
  r[NEIGH_VAR_GC_STALETIME].data = &p->gc_staletime;
  r[NEIGH_VAR_QUEUE_LEN].data = &p->queue_len_bytes;
  r[NEIGH_VAR_QUEUE_LEN_BYTES].data = &p->queue_len_bytes;
  r[NEIGH_VAR_PROXY_QLEN].data = &p->proxy_qlen;
  r[NEIGH_VAR_ANYCAST_DELAY].data = &p->anycast_delay;
  r[NEIGH_VAR_PROXY_DELAY].data = &p->proxy_delay;
  r[NEIGH_VAR_LOCKTIME].data = &p->locktime;
  r[NEIGH_VAR_RETRANS_TIME_MS].data = &p->retrans_time;
  r[NEIGH_VAR_BASE_REACHABLE_TIME_MS].data = &p->base_reachable_time;
  const char* dev_name_source;
  if (dev) {
    dev_name_source = dev->name;
    // Table-wide rows belong to the default set only.
    memset(&r[NEIGH_VAR_GC_INTERVAL], 0, sizeof(ctl_table) * 4);
  } else {
    dev_name_source = "default";
    r[NEIGH_VAR_GC_INTERVAL].data = &p->tbl->gc_interval;
    r[NEIGH_VAR_GC_THRESH1].data = &p->tbl->gc_thresh1;
    r[NEIGH_VAR_GC_THRESH2].data = &p->tbl->gc_thresh2;
    r[NEIGH_VAR_GC_THRESH3].data = &p->tbl->gc_thresh3;
  }
  if (handler) {
    const int timed[] = {NEIGH_VAR_RETRANS_TIME, NEIGH_VAR_BASE_REACHABLE_TIME, NEIGH_VAR_RETRANS_TIME_MS,
                         NEIGH_VAR_BASE_REACHABLE_TIME_MS};
    for (int i : timed) {
      r[i].proc_handler = handler;
      r[i].extra1 = dev;
    }
  }
  char path[44];
  snprintf(path, sizeof path, "net/%s/neigh/%s", p_name, dev_name_source);
  t->header = register_net_sysctl(dev ? dev_net(dev) : &init_net, path, r);
  if (!t->header) {
    kfree(t);
    return -ENOBUFS;
  }
  p->sysctl_table = t;
  return 0;
}

void neigh_sysctl_unregister(neigh_parms* p) {
  if (!p->sysctl_table) return;
  auto* t = static_cast<neigh_sysctl_table*>(p->sysctl_table);
  p->sysctl_table = nullptr;
  unregister_sysctl_table(t->header);
  kfree(t);
}

}  // namespace zelvo
