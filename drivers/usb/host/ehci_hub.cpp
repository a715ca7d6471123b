// The EHCI root hub: port status for the hub driver, port features, and the
// handover of full- and low-speed devices to the companion controller.
#include <zelvo/delay.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>

#include "ehci.h"

namespace zelvo {

namespace {

void __iomem* portsc_reg(ehci_hcd* ehci, int port) { return ehci_reg(ehci, EHCI_PORTSC + 4 * static_cast<u32>(port)); }

// Hands the port to the companion (or takes it back).
void set_owner(ehci_hcd* ehci, int port, u32 new_owner) {
  void __iomem* reg = portsc_reg(ehci, port);
  u32 port_status = ehci_readl(ehci, reg);
  if ((port_status & PORT_OWNER) == new_owner) return;
  port_status ^= PORT_OWNER;
  port_status &= ~(PORT_PE | PORT_RWC_BITS);
  ehci_writel(ehci, port_status, reg);
}

// Finishes a reset whose time is up: a device that the reset did not
// enable is not high speed and goes to the companion.
u32 check_reset_complete(ehci_hcd* ehci, int index, u32 port_status) {
  if (!(port_status & PORT_CONNECT)) return port_status;
  if (!(port_status & PORT_PE)) {
    dev_info(ehci_to_hcd(ehci)->self.controller, "port %d full speed --> companion\n", index + 1);
    port_status |= PORT_OWNER;
    port_status &= ~PORT_RWC_BITS;
    ehci_writel(ehci, port_status, portsc_reg(ehci, index));
    ehci->owned_ports |= 1u << index;
  }
  return port_status;
}

// GetPortStatus of a port in resume signalling: a remote wake-up seen
// here for the first time gets its 20 ms; once they are up the signalling
// ends and the port runs again, with a suspend change to report. 0, or
// the handshake's error when the port does not stop resuming.
int port_resume_status(ehci_hcd* ehci, int index, u32* temp) {
  usb_hcd* hcd = ehci_to_hcd(ehci);
  if (!ehci->reset_done[index]) {
    ehci->reset_done[index] = jiffies + msecs_to_jiffies(EHCI_RESUME_MSECS);
    ehci->resuming_ports |= 1u << index;
    usb_hcd_start_port_resume(&hcd->self, index);
    mod_timer(&hcd->rh_timer, ehci->reset_done[index]);
    return 0;
  }
  if (!time_after_eq(jiffies, ehci->reset_done[index])) return 0;
  ehci->suspended_ports &= ~(1u << index);
  ehci->port_c_suspend |= 1u << index;
  ehci->reset_done[index] = 0;
  usb_hcd_end_port_resume(&hcd->self, index);
  void __iomem* reg = portsc_reg(ehci, index);
  ehci_writel(ehci, *temp & ~(PORT_RWC_BITS | PORT_RESUME), reg);
  ehci->resuming_ports &= ~(1u << index);
  int retval = handshake(ehci, reg, PORT_RESUME, 0, 2000);
  if (retval) {
    dev_err(hcd->self.controller, "port %d resume error %d\n", index + 1, retval);
    return retval;
  }
  *temp &= ~(PORT_SUSPEND | PORT_RESUME | PORT_LS_MASK);
  return 0;
}

}  // namespace

int ehci_hub_status_data(usb_hcd* hcd, char* buf) {
  ehci_hcd* ehci = hcd_to_ehci(hcd);
  if (ehci->rh_state != 2) return 0;
  int ports = static_cast<int>(HCS_N_PORTS(ehci->hcs_params));
  u32 mask = PORT_CSC | PORT_PEC | PORT_OCC;
  if (ehci->ignore_oc) mask &= ~PORT_OCC;
  buf[0] = 0;
  if (ports > 7) buf[1] = 0;
  int status = 0;
  u32 flags = spin_lock_irqsave(&ehci->lock);
  // A port in resume signalling is polled until its time is up.
  bool resuming = ehci->resuming_ports != 0;
  for (int i = 0; i < ports; ++i) {
    u32 temp = ehci_readl(ehci, portsc_reg(ehci, i));
    if (temp & PORT_OWNER) continue;
    bool deadline_passed = ehci->reset_done[i] && time_after_eq(jiffies, ehci->reset_done[i]);
    if ((temp & mask) || (ehci->port_c_reset & (1u << i)) || (ehci->port_c_suspend & (1u << i)) ||
        deadline_passed) {
      if (i < 7) buf[0] = static_cast<char>(buf[0] | (1 << (i + 1)));
      else buf[1] = static_cast<char>(buf[1] | (1 << (i - 7)));
      status = 1;
    }
  }
  if (resuming) mod_timer(&hcd->rh_timer, jiffies + msecs_to_jiffies(25));
  spin_unlock_irqrestore(&ehci->lock, flags);
  return status || resuming ? (ports > 7 ? 2 : 1) : 0;
}

int ehci_hub_control(usb_hcd* hcd, u16 typeReq, u16 wValue, u16 wIndex, char* buf, u16 wLength) {
  ehci_hcd* ehci = hcd_to_ehci(hcd);
  int ports = static_cast<int>(HCS_N_PORTS(ehci->hcs_params));
  int index = (wIndex & 0xff) - 1;
  int retval = 0;
  u32 flags = spin_lock_irqsave(&ehci->lock);
  void __iomem* reg = index >= 0 && index < ports ? portsc_reg(ehci, index) : nullptr;
  switch (typeReq) {
    case ClearHubFeature:
      if (wValue > 1) goto error;
      break;
    case ClearPortFeature: {
      if (!reg) goto error;
      u32 temp = ehci_readl(ehci, reg);
      temp &= ~PORT_RWC_BITS;
      switch (wValue) {
        case USB_PORT_FEAT_ENABLE: ehci_writel(ehci, temp & ~PORT_PE, reg); break;
        case USB_PORT_FEAT_C_ENABLE: ehci_writel(ehci, temp | PORT_PEC, reg); break;
        case USB_PORT_FEAT_SUSPEND:
          if (temp & PORT_RESET) goto error;
          if (!(temp & PORT_SUSPEND)) break;
          if (!(temp & PORT_PE)) goto error;
          // Resume signalling; GetPortStatus ends it once its time is up.
          ehci_writel(ehci, (temp & ~PORT_WAKE_BITS) | PORT_RESUME, reg);
          ehci->reset_done[index] = jiffies + msecs_to_jiffies(EHCI_RESUME_MSECS);
          break;
        case USB_PORT_FEAT_C_SUSPEND: ehci->port_c_suspend &= ~(1u << index); break;
        case USB_PORT_FEAT_POWER: ehci_writel(ehci, temp & ~PORT_POWER, reg); break;
        case USB_PORT_FEAT_C_CONNECTION: ehci_writel(ehci, temp | PORT_CSC, reg); break;
        case USB_PORT_FEAT_C_OVER_CURRENT: ehci_writel(ehci, temp | PORT_OCC, reg); break;
        case USB_PORT_FEAT_C_RESET: ehci->port_c_reset &= ~(1u << index); break;
        default: goto error;
      }
      ehci_readl(ehci, ehci_reg(ehci, EHCI_USBCMD));
      break;
    }
    case GetHubDescriptor: {
      u8 desc[9] = {9, USB_DT_HUB, static_cast<u8>(ports), 0, 0, 10, 0, 0, 0xff};
      // Per-port power switching and over-current protection.
      usb_put_le16(desc + 3, 0x0008 | 0x0001);
      memcpy(buf, desc, 9);
      retval = 9;
      break;
    }
    case GetHubStatus:
      memset(buf, 0, 4);
      retval = 4;
      break;
    case GetPortStatus: {
      if (!reg) goto error;
      u32 temp = ehci_readl(ehci, reg);
      u16 status = 0, change = 0;
      if (temp & PORT_CSC) change |= USB_PORT_STAT_C_CONNECTION;
      if (temp & PORT_PEC) change |= USB_PORT_STAT_C_ENABLE;
      if ((temp & PORT_OCC) && !ehci->ignore_oc) {
        change |= USB_PORT_STAT_C_OVERCURRENT;
        // The port powered itself off; power comes back once it is cleared.
        if (temp & PORT_POWER) {
          ehci_writel(ehci, (temp & ~PORT_RWC_BITS) & ~PORT_POWER, reg);
          temp = ehci_readl(ehci, reg);
        }
      }
      if (temp & PORT_RESUME) {
        retval = port_resume_status(ehci, index, &temp);
        if (retval) goto error;
      }
      if ((temp & PORT_RESET) && ehci->reset_done[index] && time_after_eq(jiffies, ehci->reset_done[index])) {
        ehci->port_c_reset |= 1u << index;
        ehci->reset_done[index] = 0;
        ehci->resuming_ports &= ~(1u << index);
        ehci_writel(ehci, temp & ~(PORT_RWC_BITS | PORT_RESET), reg);
        retval = handshake(ehci, reg, PORT_RESET, 0, 1000);
        if (retval != 0) {
          dev_err(hcd->self.controller, "port %d reset error %d\n", wIndex, retval);
          goto error;
        }
        temp = check_reset_complete(ehci, index, ehci_readl(ehci, reg));
      }
      // A port the user dedicated to the companion hands its device over.
      if ((temp & PORT_CONNECT) && !(temp & PORT_OWNER) && (ehci->companion_ports & (1u << index))) {
        set_owner(ehci, index, PORT_OWNER);
        temp = ehci_readl(ehci, reg);
      }
      if (ehci->port_c_reset & (1u << index)) change |= USB_PORT_STAT_C_RESET;
      if (!(temp & (PORT_RESUME | PORT_RESET))) {
        ehci->reset_done[index] = 0;
        ehci->resuming_ports &= ~(1u << index);
      }
      if ((temp & PORT_CONNECT) && !(temp & PORT_OWNER)) {
        status |= USB_PORT_STAT_CONNECTION;
        if (PORT_USB11(temp)) status |= USB_PORT_STAT_LOW_SPEED;
        else status |= USB_PORT_STAT_HIGH_SPEED;
      }
      if (temp & PORT_PE) status |= USB_PORT_STAT_ENABLE;
      if (temp & (PORT_SUSPEND | PORT_RESUME)) {
        status |= USB_PORT_STAT_SUSPEND;
      } else if (ehci->suspended_ports & (1u << index)) {
        // The port left suspend without a resume timed here (a reset,
        // a disconnect): that is a suspend change too while it is enabled.
        ehci->suspended_ports &= ~(1u << index);
        ehci->resuming_ports &= ~(1u << index);
        ehci->reset_done[index] = 0;
        if (temp & PORT_PE) ehci->port_c_suspend |= 1u << index;
        usb_hcd_end_port_resume(&hcd->self, index);
      }
      if (ehci->port_c_suspend & (1u << index)) change |= USB_PORT_STAT_C_SUSPEND;
      if ((temp & PORT_OC) && !ehci->ignore_oc) status |= USB_PORT_STAT_OVERCURRENT;
      if (temp & PORT_RESET) status |= USB_PORT_STAT_RESET;
      if (temp & PORT_POWER) status |= USB_PORT_STAT_POWER;
      usb_put_le16(reinterpret_cast<u8*>(buf), status);
      usb_put_le16(reinterpret_cast<u8*>(buf) + 2, change);
      retval = 4;
      break;
    }
    case SetHubFeature:
      if (wValue > 1) goto error;
      break;
    case SetPortFeature: {
      if (!reg) goto error;
      u32 temp = ehci_readl(ehci, reg) & ~PORT_RWC_BITS;
      if (temp & PORT_OWNER) break;
      switch (wValue) {
        case USB_PORT_FEAT_SUSPEND:
          if (!(temp & PORT_PE) || (temp & PORT_RESET)) goto error;
          // A disconnect or over-current wakes the port; a connect cannot
          // happen on a port with a device.
          ehci_writel(ehci, (temp & ~PORT_WKCONN_E) | PORT_SUSPEND | PORT_WKDISC_E | PORT_WKOC_E, reg);
          ehci->suspended_ports |= 1u << index;
          break;
        case USB_PORT_FEAT_POWER: ehci_writel(ehci, temp | PORT_POWER, reg); break;
        case USB_PORT_FEAT_RESET:
          if (temp & PORT_RESUME) goto error;
          // A low-speed device goes straight to the companion.
          if ((temp & (PORT_PE | PORT_CONNECT)) == PORT_CONNECT && PORT_USB11(temp)) {
            dev_info(hcd->self.controller, "port %d low speed --> companion\n", wIndex);
            temp |= PORT_OWNER;
            ehci->owned_ports |= 1u << index;
          } else {
            temp |= PORT_RESET;
            temp &= ~PORT_PE;
            ehci->reset_done[index] = jiffies + msecs_to_jiffies(50);
          }
          ehci_writel(ehci, temp, reg);
          break;
        case USB_PORT_FEAT_TEST: {
          // Electrical test mode: the schedules stop, every other enabled
          // port is suspended so that it keeps quiet, the controller halts
          // and only then does the port take its test selector.
          u32 selector = wIndex >> 8;
          if (selector < 1 || selector > 5) goto error;
          spin_unlock_irqrestore(&ehci->lock, flags);
          ehci_quiesce(ehci);
          for (int port = ports; port-- > 0;) {
            void __iomem* other = portsc_reg(ehci, port);
            u32 value = ehci_readl(ehci, other) & ~PORT_RWC_BITS;
            if (value & PORT_PE) ehci_writel(ehci, value | PORT_SUSPEND, other);
          }
          ehci_halt(ehci);
          temp = ehci_readl(ehci, reg) & ~PORT_RWC_BITS;
          ehci_writel(ehci, temp | (selector << 16), reg);
          flags = spin_lock_irqsave(&ehci->lock);
          break;
        }
        default: goto error;
      }
      ehci_readl(ehci, ehci_reg(ehci, EHCI_USBCMD));
      break;
    }
    default:
    error:
      retval = -EPIPE;
  }
  spin_unlock_irqrestore(&ehci->lock, flags);
  (void)wLength;
  return retval;
}

namespace {

ehci_hcd* ehci_of(device* dev) { return hcd_to_ehci(static_cast<usb_hcd*>(dev_get_drvdata(dev))); }

// "companion": the ports the user dedicated to the companion controller,
// one number a line; writing n dedicates port n, -n gives it back.
long show_companion(device* dev, device_attribute*, char* buf) {
  ehci_hcd* ehci = ehci_of(dev);
  int ports = static_cast<int>(HCS_N_PORTS(ehci->hcs_params));
  long n = 0;
  for (int i = 0; i < ports; ++i)
    if (ehci->companion_ports & (1u << i)) n += snprintf(buf + n, static_cast<size_t>(PAGE_SIZE - n), "%d\n", i + 1);
  return n;
}

long store_companion(device* dev, device_attribute*, const char* buf, size_t count) {
  ehci_hcd* ehci = ehci_of(dev);
  int portnum = 0;
  if (sscanf(buf, "%d", &portnum) != 1) return -EINVAL;
  u32 new_owner = PORT_OWNER;
  if (portnum < 0) {
    portnum = -portnum;
    new_owner = 0;
  }
  if (portnum <= 0 || portnum > static_cast<int>(HCS_N_PORTS(ehci->hcs_params))) return -ENOENT;
  u32 flags = spin_lock_irqsave(&ehci->lock);
  if (new_owner) ehci->companion_ports |= 1u << (portnum - 1);
  else ehci->companion_ports &= ~(1u << (portnum - 1));
  set_owner(ehci, portnum - 1, new_owner);
  spin_unlock_irqrestore(&ehci->lock, flags);
  return static_cast<long>(count);
}

}  // namespace

device_attribute ehci_dev_attr_companion = {{"companion", 0644}, show_companion, store_companion};

void ehci_check_remote_wakeup(ehci_hcd* ehci) {
  usb_hcd* hcd = ehci_to_hcd(ehci);
  for (int i = static_cast<int>(HCS_N_PORTS(ehci->hcs_params)); i-- > 0;) {
    u32 temp = ehci_readl(ehci, portsc_reg(ehci, i));
    if (temp & PORT_OWNER) continue;
    bool woken = (temp & (PORT_RESUME | PORT_SUSPEND)) != PORT_SUSPEND;
    if (!(ehci->suspended_ports & (1u << i)) || !woken || !(temp & PORT_PE) || ehci->reset_done[i]) continue;
    // USB 2.0 gives the resume signalling at least 20 ms; 25 leave room.
    ehci->reset_done[i] = jiffies + msecs_to_jiffies(25);
    ehci->resuming_ports |= 1u << i;
    usb_hcd_start_port_resume(&hcd->self, i);
    mod_timer(&hcd->rh_timer, ehci->reset_done[i]);
  }
}

void ehci_relinquish_port(usb_hcd* hcd, int portnum) {
  ehci_hcd* ehci = hcd_to_ehci(hcd);
  if (ehci->owned_ports & (1u << (portnum - 1))) set_owner(ehci, portnum - 1, PORT_OWNER);
}

int ehci_port_handed_over(usb_hcd* hcd, int portnum) {
  ehci_hcd* ehci = hcd_to_ehci(hcd);
  if (portnum < 1 || portnum > static_cast<int>(HCS_N_PORTS(ehci->hcs_params))) return 0;
  u32 temp = ehci_readl(ehci, portsc_reg(ehci, portnum - 1));
  return (temp & PORT_OWNER) != 0;
}

}  // namespace zelvo
