#include "ktest_domains.h"

#include "../printk/log_capture.h"

#include <zelvo/init.h>
#include <zelvo/moduleparam.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

using namespace sched_test;

KTEST(sched_domains, both_cpus_get_one_level_with_a_group_each) {
  KEXPECT(cpus_share_cache(0, 1));  // before any build: one cache id for all
  {
    domains_guard g(0x3);
    KASSERT_EQ(g.ret, 0);
    root_domain* rd = cpu_rq(0)->rd;
    KEXPECT(rd != &def_root_domain);
    KEXPECT_EQ(cpu_rq(1)->rd, rd);
    KEXPECT_EQ(rd->span.bits[0], 0x3u);
    KEXPECT_EQ(rd->online.bits[0], 0x3u);
    KEXPECT_EQ(atomic_read(&rd->refcount), 2);
    for (int cpu = 0; cpu < 2; ++cpu) {
      sched_domain* sd = cpu_rq(cpu)->sd;
      KASSERT(sd);
      KEXPECT(!sd->parent && !sd->child);
      KEXPECT_EQ(sd->level, 0);
      KEXPECT_EQ(sd->flags, 0x102f);
      KEXPECT_EQ(sd->span.bits[0], 0x3u);
      KEXPECT_EQ(sd->span_weight, 2u);
      KEXPECT_EQ(sd->min_interval, 1u);
      KEXPECT_EQ(sd->max_interval, 4u);
      KEXPECT_EQ(sd->busy_factor, 64u);
      KEXPECT_EQ(sd->imbalance_pct, 125u);
      // Two one-CPU groups in a ring, starting with the CPU's own.
      sched_group* own = sd->groups;
      KEXPECT_EQ(own->cpus.bits[0], 1u << cpu);
      KEXPECT_EQ(own->next->cpus.bits[0], 1u << (1 - cpu));
      KEXPECT_EQ(own->next->next, own);
      KEXPECT_EQ(own->group_weight, 1u);
      KEXPECT_EQ(group_balance_cpu(own), cpu);
      KEXPECT(own->sgp->power >= 1024u);
      KEXPECT_EQ(sd_llc[cpu], nullptr);
      KEXPECT_EQ(sd_llc_id[cpu], cpu);
    }
    // The groups are shared: CPU 1's own group is CPU 0's second one.
    KEXPECT_EQ(cpu_rq(0)->sd->groups->next, cpu_rq(1)->sd->groups);
    KEXPECT(!cpus_share_cache(0, 1));
  }
  KEXPECT_EQ(cpu_rq(0)->sd, nullptr);
  KEXPECT_EQ(cpu_rq(0)->rd, &def_root_domain);
}

KTEST(sched_domains, a_single_cpu_map_leaves_no_domain) {
  // As with CPU 1 isolated: CPU 0's one-CPU domain is degenerate.
  domains_guard g(0x1);
  KASSERT_EQ(g.ret, 0);
  KEXPECT_EQ(cpu_rq(0)->sd, nullptr);
  root_domain* rd = cpu_rq(0)->rd;
  KEXPECT(rd != &def_root_domain);
  KEXPECT_EQ(rd->span.bits[0], 0x1u);
  KEXPECT_EQ(cpu_rq(1)->rd, &def_root_domain);
  KEXPECT_EQ(cpu_rq(1)->sd, nullptr);
  KEXPECT_EQ(sd_llc_id[0], 0);
}

KTEST(sched_domains, relax_level_switches_wake_and_newidle_balancing) {
  struct {
    int attr;     // -2: no attributes
    int deflt;    // default_relax_domain_level
    int flags;
  } cases[] = {
      {-2, -1, 0x102f},                   // nothing asked: defaults
      {-1, -1, 0x102f},                   // negative: defaults
      {0, -1, 0x102f | 0x10 | 0x2},       // level 0 reaches the level-0 domain
      {-1, 0, 0x102f | 0x10 | 0x2},       // the boot option's level applies
  };
  int saved = default_relax_domain_level;
  for (auto& c : cases) {
    default_relax_domain_level = c.deflt;
    sched_domain_attr attr = {c.attr};
    domains_guard g(0x3, c.attr == -2 ? nullptr : &attr);
    KEXPECT_EQ(g.ret, 0);
    KEXPECT_EQ(cpu_rq(0)->sd->flags, c.flags);
  }
  default_relax_domain_level = saved;
}

KTEST(sched_domains, rebuilding_replaces_domains_and_root_domain) {
  domains_guard g(0x3);
  sched_domain* old_sd = cpu_rq(0)->sd;
  root_domain* old_rd = cpu_rq(0)->rd;
  cpumask map = mask_of(0x3);
  KASSERT_EQ(build_sched_domains(&map, nullptr), 0);
  KEXPECT(cpu_rq(0)->sd != old_sd);
  KEXPECT(cpu_rq(0)->rd != old_rd);
  // The old ones are freed after a grace period, not at once: still intact.
  KEXPECT_EQ(old_sd->span.bits[0], 0x3u);
  KEXPECT_EQ(atomic_read(&old_rd->refcount), 0);
  KEXPECT_EQ(atomic_read(&cpu_rq(1)->rd->refcount), 2);
}

KTEST(sched_domains, partitions_rebuild_only_what_changed) {
  domains_guard g(0x3);
  // No array: one fallback partition of the active CPUs, built anew.
  partition_sched_domains(1, nullptr, nullptr);
  sched_domain* first = cpu_rq(0)->sd;
  KASSERT(first);
  KEXPECT_EQ(first->span.bits[0], 0x3u);
  // The same partition again: kept as it is.
  cpumask* same = alloc_sched_domains(1);
  KASSERT(same);
  same[0] = mask_of(0x3);
  partition_sched_domains(1, same, nullptr);
  KEXPECT_EQ(cpu_rq(0)->sd, first);
  // Other attributes: rebuilt.
  cpumask* again = alloc_sched_domains(1);
  KASSERT(again);
  again[0] = mask_of(0x3);
  auto* attr = static_cast<sched_domain_attr*>(kzalloc(sizeof(sched_domain_attr), GFP_KERNEL));
  KASSERT(attr);
  attr->relax_domain_level = 0;
  partition_sched_domains(1, again, attr);
  KEXPECT(cpu_rq(0)->sd != first);
  KEXPECT(cpu_rq(0)->sd->flags & SDF_BALANCE_WAKE);
  // Back to no partition, as start-up leaves it for the tests.
  partition_sched_domains(0, alloc_sched_domains(1), nullptr);
  KEXPECT_EQ(cpu_rq(0)->sd, nullptr);
}

KTEST(sched_domains, boot_options_isolate_cpus_and_set_the_relax_level) {
  cpumask saved_isolated = cpu_isolated_map;
  int saved_level = default_relax_domain_level;
  static char line[128];
  auto pass = [](const char* text) {
    strlcpy(line, text, sizeof(line));
    parse_args("Booting kernel", line, builtin_params_start(), builtin_params_count(), -1, -1, unknown_bootoption);
  };
  pass("isolcpus=1 relax_domain_level=0x1");
  KEXPECT_EQ(cpu_isolated_map.bits[0], 0x2u);
  KEXPECT_EQ(default_relax_domain_level, 1);
  u64 seq = log_capture::mark();
  pass("isolcpus=0-1 relax_domain_level=deep");
  KEXPECT_EQ(cpu_isolated_map.bits[0], 0x3u);
  KEXPECT_EQ(default_relax_domain_level, 1);
  KEXPECT(strstr(log_capture::since(seq), "Unable to set relax_domain_level") != nullptr);
  cpu_isolated_map = saved_isolated;
  default_relax_domain_level = saved_level;
}

}  // namespace
}  // namespace zelvo
