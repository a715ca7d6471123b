// The SCSI generic driver: /dev/sg<N> for every logical unit, commands
// written as an old 36-byte header or a 64-byte sg_io_hdr and answered by
// read, the synchronous SG_IO, its ioctls and /proc/scsi/sg. Data move
// through the descriptor's reserve buffer (also mappable into the program),
// a buffer built for the request, or the program's own pages.
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/capability.h>
#include <zelvo/cdev.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/uio.h>
#include <zelvo/jiffies.h>
#include <zelvo/kdev_t.h>
#include <zelvo/mm.h>
#include <zelvo/moduleparam.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/sched.h>
#include <zelvo/scsi_host.h>
#include <zelvo/scsi_sg.h>
#include <zelvo/seq_file.h>
#include <zelvo/signal_types.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <asm/uaccess.h>

#include "scsi_priv.h"
#include "sg_buffer.h"

namespace zelvo {

namespace {

constexpr u32 SCSI_GENERIC_MAJOR = 21;
constexpr u32 SG_MAX_DEVS = 32768;
constexpr int SG_MAX_QUEUE = 16;
constexpr u32 SG_DEFAULT_TIMEOUT = 60 * HZ;
constexpr int SG_VERSION_NUM = 30534;
constexpr u32 OLD_HDR = sizeof(sg_header);
constexpr u32 NEW_HDR = sizeof(sg_io_hdr);

int sg_allow_dio;
// The reserve size of new descriptors, from the "def_reserved_size"
// parameter (negative until start-up: then it takes the built-in size).
int sg_big_buff = 32768;
int def_reserved_size = -1;
module_param_named_full("sg.allow_dio", allow_dio, sg_allow_dio, int, 0644);
module_param_named_full("sg.def_reserved_size", def_reserved_size, def_reserved_size, int, 0644);

struct sg_fd;

struct sg_request {
  sg_fd* parentfp;  // null: free slot
  sg_request* nextrp;
  sg_io_hdr header;
  u8 sense_b[SCSI_SENSE_BUFFERSIZE];
  sg_scatter_hold data;
  request* rq;
  bio* bio;        // the first bio mapped, unmapped when the request is finished
  bool res_used;   // data is (part of) the descriptor's reserve buffer
  bool old_iface;
  bool sg_io_owned;
  bool orphan;
  work_struct ew;  // finishes an orphan nobody reads, in process context
  int done;  // 0 in flight, 1 completed, 2 being read
  u8 opcode;
  u32 start_ms;
};

struct sg_device {
  scsi_device* device;
  waitqueue_head o_excl_wait;
  u32 sg_tablesize;
  u32 index;
  list_head sfds;
  bool detached;
  bool exclude;
  u8 sgdebug;
  char name[12];
  s32 ref;
};

struct sg_fd {
  list_head sfd_siblings;
  sg_device* parentdp;
  waitqueue_head read_wait;
  spinlock rq_list_lock;
  u32 timeout;
  u32 timeout_user;
  sg_request* headrp;
  sg_request req_arr[SG_MAX_QUEUE];
  bool force_packid;
  bool cmd_q;
  u8 next_cmd_len;
  bool keep_orphan;
  bool low_dma;
  bool mmap_called;  // the reserve buffer is mapped into a program
  sg_scatter_hold reserve;
  s32 ref;
  work_struct ew;  // the final freeing, in process context
  fasync_struct* async_qp;  // files told by SIGIO of replies and of detaching
};

idr sg_index_idr;
spinlock sg_index_lock;
}  // namespace

// The class "scsi_generic"; null when it could not be made, and then no
// device nodes are made.
device_class* sg_sysfs_class;

namespace {

void sg_device_put(sg_device* sdp) {
  if (__atomic_sub_fetch(&sdp->ref, 1, __ATOMIC_ACQ_REL)) return;
  u32 flags = spin_lock_irqsave(&sg_index_lock);
  idr_remove(&sg_index_idr, static_cast<int>(sdp->index));
  spin_unlock_irqrestore(&sg_index_lock, flags);
  kfree(sdp);
}

u32 now_ms() { return jiffies_to_msecs(jiffies); }

// ---- slots ----

sg_request* sg_add_request(sg_fd* sfp) {
  spin_irqsave_guard guard(&sfp->rq_list_lock);
  sg_request* last = sfp->headrp;
  int active = 0;
  for (sg_request* r = last; r; r = r->nextrp) {
    active++;
    last = r;
  }
  if (active && !sfp->cmd_q) return nullptr;
  for (sg_request& r : sfp->req_arr) {
    if (r.parentfp) continue;
    memset(&r, 0, sizeof r);
    r.parentfp = sfp;
    r.start_ms = now_ms();
    if (last) last->nextrp = &r;
    else sfp->headrp = &r;
    return &r;
  }
  return nullptr;
}

void sg_remove_request(sg_fd* sfp, sg_request* srp) {
  spin_irqsave_guard guard(&sfp->rq_list_lock);
  for (sg_request** pp = &sfp->headrp; *pp; pp = &(*pp)->nextrp) {
    if (*pp == srp) {
      *pp = srp->nextrp;
      break;
    }
  }
  srp->parentfp = nullptr;
}

// ---- the reserve buffer ----

bool sg_res_in_use(sg_fd* sfp) {
  for (sg_request* r = sfp->headrp; r; r = r->nextrp)
    if (r->res_used) return true;
  return false;
}

// Lends the first pieces of the reserve buffer that cover size bytes to the
// request. Checked and taken under the list lock, so that two requests of
// one descriptor never share it: 0, -ENOMEM when it is too small, -EBUSY
// when another request has it.
int sg_link_reserve(sg_fd* sfp, sg_request* srp, u32 size) {
  spin_irqsave_guard guard(&sfp->rq_list_lock);
  const sg_scatter_hold* rsv = &sfp->reserve;
  if (size > rsv->bufflen) return -ENOMEM;
  if (sg_res_in_use(sfp)) return -EBUSY;
  u32 pieces = (size + sg_piece_len(rsv) - 1) / sg_piece_len(rsv);
  srp->data.k_use_sg = static_cast<u16>(pieces ? pieces : 1);
  srp->data.sglist_len = rsv->sglist_len;
  srp->data.pages = rsv->pages;
  srp->data.page_order = rsv->page_order;
  srp->data.bufflen = size;
  srp->res_used = true;
  return 0;
}

void sg_unlink_reserve(sg_fd* sfp, sg_request* srp) {
  spin_irqsave_guard guard(&sfp->rq_list_lock);
  memset(&srp->data, 0, sizeof srp->data);
  srp->res_used = false;
}

// Frees the reserve buffer and builds one of the new size. Meanwhile the
// descriptor has an empty reserve, so requests build their own buffers.
int sg_resize_reserve(sg_fd* sfp, u32 size) {
  sg_scatter_hold old;
  {
    spin_irqsave_guard guard(&sfp->rq_list_lock);
    if (size == sfp->reserve.bufflen) return 0;
    if (sg_res_in_use(sfp) || sfp->mmap_called) return -EBUSY;
    old = sfp->reserve;
    memset(&sfp->reserve, 0, sizeof sfp->reserve);
  }
  sg_remove_scat(&old);
  sg_scatter_hold fresh = {};
  sg_build_reserve(&fresh, static_cast<int>(size), sfp->parentdp->sg_tablesize, sfp->low_dma);
  {
    // A resize running beside this one may have installed its buffer.
    spin_irqsave_guard guard(&sfp->rq_list_lock);
    if (!sfp->reserve.pages) {
      sfp->reserve = fresh;
      return 0;
    }
  }
  sg_remove_scat(&fresh);
  return 0;
}

// A request whose data move through the mapped reserve buffer takes the
// whole of it for itself, or is refused.
int sg_claim_mapped_reserve(sg_fd* sfp, sg_request* srp) {
  const sg_io_hdr* hp = &srp->header;
  {
    spin_irqsave_guard guard(&sfp->rq_list_lock);
    if (hp->dxfer_len > sfp->reserve.bufflen) return -ENOMEM;
  }
  if (hp->flags & SG_FLAG_DIRECT_IO) return -EINVAL;
  return sg_link_reserve(sfp, srp, hp->dxfer_len);
}

// Releases a slot refused before its command was set up.
void sg_release_slot(sg_fd* sfp, sg_request* srp) {
  if (srp->res_used) sg_unlink_reserve(sfp, srp);
  sg_remove_request(sfp, srp);
}

// Unmaps the user buffer (copying received data there), releases the
// block request and the buffer and frees the slot: 0 or the unmap error.
int sg_finish_rem_req(sg_request* srp) {
  sg_fd* sfp = srp->parentfp;
  int ret = 0;
  if (srp->bio) ret = blk_rq_unmap_user(srp->bio);
  srp->bio = nullptr;
  if (srp->rq) blk_put_request(srp->rq);
  srp->rq = nullptr;
  if (srp->res_used) sg_unlink_reserve(sfp, srp);
  else sg_remove_scat(&srp->data);
  sg_remove_request(sfp, srp);
  return ret;
}

// A reply nobody will read keeps its data: finishing it in a worker must
// not copy them to a user address, which means nothing in the worker's
// context (or the address space it happens to run on).
void sg_drop_user_copy(sg_request* srp) {
  for (bio* b = srp->bio; b; b = b->bi_next)
    if (!bio_flagged(b, BIOS_USER_MAPPED)) bio_set_flag(b, BIOS_NULL_MAPPED);
}

void sg_fd_free(work_struct* work) {
  sg_fd* sfp = container_of(work, sg_fd, ew);
  sg_device* sdp = sfp->parentdp;
  while (sfp->headrp) {
    sg_drop_user_copy(sfp->headrp);
    sg_finish_rem_req(sfp->headrp);
  }
  sg_remove_scat(&sfp->reserve);
  u32 flags = spin_lock_irqsave(&sg_index_lock);
  list_del_init(&sfp->sfd_siblings);
  spin_unlock_irqrestore(&sg_index_lock, flags);
  wake_up_interruptible_all(&sdp->o_excl_wait);
  scsi_device_put(sdp->device);
  kfree(sfp);
  sg_device_put(sdp);
}

// The last reference may go in a completion, under the queue lock, where
// neither requests nor the unit may be released: the freeing is deferred.
void sg_fd_put(sg_fd* sfp) {
  if (__atomic_sub_fetch(&sfp->ref, 1, __ATOMIC_ACQ_REL)) return;
  schedule_work(&sfp->ew);
}

void sg_finish_orphan(work_struct* work) {
  sg_request* srp = container_of(work, sg_request, ew);
  sg_fd* sfp = srp->parentfp;
  sg_drop_user_copy(srp);
  sg_finish_rem_req(srp);
  sg_fd_put(sfp);
}

// ---- completion ----

void sg_rq_end_io(request* rq, int) {
  auto* srp = static_cast<sg_request*>(rq->end_io_data);
  sg_fd* sfp = srp->parentfp;
  if (!sfp || srp->done) {
    WARN_ON(true);
    return;
  }
  sg_io_hdr* hp = &srp->header;
  u32 result = static_cast<u32>(rq->errors);
  hp->resid = static_cast<s32>(rq->resid_len);
  s32 dur = static_cast<s32>(now_ms() - srp->start_ms);
  hp->duration = dur < 0 ? 0 : static_cast<u32>(dur);
  if (result) {
    hp->status = result & 0xFF;
    hp->masked_status = (result >> 1) & 0x7F;
    hp->msg_status = (result >> 8) & 0xFF;
    hp->host_status = (result >> 16) & 0xFF;
    hp->driver_status = static_cast<u16>(result >> 24);
    // With debugging on, a check condition's sense is logged.
    constexpr u8 CHECK_CONDITION = 0x01, COMMAND_TERMINATED = 0x11;
    if (sfp->parentdp->sgdebug && (hp->masked_status == CHECK_CONDITION || hp->masked_status == COMMAND_TERMINATED))
      __scsi_print_sense("sg_cmd_done", srp->sense_b, SCSI_SENSE_BUFFERSIZE);
    scsi_sense_hdr sshdr;
    if (hp->driver_status && scsi_normalize_sense(srp->sense_b, SCSI_SENSE_BUFFERSIZE, &sshdr) &&
        !scsi_sense_is_deferred(&sshdr) && sshdr.sense_key == UNIT_ATTENTION && sfp->parentdp->device->removable)
      sfp->parentdp->device->changed = 1;
  }
  u32 flags = spin_lock_irqsave(&sfp->rq_list_lock);
  // The reply of an interrupted SG_IO is read later when kept; otherwise
  // nobody will read it, and it is finished so that its slot and buffer
  // (perhaps the reserve) come free.
  bool drop = srp->orphan && !sfp->keep_orphan;
  if (srp->orphan && sfp->keep_orphan) srp->sg_io_owned = false;
  if (!drop) srp->done = 1;
  spin_unlock_irqrestore(&sfp->rq_list_lock, flags);
  if (drop) {
    // Finishing releases the request, which this completion may not.
    INIT_WORK(&srp->ew, sg_finish_orphan);
    schedule_work(&srp->ew);
    return;
  }
  wake_up_interruptible(&sfp->read_wait);
  kill_fasync(&sfp->async_qp, SIGIO, __SI_POLL | POLL_IN);
  sg_fd_put(sfp);
}

// ---- submission ----

// Reads the user's vector of iovec_count elements, cut at the data length:
// the element count, or an error.
int sg_read_iovec(const sg_io_hdr* hp, iovec** out) {
  auto* iov = static_cast<iovec*>(kmalloc(hp->iovec_count * sizeof(iovec), GFP_KERNEL));
  if (!iov) return -ENOMEM;
  if (copy_from_user(iov, hp->dxferp, hp->iovec_count * sizeof(iovec))) {
    kfree(iov);
    return -EFAULT;
  }
  u32 total = 0;
  int count = hp->iovec_count;
  for (int i = 0; i < count; ++i) {
    if (iov[i].iov_len > hp->dxfer_len - total) {
      iov[i].iov_len = hp->dxfer_len - total;
      count = iov[i].iov_len ? i + 1 : i;
      break;
    }
    total += iov[i].iov_len;
  }
  *out = iov;
  return count;
}

// Direct I/O: allowed, asked for by a new-interface request (the old
// interface keeps its input size where the flags would be) with a single
// buffer of a known direction that the host can reach as it stands.
bool sg_dio_possible(sg_fd* sfp, const sg_io_hdr* hp, const blkdev_queue* q) {
  return sg_allow_dio && hp->interface_id == 'S' && (hp->flags & SG_FLAG_DIRECT_IO) &&
         hp->dxfer_direction != SG_DXFER_UNKNOWN && !hp->iovec_count && hp->dxferp &&
         !sfp->parentdp->device->host->unchecked_isa_dma && !(hp->dxferp & q->dma_alignment) &&
         !(hp->dxfer_len & q->dma_pad_mask);
}

// The request's data go straight to and from the program's pages.
int sg_start_direct(sg_request* srp, request* rq, blkdev_queue* q) {
  sg_io_hdr* hp = &srp->header;
  int err = blk_rq_map_user(q, rq, nullptr, hp->dxferp, hp->dxfer_len, GFP_KERNEL);
  if (err) return err;
  srp->bio = rq->bio_head;
  srp->data.dio_in_use = true;
  hp->info |= SG_INFO_DIRECT_IO;
  return 0;
}

// Gives the request its data buffer: the program's own pages for direct
// I/O, else the reserve buffer when free and large enough, else one built
// for it, mapped with the user's address (none for the old interface's
// replies, which stay in the buffer until read).
int sg_start_data(sg_fd* sfp, sg_request* srp, request* rq) {
  sg_io_hdr* hp = &srp->header;
  blkdev_queue* q = sfp->parentdp->device->request_queue;
  if (!srp->res_used && sg_dio_possible(sfp, hp, q)) return sg_start_direct(srp, rq, q);
  int len = static_cast<int>(hp->dxfer_len);
  if (!srp->res_used && sg_link_reserve(sfp, srp, hp->dxfer_len) != 0) {
    int err = sg_build_indirect(&srp->data, len, sfp->parentdp->sg_tablesize, sfp->low_dma);
    if (err) return err;
  }
  user_page_supply md = {};
  md.pages = srp->data.pages;
  md.page_order = srp->data.page_order;
  md.nr_entries = srp->data.k_use_sg;
  // Mapped I/O leaves the data in the reserve, where the program sees them.
  bool mapped = hp->interface_id == 'S' && (hp->flags & SG_FLAG_MMAP_IO);
  u32 ubuf = mapped ? 0 : hp->dxferp;
  md.null_mapped = !ubuf;
  md.from_user = hp->dxfer_direction == SG_DXFER_TO_FROM_DEV;
  int err;
  if (hp->iovec_count && !mapped) {
    iovec* iov = nullptr;
    int count = sg_read_iovec(hp, &iov);
    if (count < 0) return count;
    err = blk_rq_map_user_iov(q, rq, &md, iov, count, hp->dxfer_len, GFP_KERNEL);
    kfree(iov);
  } else {
    err = blk_rq_map_user(q, rq, &md, ubuf, hp->dxfer_len, GFP_KERNEL);
  }
  if (!err) srp->bio = rq->bio_head;
  return err;
}

int sg_common_write(sg_fd* sfp, sg_request* srp, const u8* cmnd, u32 timeout) {
  sg_device* sdp = sfp->parentdp;
  sg_io_hdr* hp = &srp->header;
  blkdev_queue* q = sdp->device->request_queue;
  srp->opcode = cmnd[0];
  hp->status = hp->masked_status = hp->msg_status = 0;
  hp->host_status = hp->driver_status = 0;
  hp->sb_len_wr = 0;
  hp->info = 0;
  bool to_dev = hp->dxfer_direction == SG_DXFER_TO_DEV;
  request* rq = blk_get_request(q, to_dev ? WRITE : READ, GFP_KERNEL);
  if (!rq) return -ENOMEM;
  srp->rq = rq;
  rq->cmd_type = REQ_TYPE_BLOCK_PC;
  memset(rq->cmd, 0, MAX_COMMAND_SIZE);
  memcpy(rq->cmd, cmnd, hp->cmd_len);
  rq->cmd_len = hp->cmd_len;
  rq->sense = srp->sense_b;
  rq->sense_len = 0;
  rq->retries = 0;
  rq->end_io_data = srp;
  if (hp->dxfer_len && hp->dxfer_direction != SG_DXFER_NONE) {
    int err = sg_start_data(sfp, srp, rq);
    if (err) return err;
  }
  if (sdp->detached) return -ENODEV;
  rq->timeout = timeout;
  __atomic_fetch_add(&sfp->ref, 1, __ATOMIC_RELAXED);
  scsi_blk_execute_nowait(q, nullptr, rq, true, sg_rq_end_io);
  return 0;
}

bool sg_check_sense(const sg_io_hdr* hp) { return (hp->masked_status & CHECK_CONDITION) || (hp->driver_status & DRIVER_SENSE_FLAG); }

// Answers a finished new-interface request into the header at buf.
int sg_new_read(sg_fd* sfp, u32 buf, u32 count, sg_request* srp) {
  sg_io_hdr* hp = &srp->header;
  int err = 0;
  if (count < NEW_HDR) {
    err = -EINVAL;
  } else {
    hp->sb_len_wr = 0;
    if (hp->mx_sb_len > 0 && hp->sbp && sg_check_sense(hp)) {
      u32 len = min<u32>(min<u32>(hp->mx_sb_len, SCSI_SENSE_BUFFERSIZE), 8u + srp->sense_b[7]);
      if (copy_to_user(hp->sbp, srp->sense_b, len)) err = -EFAULT;
      else hp->sb_len_wr = static_cast<u8>(len);
    }
    if (hp->masked_status || hp->host_status || hp->driver_status) hp->info |= SG_INFO_CHECK;
    if (!err && copy_to_user(buf, hp, NEW_HDR)) err = -EFAULT;
  }
  // Finishing copies the received data to the user's buffer.
  int unmap_err = sg_finish_rem_req(srp);
  if (unmap_err) err = unmap_err;
  (void)sfp;
  return err ? err : static_cast<int>(count);
}

int sg_new_write(sg_fd* sfp, file* f, u32 buf, u32 count, bool blocking, bool read_only, sg_request** o_srp) {
  if (count < NEW_HDR) return -EINVAL;
  sfp->cmd_q = true;
  sg_request* srp = sg_add_request(sfp);
  if (!srp) return -EDOM;
  srp->sg_io_owned = o_srp != nullptr;
  sg_io_hdr* hp = &srp->header;
  if (copy_from_user(hp, buf, NEW_HDR)) {
    sg_release_slot(sfp, srp);
    return -EFAULT;
  }
  int err = 0;
  u8 cmnd[MAX_COMMAND_SIZE] = {};
  if (hp->interface_id != 'S') err = -ENOSYS;
  else if (hp->flags & SG_FLAG_MMAP_IO) err = sg_claim_mapped_reserve(sfp, srp);
  if (err) {
    sg_release_slot(sfp, srp);
    return err;
  }
  if (!hp->cmdp || hp->cmd_len < 6 || hp->cmd_len > 16) err = -EMSGSIZE;
  else if (copy_from_user(cmnd, hp->cmdp, hp->cmd_len)) err = -EFAULT;
  else if (read_only && sfp->parentdp->device->type != TYPE_SCANNER && blk_verify_command(cmnd, f->f_mode & 2))
    err = -EPERM;
  if (err) {
    sg_release_slot(sfp, srp);
    return err;
  }
  u32 timeout = msecs_to_jiffies(hp->timeout);
  (void)blocking;
  err = sg_common_write(sfp, srp, cmnd, timeout);
  if (err) {
    sg_finish_rem_req(srp);
    return err;
  }
  if (o_srp) *o_srp = srp;
  return static_cast<int>(count);
}

sg_fd* fd_of(file* f) { return static_cast<sg_fd*>(f->private_data); }

ssize_t sg_write(file* f, u32 buf, size_t count_in, s64*) {
  sg_fd* sfp = fd_of(f);
  if (!sfp || !sfp->parentdp) return -ENXIO;
  sg_device* sdp = sfp->parentdp;
  if (sdp->detached) return -ENODEV;
  if (!(f->f_flags & O_NONBLOCK) && !scsi_block_when_processing_errors(sdp->device)) return -ENXIO;
  u32 count = static_cast<u32>(count_in);
  if (count < OLD_HDR) return -EIO;
  sg_header old;
  if (copy_from_user(&old, buf, OLD_HDR)) return -EFAULT;
  if (old.reply_len < 0) return sg_new_write(sfp, f, buf, count, !(f->f_flags & O_NONBLOCK), false, nullptr);
  if (count < OLD_HDR + 6) return -EIO;
  sg_request* srp = sg_add_request(sfp);
  if (!srp) return -EDOM;
  u8 opcode;
  if (get_user(opcode, buf + OLD_HDR)) {
    sg_remove_request(sfp, srp);
    return -EFAULT;
  }
  u32 cmd_size;
  if (sfp->next_cmd_len > 0) {
    cmd_size = sfp->next_cmd_len;
    sfp->next_cmd_len = 0;
    if (cmd_size > MAX_COMMAND_SIZE) {
      sg_remove_request(sfp, srp);
      return -EIO;
    }
  } else {
    cmd_size = scsi_command_size_tbl[(opcode >> 5) & 7];
    if (opcode >= 0xC0 && (old.bits & 1)) cmd_size = 12;
  }
  s32 input = static_cast<s32>(count) - static_cast<s32>(cmd_size) - static_cast<s32>(OLD_HDR);
  s32 mxsize = max(static_cast<s32>(count - cmd_size), old.reply_len) - static_cast<s32>(OLD_HDR);
  if (input < 0) {
    sg_remove_request(sfp, srp);
    return -EIO;
  }
  sg_io_hdr* hp = &srp->header;
  srp->old_iface = true;
  hp->interface_id = 0;
  hp->cmd_len = static_cast<u8>(cmd_size);
  hp->iovec_count = 0;
  hp->mx_sb_len = 0;
  if (input > 0) hp->dxfer_direction = old.reply_len > static_cast<s32>(OLD_HDR) ? SG_DXFER_TO_FROM_DEV : SG_DXFER_TO_DEV;
  else hp->dxfer_direction = mxsize > 0 ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
  hp->dxfer_len = static_cast<u32>(mxsize);
  hp->dxferp = hp->dxfer_direction == SG_DXFER_TO_DEV ? buf + OLD_HDR + cmd_size : 0;
  hp->sbp = 0;
  hp->timeout = static_cast<u32>(old.reply_len);  // the reply length travels in the timeout field
  hp->flags = static_cast<u32>(input);
  hp->pack_id = old.pack_id;
  hp->usr_ptr = 0;
  u8 cmnd[MAX_COMMAND_SIZE] = {};
  if (copy_from_user(cmnd, buf + OLD_HDR, cmd_size)) {
    sg_remove_request(sfp, srp);
    return -EFAULT;
  }
  if (hp->dxfer_direction == SG_DXFER_TO_FROM_DEV) {
    // Data in and out: the data in is ignored and the command treated as one
    // that reads.
    printk(KERN_WARNING "sg_write: data in/out %d/%d bytes for SCSI command 0x%x-- guessing data in;\n"
                        "   program %s not setting count and/or reply_len properly\n",
           old.reply_len - static_cast<s32>(OLD_HDR), input, cmnd[0], get_current()->comm);
    hp->dxfer_direction = SG_DXFER_FROM_DEV;
    hp->dxferp = 0;
  }
  int err = sg_common_write(sfp, srp, cmnd, sfp->timeout);
  if (err) {
    sg_finish_rem_req(srp);
    return err;
  }
  return static_cast<ssize_t>(count);
}

// The first completed slot not owned by SG_IO whose pack id matches.
sg_request* sg_get_rq_mark(sg_fd* sfp, s32 pack_id) {
  spin_irqsave_guard guard(&sfp->rq_list_lock);
  for (sg_request* r = sfp->headrp; r; r = r->nextrp) {
    if (r->done == 1 && !r->sg_io_owned && (pack_id == -1 || r->header.pack_id == pack_id)) {
      r->done = 2;
      return r;
    }
  }
  return nullptr;
}

ssize_t sg_read(file* f, u32 buf, size_t count_in, s64*) {
  sg_fd* sfp = fd_of(f);
  if (!sfp || !sfp->parentdp) return -ENXIO;
  sg_device* sdp = sfp->parentdp;
  u32 count = static_cast<u32>(count_in);
  s32 req_pack_id = -1;
  if (sfp->force_packid && count >= OLD_HDR) {
    sg_header old;
    if (copy_from_user(&old, buf, OLD_HDR)) return -EFAULT;
    req_pack_id = old.pack_id;
    if (old.reply_len < 0 && count >= NEW_HDR && get_user(req_pack_id, buf + 36)) return -EFAULT;
  }
  sg_request* srp = sg_get_rq_mark(sfp, req_pack_id);
  if (!srp) {
    if (sdp->detached) return -ENODEV;
    if (f->f_flags & O_NONBLOCK) return -EAGAIN;
    int ret = wait_event_interruptible(&sfp->read_wait, [&] {
      return sdp->detached || (srp = sg_get_rq_mark(sfp, req_pack_id)) != nullptr;
    });
    if (sdp->detached && !srp) return -ENODEV;
    if (ret) return ret;
  }
  if (srp->header.interface_id) return sg_new_read(sfp, buf, count, srp);
  sg_io_hdr* hp = &srp->header;
  sg_header old;
  memset(&old, 0, sizeof old);
  old.reply_len = static_cast<s32>(hp->timeout);
  old.pack_len = old.reply_len;
  old.pack_id = hp->pack_id;
  old.bits = (srp->opcode >= 0xC0 && hp->cmd_len == 12 ? 1u : 0u) | u32(hp->masked_status & 0x1F) << 1 |
             u32(hp->host_status & 0xFF) << 6 | u32(hp->driver_status & 0xFF) << 14;
  if (sg_check_sense(hp)) memcpy(old.sense_buffer, srp->sense_b, sizeof old.sense_buffer);
  switch (hp->host_status) {
    case HB_OK:
    case HB_PASSTHROUGH:
    case HB_SOFT_ERROR: old.result = 0; break;
    case HB_NO_CONNECT:
    case HB_BUS_BUSY:
    case HB_TIME_OUT: old.result = EBUSY; break;
    case HB_ERROR: old.result = (srp->sense_b[0] == 0 && hp->masked_status == 0) ? 0 : EIO; break;
    default: old.result = EIO;
  }
  int err = 0;
  if (count >= OLD_HDR) {
    if (copy_to_user(buf, &old, OLD_HDR)) err = -EFAULT;
    if (count > static_cast<u32>(old.reply_len)) count = static_cast<u32>(old.reply_len);
    if (!err && count > OLD_HDR) {
      u32 n = min(count - OLD_HDR, srp->data.bufflen);
      if (sg_hold_to_user(&srp->data, buf + OLD_HDR, n)) err = -EFAULT;
    }
  } else {
    count = old.result ? static_cast<u32>(-EIO) : 0;
  }
  sg_finish_rem_req(srp);
  return err ? err : static_cast<ssize_t>(static_cast<s32>(count));
}

u32 sg_poll(file* f, poll_table* wait) {
  sg_fd* sfp = fd_of(f);
  if (!sfp || !sfp->parentdp) return POLLERR;
  poll_wait(f, &sfp->read_wait, wait);
  u32 res = 0;
  int count = 0;
  {
    spin_irqsave_guard guard(&sfp->rq_list_lock);
    for (sg_request* r = sfp->headrp; r; r = r->nextrp) {
      if (!res && r->done == 1 && !r->sg_io_owned) res = POLLIN | POLLRDNORM;
      count++;
    }
  }
  if (sfp->parentdp->detached) res |= POLLHUP;
  else if (!sfp->cmd_q ? count == 0 : count < SG_MAX_QUEUE) res |= POLLOUT | POLLWRNORM;
  return res;
}

// ---- mapping the reserve buffer ----

// The reserve cannot be rebuilt once mapped (mmap_called stays set), so
// its pages stay valid for as long as the mapping holds the file.
int sg_vma_fault(vm_area_struct* vma, vm_fault* vmf) {
  auto* sfp = static_cast<sg_fd*>(vma->vm_private_data);
  u32 off = vmf->pgoff << PAGE_SHIFT;
  page* pg = sfp ? sg_hold_page(&sfp->reserve, off) : nullptr;
  if (!pg) return VM_FAULT_SIGBUS;
  get_page(pg);
  vmf->page = pg;
  return 0;
}

const vm_operations_struct sg_mmap_vm_ops = {
    .open = nullptr,
    .close = nullptr,
    .fault = sg_vma_fault,
    .page_mkwrite = nullptr,
    .access = nullptr,
    .remap_pages = nullptr,
};

int sg_mmap(file* f, vm_area_struct* vma) {
  sg_fd* sfp = fd_of(f);
  if (!sfp) return -ENXIO;
  if (vma->vm_pgoff) return -EINVAL;
  {
    spin_irqsave_guard guard(&sfp->rq_list_lock);
    if (vma->vm_end - vma->vm_start > sfp->reserve.bufflen) return -ENOMEM;
    sfp->mmap_called = true;
  }
  vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
  vma->vm_private_data = sfp;
  vma->vm_ops = &sg_mmap_vm_ops;
  return 0;
}

// ---- ioctls ----

int put_int(u32 arg, s32 v) { return put_user(v, arg) ? -EFAULT : 0; }

int sg_ioctl_sg_io(sg_fd* sfp, file* f, u32 arg, bool read_only) {
  sg_device* sdp = sfp->parentdp;
  if (sdp->detached) return -ENODEV;
  if (!scsi_block_when_processing_errors(sdp->device)) return -ENXIO;
  if (!access_ok(arg, NEW_HDR)) return -EFAULT;
  sg_request* srp = nullptr;
  int result = sg_new_write(sfp, f, arg, NEW_HDR, true, read_only, &srp);
  if (result < 0) return result;
  result = wait_event_interruptible(&sfp->read_wait, [&] { return srp->done || sdp->detached; });
  if (sdp->detached) return -ENODEV;
  u32 flags = spin_lock_irqsave(&sfp->rq_list_lock);
  if (srp->done) {
    srp->done = 2;
    spin_unlock_irqrestore(&sfp->rq_list_lock, flags);
    result = sg_new_read(sfp, arg, NEW_HDR, srp);
    return result < 0 ? result : 0;
  }
  srp->orphan = true;
  spin_unlock_irqrestore(&sfp->rq_list_lock, flags);
  return -ERESTARTSYS;
}

s32 sg_ioctl(file* f, u32 cmd, u32 arg) {
  sg_fd* sfp = fd_of(f);
  if (!sfp || !sfp->parentdp) return -ENXIO;
  sg_device* sdp = sfp->parentdp;
  bool read_only = (f->f_flags & O_ACCMODE) != 2;
  s32 val;
  switch (cmd) {
    case SG_IO: return sg_ioctl_sg_io(sfp, f, arg, read_only);
    case SG_SET_TIMEOUT:
      if (get_user(val, arg)) return -EFAULT;
      if (val < 0) return -EIO;
      if (val >= 214748364) val = 214748364;
      sfp->timeout_user = static_cast<u32>(val);
      sfp->timeout = static_cast<u32>((val % 100) * 1000 / 100 + (val / 100) * 1000);
      return 0;
    case SG_GET_TIMEOUT: return static_cast<s32>(sfp->timeout_user);
    case SG_EMULATED_HOST:
      if (sdp->detached) return -ENODEV;
      return put_int(arg, sdp->device->host->hostt->emulated);
    case SG_GET_COMMAND_Q: return put_int(arg, sfp->cmd_q);
    case SG_SET_COMMAND_Q:
      if (get_user(val, arg)) return -EFAULT;
      sfp->cmd_q = val != 0;
      return 0;
    case SG_GET_RESERVED_SIZE:
      return put_int(arg,
                     static_cast<s32>(min(sfp->reserve.bufflen, queue_max_sectors(sdp->device->request_queue) << 9)));
    case SG_SET_RESERVED_SIZE:
      if (get_user(val, arg)) return -EFAULT;
      if (val < 0) return -EINVAL;
      return sg_resize_reserve(sfp, min(static_cast<u32>(val), queue_max_sectors(sdp->device->request_queue) << 9));
    case SG_GET_SCSI_ID: {
      if (!access_ok(arg, 32)) return -EFAULT;
      if (sdp->detached) return -ENODEV;
      scsi_device* sdev = sdp->device;
      u32 id[8] = {sdev->host->host_no, sdev->channel, sdev->id, sdev->lun, static_cast<u32>(sdev->type & 0xFF),
                   static_cast<u16>(sdev->host->cmd_per_lun) | u32(sdev->queue_depth) << 16, 0, 0};
      return copy_to_user(arg, id, sizeof id) ? -EFAULT : 0;
    }
    case SG_SET_FORCE_LOW_DMA:
      if (get_user(val, arg)) return -EFAULT;
      if (!val && sdp->detached) return -ENODEV;
      sfp->low_dma = val ? true : sdp->device->host->unchecked_isa_dma != 0;
      return 0;
    case SG_GET_LOW_DMA: return put_int(arg, sfp->low_dma);
    case SG_SET_FORCE_PACK_ID:
      if (get_user(val, arg)) return -EFAULT;
      sfp->force_packid = val != 0;
      return 0;
    case SG_GET_PACK_ID:
    case SG_GET_NUM_WAITING: {
      s32 pack = -1, waiting = 0;
      {
        spin_irqsave_guard guard(&sfp->rq_list_lock);
        for (sg_request* r = sfp->headrp; r; r = r->nextrp) {
          if (r->done == 1 && !r->sg_io_owned) {
            if (!waiting) pack = r->header.pack_id;
            waiting++;
          }
        }
      }
      return put_int(arg, cmd == SG_GET_PACK_ID ? pack : waiting);
    }
    case SG_SET_DEBUG:
      if (get_user(val, arg)) return -EFAULT;
      sdp->sgdebug = static_cast<u8>(val);
      return 0;
    case SG_GET_SG_TABLESIZE: return put_int(arg, static_cast<s32>(sdp->sg_tablesize));
    case SG_GET_VERSION_NUM: return put_int(arg, SG_VERSION_NUM);
    case SG_NEXT_CMD_LEN:
      if (get_user(val, arg)) return -EFAULT;
      sfp->next_cmd_len = val > 0 ? static_cast<u8>(val) : 0;
      return 0;
    case SG_SCSI_RESET: {
      if (sdp->detached) return -ENODEV;
      if (f->f_flags & O_NONBLOCK) {
        if (scsi_host_in_recovery(sdp->device->host)) return -EBUSY;
      } else if (!scsi_block_when_processing_errors(sdp->device)) {
        return -EBUSY;
      }
      if (get_user(val, arg)) return -EFAULT;
      if (val == 0) return 0;
      if (val < 1 || val > 4) return -EINVAL;
      if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO)) return -EACCES;
      return scsi_reset_provider(sdp->device, val) == DISP_SUCCESS ? 0 : -EIO;
    }
    case SG_GET_REQUEST_TABLE: {
      if (!access_ok(arg, 320)) return -EFAULT;
      u32 table[16 * 5] = {};
      {
        spin_irqsave_guard guard(&sfp->rq_list_lock);
        int k = 0;
        for (sg_request* r = sfp->headrp; r && k < 16; r = r->nextrp, ++k) {
          u32* e = table + 5 * k;
          u8 state = r->done == 0 ? 1 : r->done == 1 ? 2 : 3;
          u8 problem = r->header.masked_status & r->header.host_status & r->header.driver_status;
          e[0] = state | u32(r->orphan) << 8 | u32(r->sg_io_owned) << 16 | u32(problem) << 24;
          e[1] = static_cast<u32>(r->header.pack_id);
          e[2] = r->header.usr_ptr;
          e[3] = r->done ? r->header.duration : now_ms() - r->start_ms;
        }
      }
      return copy_to_user(arg, table, sizeof table) ? -EFAULT : 0;
    }
    case SG_SET_KEEP_ORPHAN:
      if (get_user(val, arg)) return -EFAULT;
      sfp->keep_orphan = static_cast<u8>(val) != 0;
      return 0;
    case SG_GET_KEEP_ORPHAN: return put_int(arg, sfp->keep_orphan);
    case SG_GET_ACCESS_COUNT: return put_int(arg, sdp->device ? 1 : 0);
    case SCSI_IOCTL_SEND_COMMAND: {
      if (sdp->detached) return -ENODEV;
      if (read_only) {
        u8 opcode;
        if (get_user(opcode, arg + 8)) return -EFAULT;
        if (sdp->device->type != TYPE_SCANNER && blk_verify_command(&opcode, false)) return -EPERM;
      }
      return scsi_cmd_ioctl(sdp->device->request_queue, nullptr, f->f_mode, cmd, arg);
    }
    case SG_GET_TRANSFORM:
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_PROBE_HOST:
    case SCSI_IOCTL_GET_BUS_NUMBER:
      if (sdp->detached) return -ENODEV;
      return scsi_ioctl(sdp->device, cmd, arg);
    case 0x20001267:  // BLKSECTGET
      return put_int(arg, static_cast<s32>(queue_max_sectors(sdp->device->request_queue) << 9));
    case 0xC0481273:
    case 0x20001274:
    case 0x20001275:
    case 0x20001276: return -ENOTTY;  // block tracing is not built
    default:
      if (read_only) return -EPERM;
      return scsi_ioctl(sdp->device, cmd, arg);
  }
}

// ---- open and close ----

sg_device* sg_get_dev(u32 minor) {
  spin_irqsave_guard guard(&sg_index_lock);
  auto* sdp = static_cast<sg_device*>(idr_lookup(&sg_index_idr, static_cast<int>(minor)));
  if (sdp) __atomic_fetch_add(&sdp->ref, 1, __ATOMIC_RELAXED);
  return sdp;
}

bool sfds_empty(sg_device* sdp) {
  spin_irqsave_guard guard(&sg_index_lock);
  return list_empty(&sdp->sfds);
}

int sg_open(inode* ino, file* f) {
  nonseekable_open(ino, f);
  sg_device* sdp = sg_get_dev(MINOR(ino->i_rdev));
  if (!sdp) return -ENXIO;
  int ret = 0;
  if (sdp->detached) ret = -ENODEV;
  if (!ret) ret = scsi_device_get(sdp->device);
  bool got_sdev = ret == 0;
  u32 flags = f->f_flags;
  if (!ret && !(flags & O_NONBLOCK) && !scsi_block_when_processing_errors(sdp->device)) ret = -ENXIO;
  bool set_excl = false;
  if (!ret && (flags & O_EXCL)) {
    if ((flags & O_ACCMODE) == 0) ret = -EPERM;
    else if ((flags & O_NONBLOCK) && !sfds_empty(sdp)) ret = -EBUSY;
    else ret = wait_event_interruptible(&sdp->o_excl_wait, [&] { return sfds_empty(sdp) && !sdp->exclude; });
    if (!ret) sdp->exclude = set_excl = true;
  } else if (!ret && sdp->exclude) {
    if (flags & O_NONBLOCK) ret = -EBUSY;
    else ret = wait_event_interruptible(&sdp->o_excl_wait, [&] { return !sdp->exclude; });
  }
  if (!ret && sdp->detached) ret = -ENODEV;
  sg_fd* sfp = nullptr;
  if (!ret) {
    if (sfds_empty(sdp)) {
      sdp->sgdebug = 0;
      sdp->sg_tablesize = queue_max_segments(sdp->device->request_queue);
    }
    sfp = static_cast<sg_fd*>(kzalloc(sizeof(sg_fd), GFP_ATOMIC));
    if (!sfp) ret = -ENOMEM;
  }
  if (ret) {
    if (set_excl) {
      sdp->exclude = false;
      wake_up_interruptible_all(&sdp->o_excl_wait);
    }
    if (got_sdev) scsi_device_put(sdp->device);
    sg_device_put(sdp);
    return ret;
  }
  init_waitqueue_head(&sfp->read_wait);
  spin_lock_init(&sfp->rq_list_lock);
  INIT_WORK(&sfp->ew, sg_fd_free);
  sfp->timeout = SG_DEFAULT_TIMEOUT;
  sfp->timeout_user = SG_DEFAULT_TIMEOUT * 100 / HZ;
  sfp->parentdp = sdp;
  sfp->ref = 1;
  sfp->low_dma = sdp->device->host->unchecked_isa_dma;
  if (sg_big_buff != def_reserved_size) sg_big_buff = def_reserved_size;
  int reserve = static_cast<int>(min<s64>(sg_big_buff, s64{queue_max_sectors(sdp->device->request_queue)} * 512));
  sg_build_reserve(&sfp->reserve, reserve, sdp->sg_tablesize, sfp->low_dma);
  u32 lf = spin_lock_irqsave(&sg_index_lock);
  list_add_tail(&sfp->sfd_siblings, &sdp->sfds);
  spin_unlock_irqrestore(&sg_index_lock, lf);
  f->private_data = sfp;
  // The descriptor keeps the device reference taken by the lookup and the
  // logical-unit reference.
  return 0;
}

int sg_release(inode*, file* f) {
  sg_fd* sfp = fd_of(f);
  if (!sfp) return -ENXIO;
  sg_device* sdp = sfp->parentdp;
  sdp->exclude = false;
  wake_up_interruptible_all(&sdp->o_excl_wait);
  sg_fd_put(sfp);
  return 0;
}

// Asks for SIGIO when a reply is ready or the device goes.
int sg_fasync(int fd, file* f, int on) {
  sg_fd* sfp = fd_of(f);
  if (!sfp || !sfp->parentdp) return -ENXIO;
  return fasync_helper(fd, f, on, &sfp->async_qp);
}

const file_operations sg_fops = {
    .read = sg_read,
    .write = sg_write,
    .poll = sg_poll,
    .unlocked_ioctl = sg_ioctl,
    .mmap = sg_mmap,
    .open = sg_open,
    .release = sg_release,
    .fasync = sg_fasync,
};

// ---- attaching to logical units ----

int sg_add(scsi_device* sdev) {
  auto* sdp = static_cast<sg_device*>(kzalloc(sizeof(sg_device), GFP_KERNEL));
  if (!sdp) {
    printk(KERN_WARNING "kmalloc Sg_device failure\n");
    return -ENOMEM;
  }
  idr_preload(GFP_KERNEL);
  u32 flags = spin_lock_irqsave(&sg_index_lock);
  int index = idr_alloc(&sg_index_idr, sdp, 0, SG_MAX_DEVS, GFP_NOWAIT);
  spin_unlock_irqrestore(&sg_index_lock, flags);
  if (index < 0) {
    if (index == -ENOSPC)
      printk(KERN_WARNING "Unable to attach sg device type=%d, minor number exceeds %d\n", sdev->type, SG_MAX_DEVS - 1);
    else printk(KERN_WARNING "idr allocation Sg_device failure: %d\n", index);
    printk(KERN_WARNING "sg_alloc failed\n");
    kfree(sdp);
    return index == -ENOSPC ? -ENODEV : index;
  }
  snprintf(sdp->name, sizeof sdp->name, "sg%d", index);
  sdp->device = sdev;
  sdp->index = static_cast<u32>(index);
  sdp->ref = 1;
  INIT_LIST_HEAD(&sdp->sfds);
  init_waitqueue_head(&sdp->o_excl_wait);
  sdp->sg_tablesize = queue_max_segments(sdev->request_queue);
  if (sg_sysfs_class) {
    device* cl = device_create(sg_sysfs_class, &sdev->sdev_gendev, MKDEV(SCSI_GENERIC_MAJOR, sdp->index), sdp, "%s",
                               sdp->name);
    if (IS_ERR(cl)) {
      int err = static_cast<int>(PTR_ERR(cl));
      printk(KERN_ERR "sg_add: device_create failed\n");
      spin_lock_irqsave(&sg_index_lock);
      idr_remove(&sg_index_idr, index);
      spin_unlock_irqrestore(&sg_index_lock, flags);
      kfree(sdp);
      return err;
    }
  } else {
    printk(KERN_WARNING "sg_add: sg_sys Invalid\n");
  }
  sdev->sg_data = sdp;
  sdev_log('5', sdev, "Attached scsi generic %s type %d\n", sdp->name, sdev->type);
  return 0;
}

void sg_remove(scsi_device* sdev) {
  auto* sdp = static_cast<sg_device*>(sdev->sg_data);
  if (!sdp || sdp->detached) return;
  u32 flags = spin_lock_irqsave(&sg_index_lock);
  sdp->detached = true;
  sg_fd* sfp;
  list_for_each_entry(sfp, &sdp->sfds, sfd_siblings) {
    wake_up_interruptible_all(&sfp->read_wait);
    kill_fasync(&sfp->async_qp, SIGIO, __SI_POLL | POLL_HUP);
  }
  spin_unlock_irqrestore(&sg_index_lock, flags);
  wake_up_interruptible_all(&sdp->o_excl_wait);
  if (sg_sysfs_class) device_destroy(sg_sysfs_class, MKDEV(SCSI_GENERIC_MAJOR, sdp->index));
  sdev->sg_data = nullptr;
  sg_device_put(sdp);
}

scsi_interface sg_interface = {.add_dev = sg_add, .remove_dev = sg_remove, .node = {}};

// ---- /proc/scsi/sg ----

int version_show(char* buf, int size) { return snprintf(buf, static_cast<u32>(size), "%d\t%s [%s]\n", SG_VERSION_NUM, "3.5.34", "20061027"); }
int device_hdr_show(char* buf, int size) {
  return snprintf(buf, static_cast<u32>(size), "host\tchan\tid\tlun\ttype\topens\tqdepth\tbusy\tonline\n");
}
int allow_dio_show(char* buf, int size) { return snprintf(buf, static_cast<u32>(size), "%d\n", sg_allow_dio); }
int def_reserved_show(char* buf, int size) { return snprintf(buf, static_cast<u32>(size), "%d\n", sg_big_buff); }

// The highest index in use + 1, 0 without devices; under sg_index_lock.
// Every index in the map is visited: devices removed in between leave gaps
// of any length.
int sg_end_index() {
  int end = 0;
  idr_for_each(
      &sg_index_idr,
      [](int id, void*, void* data) {
        int* e = static_cast<int*>(data);
        if (id >= *e) *e = id + 1;
        return 0;
      },
      &end);
  return end;
}

// Lines for every index up to the highest in use.
template <typename Line> int for_each_index(char* buf, int size, Line line) {
  int len = 0;
  spin_irqsave_guard guard(&sg_index_lock);
  int end = sg_end_index();
  for (int i = 0; i < end && len < size - 1; ++i) {
    auto* sdp = static_cast<sg_device*>(idr_lookup(&sg_index_idr, i));
    len += line(sdp && !sdp->detached ? sdp : nullptr, buf + len, size - len);
  }
  return len < size ? len : size - 1;
}

int devices_show(char* buf, int size) {
  return for_each_index(buf, size, [](sg_device* sdp, char* out, int left) {
    if (!sdp) return snprintf(out, static_cast<u32>(left), "-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\n");
    scsi_device* s = sdp->device;
    return snprintf(out, static_cast<u32>(left), "%u\t%u\t%u\t%u\t%d\t%d\t%d\t%u\t%d\n", s->host->host_no, s->channel,
                    s->id, s->lun, s->type, 1, s->queue_depth, s->device_busy, scsi_device_online(s) ? 1 : 0);
  });
}

int device_strs_show(char* buf, int size) {
  return for_each_index(buf, size, [](sg_device* sdp, char* out, int left) {
    if (!sdp) return snprintf(out, static_cast<u32>(left), "<no active device>\n");
    scsi_device* s = sdp->device;
    return snprintf(out, static_cast<u32>(left), "%8.8s\t%16.16s\t%4.4s\n", s->vendor, s->model, s->rev);
  });
}

// Text appended to a /proc buffer; a text that does not fit fills it to
// the last byte, which the caller takes as cut and asks again with more room.
struct proc_text {
  char* buf;
  int size;
  int len = 0;
  __attribute__((format(printf, 2, 3))) void add(const char* fmt, ...) {
    if (len >= size - 1) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + len, static_cast<u32>(size - len), fmt, ap);
    va_end(ap);
    len = n < 0 || n >= size - 1 - len ? size - 1 : len + n;
  }
};

void debug_request(proc_text* t, const sg_fd* sfp, const sg_request* srp) {
  const sg_io_hdr* hp = &srp->header;
  bool new_iface = hp->interface_id != 0;
  if (srp->res_used && new_iface && (hp->flags & SG_FLAG_MMAP_IO)) t->add("     mmap>> ");
  else if (srp->res_used) t->add("     rb>> ");
  else if (hp->info & (SG_INFO_DIRECT_IO | 0x4)) t->add("     dio>> ");
  else t->add("     ");
  t->add("%s", srp->done == 0 ? "act:" : srp->done == 1 ? "rcv:" : "fin:");
  t->add(" id=%d blen=%d", hp->pack_id, srp->data.bufflen);
  if (srp->done) {
    t->add(" dur=%d", hp->duration);
  } else {
    u32 timeout_ms = new_iface ? hp->timeout : jiffies_to_msecs(sfp->timeout);
    t->add(" t_o/elap=%d/%d", timeout_ms, now_ms() - srp->start_ms);
  }
  t->add("ms sgat=%d op=0x%02x\n", srp->data.k_use_sg, srp->opcode);
}

void debug_descriptors(proc_text* t, sg_device* sdp) {
  int k = 0;
  sg_fd* sfp;
  list_for_each_entry(sfp, &sdp->sfds, sfd_siblings) {
    spin_irqsave_guard guard(&sfp->rq_list_lock);
    t->add("   FD(%d): timeout=%dms bufflen=%d (res)sgat=%d low_dma=%d\n", ++k, jiffies_to_msecs(sfp->timeout),
           sfp->reserve.bufflen, sfp->reserve.k_use_sg, sfp->low_dma);
    t->add("   cmd_q=%d f_packid=%d k_orphan=%d closed=0\n", sfp->cmd_q, sfp->force_packid, sfp->keep_orphan);
    if (!sfp->headrp) t->add("     No requests active\n");
    for (const sg_request* srp = sfp->headrp; srp; srp = srp->nextrp) debug_request(t, sfp, srp);
  }
}

// Every device with open descriptors, each descriptor's settings and
// reserve, and its requests with the buffer they use.
int debug_show(char* buf, int size) {
  proc_text t = {buf, size};
  spin_irqsave_guard guard(&sg_index_lock);
  int end = sg_end_index();
  t.add("max_active_device=%d(origin 1)\n", end);
  t.add(" def_reserved_size=%d\n", sg_big_buff);
  for (int i = 0; i < end; ++i) {
    auto* sdp = static_cast<sg_device*>(idr_lookup(&sg_index_idr, i));
    if (!sdp || list_empty(&sdp->sfds)) continue;
    t.add(" >>> device=%s ", sdp->name);
    if (sdp->detached) {
      t.add("detached pending close ");
    } else {
      scsi_device* s = sdp->device;
      t.add("scsi%d chan=%d id=%d lun=%d   em=%d", s->host->host_no, s->channel, s->id, s->lun,
            s->host->hostt->emulated);
    }
    t.add(" sg_tablesize=%d excl=%d\n", sdp->sg_tablesize, sdp->exclude);
    debug_descriptors(&t, sdp);
  }
  return t.len;
}

const proc_text_ops sg_proc_version = {.show = version_show, .store = nullptr};
const proc_text_ops sg_proc_debug = {.show = debug_show, .store = nullptr};
const proc_text_ops sg_proc_device_hdr = {.show = device_hdr_show, .store = nullptr};
const proc_text_ops sg_proc_devices = {.show = devices_show, .store = nullptr};
const proc_text_ops sg_proc_device_strs = {.show = device_strs_show, .store = nullptr};
// A number (any base) written by a program: 0 or the parse error.
int number_from_user(u32 buffer, size_t count, unsigned long* out) {
  char text[24];
  if (count >= sizeof text) return -EINVAL;
  if (copy_from_user(text, buffer, static_cast<u32>(count))) return -EFAULT;
  text[count] = 0;
  return kstrtoul(text, 0, out);
}

bool may_tune() { return capable(CAP_SYS_ADMIN) && capable(CAP_SYS_RAWIO); }

ssize_t allow_dio_store(u32 buffer, size_t count) {
  if (!may_tune()) return -EACCES;
  unsigned long v;
  int err = number_from_user(buffer, count, &v);
  if (err) return err;
  sg_allow_dio = v ? 1 : 0;
  return static_cast<ssize_t>(count);
}

// The size also becomes the parameter's: opening takes the parameter
// whenever the two differ, so a size kept apart would be undone by the next
// open before any descriptor used it.
ssize_t def_reserved_store(u32 buffer, size_t count) {
  if (!may_tune()) return -EACCES;
  unsigned long v;
  int err = number_from_user(buffer, count, &v);
  if (err) return err;
  if (v > 1048576) return -ERANGE;
  sg_big_buff = def_reserved_size = static_cast<int>(v);
  return static_cast<ssize_t>(count);
}

const proc_text_ops sg_proc_allow_dio = {.show = allow_dio_show, .store = allow_dio_store};
const proc_text_ops sg_proc_def_reserved = {.show = def_reserved_show, .store = def_reserved_store};

void sg_proc_init() {
  if (!proc_mkdir("scsi/sg", nullptr)) return;
  proc_create_text("scsi/sg/allow_dio", 0644, &sg_proc_allow_dio);
  proc_create_text("scsi/sg/debug", 0444, &sg_proc_debug);
  proc_create_text("scsi/sg/def_reserved_size", 0644, &sg_proc_def_reserved);
  proc_create_text("scsi/sg/device_hdr", 0444, &sg_proc_device_hdr);
  proc_create_text("scsi/sg/devices", 0444, &sg_proc_devices);
  proc_create_text("scsi/sg/device_strs", 0444, &sg_proc_device_strs);
  proc_create_text("scsi/sg/version", 0444, &sg_proc_version);
}

const char* const sg_proc_files[] = {"allow_dio", "debug", "def_reserved_size", "device_hdr", "devices", "device_strs", "version"};

void sg_proc_cleanup() {
  char path[40];
  for (const char* name : sg_proc_files) {
    snprintf(path, sizeof path, "scsi/sg/%s", name);
    remove_proc_entry(path, nullptr);
  }
  remove_proc_entry("scsi/sg", nullptr);
}

bool sg_ready;

}  // namespace

int init_sg() {
  if (sg_ready) return 0;
  spin_lock_init(&sg_index_lock);
  idr_init(&sg_index_idr);
  if (def_reserved_size >= 0) sg_big_buff = def_reserved_size;
  else def_reserved_size = sg_big_buff;
  if (sg_scatter_elem_sz < 4096) sg_scatter_elem_sz = 4096;
  int rc = __register_chrdev(SCSI_GENERIC_MAJOR, 0, SG_MAX_DEVS, "sg", &sg_fops);
  if (rc < 0) return rc;
  device_class* cls = class_create(nullptr, "scsi_generic");
  if (IS_ERR(cls)) {
    __unregister_chrdev(SCSI_GENERIC_MAJOR, 0, SG_MAX_DEVS, "sg");
    return static_cast<int>(PTR_ERR(cls));
  }
  sg_sysfs_class = cls;
  INIT_LIST_HEAD(&sg_interface.node);
  scsi_register_interface(&sg_interface);
  sg_proc_init();
  sg_ready = true;
  return 0;
}

device_initcall(init_sg);

void exit_sg() {
  if (!sg_ready) return;
  sg_proc_cleanup();
  scsi_unregister_interface(&sg_interface);
  class_destroy(sg_sysfs_class);
  sg_sysfs_class = nullptr;
  __unregister_chrdev(SCSI_GENERIC_MAJOR, 0, SG_MAX_DEVS, "sg");
  idr_destroy(&sg_index_idr);
  sg_ready = false;
}

}  // namespace zelvo
