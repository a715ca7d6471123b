// Backing devices: registration under the class "bdi", the registry of
// devices, and the congestion state with its waits, as page reclaim and the
// page allocator use them.
#pragma once

#include <zelvo/address_space.h>
#include <zelvo/list.h>
#include <zelvo/mmzone.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct ctl_table;

struct device;

inline constexpr int BLK_RW_ASYNC = 0;
inline constexpr int BLK_RW_SYNC = 1;

// Registered devices (walked under RCU or bdi_lock, changed under bdi_lock).
extern list_head bdi_list;
extern spinlock bdi_lock;

// Registers the device under parent with the formatted name; 0 at once
// when it is registered already.
int bdi_register(backing_dev_info* bdi, device* parent, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Registers it named "major:minor" after the device number.
int bdi_register_dev(backing_dev_info* bdi, u32 devt);
// Sets name and capabilities, initialises and registers the device as
// "<name cut to 28>-<sequence>"; on failure the device is destroyed.
int bdi_setup_and_register(backing_dev_info* bdi, const char* name, u32 caps);
// Takes the device out of the registry and sysfs; its super blocks fall
// back to the default device.
void bdi_unregister(backing_dev_info* bdi);

// (Re)arms the device's wake-up timer for dirty_writeback_interval from now.
void bdi_wakeup_thread_delayed(backing_dev_info* bdi);
// Wakes the device's flusher, or the forker when it has none; under wb_lock.
void bdi_wakeup_flusher_locked(backing_dev_info* bdi);
// Clears the pending bit and wakes whoever waits for it.
void bdi_clear_pending(backing_dev_info* bdi);
// The forker thread on the default device's record: starts a flusher for
// each device with work and stops flushers idle for long.
int bdi_forker_thread(void* data);

// Whether any of the device's dirty-inode lists holds an inode.
bool bdi_has_dirty_io(backing_dev_info* bdi);
// Takes the list locks of two flusher records, the lower address first.
void bdi_lock_two(bdi_writeback* wb1, bdi_writeback* wb2);

void set_bdi_congested(backing_dev_info* bdi, int sync);
void clear_bdi_congested(backing_dev_info* bdi, int sync);
bool bdi_read_congested(backing_dev_info* bdi);
bool bdi_write_congested(backing_dev_info* bdi);

// Sleeps up to timeout jiffies for a congested queue of the direction to
// clear; the jiffies left.
long congestion_wait(int sync, long timeout);
// The same, but only while some queue is congested and the zone is marked
// congested by reclaim; otherwise only yields the processor and returns
// the time-out less the time that took.
long wait_iff_congested(zone* z, int sync, long timeout);

// Read handler of vm.nr_pdflush_threads, kept for old tools: always "0".
int pdflush_proc_obsolete(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos);

}  // namespace zelvo
