// usbfs: the device files through which programs reach any USB device.
// Each open file claims interfaces for the "usbfs" driver, runs synchronous
// control and bulk transfers and queues asynchronous URBs that it reaps
// later. All kernel memory pinned by usbfs users counts against one budget.
#include <zelvo/mm.h>
#include <asm/uaccess.h>
#include <zelvo/cdev.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/moduleparam.h>
#include <zelvo/notifier.h>
#include <zelvo/poll.h>
#include <zelvo/pid.h>
#include <zelvo/scatterlist.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include <zelvo/usbdevice_fs.h>

#include "usb_priv.h"

namespace zelvo {

u32 usbfs_memory_mb = 16;
module_param_named_full("usbcore.usbfs_memory_mb", usbcore_usbfs_memory_mb, usbfs_memory_mb, uint, 0644);

namespace {

constexpr u32 USB_DEVICE_MAJOR = 189, USB_DEVICE_MAX = 8192;
constexpr u32 MAX_USBFS_BUFFER = 2146483647;
constexpr u32 USBFS_XFER_MAX = 4096;
// Bulk data beyond one piece of this size goes through a scatter list of
// such pieces, when the controller takes lists: no large contiguous
// buffer is needed.
constexpr u32 USB_SG_SIZE = 16384;
constexpr s32 SI_ASYNCIO_CODE = -2;


// ---- State ----

struct usbfs_dev_state {
  list_head list;
  usb_device* dev;
  file* f;
  spinlock lock;
  list_head async_pending;
  list_head async_completed;
  waitqueue_head wait;
  u32 discsignr;
  struct pid* disc_pid;
  const cred* cred_;
  u32 disccontext;
  u32 ifclaimed;
  u32 secid;
  u32 disabled_bulk_eps;
};

struct usbfs_async {
  list_head asynclist;
  usbfs_dev_state* ps;
  struct pid* pid_;
  const cred* cred_;
  u32 signr;
  s32 ifnum;
  u32 userbuffer;
  u32 userurb;
  urb* u;
  u32 mem_usage;
  s32 status;
  u32 secid;
  u8 bulk_addr;
  u8 bulk_status;
};
constexpr u8 AS_CONTINUATION = 1, AS_UNLINK = 2;

cdev usb_device_cdev;
mutex usbfs_mutex;
spinlock usbfs_memory_lock;
u64 usbfs_memory_usage;

u64 usbfs_memory_limit() {
  return usbfs_memory_mb == 0 || usbfs_memory_mb > 2047 ? MAX_USBFS_BUFFER : u64{usbfs_memory_mb} * 1048576;
}

int usbfs_increase_memory_usage(u64 amount) {
  u32 flags = spin_lock_irqsave(&usbfs_memory_lock);
  bool over = usbfs_memory_usage + amount > usbfs_memory_limit();
  if (!over) usbfs_memory_usage += amount;
  spin_unlock_irqrestore(&usbfs_memory_lock, flags);
  return over ? -ENOMEM : 0;
}

void usbfs_decrease_memory_usage(u64 amount) {
  u32 flags = spin_lock_irqsave(&usbfs_memory_lock);
  usbfs_memory_usage -= amount;
  spin_unlock_irqrestore(&usbfs_memory_lock, flags);
}

bool connected(usbfs_dev_state* ps) { return !list_empty(&ps->list) && ps->dev->state != USB_STATE_NOTATTACHED; }

// ---- Asynchronous records ----

usbfs_async* alloc_async(int packets) {
  auto* as = static_cast<usbfs_async*>(kzalloc(sizeof(usbfs_async), GFP_KERNEL));
  if (!as) return nullptr;
  as->u = usb_alloc_urb(packets, GFP_KERNEL);
  if (!as->u) {
    kfree(as);
    return nullptr;
  }
  return as;
}

void free_async(usbfs_async* as) {
  if (as->pid_) put_pid(as->pid_);
  if (as->cred_) put_cred(as->cred_);
  if (scatterlist* sg = as->u->sg) {
    for (s32 i = 0; i < as->u->num_sgs; ++i)
      if (sg_page(&sg[i])) kfree(sg_virt(&sg[i]));
    kfree(sg);
  }
  kfree(as->u->transfer_buffer);
  kfree(as->u->setup_packet);
  usb_free_urb(as->u);
  usbfs_decrease_memory_usage(as->mem_usage);
  kfree(as);
}

// Splits len bytes of an URB over a scatter list of USB_SG_SIZE pieces,
// copying OUT data in from the program (user_out 0 for IN). On failure
// what was set up stays on the URB for free_async.
int alloc_sg_pieces(urb* u, u32 nents, u32 len, u32 user_out) {
  auto* sg = static_cast<scatterlist*>(kmalloc(nents * sizeof(scatterlist), GFP_KERNEL));
  if (!sg) return -ENOMEM;
  sg_init_table(sg, nents);
  u->sg = sg;
  u->num_sgs = static_cast<s32>(nents);
  for (u32 i = 0, at = 0; i < nents; ++i, at += USB_SG_SIZE) {
    u32 size = len - at < USB_SG_SIZE ? len - at : USB_SG_SIZE;
    void* piece = kmalloc(size, GFP_KERNEL);
    if (!piece) return -ENOMEM;
    sg_set_buf(&sg[i], piece, size);
    if (user_out && copy_from_user(piece, user_out + at, size)) return -EFAULT;
  }
  return 0;
}

// Copies the first len bytes held in the URB's pieces out to the program.
int copy_sg_to_user(u32 to, const urb* u, u32 len) {
  for (s32 i = 0; i < u->num_sgs && len; ++i, to += USB_SG_SIZE) {
    u32 size = len < USB_SG_SIZE ? len : USB_SG_SIZE;
    if (copy_to_user(to, sg_virt(&u->sg[i]), size)) return -EFAULT;
    len -= size;
  }
  return 0;
}

// Logs an asynchronous URB's start or end, with its data from the buffer
// or the scatter list.
void snoop_async(const urb* u, u32 userurb, u32 length, int status, snoop_when when, u32 datalen) {
  snoop_urb(u->dev, userurb, u->pipe, length, status, when, u->sg ? nullptr : u->transfer_buffer, datalen);
  if (u->sg) snoop_sg_data(u->sg, u->num_sgs, datalen);
}

void send_async_signal(u32 signr, s32 error, u32 addr, struct pid* p, const cred* c, u32 secid) {
  siginfo info{};
  info.si_signo = static_cast<s32>(signr);
  info.si_errno = error;
  info.si_code = SI_ASYNCIO_CODE;
  info._sifields._sigfault._addr = addr;
  kill_pid_info_as_cred(static_cast<int>(signr), &info, p, c, secid);
}

// Stops the queue of a bulk endpoint after a failed URB: the continuation
// URBs queued behind it are unlinked and further ones refused until a URB
// without the continuation flag starts a new transfer. Called and returns
// with ps->lock held.
void cancel_bulk_urbs(usbfs_dev_state* ps, u8 bulk_addr) {
  usbfs_async* as;
  list_for_each_entry(as, &ps->async_pending, asynclist) {
    if (as->bulk_addr != bulk_addr) continue;
    if (as->bulk_status != AS_CONTINUATION) return;
  }
  list_for_each_entry(as, &ps->async_pending, asynclist) {
    if (as->bulk_addr == bulk_addr && as->bulk_status == AS_CONTINUATION) as->bulk_status = AS_UNLINK;
  }
  ps->disabled_bulk_eps |= 1u << bulk_addr;
rescan:
  list_for_each_entry(as, &ps->async_pending, asynclist) {
    if (as->bulk_status != AS_UNLINK) continue;
    as->bulk_status = 0;
    urb* u = usb_get_urb(as->u);
    spin_unlock(&ps->lock);
    usb_unlink_urb(u);
    usb_free_urb(u);
    spin_lock(&ps->lock);
    goto rescan;
  }
}

void async_completed(urb* u) {
  auto* as = static_cast<usbfs_async*>(u->context);
  usbfs_dev_state* ps = as->ps;
  spin_lock(&ps->lock);
  list_move_tail(&as->asynclist, &ps->async_completed);
  as->status = u->status;
  u32 signr = as->signr;
  struct pid* p = nullptr;
  const cred* c = nullptr;
  if (signr) {
    p = get_pid(as->pid_);
    c = get_cred(as->cred_);
  }
  snoop(&u->dev->dev, "urb complete\n");
  bool in_data = usb_urb_dir_in(u) && u->actual_length;
  snoop_async(u, as->userurb, u->actual_length, u->status, COMPLETE, in_data ? u->actual_length : 0);
  if (as->bulk_addr && u->status < 0 && u->status != -ECONNRESET && u->status != -ENOENT)
    cancel_bulk_urbs(ps, as->bulk_addr);
  spin_unlock(&ps->lock);
  if (signr) {
    send_async_signal(signr, u->status, as->userurb, p, c, as->secid);
    put_pid(p);
    put_cred(c);
  }
  wake_up(&ps->wait);
}

// Kills every URB of the list, one at a time, the lock dropped around
// each kill.
void destroy_async(usbfs_dev_state* ps, list_head* list) {
  u32 flags = spin_lock_irqsave(&ps->lock);
  while (!list_empty(list)) {
    auto* as = list_entry(list->next, usbfs_async, asynclist);
    list_del_init(&as->asynclist);
    urb* u = usb_get_urb(as->u);
    spin_unlock_irqrestore(&ps->lock, flags);
    usb_kill_urb(u);
    usb_free_urb(u);
    flags = spin_lock_irqsave(&ps->lock);
  }
  spin_unlock_irqrestore(&ps->lock, flags);
}

void destroy_async_on_interface(usbfs_dev_state* ps, u32 ifnum) {
  list_head hitlist;
  INIT_LIST_HEAD(&hitlist);
  u32 flags = spin_lock_irqsave(&ps->lock);
  usbfs_async *as, *n;
  list_for_each_entry_safe(as, n, &ps->async_pending, asynclist) {
    if (as->ifnum == static_cast<s32>(ifnum)) list_move_tail(&as->asynclist, &hitlist);
  }
  spin_unlock_irqrestore(&ps->lock, flags);
  destroy_async(ps, &hitlist);
}

// ---- Interfaces and endpoints ----

int claimintf(usbfs_dev_state* ps, u32 ifnum) {
  if (ifnum >= 32) return -EINVAL;
  if (ps->ifclaimed & (1u << ifnum)) return 0;
  usb_interface* intf = usb_ifnum_to_if(ps->dev, ifnum);
  if (!intf) return -ENOENT;
  int err = usb_driver_claim_interface(&usbfs_driver, intf, ps);
  if (err == 0) ps->ifclaimed |= 1u << ifnum;
  return err;
}

int releaseintf(usbfs_dev_state* ps, u32 ifnum) {
  if (ifnum >= 32) return -EINVAL;
  usb_interface* intf = usb_ifnum_to_if(ps->dev, ifnum);
  if (!intf) return -ENOENT;
  if (!(ps->ifclaimed & (1u << ifnum))) return -EINVAL;
  ps->ifclaimed &= ~(1u << ifnum);
  usb_driver_release_interface(&usbfs_driver, intf);
  return 0;
}

int checkintf(usbfs_dev_state* ps, u32 ifnum) {
  if (ps->dev->state != USB_STATE_CONFIGURED) return -EHOSTUNREACH;
  if (ifnum >= 32) return -EINVAL;
  if (ps->ifclaimed & (1u << ifnum)) return 0;
  dev_printk(KERN_WARNING, &ps->dev->dev, "usbfs: process %d (%s) did not claim interface %u before use\n",
             get_current()->pid, get_current()->comm, ifnum);
  return claimintf(ps, ifnum);
}

int findintfep(usb_device* dev, u32 ep) {
  if (ep & ~0x8fu) return -EINVAL;
  usb_host_config* config = dev->actconfig;
  if (!config) return -ESRCH;
  for (u32 i = 0; i < config->desc.bNumInterfaces; ++i) {
    usb_interface* intf = config->interface[i];
    for (u32 j = 0; j < intf->num_altsetting; ++j) {
      usb_host_interface* alt = &intf->altsetting[j];
      for (u32 e = 0; e < alt->desc.bNumEndpoints; ++e)
        if (alt->endpoint[e].desc.bEndpointAddress == ep) return alt->desc.bInterfaceNumber;
    }
  }
  return -ENOENT;
}

int check_ctrlrecip(usbfs_dev_state* ps, u8 requesttype, u8 request, u16 index) {
  usb_device_state state = ps->dev->state;
  if (state != USB_STATE_UNAUTHENTICATED && state != USB_STATE_ADDRESS && state != USB_STATE_CONFIGURED)
    return -EHOSTUNREACH;
  if ((requesttype & USB_TYPE_MASK) == USB_TYPE_VENDOR) return 0;
  // A printer's GET_DEVICE_ID names interface and altsetting in wIndex.
  if (requesttype == 0xa1 && request == 0 && ps->dev->actconfig) {
    usb_host_interface* alt = usb_find_alt_setting(ps->dev->actconfig, index >> 8, index & 0xff);
    if (alt && alt->desc.bInterfaceClass == 7) index >>= 8;
  }
  index &= 0xff;
  int ret = 0;
  switch (requesttype & 0x1f) {
    case USB_RECIP_ENDPOINT:
      if ((index & ~USB_DIR_IN) == 0) return 0;
      ret = findintfep(ps->dev, index);
      if (ret >= 0) ret = checkintf(ps, static_cast<u32>(ret));
      break;
    case USB_RECIP_INTERFACE:
      ret = checkintf(ps, index);
      break;
    default:
      break;
  }
  return ret;
}

int find_and_check_ep(usbfs_dev_state* ps, u32 ep) {
  int ret = findintfep(ps->dev, ep);
  if (ret < 0) return ret;
  return checkintf(ps, static_cast<u32>(ret));
}

usb_host_endpoint* ep_to_host_endpoint(usb_device* dev, u8 ep) {
  return (ep & USB_DIR_IN ? dev->ep_in : dev->ep_out)[ep & USB_ENDPOINT_NUMBER_MASK];
}

// ---- Snooping ----

void snoop_control(usb_device* dev, u8 requesttype, u8 request, u16 value, u16 index, u16 length) {
  snoop(&dev->dev, "control urb: bRequestType=%02x bRequest=%02x wValue=%04x wIndex=%04x wLength=%04x\n",
        requesttype, request, value, index, length);
}

// A request's name in the snoop log; capability and disconnect-claim
// requests are not logged.
const char* request_name(u32 cmd) {
  switch (cmd) {
    case USBDEVFS_CONTROL: return "CONTROL";
    case USBDEVFS_BULK: return "BULK";
    case USBDEVFS_RESETEP: return "RESETEP";
    case USBDEVFS_RESET: return "RESET";
    case USBDEVFS_CLEAR_HALT: return "CLEAR_HALT";
    case USBDEVFS_GETDRIVER: return "GETDRIVER";
    case USBDEVFS_CONNECTINFO: return "CONNECTINFO";
    case USBDEVFS_SETINTERFACE: return "SETINTERFACE";
    case USBDEVFS_SETCONFIGURATION: return "SETCONFIGURATION";
    case USBDEVFS_SUBMITURB: return "SUBMITURB";
    case USBDEVFS_DISCARDURB: return "DISCARDURB";
    case USBDEVFS_REAPURB: return "REAPURB";
    case USBDEVFS_REAPURBNDELAY: return "REAPURBNDELAY";
    case USBDEVFS_DISCSIGNAL: return "DISCSIGNAL";
    case USBDEVFS_CLAIMINTERFACE: return "CLAIMINTERFACE";
    case USBDEVFS_RELEASEINTERFACE: return "RELEASEINTERFACE";
    case USBDEVFS_IOCTL: return "IOCTL";
    case USBDEVFS_CLAIM_PORT: return "CLAIM_PORT";
    case USBDEVFS_RELEASE_PORT: return "RELEASE_PORT";
    default: return nullptr;
  }
}

// ---- Synchronous transfers ----

int proc_control(usbfs_dev_state* ps, u32 arg) {
  usbdevfs_ctrltransfer ctrl;
  if (copy_from_user(&ctrl, arg, sizeof ctrl)) return -EFAULT;
  int ret = check_ctrlrecip(ps, ctrl.bRequestType, ctrl.bRequest, ctrl.wIndex);
  if (ret) return ret;
  if (ctrl.wLength > USBFS_XFER_MAX) return -EINVAL;
  u32 charge = PAGE_SIZE + sizeof(urb) + sizeof(usb_ctrlrequest);
  ret = usbfs_increase_memory_usage(charge);
  if (ret) return ret;
  void* tbuf = kmalloc(PAGE_SIZE, GFP_KERNEL);
  usb_device* dev = ps->dev;
  if (!tbuf) {
    ret = -ENOMEM;
    goto done;
  }
  snoop_control(dev, ctrl.bRequestType, ctrl.bRequest, ctrl.wValue, ctrl.wIndex, ctrl.wLength);
  {
    bool in = ctrl.bRequestType & USB_DIR_IN;
    if (in && ctrl.wLength && !access_ok(ctrl.data, ctrl.wLength)) {
      ret = -EINVAL;
      goto done;
    }
    if (!in && ctrl.wLength && copy_from_user(tbuf, ctrl.data, ctrl.wLength)) {
      ret = -EFAULT;
      goto done;
    }
    u32 pipe = in ? usb_rcvctrlpipe(dev, 0) : usb_sndctrlpipe(dev, 0);
    snoop_urb(dev, 0, pipe, ctrl.wLength, static_cast<int>(ctrl.timeout), SUBMIT, in ? nullptr : tbuf,
              in ? 0 : ctrl.wLength);
    usb_unlock_device(dev);
    ret = usb_control_msg(dev, pipe, ctrl.bRequest, ctrl.bRequestType, ctrl.wValue, ctrl.wIndex, tbuf, ctrl.wLength,
                          static_cast<int>(ctrl.timeout));
    usb_lock_device(dev);
    u32 moved = ret > 0 ? static_cast<u32>(ret) : 0;
    snoop_urb(dev, 0, pipe, moved, ret < 0 ? ret : 0, COMPLETE, in ? tbuf : nullptr, in ? moved : 0);
    if (in && ret > 0 && ctrl.wLength && copy_to_user(ctrl.data, tbuf, static_cast<u32>(ret))) ret = -EFAULT;
  }
  if (ret < 0 && ret != -EPIPE)
    dev_printk(KERN_DEBUG, &dev->dev, "usbfs: USBDEVFS_CONTROL failed cmd %s rqt %u rq %u len %u ret %d\n",
               get_current()->comm, ctrl.bRequestType, ctrl.bRequest, ctrl.wLength, ret);
done:
  kfree(tbuf);
  usbfs_decrease_memory_usage(charge);
  return ret;
}

int proc_bulk(usbfs_dev_state* ps, u32 arg) {
  usbdevfs_bulktransfer bulk;
  if (copy_from_user(&bulk, arg, sizeof bulk)) return -EFAULT;
  int ret = find_and_check_ep(ps, bulk.ep);
  if (ret) return ret;
  usb_device* dev = ps->dev;
  u8 epnum = bulk.ep & USB_ENDPOINT_NUMBER_MASK;
  u32 pipe = bulk.ep & USB_DIR_IN ? usb_rcvbulkpipe(dev, epnum) : usb_sndbulkpipe(dev, epnum);
  if (!usb_maxpacket(dev, pipe, !(bulk.ep & USB_DIR_IN))) return -EINVAL;
  if (bulk.len >= MAX_USBFS_BUFFER) return -EINVAL;
  u64 charge = u64{bulk.len} + sizeof(urb);
  ret = usbfs_increase_memory_usage(charge);
  if (ret) return ret;
  void* tbuf = kmalloc(bulk.len ? bulk.len : 1, GFP_KERNEL);
  int actual = 0;
  bool in = bulk.ep & USB_DIR_IN;
  if (!tbuf) {
    ret = -ENOMEM;
  } else if (in && bulk.len && !access_ok(bulk.data, bulk.len)) {
    ret = -EINVAL;
  } else if (!in && bulk.len && copy_from_user(tbuf, bulk.data, bulk.len)) {
    ret = -EFAULT;
  } else {
    snoop_urb(dev, 0, pipe, bulk.len, static_cast<int>(bulk.timeout), SUBMIT, in ? nullptr : tbuf, in ? 0 : bulk.len);
    usb_unlock_device(dev);
    ret = usb_bulk_msg(dev, pipe, tbuf, static_cast<int>(bulk.len), &actual, static_cast<int>(bulk.timeout));
    usb_lock_device(dev);
    snoop_urb(dev, 0, pipe, static_cast<u32>(actual), ret, COMPLETE, in ? tbuf : nullptr,
              in ? static_cast<u32>(actual) : 0);
    if (in && !ret && actual && copy_to_user(bulk.data, tbuf, static_cast<u32>(actual))) ret = -EFAULT;
  }
  kfree(tbuf);
  usbfs_decrease_memory_usage(charge);
  return ret ? ret : actual;
}

// ---- Asynchronous URBs ----

int proc_submiturb(usbfs_dev_state* ps, u32 arg) {
  usbdevfs_urb uurb;
  if (copy_from_user(&uurb, arg, sizeof uurb)) return -EFAULT;
  if (uurb.flags & ~(USBDEVFS_URB_PASSED | USBDEVFS_URB_BULK_CONTINUATION)) return -EINVAL;
  if (uurb.buffer_length > 0 && !uurb.buffer) return -EINVAL;
  usb_device* dev = ps->dev;
  s32 ifnum = -1;
  int ret;
  if (!(uurb.type == USBDEVFS_URB_TYPE_CONTROL && (uurb.endpoint & ~USB_DIR_IN) == 0)) {
    ret = findintfep(dev, uurb.endpoint);
    if (ret < 0) return ret;
    ifnum = ret;
    ret = checkintf(ps, static_cast<u32>(ifnum));
    if (ret) return ret;
  }
  usb_host_endpoint* ep = ep_to_host_endpoint(dev, uurb.endpoint);
  if (!ep) return -ENOENT;
  bool is_in = uurb.endpoint & USB_DIR_IN;
  u32 pipe_type;
  usb_ctrlrequest* dr = nullptr;
  usbdevfs_iso_packet_desc* isopkt = nullptr;
  int packets = 0;
  switch (uurb.type) {
    case USBDEVFS_URB_TYPE_CONTROL: {
      if (usb_endpoint_type(&ep->desc) != USB_ENDPOINT_XFER_CONTROL) return -EINVAL;
      if (uurb.buffer_length < 8) return -EINVAL;
      dr = static_cast<usb_ctrlrequest*>(kmalloc(sizeof *dr, GFP_KERNEL));
      if (!dr) return -ENOMEM;
      if (copy_from_user(dr, uurb.buffer, 8)) {
        ret = -EFAULT;
        goto error;
      }
      if (uurb.buffer_length < dr->wLength + 8) {
        ret = -EINVAL;
        goto error;
      }
      ret = check_ctrlrecip(ps, dr->bRequestType, dr->bRequest, dr->wIndex);
      if (ret) goto error;
      snoop_control(dev, dr->bRequestType, dr->bRequest, dr->wValue, dr->wIndex, dr->wLength);
      uurb.buffer_length = dr->wLength;
      uurb.buffer += 8;
      is_in = dr->wLength && (dr->bRequestType & USB_DIR_IN);
      uurb.endpoint = static_cast<u8>((uurb.endpoint & ~USB_DIR_IN) | (is_in ? USB_DIR_IN : 0));
      uurb.number_of_packets = 0;
      pipe_type = PIPE_CONTROL;
      break;
    }
    case USBDEVFS_URB_TYPE_BULK:
      switch (usb_endpoint_type(&ep->desc)) {
        case USB_ENDPOINT_XFER_CONTROL:
        case USB_ENDPOINT_XFER_ISOC:
          return -EINVAL;
        case USB_ENDPOINT_XFER_INT:
          pipe_type = PIPE_INTERRUPT;
          break;
        default:
          pipe_type = PIPE_BULK;
          break;
      }
      uurb.number_of_packets = 0;
      break;
    case USBDEVFS_URB_TYPE_INTERRUPT:
      if (!usb_endpoint_xfer_int(&ep->desc)) return -EINVAL;
      pipe_type = PIPE_INTERRUPT;
      uurb.number_of_packets = 0;
      break;
    case USBDEVFS_URB_TYPE_ISO: {
      if (uurb.number_of_packets < 1 || uurb.number_of_packets > 128) return -EINVAL;
      if (usb_endpoint_type(&ep->desc) != USB_ENDPOINT_XFER_ISOC) return -EINVAL;
      u32 size = sizeof(usbdevfs_iso_packet_desc) * static_cast<u32>(uurb.number_of_packets);
      isopkt = static_cast<usbdevfs_iso_packet_desc*>(kmalloc(size, GFP_KERNEL));
      if (!isopkt) return -ENOMEM;
      if (copy_from_user(isopkt, arg + sizeof uurb, size)) {
        ret = -EFAULT;
        goto error;
      }
      u32 total = 0;
      for (int i = 0; i < uurb.number_of_packets; ++i) {
        if (isopkt[i].length > 8192) {
          ret = -EINVAL;
          goto error;
        }
        total += isopkt[i].length;
      }
      uurb.buffer_length = static_cast<s32>(total);
      packets = uurb.number_of_packets;
      pipe_type = PIPE_ISOCHRONOUS;
      break;
    }
    default:
      return -EINVAL;
  }
  {
    if (static_cast<u32>(uurb.buffer_length) >= MAX_USBFS_BUFFER || uurb.buffer_length < 0) {
      ret = -EINVAL;
      goto error;
    }
    u32 len = static_cast<u32>(uurb.buffer_length);
    if (len && !access_ok(uurb.buffer, len)) {
      ret = -EFAULT;
      goto error;
    }
    u32 num_sgs = 0;
    if (pipe_type == PIPE_BULK) {
      u32 pieces = (len + USB_SG_SIZE - 1) / USB_SG_SIZE;
      if (pieces > 1 && pieces <= dev->bus->sg_tablesize) num_sgs = pieces;
    }
    usbfs_async* as = alloc_async(packets);
    if (!as) {
      ret = -ENOMEM;
      goto error;
    }
    u64 charge = u64{len} + sizeof(usbfs_async) + sizeof(urb) + (dr ? sizeof *dr : 0) +
                 u64{static_cast<u32>(packets)} * sizeof(usb_iso_packet_descriptor) +
                 u64{num_sgs} * sizeof(scatterlist);
    ret = usbfs_increase_memory_usage(charge);
    if (ret) {
      free_async(as);
      goto error;
    }
    as->mem_usage = static_cast<u32>(charge);
    urb* u = as->u;
    if (num_sgs) {
      ret = alloc_sg_pieces(u, num_sgs, len, is_in ? 0 : uurb.buffer);
      if (ret) {
        free_async(as);
        goto error;
      }
    } else if (len) {
      u->transfer_buffer = kmalloc(len, GFP_KERNEL);
      if (!u->transfer_buffer) {
        free_async(as);
        ret = -ENOMEM;
        goto error;
      }
      if (!is_in) {
        if (copy_from_user(u->transfer_buffer, uurb.buffer, len)) {
          free_async(as);
          ret = -EFAULT;
          goto error;
        }
      } else if (pipe_type == PIPE_ISOCHRONOUS) {
        memset(u->transfer_buffer, 0, len);
      }
    }
    u->dev = dev;
    u->pipe = pipe_type << 30 | __create_pipe(dev, uurb.endpoint & USB_ENDPOINT_NUMBER_MASK) |
              (is_in ? USB_DIR_IN : 0u);
    u->transfer_flags = (uurb.flags & USBDEVFS_URB_PASSED) | (is_in ? URB_DIR_IN : 0u);
    u->transfer_buffer_length = len;
    u->setup_packet = reinterpret_cast<u8*>(dr);
    dr = nullptr;
    u->start_frame = uurb.start_frame;
    u->number_of_packets = uurb.number_of_packets;
    if (pipe_type == PIPE_ISOCHRONOUS || (pipe_type == PIPE_INTERRUPT && dev->speed == USB_SPEED_HIGH)) {
      int b = ep->desc.bInterval ? ep->desc.bInterval - 1 : 0;
      u->interval = 1 << (b < 15 ? b : 15);
    } else {
      u->interval = ep->desc.bInterval;
    }
    u->context = as;
    u->complete = async_completed;
    for (u32 i = 0, off = 0; i < static_cast<u32>(packets); ++i) {
      u->iso_frame_desc[i].offset = off;
      u->iso_frame_desc[i].length = isopkt[i].length;
      off += isopkt[i].length;
    }
    kfree(isopkt);
    isopkt = nullptr;
    as->ps = ps;
    as->userurb = arg;
    as->userbuffer = is_in && len ? uurb.buffer : 0;
    as->signr = uurb.signr;
    as->ifnum = ifnum;
    as->pid_ = get_task_pid(get_current(), PIDTYPE_PID);
    as->cred_ = get_cred(current_cred());
    snoop_async(u, arg, len, 0, SUBMIT, is_in ? 0 : len);
    u32 flags = spin_lock_irqsave(&ps->lock);
    list_add_tail(&as->asynclist, &ps->async_pending);
    if (pipe_type == PIPE_BULK) {
      as->bulk_addr = static_cast<u8>((uurb.endpoint & USB_ENDPOINT_NUMBER_MASK) | (is_in ? 16 : 0));
      if (uurb.flags & USBDEVFS_URB_BULK_CONTINUATION) as->bulk_status = AS_CONTINUATION;
      else ps->disabled_bulk_eps &= ~(1u << as->bulk_addr);
      ret = ps->disabled_bulk_eps & (1u << as->bulk_addr) ? -EREMOTEIO : usb_submit_urb(u, GFP_ATOMIC);
      spin_unlock_irqrestore(&ps->lock, flags);
    } else {
      spin_unlock_irqrestore(&ps->lock, flags);
      ret = usb_submit_urb(u, GFP_KERNEL);
    }
    if (ret) {
      dev_printk(KERN_DEBUG, &dev->dev, "usbfs: usb_submit_urb returned %d\n", ret);
      snoop_urb(dev, arg, u->pipe, 0, ret, COMPLETE, nullptr, 0);
      flags = spin_lock_irqsave(&ps->lock);
      list_del_init(&as->asynclist);
      spin_unlock_irqrestore(&ps->lock, flags);
      free_async(as);
      return ret;
    }
    return 0;
  }
error:
  kfree(isopkt);
  kfree(dr);
  return ret;
}

int proc_unlinkurb(usbfs_dev_state* ps, u32 arg) {
  u32 flags = spin_lock_irqsave(&ps->lock);
  usbfs_async *found = nullptr, *as;
  list_for_each_entry(as, &ps->async_pending, asynclist) {
    if (as->userurb == arg) {
      found = as;
      break;
    }
  }
  if (!found) {
    spin_unlock_irqrestore(&ps->lock, flags);
    return -EINVAL;
  }
  urb* u = usb_get_urb(found->u);
  spin_unlock_irqrestore(&ps->lock, flags);
  usb_kill_urb(u);
  usb_free_urb(u);
  return 0;
}

usbfs_async* async_getcompleted(usbfs_dev_state* ps) {
  u32 flags = spin_lock_irqsave(&ps->lock);
  usbfs_async* as = nullptr;
  if (!list_empty(&ps->async_completed)) {
    as = list_entry(ps->async_completed.next, usbfs_async, asynclist);
    list_del_init(&as->asynclist);
  }
  spin_unlock_irqrestore(&ps->lock, flags);
  return as;
}

// Hands a completed URB's data and results back to the program's record.
int processcompl(usbfs_async* as) {
  urb* u = as->u;
  u32 arg = as->userurb;
  int ret = 0;
  if (as->userbuffer && u->actual_length) {
    u32 n = usb_pipeisoc(u->pipe) ? u->transfer_buffer_length : u->actual_length;
    if (u->num_sgs ? copy_sg_to_user(as->userbuffer, u, n) : copy_to_user(as->userbuffer, u->transfer_buffer, n))
      ret = -EFAULT;
  }
  if (put_user(as->status, arg + offsetof(usbdevfs_urb, status)) ||
      put_user(static_cast<s32>(u->actual_length), arg + offsetof(usbdevfs_urb, actual_length)) ||
      put_user(u->error_count, arg + offsetof(usbdevfs_urb, error_count)))
    ret = -EFAULT;
  if (usb_pipeisoc(u->pipe))
    for (int i = 0; i < u->number_of_packets; ++i) {
      u32 at = arg + sizeof(usbdevfs_urb) + static_cast<u32>(i) * sizeof(usbdevfs_iso_packet_desc);
      if (put_user(u->iso_frame_desc[i].actual_length, at + 4) ||
          put_user(static_cast<u32>(u->iso_frame_desc[i].status), at + 8))
        ret = -EFAULT;
    }
  return ret;
}

int proc_reapurb(usbfs_dev_state* ps, u32 arg, bool wait) {
  usbfs_async* as = async_getcompleted(ps);
  if (!as && wait) {
    usb_device* dev = ps->dev;
    usb_unlock_device(dev);
    int err = wait_event_interruptible(&ps->wait, [&] { return (as = async_getcompleted(ps)) != nullptr || !connected(ps); });
    usb_lock_device(dev);
    if (err) return -EINTR;
  }
  if (!as) return wait ? -ENODEV : (connected(ps) ? -EAGAIN : -ENODEV);
  int ret = processcompl(as);
  u32 userurb = as->userurb;
  free_async(as);
  if (put_user(userurb, arg) || ret) return -EFAULT;
  return 0;
}

// ---- Driver control ----

int proc_ioctl(usbfs_dev_state* ps, u32 arg) {
  usbdevfs_ioctl ctl;
  if (copy_from_user(&ctl, arg, sizeof ctl)) return -EFAULT;
  u32 code = static_cast<u32>(ctl.ioctl_code), size = (code >> 16) & 0x1fff;
  void* buf = nullptr;
  if (size) {
    buf = kzalloc(size, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    if ((code & 0x80000000u) && copy_from_user(buf, ctl.data, size)) {
      kfree(buf);
      return -EFAULT;
    }
  }
  int ret;
  usb_interface* intf = nullptr;
  if (!connected(ps)) ret = -ENODEV;
  else if (ps->dev->state != USB_STATE_CONFIGURED) ret = -EHOSTUNREACH;
  else if (!(intf = usb_ifnum_to_if(ps->dev, static_cast<u32>(ctl.ifno)))) ret = -EINVAL;
  else if (code == USBDEVFS_DISCONNECT) {
    if (intf->dev.driver) {
      usb_driver* driver = to_usb_driver(intf->dev.driver);
      usb_driver_release_interface(driver, intf);
      ret = 0;
    } else {
      ret = -ENODATA;
    }
  } else if (code == USBDEVFS_CONNECT) {
    ret = intf->dev.driver ? -EBUSY : device_attach(&intf->dev);
  } else {
    usb_driver* driver = intf->dev.driver ? to_usb_driver(intf->dev.driver) : nullptr;
    if (!driver || !driver->unlocked_ioctl) ret = -ENOTTY;
    else {
      ret = driver->unlocked_ioctl(intf, code, buf);
      if (ret == -ENOIOCTLCMD) ret = -ENOTTY;
    }
  }
  if (ret >= 0 && (code & 0x40000000u) && size && copy_to_user(ctl.data, buf, size)) ret = -EFAULT;
  kfree(buf);
  return ret;
}

int proc_disconnect_claim(usbfs_dev_state* ps, u32 arg) {
  auto* dc = static_cast<usbdevfs_disconnect_claim*>(kmalloc(sizeof(usbdevfs_disconnect_claim), GFP_KERNEL));
  if (!dc) return -ENOMEM;
  int ret = 0;
  usb_interface* intf = nullptr;
  if (copy_from_user(dc, arg, sizeof *dc)) ret = -EFAULT;
  else if (!(intf = usb_ifnum_to_if(ps->dev, dc->interface))) ret = -EINVAL;
  else if (intf->dev.driver) {
    usb_driver* driver = to_usb_driver(intf->dev.driver);
    dc->driver[sizeof dc->driver - 1] = 0;
    bool same = strncmp(dc->driver, driver->name, sizeof dc->driver) == 0;
    if ((dc->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !same) ret = -EBUSY;
    else if ((dc->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && same) ret = -EBUSY;
    else if (driver != &usbfs_driver) usb_driver_release_interface(driver, intf);
  }
  u32 ifnum = dc->interface;
  kfree(dc);
  return ret ? ret : claimintf(ps, ifnum);
}

int proc_getdriver(usbfs_dev_state* ps, u32 arg) {
  auto* gd = static_cast<usbdevfs_getdriver*>(kzalloc(sizeof(usbdevfs_getdriver), GFP_KERNEL));
  if (!gd) return -ENOMEM;
  int ret = 0;
  if (copy_from_user(&gd->interface, arg, sizeof gd->interface)) {
    ret = -EFAULT;
  } else {
    usb_interface* intf = usb_ifnum_to_if(ps->dev, gd->interface);
    if (!intf || !intf->dev.driver) ret = -ENODATA;
    else {
      strlcpy(gd->driver, intf->dev.driver->name, sizeof gd->driver);
      if (copy_to_user(arg, gd, sizeof *gd)) ret = -EFAULT;
    }
  }
  kfree(gd);
  return ret;
}

int proc_setconfig(usbfs_dev_state* ps, u32 arg) {
  s32 value;
  if (get_user(value, arg)) return -EFAULT;
  usb_device* dev = ps->dev;
  if (usb_host_config* actconfig = dev->actconfig) {
    for (u32 i = 0; i < actconfig->desc.bNumInterfaces; ++i) {
      usb_interface* intf = actconfig->interface[i];
      if (intf && intf->dev.driver) {
        dev_printk(KERN_WARNING, &dev->dev, "usbfs: interface %d claimed by %s while '%s' sets config #%d\n",
                   intf->cur_altsetting->desc.bInterfaceNumber, intf->dev.driver->name, get_current()->comm, value);
        return -EBUSY;
      }
    }
    if (actconfig->desc.bConfigurationValue == value) return usb_reset_configuration(dev);
  }
  return usb_set_configuration(dev, value);
}

int endpoint_request(usbfs_dev_state* ps, u32 arg, bool clear_halt) {
  u32 ep;
  if (get_user(ep, arg)) return -EFAULT;
  int ret = find_and_check_ep(ps, ep);
  if (ret) return ret;
  if (!clear_halt) {
    usb_reset_endpoint(ps->dev, ep);
    return 0;
  }
  u32 epnum = ep & USB_ENDPOINT_NUMBER_MASK;
  return usb_clear_halt(ps->dev, ep & USB_DIR_IN ? usb_rcvbulkpipe(ps->dev, epnum) : usb_sndbulkpipe(ps->dev, epnum));
}

// Claims or releases a port of a hub for this file.
int proc_port(usbfs_dev_state* ps, u32 arg, bool claim) {
  u32 portnum;
  if (get_user(portnum, arg)) return -EFAULT;
  if (!claim) return usb_hub_release_port(ps->dev, portnum, ps);
  int rc = usb_hub_claim_port(ps->dev, portnum, ps);
  if (rc == 0) snoop(&ps->dev->dev, "port %d claimed by process %d: %s\n", portnum, get_current()->pid, get_current()->comm);
  return rc;
}

long usbdev_do_ioctl(file* f, u32 cmd, u32 arg) {
  auto* ps = static_cast<usbfs_dev_state*>(f->private_data);
  if (!(f->f_mode & FM_WRITE)) return -EPERM;
  usb_device* dev = ps->dev;
  usb_lock_device(dev);
  if (!connected(ps)) {
    usb_unlock_device(dev);
    return -ENODEV;
  }
  if (const char* name = request_name(cmd)) snoop(&dev->dev, "%s: %s\n", __func__, name);
  long ret;
  switch (cmd) {
    case USBDEVFS_CONTROL: ret = proc_control(ps, arg); break;
    case USBDEVFS_BULK: ret = proc_bulk(ps, arg); break;
    case USBDEVFS_RESETEP: ret = endpoint_request(ps, arg, false); break;
    case USBDEVFS_CLEAR_HALT: ret = endpoint_request(ps, arg, true); break;
    case USBDEVFS_RESET: ret = usb_reset_device(dev); break;
    case USBDEVFS_GETDRIVER: ret = proc_getdriver(ps, arg); break;
    case USBDEVFS_CONNECTINFO: {
      usbdevfs_connectinfo ci{static_cast<u32>(dev->devnum), dev->speed == USB_SPEED_LOW, {}};
      ret = copy_to_user(arg, &ci, sizeof ci) ? -EFAULT : 0;
      break;
    }
    case USBDEVFS_SETINTERFACE: {
      usbdevfs_setinterface si;
      if (copy_from_user(&si, arg, sizeof si)) ret = -EFAULT;
      else if ((ret = checkintf(ps, si.interface)) == 0)
        ret = usb_set_interface(dev, static_cast<int>(si.interface), static_cast<int>(si.altsetting));
      break;
    }
    case USBDEVFS_SETCONFIGURATION: ret = proc_setconfig(ps, arg); break;
    case USBDEVFS_SUBMITURB: ret = proc_submiturb(ps, arg); break;
    case USBDEVFS_DISCARDURB: ret = proc_unlinkurb(ps, arg); break;
    case USBDEVFS_REAPURB: ret = proc_reapurb(ps, arg, true); break;
    case USBDEVFS_REAPURBNDELAY: ret = proc_reapurb(ps, arg, false); break;
    case USBDEVFS_DISCSIGNAL: {
      usbdevfs_disconnectsignal ds;
      if (copy_from_user(&ds, arg, sizeof ds)) ret = -EFAULT;
      else {
        ps->discsignr = ds.signr;
        ps->disccontext = ds.context;
        ret = 0;
      }
      break;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
      u32 ifnum;
      if (get_user(ifnum, arg)) ret = -EFAULT;
      else if (cmd == USBDEVFS_CLAIMINTERFACE) ret = claimintf(ps, ifnum);
      else if ((ret = releaseintf(ps, ifnum)) == 0) destroy_async_on_interface(ps, ifnum);
      break;
    }
    case USBDEVFS_IOCTL: ret = proc_ioctl(ps, arg); break;
    case USBDEVFS_CLAIM_PORT: ret = proc_port(ps, arg, true); break;
    case USBDEVFS_RELEASE_PORT: ret = proc_port(ps, arg, false); break;
    case USBDEVFS_GET_CAPABILITIES: {
      u32 caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      if (!dev->bus->no_stop_on_short) caps |= USBDEVFS_CAP_BULK_CONTINUATION;
      if (dev->bus->sg_tablesize) caps |= USBDEVFS_CAP_BULK_SCATTER_GATHER;
      ret = put_user(caps, arg) ? -EFAULT : 0;
      break;
    }
    case USBDEVFS_DISCONNECT_CLAIM: ret = proc_disconnect_claim(ps, arg); break;
    default: ret = -ENOTTY; break;
  }
  usb_unlock_device(dev);
  return ret;
}

s32 usbdev_ioctl(file* f, u32 cmd, u32 arg) { return static_cast<s32>(usbdev_do_ioctl(f, cmd, arg)); }

// ---- The file ----

int match_devt(device* dev, void* data) {
  return is_usb_device(dev) && dev->devt == *static_cast<u32*>(data);
}

int usbdev_open(inode* ino, file* f) {
  auto* ps = static_cast<usbfs_dev_state*>(kzalloc(sizeof(usbfs_dev_state), GFP_KERNEL));
  if (!ps) return -ENOMEM;
  usb_device* dev = nullptr;
  mutex_lock(&usbfs_mutex);
  if (MAJOR(ino->i_rdev) == USB_DEVICE_MAJOR) {
    u32 devt = ino->i_rdev;
    if (device* d = bus_find_device(&usb_bus_type, nullptr, &devt, match_devt)) dev = to_usb_device(d);
  }
  mutex_unlock(&usbfs_mutex);
  if (!dev) {
    kfree(ps);
    return -ENODEV;
  }
  usb_lock_device(dev);
  if (dev->state == USB_STATE_NOTATTACHED) {
    usb_unlock_device(dev);
    usb_put_dev(dev);
    kfree(ps);
    return -ENODEV;
  }
  ps->dev = dev;
  ps->f = f;
  spin_lock_init(&ps->lock);
  INIT_LIST_HEAD(&ps->async_pending);
  INIT_LIST_HEAD(&ps->async_completed);
  init_waitqueue_head(&ps->wait);
  ps->disc_pid = get_task_pid(get_current(), PIDTYPE_PID);
  ps->cred_ = get_cred(current_cred());
  list_add_tail(&ps->list, &dev->filelist);
  f->private_data = ps;
  snoop(&dev->dev, "opened by process %d: %s\n", get_current()->pid, get_current()->comm);
  usb_unlock_device(dev);
  return 0;
}

int usbdev_release(inode*, file* f) {
  auto* ps = static_cast<usbfs_dev_state*>(f->private_data);
  usb_device* dev = ps->dev;
  usb_lock_device(dev);
  usb_hub_release_all_ports(dev, ps);
  list_del_init(&ps->list);
  for (u32 ifnum = 0; ps->ifclaimed && ifnum < 32; ++ifnum)
    if (ps->ifclaimed & (1u << ifnum)) releaseintf(ps, ifnum);
  destroy_async(ps, &ps->async_pending);
  usb_unlock_device(dev);
  usb_put_dev(dev);
  put_pid(ps->disc_pid);
  put_cred(ps->cred_);
  while (usbfs_async* as = async_getcompleted(ps)) free_async(as);
  kfree(ps);
  return 0;
}

ssize_t usbdev_read(file* f, u32 buf, size_t nbytes, s64* ppos) {
  auto* ps = static_cast<usbfs_dev_state*>(f->private_data);
  usb_device* dev = ps->dev;
  ssize_t ret = 0;
  s64 pos = *ppos;
  usb_lock_device(dev);
  if (!connected(ps)) {
    ret = -ENODEV;
  } else if (pos < 0) {
    ret = -EINVAL;
  } else {
    if (pos < USB_DT_DEVICE_SIZE) {
      u32 len = static_cast<u32>(USB_DT_DEVICE_SIZE - pos);
      if (len > nbytes) len = static_cast<u32>(nbytes);
      if (copy_to_user(buf, reinterpret_cast<u8*>(&dev->descriptor) + pos, len)) {
        ret = -EFAULT;
        goto out;
      }
      *ppos += len;
      buf += len;
      nbytes -= len;
      ret += len;
    }
    s64 at = USB_DT_DEVICE_SIZE;
    for (u32 i = 0; nbytes && i < dev->descriptor.bNumConfigurations && dev->rawdescriptors; ++i) {
      const u8* raw = reinterpret_cast<const u8*>(dev->rawdescriptors[i]);
      if (!raw) break;
      u32 length = usb_le16(raw + 2);
      if (*ppos < at + length) {
        u32 alloclen = dev->config[i].desc.wTotalLength;
        u32 off = static_cast<u32>(*ppos - at);
        u32 len = length - off;
        if (len > nbytes) len = static_cast<u32>(nbytes);
        if (off < alloclen) {
          u32 copy = alloclen - off < len ? alloclen - off : len;
          if (copy_to_user(buf, raw + off, copy)) {
            ret = -EFAULT;
            goto out;
          }
        }
        *ppos += len;
        buf += len;
        nbytes -= len;
        ret += len;
      }
      at += length;
    }
  }
out:
  usb_unlock_device(dev);
  return ret;
}

// Device files seek as the devices listing does: to a position or by an
// offset, never from the end.
s64 usbdev_lseek(file* f, s64 offset, int whence) { return usb_device_lseek(f, offset, whence); }

u32 usbdev_poll(file* f, poll_table* wait) {
  auto* ps = static_cast<usbfs_dev_state*>(f->private_data);
  poll_wait(f, &ps->wait, wait);
  u32 mask = 0;
  if ((f->f_mode & FM_WRITE) && !list_empty(&ps->async_completed)) mask |= 0x0004;
  if (!connected(ps)) mask |= 0x0008 | 0x0010;
  return mask;
}

const file_operations usbdev_file_operations = {
    .owner = nullptr,
    .llseek = usbdev_lseek,
    .read = usbdev_read,
    .write = nullptr,
    .aio_read = nullptr,
    .aio_write = nullptr,
    .readdir = nullptr,
    .poll = usbdev_poll,
    .unlocked_ioctl = usbdev_ioctl,
    .compat_ioctl = nullptr,
    .mmap = nullptr,
    .open = usbdev_open,
    .flush = nullptr,
    .release = usbdev_release,
    .fsync = nullptr,
    .aio_fsync = nullptr,
    .fasync = nullptr,
};

// A device going away: its files lose it, their URBs die, and each gets
// its disconnect signal once.
void usbdev_remove(usb_device* udev) {
  while (!list_empty(&udev->filelist)) {
    auto* ps = list_entry(udev->filelist.next, usbfs_dev_state, list);
    destroy_async(ps, &ps->async_pending);
    wake_up_all(&ps->wait);
    list_del_init(&ps->list);
    if (ps->discsignr) send_async_signal(ps->discsignr, -EPIPE, ps->disccontext, ps->disc_pid, ps->cred_, ps->secid);
  }
}

int usbdev_notify(notifier_block*, u32 action, void* dev) {
  switch (action) {
    case USB_DEVICE_ADD: usbfs_conn_disc_event(); break;
    case USB_DEVICE_REMOVE:
      usbdev_remove(static_cast<usb_device*>(dev));
      usbfs_conn_disc_event();
      break;
    default: break;
  }
  return NOTIFY_OK;
}

notifier_block usbdev_nb = {.notifier_call = usbdev_notify, .next = nullptr, .priority = 0};

// The interface driver that claims carry; it never probes.
int driver_probe(usb_interface*, const usb_device_id*) { return -ENODEV; }

void driver_disconnect(usb_interface* intf) {
  auto* ps = static_cast<usbfs_dev_state*>(usb_get_intfdata(intf));
  if (!ps) return;
  u32 ifnum = intf->altsetting->desc.bInterfaceNumber;
  if (ifnum < 32) ps->ifclaimed &= ~(1u << ifnum);
  else dev_printk(KERN_WARNING, &intf->dev, "interface number %u out of range\n", ifnum);
  usb_set_intfdata(intf, nullptr);
  destroy_async_on_interface(ps, ifnum);
}

}  // namespace

usb_driver usbfs_driver = {
    .name = "usbfs",
    .probe = driver_probe,
    .disconnect = driver_disconnect,
    .unlocked_ioctl = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .reset_resume = nullptr,
    .pre_reset = nullptr,
    .post_reset = nullptr,
    .id_table = nullptr,
    .dynids = {},
    .drvwrap = {},
    .no_dynamic_id = false,
    .supports_autosuspend = false,
    .disable_hub_initiated_lpm = false,
    .soft_unbind = false,
};

int usb_devio_init() {
  mutex_init(&usbfs_mutex);
  spin_lock_init(&usbfs_memory_lock);
  dev_t first = MKDEV(USB_DEVICE_MAJOR, 0);
  int retval = register_chrdev_region(first, USB_DEVICE_MAX, "usb_device");
  if (retval) {
    printk(KERN_ERR "Unable to register minors for usb_device\n");
    return retval;
  }
  cdev_init(&usb_device_cdev, &usbdev_file_operations);
  retval = cdev_add(&usb_device_cdev, first, USB_DEVICE_MAX);
  if (retval) {
    printk(KERN_ERR "Unable to get usb_device major %d\n", USB_DEVICE_MAJOR);
    unregister_chrdev_region(first, USB_DEVICE_MAX);
    return retval;
  }
  usb_register_notify(&usbdev_nb);
  return 0;
}

void usb_devio_cleanup() {
  usb_unregister_notify(&usbdev_nb);
  cdev_del(&usb_device_cdev);
  unregister_chrdev_region(MKDEV(USB_DEVICE_MAJOR, 0), USB_DEVICE_MAX);
}

}  // namespace zelvo
