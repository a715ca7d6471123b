// What the files of the device layer share.
#pragma once

#include <zelvo/netdevice.h>
#include <zelvo/net_namespace.h>
#include <zelvo/spinlock.h>

namespace zelvo {

// Guards the device list and hashes for readers that do not hold the
// routing lock.
extern rwlock dev_base_lock;

inline void write_lock_bh(rwlock* lock) { _raw_write_lock_bh(lock); }
inline void write_unlock_bh(rwlock* lock) { _raw_write_unlock_bh(lock); }

void net_set_todo(net_device* dev);
// The name hash bucket of a device name.
u32 name_hash(const char* name);
bool dev_get_by_name_exists(net* n, const char* name);
void linkwatch_init_dev(net_device* dev);
// Makes a registered device's queues/rx-<n> directories those of new_num
// receive queues (it had old_num): 0 or the error of adding one.
int net_rx_queue_update_kobjects(net_device* dev, u32 old_num, u32 new_num);
// The same for the queues/tx-<n> directories of the transmit queues.
int netdev_queue_update_kobjects(net_device* dev, u32 old_num, u32 new_num);
// Prints a set of CPUs as a queue file shows it: hexadecimal words and a
// newline. The count, or -EINVAL when the page would be nearly full.
long netdev_show_cpus(char* buf, const cpumask* mask);

// Frees the packets of a device that is going away from every CPU's
// backlog: they hold no reference that would keep it.
void flush_backlog(net_device* dev);
// Queues a received packet on cpu's backlog: NET_RX_SUCCESS, or
// NET_RX_DROP (freed, counted) when the backlog is full. The running count
// of packets queued there is stored through qtail when given.
int enqueue_to_backlog(sk_buff* skb, int cpu, u32* qtail);
// The backlog context's poll: up to quota packets of this CPU's backlog.
int process_backlog(napi_struct* napi, int quota);
// Puts a context on sd's poll list and raises the receive softirq
// (interrupts off, sd this CPU's).
void ____napi_schedule(softnet_data* sd, napi_struct* n);
// Wakes the CPUs whose backlogs this CPU (sd) gave work; entered with
// interrupts off, leaves them on.
void net_rps_send_ipis(softnet_data* sd);
// Calls show for every registered packet-type handler, under RCU: the
// all-protocol taps in list order, then the ethertype buckets 0 to 15.
void ptype_walk(void (*show)(packet_type* pt, void* arg), void* arg);
// The dispatcher: taps, the receive handler, the ethertype handlers.
int __netif_receive_skb(sk_buff* skb);
// A packet's vlan_tci holds a tag when this bit is set.
inline constexpr u16 VLAN_TAG_PRESENT = 0x1000;
// The dispatcher behind it; in reserve mode the taps are skipped and only
// the protocols memory reclaim needs get through.
int __netif_receive_skb_core(sk_buff* skb, bool pfmemalloc);

// What becomes of a dying namespace's devices (exit and batch exit).
extern pernet_operations default_device_ops;
// The device list and hashes of a namespace.
extern pernet_operations netdev_net_ops;
// A zeroed array of NETDEV_HASHENTRIES chain heads, or null.
hlist_head* netdev_create_hash();
int netdev_init(net* n);
void netdev_exit(net* n);

// Queueing disciplines of a device (sch_generic).
void dev_init_scheduler(net_device* dev);
void dev_shutdown(net_device* dev);
void dev_activate(net_device* dev);
void dev_deactivate(net_device* dev);
// Deactivates the qdiscs of the devices on head (linked by unreg_list)
// together: one grace period for them all.
void dev_deactivate_many(list_head* head);
// Runs the transmit watchdog of a device once (its timer's function).
void dev_watchdog(unsigned long data);

// The text of a "netdev=" or "ether=" option ("irq,base,mem_start,mem_end,name",
// numbers optional): 1 when stored, 0 without a name or with the table full.
int netdev_boot_setup(char* str);
// Forgets every stored entry (for tests).
void netdev_boot_setup_clear();

struct packet_offload;
// The offload of an ethertype (network order) with a segmentation
// handler, or null; the caller holds the RCU read lock.
packet_offload* gso_find_offload(u16 type);

}  // namespace zelvo
