// The request path of SCSI queues: queue creation, preparation of packet
// and file-system requests, the request function with its device, target
// and host admission, requeueing with block countdowns, and running the
// queues of starved devices.
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/scsi_dh.h>
#include <zelvo/scsi_host.h>
#include <zelvo/elevator.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/scatterlist.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "scsi_priv.h"

namespace zelvo {

namespace {

constexpr u32 SCSI_QUEUE_DELAY = 3;

bool host_is_busy(scsi_host* shost) {
  return (shost->can_queue > 0 && shost->host_busy >= u32(shost->can_queue)) || shost->host_blocked ||
         shost->host_self_blocked;
}

bool target_is_busy(scsi_target* starget) {
  return (starget->can_queue > 0 && starget->target_busy >= starget->can_queue) || starget->target_blocked;
}

int scsi_lld_busy(blkdev_queue* q) {
  auto* sdev = static_cast<scsi_device*>(q->queuedata);
  if (blk_queue_dying(q)) return 0;
  return scsi_host_in_recovery(sdev->host) || sdev->device_busy >= sdev->queue_depth || sdev->device_blocked;
}

}  // namespace

// Releases the command's buffers when its request is unprepared; the disk
// driver's own hook frees its payload first and then calls this.
void scsi_unprep_fn(blkdev_queue*, request* rq) {
  if (rq->cmd_type == REQ_TYPE_FS || rq->cmd_type == REQ_TYPE_BLOCK_PC) {
    auto* cmd = static_cast<scsi_cmnd*>(rq->special);
    if (!cmd) return;
    // The command itself goes back with whoever ends or requeues the
    // request: it still carries the result they read.
    scsi_release_buffers(cmd);
    rq->special = nullptr;
  }
}

// Adapters on the ISA bus reach the first 16 MB only. Behind an I/O MMU
// any address will do; otherwise the parent's DMA mask says what the
// adapter reaches.
u64 scsi_calculate_bounce_limit(scsi_host* shost) {
  if (shost->unchecked_isa_dma) return 0xFFFFFF;
  if (!pci_dma_bus_is_phys) return ~0ull;
  // The device that does the host's DMA sets the limit: the host's parent
  // may be a transport device with no mask of its own.
  device* dma_dev = shost->dma_dev ? shost->dma_dev : shost->shost_gendev.parent;
  return dma_dev && dma_dev->dma_mask ? *dma_dev->dma_mask : 0xFFFFFFFFu;
}

blkdev_queue* __scsi_alloc_queue(scsi_host* shost, request_fn_proc request_fn) {
  blkdev_queue* q = blk_init_queue(request_fn, nullptr);
  if (!q) return nullptr;
  // Every scatter table fits one pool array; a host that names no limit
  // takes the largest.
  blk_queue_max_segments(q, static_cast<u16>(min<u32>(shost->sg_tablesize ? shost->sg_tablesize : 128, 128)));
  blk_queue_max_hw_sectors(q, shost->max_sectors);
  blk_queue_bounce_limit(q, scsi_calculate_bounce_limit(shost));
  blk_queue_segment_boundary(q, shost->dma_boundary);
  // The DMA device's own segment rules, when it keeps any, follow the host.
  device_dma_parameters* parms = shost->dma_dev ? shost->dma_dev->dma_parms : nullptr;
  if (parms) parms->segment_boundary_mask = shost->dma_boundary;
  blk_queue_max_segment_size(q, parms ? parms->max_segment_size : 65536);
  q->limits.cluster = shost->use_clustering;
  blk_queue_dma_alignment(q, 0x03);
  return q;
}

blkdev_queue* scsi_alloc_queue(scsi_device* sdev) {
  blkdev_queue* q = __scsi_alloc_queue(sdev->host, scsi_request_fn);
  if (!q) return nullptr;
  blk_queue_prep_rq(q, scsi_prep_fn);
  blk_queue_unprep_rq(q, scsi_unprep_fn);
  blk_queue_softirq_done(q, scsi_softirq_done);
  blk_queue_rq_timed_out(q, scsi_times_out);
  blk_queue_lld_busy(q, scsi_lld_busy);
  blk_queue_rq_timeout(q, SCSI_DEFAULT_TIMEOUT);
  q->queuedata = sdev;
  return q;
}

// ---- preparation ----

int scsi_prep_state_check(scsi_device* sdev, request* rq) {
  if (sdev->sdev_state == SDEV_RUNNING) return BLKPREP_OK;
  switch (sdev->sdev_state) {
    case SDEV_OFFLINE:
    case SDEV_TRANSPORT_OFFLINE:
      sdev_log('3', sdev, "rejecting I/O to offline device\n");
      return BLKPREP_KILL;
    case SDEV_DEL:
      sdev_log('3', sdev, "rejecting I/O to dead device\n");
      return BLKPREP_KILL;
    case SDEV_QUIESCE:
    case SDEV_BLOCK:
    case SDEV_CREATED_BLOCK: return (rq->cmd_flags & IOF_PREEMPT) ? BLKPREP_OK : BLKPREP_DEFER;
    default: return (rq->cmd_flags & IOF_PREEMPT) ? BLKPREP_OK : BLKPREP_KILL;
  }
}

static scsi_cmnd* scsi_get_cmd_from_req(scsi_device* sdev, request* rq) {
  auto* cmd = static_cast<scsi_cmnd*>(rq->special);
  if (!cmd) {
    cmd = scsi_get_command(sdev, GFP_ATOMIC);
    if (!cmd) return nullptr;
    rq->special = cmd;
  }
  cmd->tag = static_cast<u8>(rq->tag);
  cmd->request = rq;
  cmd->cmnd = rq->cmd;
  cmd->prot_op = 0;
  return cmd;
}

int scsi_init_io(scsi_cmnd* cmd, gfp_t gfp) {
  request* rq = cmd->request;
  u32 nsegs = rq->nr_phys_segments;
  BUG_ON(!nsegs);
  BUG_ON(nsegs > 128);
  scatterlist* sgl = scsi_alloc_sgtable(nsegs, gfp);
  if (!sgl) return BLKPREP_DEFER;
  sg_init_table(sgl, nsegs);
  int count = blk_rq_map_sg(rq->q, rq, sgl);
  BUG_ON(count > int(nsegs));
  cmd->sdb.sgl = sgl;
  cmd->sdb.orig_nents = nsegs;
  cmd->sdb.nents = static_cast<u32>(count);
  cmd->sdb.length = blk_rq_bytes(rq);
  return BLKPREP_OK;
}

static void scsi_free_data_buffer(scsi_data_buffer* sdb) {
  if (sdb->sgl) scsi_free_sgtable(sdb->sgl, sdb->orig_nents);
  memset(sdb, 0, sizeof *sdb);
}

// The partner of a bidirectional request carries the second direction's
// buffer record, which goes with it when do_bidi_check asks.
void __scsi_release_buffers(scsi_cmnd* cmd, bool do_bidi_check) {
  scsi_free_data_buffer(&cmd->sdb);
  request* partner = do_bidi_check && cmd->request ? cmd->request->next_rq : nullptr;
  if (partner && partner->special) {
    auto* bidi = static_cast<scsi_data_buffer*>(partner->special);
    scsi_free_data_buffer(bidi);
    kmem_cache_free(scsi_sdb_cache, bidi);
    partner->special = nullptr;
  }
}

void scsi_release_buffers(scsi_cmnd* cmd) { __scsi_release_buffers(cmd, true); }

int scsi_setup_blk_pc_cmnd(scsi_device* sdev, request* rq) {
  int ret = scsi_prep_state_check(sdev, rq);
  if (ret != BLKPREP_OK) return ret;
  scsi_cmnd* cmd = scsi_get_cmd_from_req(sdev, rq);
  if (!cmd) return BLKPREP_DEFER;
  // A flush arrives with its empty bio still attached: no data either.
  if (rq->bio_head && blk_rq_bytes(rq)) {
    ret = scsi_init_io(cmd, GFP_ATOMIC);
    if (ret) return ret;
  } else {
    BUG_ON(blk_rq_bytes(rq));
    memset(&cmd->sdb, 0, sizeof cmd->sdb);
    rq->buffer = nullptr;
  }
  cmd->cmd_len = rq->cmd_len;
  if (!blk_rq_bytes(rq)) cmd->sc_data_direction = DMA_NONE;
  else if (rq_data_dir(rq) == WRITE) cmd->sc_data_direction = DMA_TO_DEVICE;
  else cmd->sc_data_direction = DMA_FROM_DEVICE;
  cmd->transfersize = blk_rq_bytes(rq);
  cmd->allowed = rq->retries;
  return BLKPREP_OK;
}

int scsi_setup_fs_cmnd(scsi_device* sdev, request* rq) {
  int ret = scsi_prep_state_check(sdev, rq);
  if (ret != BLKPREP_OK) return ret;
  if (sdev->scsi_dh_data && sdev->scsi_dh_data->scsi_dh->prep_fn) {
    ret = sdev->scsi_dh_data->scsi_dh->prep_fn(sdev, rq);
    if (ret != BLKPREP_OK) return ret;
  }
  BUG_ON(!rq->nr_phys_segments);
  scsi_cmnd* cmd = scsi_get_cmd_from_req(sdev, rq);
  if (!cmd) return BLKPREP_DEFER;
  memset(cmd->cmnd, 0, MAX_COMMAND_SIZE);
  return scsi_init_io(cmd, GFP_ATOMIC);
}

int scsi_prep_return(blkdev_queue* q, request* rq, int ret) {
  auto* sdev = static_cast<scsi_device*>(q->queuedata);
  switch (ret) {
    case BLKPREP_KILL:
      rq->errors = u32(HB_NO_CONNECT) << 16;
      if (auto* cmd = static_cast<scsi_cmnd*>(rq->special)) {
        scsi_release_buffers(cmd);
        rq->special = nullptr;
        scsi_put_command(cmd);
      }
      break;
    case BLKPREP_DEFER:
      if (sdev->device_busy == 0) blk_delay_queue(q, SCSI_QUEUE_DELAY);
      break;
    default: rq->cmd_flags |= IOF_PREPARED;
  }
  return ret;
}

int scsi_prep_fn(blkdev_queue* q, request* rq) {
  auto* sdev = static_cast<scsi_device*>(q->queuedata);
  int ret = BLKPREP_KILL;
  if (rq->cmd_type == REQ_TYPE_BLOCK_PC) ret = scsi_setup_blk_pc_cmnd(sdev, rq);
  return scsi_prep_return(q, rq, ret);
}

// ---- the request function ----

// Device admission, with the queue lock held.
static bool scsi_dev_queue_ready(blkdev_queue* q, scsi_device* sdev) {
  if (sdev->device_busy == 0 && sdev->device_blocked) {
    if (--sdev->device_blocked) {
      blk_delay_queue(q, SCSI_QUEUE_DELAY);
      return false;
    }
  }
  return sdev->device_busy < sdev->queue_depth && !sdev->device_blocked;
}

// Target admission, with the host lock held.
static bool scsi_target_queue_ready(scsi_host* shost, scsi_device* sdev) {
  scsi_target* starget = sdev->sdev_target;
  if (starget->single_lun) {
    if (starget->starget_sdev_user && starget->starget_sdev_user != sdev) return false;
    starget->starget_sdev_user = sdev;
  }
  if (starget->target_busy == 0 && starget->target_blocked) {
    if (--starget->target_blocked) return false;
  }
  if (target_is_busy(starget)) {
    list_del_init(&sdev->starved_entry);
    list_add_tail(&sdev->starved_entry, &shost->starved_list);
    return false;
  }
  return true;
}

// Host admission, with the host lock held.
static bool scsi_host_queue_ready(scsi_host* shost, scsi_device* sdev) {
  if (scsi_host_in_recovery(shost)) return false;
  if (shost->host_busy == 0 && shost->host_blocked) {
    if (--shost->host_blocked) return false;
  }
  if (host_is_busy(shost)) {
    if (list_empty(&sdev->starved_entry)) list_add_tail(&sdev->starved_entry, &shost->starved_list);
    return false;
  }
  if (!list_empty(&sdev->starved_entry)) list_del_init(&sdev->starved_entry);
  return true;
}

static void scsi_kill_request(request* rq, blkdev_queue* q) {
  auto* cmd = static_cast<scsi_cmnd*>(rq->special);
  scsi_device* sdev = cmd->device;
  blk_start_request(rq);
  sdev_log('6', sdev, "killing request\n");
  cmd->result = u32(HB_NO_CONNECT) << 16;
  atomic_inc(&sdev->iorequest_cnt);
  sdev->device_busy++;
  spin_unlock(q->queue_lock);
  spin_lock(sdev->host->host_lock);
  sdev->host->host_busy++;
  sdev->sdev_target->target_busy++;
  spin_unlock(sdev->host->host_lock);
  spin_lock(q->queue_lock);
  blk_complete_request(rq);
}

// A deleted unit takes no new reference, yet what is still queued on it
// must fail rather than wait for ever: its holders (an open disk, say)
// would hang, and so would the drain when the unit is freed.
static void scsi_kill_queued_requests(blkdev_queue* q) {
  while (request* rq = blk_peek_request(q)) scsi_kill_request(rq, q);
}

void scsi_request_fn(blkdev_queue* q) {
  auto* sdev = static_cast<scsi_device*>(q->queuedata);
  if (!sdev) return;
  if (scsi_device_get(sdev)) {
    scsi_kill_queued_requests(q);
    return;
  }
  scsi_host* shost = sdev->host;
  for (;;) {
    request* rq = blk_peek_request(q);
    if (!rq || !scsi_dev_queue_ready(q, sdev)) break;
    if (!scsi_device_online(sdev)) {
      sdev_log('3', sdev, "rejecting I/O to offline device\n");
      scsi_kill_request(rq, q);
      continue;
    }
    blk_start_request(rq);
    sdev->device_busy++;
    spin_unlock(q->queue_lock);
    auto* cmd = static_cast<scsi_cmnd*>(rq->special);
    if (!cmd) {
      printk(KERN_CRIT "impossible request in %s.\n", "scsi_request_fn");
      blk_dump_rq_flags(rq, "foo");
      spin_lock(q->queue_lock);
      break;
    }
    spin_lock(shost->host_lock);
    bool ready = scsi_target_queue_ready(shost, sdev) && scsi_host_queue_ready(shost, sdev);
    if (!ready) {
      spin_unlock(shost->host_lock);
      spin_lock(q->queue_lock);
      blk_requeue_request(q, rq);
      sdev->device_busy--;
      if (sdev->device_busy == 0) blk_delay_queue(q, SCSI_QUEUE_DELAY);
      break;
    }
    sdev->sdev_target->target_busy++;
    shost->host_busy++;
    spin_unlock(shost->host_lock);
    cmd->serial_number = 0;
    cmd->sdb.resid = 0;
    memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
    if (cmd->cmd_len == 0) cmd->cmd_len = static_cast<u16>(scsi_command_size(cmd->cmnd));
    int rtn = scsi_dispatch_cmd(cmd);
    spin_lock(q->queue_lock);
    if (rtn) {
      if (sdev->device_busy == 0) blk_delay_queue(q, SCSI_QUEUE_DELAY);
      break;
    }
  }
  spin_unlock(q->queue_lock);
  scsi_device_put(sdev);
  spin_lock(q->queue_lock);
}

// ---- accounting, requeueing and running queues ----

void scsi_device_unbusy(scsi_device* sdev) {
  scsi_host* shost = sdev->host;
  blkdev_queue* q = sdev->request_queue;
  u32 flags = spin_lock_irqsave(shost->host_lock);
  shost->host_busy--;
  sdev->sdev_target->target_busy--;
  if (unlikely(scsi_host_in_recovery(shost) && (shost->host_failed || shost->host_eh_scheduled)))
    scsi_eh_wakeup(shost);
  spin_unlock(shost->host_lock);
  spin_lock(q->queue_lock);
  sdev->device_busy--;
  spin_unlock_irqrestore(q->queue_lock, flags);
}

void __scsi_queue_insert(scsi_cmnd* cmd, int reason, bool unbusy) {
  scsi_device* sdev = cmd->device;
  scsi_host* host = sdev->host;
  blkdev_queue* q = sdev->request_queue;
  switch (reason) {
    case MLQUEUE_HOST_BUSY: host->host_blocked = host->max_host_blocked; break;
    case MLQUEUE_DEVICE_BUSY:
    case MLQUEUE_EH_RETRY: sdev->device_blocked = sdev->max_device_blocked; break;
    case MLQUEUE_TARGET_BUSY: sdev->sdev_target->target_blocked = sdev->sdev_target->max_target_blocked; break;
  }
  if (unbusy) scsi_device_unbusy(sdev);
  u32 flags = spin_lock_irqsave(q->queue_lock);
  blk_requeue_request(q, cmd->request);
  kblockd_schedule_work(q, &sdev->requeue_work);
  spin_unlock_irqrestore(q->queue_lock, flags);
}

void scsi_queue_insert(scsi_cmnd* cmd, int reason) { __scsi_queue_insert(cmd, reason, true); }

void scsi_requeue_run_queue(work_struct* work) {
  scsi_device* sdev = container_of(work, scsi_device, requeue_work);
  scsi_run_queue(sdev->request_queue);
}

static void run_locked(blkdev_queue* q) {
  u32 flags = spin_lock_irqsave(q->queue_lock);
  __blk_run_queue(q);
  spin_unlock_irqrestore(q->queue_lock, flags);
}

void scsi_run_queue(blkdev_queue* q) {
  auto* sdev = static_cast<scsi_device*>(q->queuedata);
  scsi_host* shost = sdev->host;
  if (sdev->sdev_target->single_lun) {
    u32 flags = spin_lock_irqsave(shost->host_lock);
    sdev->sdev_target->starget_sdev_user = nullptr;
    spin_unlock_irqrestore(shost->host_lock, flags);
  }
  list_head starved;
  INIT_LIST_HEAD(&starved);
  u32 flags = spin_lock_irqsave(shost->host_lock);
  scsi_list_move_all(&shost->starved_list, &starved);
  while (!list_empty(&starved)) {
    if (host_is_busy(shost)) break;
    scsi_device* other = list_entry(starved.next, scsi_device, starved_entry);
    list_del_init(&other->starved_entry);
    if (target_is_busy(other->sdev_target)) {
      list_add_tail(&other->starved_entry, &shost->starved_list);
      continue;
    }
    spin_unlock_irqrestore(shost->host_lock, flags);
    run_locked(other->request_queue);
    flags = spin_lock_irqsave(shost->host_lock);
  }
  scsi_list_move_all(&starved, &shost->starved_list);
  spin_unlock_irqrestore(shost->host_lock, flags);
  blk_run_queue(q);
}

void scsi_next_command(scsi_cmnd* cmd) {
  scsi_device* sdev = cmd->device;
  blkdev_queue* q = sdev->request_queue;
  if (scsi_device_get(sdev)) {
    scsi_put_command(cmd);
    return;
  }
  scsi_put_command(cmd);
  scsi_run_queue(q);
  scsi_device_put(sdev);
}

void scsi_run_host_queues(scsi_host* shost) {
  scsi_device* sdev;
  shost_for_each_device(sdev, shost) scsi_run_queue(sdev->request_queue);
}

// ---- blocking and quiescing ----

int scsi_internal_device_block(scsi_device* sdev) {
  blkdev_queue* q = sdev->request_queue;
  int err = scsi_device_set_state(sdev, SDEV_BLOCK);
  if (err) {
    err = scsi_device_set_state(sdev, SDEV_CREATED_BLOCK);
    if (err) return err;
  }
  u32 flags = spin_lock_irqsave(q->queue_lock);
  blk_stop_queue(q);
  spin_unlock_irqrestore(q->queue_lock, flags);
  return 0;
}

int scsi_internal_device_unblock(scsi_device* sdev, scsi_device_state new_state) {
  blkdev_queue* q = sdev->request_queue;
  if (sdev->sdev_state == SDEV_BLOCK || sdev->sdev_state == SDEV_TRANSPORT_OFFLINE) {
    sdev->sdev_state = new_state;
  } else if (sdev->sdev_state == SDEV_CREATED_BLOCK) {
    sdev->sdev_state =
        (new_state == SDEV_OFFLINE || new_state == SDEV_TRANSPORT_OFFLINE) ? new_state : SDEV_CREATED;
  } else if (sdev->sdev_state != SDEV_CANCEL && sdev->sdev_state != SDEV_OFFLINE) {
    return -EINVAL;
  }
  u32 flags = spin_lock_irqsave(q->queue_lock);
  blk_start_queue(q);
  spin_unlock_irqrestore(q->queue_lock, flags);
  return 0;
}

int scsi_device_quiesce(scsi_device* sdev) {
  int err = scsi_device_set_state(sdev, SDEV_QUIESCE);
  if (err) return err;
  scsi_run_queue(sdev->request_queue);
  while (sdev->device_busy) {
    msleep_interruptible(200);
    scsi_run_queue(sdev->request_queue);
  }
  return 0;
}

void scsi_device_resume(scsi_device* sdev) {
  if (sdev->sdev_state != SDEV_QUIESCE || scsi_device_set_state(sdev, SDEV_RUNNING)) return;
  scsi_run_queue(sdev->request_queue);
}

using sdev_fn = void (*)(scsi_device* sdev, void* data);

// A target device stands for itself; any other device (a host's, say)
// for every target hanging directly under it.
static void for_each_target_below(device* dev, void* data, sdev_fn fn) {
  if (scsi_is_target_device(dev)) {
    starget_for_each_device(container_of(dev, scsi_target, dev), data, fn);
    return;
  }
  struct walk {
    void* data;
    sdev_fn fn;
  } w{data, fn};
  device_for_each_child(dev, &w, [](device* child, void* arg) {
    auto* w = static_cast<walk*>(arg);
    if (scsi_is_target_device(child)) starget_for_each_device(container_of(child, scsi_target, dev), w->data, w->fn);
    return 0;
  });
}

// A unit that cannot be blocked (one being deleted) is left as it is.
void scsi_target_block(device* dev) {
  for_each_target_below(dev, nullptr, [](scsi_device* sdev, void*) { scsi_internal_device_block(sdev); });
}

void scsi_target_unblock(device* dev, scsi_device_state new_state) {
  for_each_target_below(dev, &new_state, [](scsi_device* sdev, void* state) {
    scsi_internal_device_unblock(sdev, *static_cast<scsi_device_state*>(state));
  });
}

void scsi_target_quiesce(scsi_target* starget) {
  starget_for_each_device(starget, nullptr, [](scsi_device* sdev, void*) { scsi_device_quiesce(sdev); });
}

void scsi_target_resume(scsi_target* starget) {
  starget_for_each_device(starget, nullptr, [](scsi_device* sdev, void*) { scsi_device_resume(sdev); });
}

// ---- data copies for drivers that move data by CPU ----

static u32 sg_copy(scsi_cmnd* cmd, u8* buf, u32 len, u32 skip, bool to_sg) {
  u32 done = 0;
  u32 pos = 0;
  scatterlist* sg = cmd->sdb.sgl;
  for (u32 i = 0; i < cmd->sdb.nents && done < len; ++i, sg = sg_next(sg)) {
    u32 seg = sg->length;
    if (pos + seg <= skip) {
      pos += seg;
      continue;
    }
    u32 off = skip > pos ? skip - pos : 0;
    u32 n = min(seg - off, len - done);
    u8* mem = static_cast<u8*>(sg_virt(sg)) + off;
    if (to_sg) memcpy(mem, buf + done, n);
    else memcpy(buf + done, mem, n);
    done += n;
    pos += seg;
  }
  return done;
}

u32 scsi_sg_copy_from_buffer(scsi_cmnd* cmd, const void* buf, u32 len, u32 skip) {
  return sg_copy(cmd, static_cast<u8*>(const_cast<void*>(buf)), len, skip, true);
}

u32 scsi_sg_copy_to_buffer(scsi_cmnd* cmd, void* buf, u32 len, u32 skip) {
  return sg_copy(cmd, static_cast<u8*>(buf), len, skip, false);
}

}  // namespace zelvo
