// /proc/net/rt_cache (its header alone: routes are no longer cached per
// destination) and /proc/net/stat/rt_cache (the route statistics per CPU).
#include "route_proc.h"

#include <zelvo/cpumask.h>
#include <zelvo/errno.h>
#include <zelvo/net/dst.h>
#include <zelvo/net_namespace.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>

namespace zelvo {

namespace {

void* rt_cache_seq_start(seq_file*, s64* pos) { return *pos ? nullptr : SEQ_START_TOKEN; }

void* rt_cache_seq_next(seq_file*, void*, s64* pos) {
  ++*pos;
  return nullptr;
}

void rt_cache_seq_stop(seq_file*, void*) {}

int rt_cache_seq_show(seq_file* seq, void* v) {
  if (v == SEQ_START_TOKEN)
    seq_printf(seq, "%-127s\n",
               "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\t"
               "HHUptod\tSpecDst");
  return 0;
}

const seq_operations rt_cache_seq_ops = {
    .start = rt_cache_seq_start, .stop = rt_cache_seq_stop, .next = rt_cache_seq_next, .show = rt_cache_seq_show};

int rt_cache_seq_open(inode*, file* f) { return seq_open(f, &rt_cache_seq_ops); }

const file_operations rt_cache_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = rt_cache_seq_open, .release = seq_release};

// Position n > 0 stands for the possible CPU n - 1 (or the next possible
// one after it); show gets that CPU's statistics.
void* rt_cpu_from(s64* pos) {
  for (int cpu = static_cast<int>(*pos) - 1; cpu < NR_CPUS; ++cpu) {
    if (!cpu_possible(cpu)) continue;
    *pos = cpu + 1;
    return const_cast<rt_cache_stat*>(rt_cpu_stat(cpu));
  }
  return nullptr;
}

void* rt_cpu_seq_start(seq_file*, s64* pos) { return *pos ? rt_cpu_from(pos) : SEQ_START_TOKEN; }

void* rt_cpu_seq_next(seq_file*, void*, s64* pos) {
  ++*pos;
  return rt_cpu_from(pos);
}

void rt_cpu_seq_stop(seq_file*, void*) {}

int rt_cpu_seq_show(seq_file* seq, void* v) {
  if (v == SEQ_START_TOKEN) {
    seq_printf(seq,
               "entries  in_hit in_slow_tot in_slow_mc in_no_route in_brd in_martian_dst in_martian_src  out_hit "
               "out_slow_tot out_slow_mc  gc_total gc_ignored gc_goal_miss gc_dst_overflow in_hlist_search "
               "out_hlist_search\n");
    return 0;
  }
  const auto* st = static_cast<const rt_cache_stat*>(v);
  const int entries = atomic_read(&ipv4_dst_ops.entries);
  seq_printf(seq,
             "%08x  %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x %08x %08x %08x %08x %08x %08x \n",
             entries < 0 ? 0u : static_cast<u32>(entries), st->in_hit, st->in_slow_tot, st->in_slow_mc,
             st->in_no_route, st->in_brd, st->in_martian_dst, st->in_martian_src, st->out_hit, st->out_slow_tot,
             st->out_slow_mc, st->gc_total, st->gc_ignored, st->gc_goal_miss, st->gc_dst_overflow, st->in_hlist_search,
             st->out_hlist_search);
  return 0;
}

const seq_operations rt_cpu_seq_ops = {
    .start = rt_cpu_seq_start, .stop = rt_cpu_seq_stop, .next = rt_cpu_seq_next, .show = rt_cpu_seq_show};

int rt_cpu_seq_open(inode*, file* f) { return seq_open(f, &rt_cpu_seq_ops); }

const file_operations rt_cpu_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = rt_cpu_seq_open, .release = seq_release};

}  // namespace

int ip_rt_proc_init() {
  if (!init_net.proc_net) return 0;
  if (!proc_create("rt_cache", 0444, init_net.proc_net, &rt_cache_seq_fops)) return -ENOMEM;
  if (init_net.proc_net_stat && !proc_create("rt_cache", 0444, init_net.proc_net_stat, &rt_cpu_seq_fops)) {
    remove_proc_entry("rt_cache", init_net.proc_net);
    return -ENOMEM;
  }
  return 0;
}

}  // namespace zelvo
