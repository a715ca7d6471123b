// SCSI hosts: allocation from a driver's template, registration with its
// error-handler thread and DMA device, the host state machine, lookup and
// removal, the host class, and the registration pair of old drivers.
#include <asm/traps.h>
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/scsi_host.h>
#include <zelvo/kthread.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/workqueue.h>

#include "scsi_priv.h"

namespace zelvo {

list_head scsi_host_list{&scsi_host_list, &scsi_host_list};
spinlock scsi_host_list_lock;
static u32 scsi_host_next_hn;

namespace {
// The last reference is gone: the error handler, if a failed registration
// left one, ends before the record goes.
void scsi_host_dev_release(device* dev) {
  scsi_host* shost = container_of(dev, scsi_host, shost_gendev);
  if (shost->ehandler) {
    shost->stop_eh = true;
    kthread_stop(shost->ehandler);
  }
  scsi_proc_hostdir_rm(shost->hostt);
  if (shost->work_q) destroy_workqueue(shost->work_q);
  scsi_destroy_command_freelist(shost);
  kfree(shost->shost_data);
  kfree(shost);
}

// What the host's transport asks for each host: its zeroed area and its
// own work queue, which runs one item at a time.
int scsi_add_transport_parts(scsi_host* shost) {
  const scsi_transport_template* t = shost->transportt;
  if (!t) return 0;
  if (t->host_size) {
    shost->shost_data = kzalloc(t->host_size, GFP_KERNEL);
    if (!shost->shost_data) return -ENOMEM;
  }
  if (t->create_work_queue) {
    snprintf(shost->work_q_name, sizeof shost->work_q_name, "scsi_wq_%d", shost->host_no);
    shost->work_q = alloc_workqueue("%s", WQF_UNBOUND | WQF_MEM_RECLAIM, 1, shost->work_q_name);
    if (!shost->work_q) {
      kfree(shost->shost_data);
      shost->shost_data = nullptr;
      return -EINVAL;
    }
  }
  return 0;
}

void scsi_remove_transport_parts(scsi_host* shost) {
  if (shost->work_q) destroy_workqueue(shost->work_q);
  shost->work_q = nullptr;
  kfree(shost->shost_data);
  shost->shost_data = nullptr;
}

const char* const host_state_names[] = {"", "created", "running", "cancel", "deleted", "recovery",
                                        "cancel/recovery", "deleted/recovery"};

// Old states from which each new state may be entered, as a bit mask.
u32 allowed_host_from(scsi_host_state state) {
  auto bit = [](scsi_host_state s) { return 1u << s; };
  switch (state) {
    case SHOST_RUNNING: return bit(SHOST_CREATED) | bit(SHOST_RECOVERY);
    case SHOST_CANCEL: return bit(SHOST_CREATED) | bit(SHOST_RUNNING) | bit(SHOST_CANCEL_RECOVERY);
    case SHOST_DEL: return bit(SHOST_CANCEL) | bit(SHOST_DEL_RECOVERY);
    case SHOST_RECOVERY: return bit(SHOST_RUNNING);
    case SHOST_CANCEL_RECOVERY: return bit(SHOST_CANCEL) | bit(SHOST_RECOVERY);
    case SHOST_DEL_RECOVERY: return bit(SHOST_CANCEL_RECOVERY);
    default: return 0;
  }
}
}  // namespace

const char* scsi_host_state_name(scsi_host_state state) {
  return state >= SHOST_CREATED && state <= SHOST_DEL_RECOVERY ? host_state_names[state] : nullptr;
}

int scsi_host_set_state(scsi_host* shost, scsi_host_state state) {
  if (shost->shost_state == state) return 0;
  if (!(allowed_host_from(state) & (1u << shost->shost_state))) return -EINVAL;
  shost->shost_state = state;
  return 0;
}

scsi_host* scsi_host_alloc(const scsi_host_template* sht, u32 privsize) {
  auto* shost = static_cast<scsi_host*>(kzalloc(sizeof(scsi_host) + privsize, GFP_KERNEL));
  if (!shost) return nullptr;
  spin_lock_init(&shost->default_lock);
  shost->host_lock = &shost->default_lock;
  shost->shost_state = SHOST_CREATED;
  INIT_LIST_HEAD(&shost->devices);
  INIT_LIST_HEAD(&shost->targets);
  INIT_LIST_HEAD(&shost->starved_list);
  INIT_LIST_HEAD(&shost->eh_cmd_q);
  INIT_LIST_HEAD(&shost->host_list);
  INIT_LIST_HEAD(&shost->sht_legacy_list);
  mutex_init(&shost->scan_mutex);
  init_waitqueue_head(&shost->host_wait);
  shost->host_no = __atomic_fetch_add(&scsi_host_next_hn, 1u, __ATOMIC_RELAXED);
  shost->hostt = sht;
  shost->max_channel = 0;
  shost->max_id = 8;
  shost->max_lun = 8;
  shost->max_cmd_len = 12;
  shost->this_id = sht->this_id;
  shost->can_queue = sht->can_queue;
  shost->sg_tablesize = sht->sg_tablesize;
  shost->cmd_per_lun = sht->cmd_per_lun;
  shost->use_clustering = sht->use_clustering;
  shost->max_sectors = sht->max_sectors ? sht->max_sectors : 1024;
  shost->dma_boundary = sht->dma_boundary ? sht->dma_boundary : 0xFFFFFFFFu;
  shost->max_host_blocked = sht->max_host_blocked ? sht->max_host_blocked : 7;
  // The record lives as long as its generic device: the caller's reference
  // from here, one per target and unit, and those taken by scsi_host_get.
  device_initialize(&shost->shost_gendev);
  shost->shost_gendev.type = &scsi_host_type;
  shost->shost_gendev.release = scsi_host_dev_release;
  dev_set_name(&shost->shost_gendev, "host%u", shost->host_no);
  scsi_proc_hostdir_add(sht);
  return shost;
}

int scsi_add_host_with_dma(scsi_host* shost, device* parent, device* dma_dev) {
  const scsi_host_template* sht = shost->hostt;
  printk(KERN_INFO "scsi%d : %s\n", shost->host_no, sht->info ? sht->info(shost) : sht->name);
  if (!shost->can_queue) {
    printk(KERN_ERR "%s: can_queue = 0 no longer supported\n", sht->name);
    return -EINVAL;
  }
  if (int err = scsi_setup_command_freelist(shost)) return err;
  shost->dma_dev = dma_dev ? dma_dev : parent;
  if (scsi_host_set_state(shost, SHOST_RUNNING)) {
    scsi_destroy_command_freelist(shost);
    return -EINVAL;
  }
  shost->ehandler = kthread_run(scsi_error_handler, shost, "scsi_eh_%d", shost->host_no);
  if (IS_ERR(shost->ehandler)) {
    int err = static_cast<int>(PTR_ERR(shost->ehandler));
    shost->ehandler = nullptr;
    scsi_destroy_command_freelist(shost);
    return err;
  }
  int err = scsi_add_transport_parts(shost);
  if (!err) {
    err = scsi_sysfs_add_host(shost, parent);
    if (err) scsi_remove_transport_parts(shost);
  }
  if (err) {
    shost->stop_eh = true;
    kthread_stop(shost->ehandler);
    shost->ehandler = nullptr;
    scsi_destroy_command_freelist(shost);
    return err;
  }
  u32 flags = spin_lock_irqsave(&scsi_host_list_lock);
  list_add_tail(&shost->host_list, &scsi_host_list);
  spin_unlock_irqrestore(&scsi_host_list_lock, flags);
  scsi_proc_host_add(shost);
  return 0;
}

void scsi_remove_host(scsi_host* shost) {
  // A background scan of this host must not outlive it.
  scsi_complete_async_scans();
  mutex_lock(&shost->scan_mutex);
  u32 flags = spin_lock_irqsave(shost->host_lock);
  if (scsi_host_set_state(shost, SHOST_CANCEL) && scsi_host_set_state(shost, SHOST_CANCEL_RECOVERY)) {
    spin_unlock_irqrestore(shost->host_lock, flags);
    mutex_unlock(&shost->scan_mutex);
    return;
  }
  spin_unlock_irqrestore(shost->host_lock, flags);
  mutex_unlock(&shost->scan_mutex);
  scsi_forget_host(shost);
  scsi_proc_host_rm(shost);
  flags = spin_lock_irqsave(shost->host_lock);
  if (scsi_host_set_state(shost, SHOST_DEL)) BUG_ON(scsi_host_set_state(shost, SHOST_DEL_RECOVERY));
  spin_unlock_irqrestore(shost->host_lock, flags);
  scsi_sysfs_remove_host(shost);
  if (shost->ehandler) {
    shost->stop_eh = true;
    kthread_stop(shost->ehandler);
    shost->ehandler = nullptr;
  }
  flags = spin_lock_irqsave(&scsi_host_list_lock);
  list_del_init(&shost->host_list);
  spin_unlock_irqrestore(&scsi_host_list_lock, flags);
}

scsi_host* scsi_host_get(scsi_host* shost) {
  if (shost->shost_state == SHOST_DEL || !get_device(&shost->shost_gendev)) return nullptr;
  return shost;
}

void scsi_host_put(scsi_host* shost) { put_device(&shost->shost_gendev); }

// Host numbers are looked up as 16-bit values: hosts numbered 65536 and
// above are never found, and a larger number does not wrap onto a small one.
scsi_host* scsi_host_lookup(u32 hostnum) {
  if (hostnum > 0xFFFF) return nullptr;
  spin_irqsave_guard guard(&scsi_host_list_lock);
  scsi_host* shost;
  list_for_each_entry(shost, &scsi_host_list, host_list) {
    if (shost->host_no == hostnum) return scsi_host_get(shost);
  }
  return nullptr;
}

int scsi_queue_work(scsi_host* shost, work_struct* work) {
  if (!shost->work_q) {
    printk(KERN_ERR "ERROR: Scsi host '%s' attempted to queue scsi-work, when no workqueue created.\n",
           shost->hostt->name);
    dump_stack();
    return -EINVAL;
  }
  return queue_work(shost->work_q, work);
}

void scsi_flush_work(scsi_host* shost) {
  if (!shost->work_q) {
    printk(KERN_ERR "ERROR: Scsi host '%s' attempted to flush scsi-work, when no workqueue created.\n",
           shost->hostt->name);
    dump_stack();
    return;
  }
  flush_workqueue(shost->work_q);
}

const device_type scsi_host_type = {.name = "scsi_host"};

bool scsi_is_host_device(const device* dev) { return dev->type == &scsi_host_type; }

// The host class: the home of every host's device and its files.
int scsi_init_hosts() { return class_register(&shost_class); }

void scsi_exit_hosts() { class_unregister(&shost_class); }

scsi_host* scsi_register(const scsi_host_template* sht, u32 privsize) {
  if (!sht->detect) {
    printk(KERN_WARNING "scsi_register() called on new-style template for driver %s\n", sht->name);
    dump_stack();
  }
  scsi_host* shost = scsi_host_alloc(sht, privsize);
  if (!shost) return nullptr;
  // Templates are static records: the list starts empty on first use.
  if (!sht->legacy_hosts.next) INIT_LIST_HEAD(&sht->legacy_hosts);
  list_add_tail(&shost->sht_legacy_list, &sht->legacy_hosts);
  return shost;
}

void scsi_unregister(scsi_host* shost) {
  list_del_init(&shost->sht_legacy_list);
  scsi_host_put(shost);
}

void scsi_block_requests(scsi_host* shost) { shost->host_self_blocked = 1; }

void scsi_unblock_requests(scsi_host* shost) {
  shost->host_self_blocked = 0;
  scsi_run_host_queues(shost);
}

}  // namespace zelvo
