// Boot-time set-up: the zones' wait tables, the queries over the RAM
// ranges, the /sys/kernel/mm directory, the event fold of a dead CPU, and
// the zonelist rebuilt after start-up.
#include "../kernel/sched/ktest_cpu1.h"

#include <zelvo/init.h>
#include <zelvo/kobject.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest.h>
#include <zelvo/memblock.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>
#include <zelvo/vmstat.h>
#include <zelvo/wait.h>

namespace zelvo {
namespace {

KTEST(mm_init, wait_tables_hold_about_one_queue_per_256_frames) {
  struct {
    u32 pages, entries, bits;
  } cases[] = {{100, 4, 2}, {10000, 64, 6}, {2000000, 4096, 12}};
  for (const auto& c : cases) {
    static zone z;
    z.zone_pgdat = &contig_page_data;
    KEXPECT_EQ(zone_wait_table_init(&z, c.pages), 0);
    KEXPECT_EQ(z.wait_table_entries, c.entries);
    KEXPECT_EQ(z.wait_table_bits, c.bits);
    auto* heads = static_cast<waitqueue_head*>(z.wait_table);
    KEXPECT(list_empty(&heads[c.entries - 1].task_list));
    vfree(z.wait_table);
    z.wait_table = nullptr;
  }
  KEXPECT(contig_page_data.node_zones[ZONE_NORMAL].wait_table != nullptr);
}

KTEST(mm_init, ram_range_queries) {
  // The test memory: node 0, frames 0 to TEST_RAM_END.
  u32 end_pfn = memblock_end_of_DRAM() >> PAGE_SHIFT;
  KEXPECT_EQ(early_pfn_to_nid(5), 0);
  KEXPECT_EQ(__early_pfn_to_nid(end_pfn), -1);
  KEXPECT_EQ(early_pfn_to_nid(end_pfn), 0);
  KEXPECT_EQ(find_min_pfn_for_node(0), 0u);
  u32 start, end;
  get_pfn_range_for_nid(0, &start, &end);
  KEXPECT_EQ(end, end_pfn);
  KEXPECT_EQ(__absent_pages_in_range(0, end_pfn - 16, end_pfn + 16), 16u);
  KEXPECT_EQ(node_map_pfn_alignment(), 0u);  // one node
  KEXPECT_STREQ(zonelist_order_name[current_zonelist_order], "Zone");
}

KTEST(mm_init, mm_directory_hangs_under_sys_kernel) {
  if (!kernel_kobj) KEXPECT_EQ(ksysfs_init(), 0);
  if (!mm_kobj) KEXPECT_EQ(mm_sysfs_init(), 0);
  KASSERT(mm_kobj != nullptr);
  KEXPECT_STREQ(kobject_name(mm_kobj), "mm");
  KEXPECT(mm_kobj->parent == kernel_kobj);
}

KTEST(vmstat, a_dead_cpus_events_are_folded_into_this_cpu) {
  int other = NR_CPUS - 1;
  KASSERT(!cpu_online(other));
  u32 before[NR_VM_EVENT_ITEMS], after[NR_VM_EVENT_ITEMS];
  sum_vm_events(before);
  vm_event_states[other][PGFAULT] += 5;
  sum_vm_events(after);
  KEXPECT_EQ(after[PGFAULT], before[PGFAULT]);  // offline CPUs are not summed
  vm_events_fold_cpu(other);
  sum_vm_events(after);
  KEXPECT_EQ(after[PGFAULT], before[PGFAULT] + 5);
  KEXPECT_EQ(vm_event_states[other][PGFAULT], 0u);
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

// After start-up the zonelist is rebuilt with the other CPU stopped; the
// list comes out the same and the summary line is logged again.
KTEST(mm_init, zonelist_rebuilt_after_start_up_with_the_other_cpu_running) {
  ktest::with_stopping_cpu1([] {
    KASSERT(ktest::run_in_thread([] {
      zonelist before = contig_page_data.node_zonelists[0];
      u32 saved_state = system_state;
      system_state = SYSTEM_RUNNING;
      u64 mark = ktest::log_mark();
      build_all_zonelists(nullptr, nullptr);
      system_state = saved_state;
      (void)KEXPECT(strstr(ktest::log_since(mark), "Built 1 zonelists in Zone order") != nullptr);
      const zonelist& after = contig_page_data.node_zonelists[0];
      for (int i = 0; before._zonerefs[i].zone_; ++i) (void)KEXPECT(after._zonerefs[i].zone_ == before._zonerefs[i].zone_);
    }));
  });
}

}  // namespace
}  // namespace zelvo
