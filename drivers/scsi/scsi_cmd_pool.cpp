// Where commands come from: two shared pools of command records and sense
// buffers (one for hosts that need DMA-zone memory), and a reserve of one
// command per host, so that a host can always make progress when memory is
// short.
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/jiffies.h>
#include <zelvo/mutex.h>
#include <zelvo/scsi_host.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "scsi_priv.h"

namespace zelvo {

struct scsi_host_cmd_pool {
  kmem_cache* cmd_slab;
  kmem_cache* sense_slab;
  u32 users;  // hosts and callers holding the pool
  const char* cmd_name;
  const char* sense_name;
  u32 slab_flags;
  gfp_t gfp_mask;  // added to every allocation from the pool
};

u32 scsi_cmd_alloc_failures;

namespace {

scsi_host_cmd_pool scsi_cmd_pool = {
    nullptr, nullptr, 0, "scsi_cmd_cache", "scsi_sense_cache", SLAB_HWCACHE_ALIGN, 0,
};
scsi_host_cmd_pool scsi_cmd_dma_pool = {
    nullptr, nullptr, 0, "scsi_cmd_cache(DMA)", "scsi_sense_cache(DMA)", SLAB_HWCACHE_ALIGN | SLAB_CACHE_DMA, __GFP_DMA,
};
// Guards the pools' users and the making and unmaking of their slabs.
mutex host_cmd_pool_mutex;

scsi_host_cmd_pool* pool_for(gfp_t gfp) { return (gfp & __GFP_DMA) ? &scsi_cmd_dma_pool : &scsi_cmd_pool; }

scsi_host_cmd_pool* scsi_get_host_cmd_pool(gfp_t gfp) {
  scsi_host_cmd_pool* pool = pool_for(gfp);
  mutex_guard guard(&host_cmd_pool_mutex);
  if (pool->users) {
    pool->users++;
    return pool;
  }
  pool->cmd_slab = kmem_cache_create(pool->cmd_name, sizeof(scsi_cmnd), 0, pool->slab_flags, nullptr);
  if (!pool->cmd_slab) return nullptr;
  pool->sense_slab = kmem_cache_create(pool->sense_name, SCSI_SENSE_BUFFERSIZE, 0, pool->slab_flags, nullptr);
  if (!pool->sense_slab) {
    kmem_cache_destroy(pool->cmd_slab);
    pool->cmd_slab = nullptr;
    return nullptr;
  }
  pool->users = 1;
  return pool;
}

void scsi_put_host_cmd_pool(gfp_t gfp) {
  scsi_host_cmd_pool* pool = pool_for(gfp);
  mutex_guard guard(&host_cmd_pool_mutex);
  BUG_ON(pool->users == 0);
  if (--pool->users) return;
  kmem_cache_destroy(pool->cmd_slab);
  kmem_cache_destroy(pool->sense_slab);
  pool->cmd_slab = pool->sense_slab = nullptr;
}

scsi_cmnd* scsi_pool_alloc_command(scsi_host_cmd_pool* pool, gfp_t gfp) {
  if (scsi_cmd_alloc_failures) {
    scsi_cmd_alloc_failures--;
    return nullptr;
  }
  auto* cmd = static_cast<scsi_cmnd*>(kmem_cache_zalloc(pool->cmd_slab, gfp | pool->gfp_mask));
  if (!cmd) return nullptr;
  cmd->sense_buffer = static_cast<u8*>(kmem_cache_alloc(pool->sense_slab, gfp | pool->gfp_mask));
  if (!cmd->sense_buffer) {
    kmem_cache_free(pool->cmd_slab, cmd);
    return nullptr;
  }
  return cmd;
}

void scsi_pool_free_command(scsi_host_cmd_pool* pool, scsi_cmnd* cmd) {
  kmem_cache_free(pool->sense_slab, cmd->sense_buffer);
  kmem_cache_free(pool->cmd_slab, cmd);
}

gfp_t host_gfp(const scsi_host* shost) { return shost->unchecked_isa_dma ? GFP_KERNEL | __GFP_DMA : GFP_KERNEL; }

}  // namespace

int scsi_setup_command_freelist(scsi_host* shost) {
  spin_lock_init(&shost->free_list_lock);
  INIT_LIST_HEAD(&shost->free_list);
  gfp_t gfp = host_gfp(shost);
  shost->cmd_pool = scsi_get_host_cmd_pool(gfp);
  if (!shost->cmd_pool) return -ENOMEM;
  scsi_cmnd* cmd = scsi_pool_alloc_command(shost->cmd_pool, gfp);
  if (!cmd) {
    scsi_put_host_cmd_pool(gfp);
    shost->cmd_pool = nullptr;
    return -ENOMEM;
  }
  list_add(&cmd->list, &shost->free_list);
  return 0;
}

void scsi_destroy_command_freelist(scsi_host* shost) {
  if (!shost->cmd_pool) return;
  while (!list_empty(&shost->free_list)) {
    scsi_cmnd* cmd = list_entry(shost->free_list.next, scsi_cmnd, list);
    list_del_init(&cmd->list);
    scsi_pool_free_command(shost->cmd_pool, cmd);
  }
  shost->cmd_pool = nullptr;
  scsi_put_host_cmd_pool(host_gfp(shost));
}

scsi_cmnd* __scsi_get_command(scsi_host* shost, gfp_t gfp) {
  if (!shost->cmd_pool) return nullptr;
  scsi_cmnd* cmd = scsi_pool_alloc_command(shost->cmd_pool, gfp);
  if (cmd) return cmd;
  // Memory is short: the reserve, cleaned of its last use.
  u32 flags = spin_lock_irqsave(&shost->free_list_lock);
  if (!list_empty(&shost->free_list)) {
    cmd = list_entry(shost->free_list.next, scsi_cmnd, list);
    list_del_init(&cmd->list);
  }
  spin_unlock_irqrestore(&shost->free_list_lock, flags);
  if (cmd) {
    u8* sense = cmd->sense_buffer;
    memset(static_cast<void*>(cmd), 0, sizeof *cmd);
    cmd->sense_buffer = sense;
  }
  return cmd;
}

void __scsi_put_command(scsi_host* shost, scsi_cmnd* cmd, scsi_device* sdev) {
  // The reserve is refilled before any memory goes back.
  u32 flags = spin_lock_irqsave(&shost->free_list_lock);
  bool kept = list_empty(&shost->free_list);
  if (kept) list_add(&cmd->list, &shost->free_list);
  spin_unlock_irqrestore(&shost->free_list_lock, flags);
  if (!kept) scsi_pool_free_command(shost->cmd_pool, cmd);
  if (sdev) scsi_device_put(sdev);
}

scsi_cmnd* scsi_get_command(scsi_device* sdev, gfp_t gfp) {
  if (scsi_device_get(sdev)) return nullptr;
  scsi_cmnd* cmd = __scsi_get_command(sdev->host, gfp);
  if (!cmd) {
    scsi_device_put(sdev);
    return nullptr;
  }
  cmd->device = sdev;
  INIT_LIST_HEAD(&cmd->eh_entry);
  cmd->jiffies_at_alloc = jiffies;
  u32 flags = spin_lock_irqsave(&sdev->list_lock);
  list_add_tail(&cmd->list, &sdev->cmd_list);
  spin_unlock_irqrestore(&sdev->list_lock, flags);
  return cmd;
}

void scsi_put_command(scsi_cmnd* cmd) {
  scsi_device* sdev = cmd->device;
  u32 flags = spin_lock_irqsave(&sdev->list_lock);
  BUG_ON(list_empty(&cmd->list));
  list_del_init(&cmd->list);
  spin_unlock_irqrestore(&sdev->list_lock, flags);
  __scsi_put_command(sdev->host, cmd, sdev);
}

scsi_cmnd* scsi_allocate_command(gfp_t gfp) {
  scsi_host_cmd_pool* pool = scsi_get_host_cmd_pool(gfp);
  if (!pool) return nullptr;
  scsi_cmnd* cmd = scsi_pool_alloc_command(pool, gfp);
  if (!cmd) scsi_put_host_cmd_pool(gfp);
  return cmd;
}

void scsi_free_command(gfp_t gfp, scsi_cmnd* cmd) {
  // A get of our own to reach the pool, then both it and the allocation's
  // use are given back.
  scsi_host_cmd_pool* pool = scsi_get_host_cmd_pool(gfp);
  BUG_ON(!pool);
  scsi_pool_free_command(pool, cmd);
  scsi_put_host_cmd_pool(gfp);
  scsi_put_host_cmd_pool(gfp);
}

}  // namespace zelvo
