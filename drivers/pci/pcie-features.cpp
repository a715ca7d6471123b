// Optional PCI Express and PCI-X features: payload and read request sizes
// and their tuning over a hierarchy, ARI forwarding, access control,
// latency tolerance reporting, buffer flush/fill, ID-based ordering and
// the PCI-X maximum memory read byte count.
#include <zelvo/bug.h>
#include <zelvo/panic.h>
#include <zelvo/errno.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>

#include "pci_internal.h"

namespace zelvo {

bool pci_acs_enable;

namespace {

constexpr u32 PCI_EXP_DEVCAP2_ARI = 0x20, PCI_EXP_DEVCAP2_LTR = 0x800, PCI_EXP_OBFF_MSG = 0x40000,
              PCI_EXP_OBFF_WAKE = 0x80000;
constexpr u16 PCI_EXP_DEVCTL2_ARI = 0x20, PCI_EXP_IDO_REQ_EN = 0x100, PCI_EXP_IDO_CMP_EN = 0x200,
              PCI_EXP_LTR_EN = 0x400, PCI_EXP_OBFF_MSGA_EN = 0x2000, PCI_EXP_OBFF_MSGB_EN = 0x4000,
              PCI_EXP_OBFF_WAKE_EN = 0x6000;
constexpr u16 PCI_EXP_DEVCTL_PAYLOAD = 0x00e0, PCI_EXP_DEVCTL_READRQ = 0x7000;
constexpr int PCI_EXT_CAP_ID_ACS = 0x0d, PCI_EXT_CAP_ID_ARI = 0x0e, PCI_EXT_CAP_ID_LTR = 0x18;
constexpr u16 PCI_ACS_SV = 0x01, PCI_ACS_RR = 0x04, PCI_ACS_CR = 0x08, PCI_ACS_UF = 0x10, PCI_ACS_EC = 0x20,
              PCI_ACS_DT = 0x40;
constexpr int PCI_X_STATUS = 4;
constexpr u16 PCI_X_CMD_MAX_READ = 0x000c;
constexpr u32 PCI_X_STATUS_MAX_READ = 0x00600000;

int pci_pcie_type(const pci_dev* dev) { return (dev->pcie_flags >> 4) & 0xf; }

// The code of a power of two from 128 to 4096 bytes (log2 - 7), or -1.
int size_code(int bytes, int min, int max) {
  if (bytes < min || bytes > max || (bytes & (bytes - 1))) return -1;
  int code = 0;
  while ((min << code) < bytes) ++code;
  return code;
}

int cap_read_word(pci_dev* dev, int where, u16* v) {
  *v = 0;
  if (!dev->pcie_cap) return -EINVAL;
  return pci_read_config_word(dev, dev->pcie_cap + where, v);
}

u32 devcap2(pci_dev* dev) {
  u32 v = 0;
  if (dev->pcie_cap) pci_read_config_dword(dev, dev->pcie_cap + PCI_EXP_DEVCAP2, &v);
  return v;
}

void devctl2_update(pci_dev* dev, u16 clear, u16 set) {
  u16 v = 0;
  cap_read_word(dev, PCI_EXP_DEVCTL2, &v);
  pci_write_config_word(dev, dev->pcie_cap + PCI_EXP_DEVCTL2, static_cast<u16>((v & ~clear) | set));
}

int pcie_find_smpss(pci_dev* dev, void* data) {
  auto* smpss = static_cast<u8*>(data);
  if (!dev->is_pcie) return 0;
  // A hot-added device may support only 128 bytes.
  if (dev->is_hotplug_bridge &&
      (dev->bus->devices.next == &dev->bus->devices || dev->bus->devices.next != dev->bus->devices.prev ||
       (dev->bus->self && pci_pcie_type(dev->bus->self) != PCI_EXP_TYPE_ROOT_PORT)))
    *smpss = 0;
  if (*smpss > dev->pcie_mpss) *smpss = dev->pcie_mpss;
  return 0;
}

void pcie_write_mps(pci_dev* dev, int mps) {
  if (pcie_bus_config == PCIE_BUS_PERFORMANCE) {
    mps = 128 << dev->pcie_mpss;
    if (pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT && dev->bus->self) {
      int above = pcie_get_mps(dev->bus->self);
      if (above < mps) mps = above;
    }
  }
  if (pcie_set_mps(dev, mps)) dev_err(&dev->dev, "Failed attempting to set the MPS\n");
}

void pcie_write_mrrs(pci_dev* dev) {
  if (pcie_bus_config != PCIE_BUS_PERFORMANCE) return;
  int mrrs = pcie_get_mps(dev);
  while (mrrs != pcie_get_readrq(dev) && mrrs >= 128) {
    if (!pcie_set_readrq(dev, mrrs)) break;
    dev_warn(&dev->dev, "Failed attempting to set the MRRS\n");
    mrrs /= 2;
  }
  if (mrrs < 128)
    dev_err(&dev->dev,
            "MRRS was unable to be configured with a safe value.  If problems are experienced, try running with "
            "pci=pcie_bus_safe.\n");
}

int pcie_bus_configure_set(pci_dev* dev, void* data) {
  if (!dev->is_pcie) return 0;
  int mps = 128 << *static_cast<u8*>(data);
  int orig_mps = pcie_get_mps(dev);
  pcie_write_mps(dev, mps);
  pcie_write_mrrs(dev);
  dev_info(&dev->dev, "PCI-E Max Payload Size set to %4d/%4d (was %4d), Max Read Rq %4d\n", pcie_get_mps(dev),
           128 << dev->pcie_mpss, orig_mps, pcie_get_readrq(dev));
  return 0;
}

}  // namespace

int pci_find_next_ext_capability(pci_dev* dev, int start, int cap) {
  if (dev->cfg_size <= 256) return 0;
  int pos = start ? start : 256;
  // At most as many headers as fit in the extended space: a list that
  // points back into itself ends.
  int ttl = (4096 - 256) / 8;
  u32 header = 0;
  if (pci_read_config_dword(dev, pos, &header) || !header) return 0;
  while (ttl-- > 0) {
    if (header == 0xffffffff) return 0;
    if (static_cast<int>(header & 0xffff) == cap && pos != start) return pos;
    pos = static_cast<int>(header >> 20) & 0xffc;
    if (pos < 256 || pci_read_config_dword(dev, pos, &header)) return 0;
  }
  return 0;
}

int pci_find_ext_capability(pci_dev* dev, int cap) { return pci_find_next_ext_capability(dev, 0, cap); }

int pci_ext_cfg_avail(pci_dev*) { return 1; }

int pcie_get_mps(pci_dev* dev) {
  u16 ctl = 0;
  cap_read_word(dev, PCI_EXP_DEVCTL, &ctl);
  return 128 << ((ctl & PCI_EXP_DEVCTL_PAYLOAD) >> 5);
}

int pcie_set_mps(pci_dev* dev, int mps) {
  int code = size_code(mps, 128, 4096);
  if (code < 0 || code > dev->pcie_mpss || !dev->pcie_cap) return -EINVAL;
  u16 ctl = 0;
  cap_read_word(dev, PCI_EXP_DEVCTL, &ctl);
  ctl = static_cast<u16>((ctl & ~PCI_EXP_DEVCTL_PAYLOAD) | code << 5);
  return pci_write_config_word(dev, dev->pcie_cap + PCI_EXP_DEVCTL, ctl);
}

int pcie_get_readrq(pci_dev* dev) {
  u16 ctl = 0;
  cap_read_word(dev, PCI_EXP_DEVCTL, &ctl);
  return 128 << ((ctl & PCI_EXP_DEVCTL_READRQ) >> 12);
}

int pcie_set_readrq(pci_dev* dev, int rq) {
  if (size_code(rq, 128, 4096) < 0 || !dev->pcie_cap) return -EINVAL;
  // Under the performance policy a request never exceeds the payload size.
  if (pcie_bus_config == PCIE_BUS_PERFORMANCE) {
    int mps = pcie_get_mps(dev);
    if (mps < rq) rq = mps;
  }
  u16 ctl = 0;
  cap_read_word(dev, PCI_EXP_DEVCTL, &ctl);
  ctl = static_cast<u16>((ctl & ~PCI_EXP_DEVCTL_READRQ) | size_code(rq, 128, 4096) << 12);
  return pci_write_config_word(dev, dev->pcie_cap + PCI_EXP_DEVCTL, ctl);
}

void pcie_bus_configure_settings(pci_bus* bus, u8 mpss) {
  if (!bus->self || !bus->self->is_pcie) return;
  if (pcie_bus_config == PCIE_BUS_TUNE_OFF) return;
  u8 smpss = mpss;
  if (pcie_bus_config == PCIE_BUS_PEER2PEER) smpss = 0;
  if (pcie_bus_config == PCIE_BUS_SAFE) {
    pcie_find_smpss(bus->self, &smpss);
    pci_walk_bus(bus, pcie_find_smpss, &smpss);
  }
  pcie_bus_configure_set(bus->self, &smpss);
  pci_walk_bus(bus, pcie_bus_configure_set, &smpss);
}

void pci_configure_ari(pci_dev* dev) {
  if (pcie_ari_disabled || !dev->is_pcie || dev->devfn) return;
  pci_dev* bridge = dev->bus->self;
  if (!bridge || !(devcap2(bridge) & PCI_EXP_DEVCAP2_ARI)) return;
  if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI)) {
    devctl2_update(bridge, 0, PCI_EXP_DEVCTL2_ARI);
    bridge->ari_enabled = 1;
  } else {
    devctl2_update(bridge, PCI_EXP_DEVCTL2_ARI, 0);
    bridge->ari_enabled = 0;
  }
}

void pci_request_acs() { pci_acs_enable = true; }

void pci_enable_acs(pci_dev* dev) {
  if (!pci_acs_enable || dev->cfg_size <= 256) return;
  int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS);
  if (!pos) return;
  u16 cap = 0, ctrl = 0;
  pci_read_config_word(dev, pos + 4, &cap);
  pci_read_config_word(dev, pos + 6, &ctrl);
  ctrl = static_cast<u16>(ctrl | (cap & (PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF)));
  pci_write_config_word(dev, pos + 6, ctrl);
}

bool pci_acs_enabled(pci_dev* dev, u16 acs_flags) {
  int ret = pci_dev_specific_acs_enabled(dev, acs_flags);
  if (ret >= 0) return ret > 0;
  if (!dev->is_pcie) return false;
  if (dev->multifunction) acs_flags &= PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_EC | PCI_ACS_DT;
  int type = pci_pcie_type(dev);
  if (type == PCI_EXP_TYPE_DOWNSTREAM || type == PCI_EXP_TYPE_ROOT_PORT || dev->multifunction) {
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS);
    if (!pos) return false;
    u16 ctrl = 0;
    pci_read_config_word(dev, pos + 6, &ctrl);
    if ((ctrl & acs_flags) != acs_flags) return false;
  }
  return true;
}

bool pci_acs_path_enabled(pci_dev* start, pci_dev* end, u16 acs_flags) {
  pci_dev* pdev = start;
  do {
    if (!pci_acs_enabled(pdev, acs_flags)) return false;
    if (pci_is_root_bus(pdev->bus)) return end == nullptr;
    pdev = pdev->bus->self;
  } while (pdev != end);
  return true;
}

int pci_enable_ltr(pci_dev* dev) {
  if (PCI_FUNC(dev->devfn)) return -EINVAL;
  if (!(devcap2(dev) & PCI_EXP_DEVCAP2_LTR)) return -ENOTSUPP;
  if (pci_dev* bridge = dev->bus->self) {
    int ret = pci_enable_ltr(bridge);
    if (ret) return ret;
  }
  devctl2_update(dev, 0, PCI_EXP_LTR_EN);
  return 0;
}

void pci_disable_ltr(pci_dev* dev) {
  if (PCI_FUNC(dev->devfn) || !(devcap2(dev) & PCI_EXP_DEVCAP2_LTR)) return;
  devctl2_update(dev, PCI_EXP_LTR_EN, 0);
}

int pci_set_ltr(pci_dev* dev, int snoop_lat_ns, int nosnoop_lat_ns) {
  if (!(devcap2(dev) & PCI_EXP_DEVCAP2_LTR)) return -ENOTSUPP;
  u16 words[2];
  const int lats[2] = {snoop_lat_ns, nosnoop_lat_ns};
  for (int i = 0; i < 2; ++i) {
    int lat = lats[i], scale = 0;
    while (lat >= 1024) {
      lat = (lat + 31) / 32;
      ++scale;
    }
    if (scale > 7) return -EINVAL;
    words[i] = static_cast<u16>(scale << 10 | lat);
  }
  int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_LTR);
  if (!pos) return -ENOTSUPP;
  for (int i = 0; i < 2; ++i) {
    if (pci_write_config_word(dev, pos + 4 + 2 * i, words[i])) return -EIO;
  }
  return 0;
}

int pci_enable_obff(pci_dev* dev, int type) {
  u32 cap = devcap2(dev);
  if (!(cap & (PCI_EXP_OBFF_MSG | PCI_EXP_OBFF_WAKE))) return -ENOTSUPP;
  if (pci_dev* bridge = dev->bus->self) {
    int ret = pci_enable_obff(bridge, type);
    if (ret) return ret;
  }
  u16 ctrl = 0;
  cap_read_word(dev, PCI_EXP_DEVCTL2, &ctrl);
  if (cap & PCI_EXP_OBFF_WAKE) {
    ctrl |= PCI_EXP_OBFF_WAKE_EN;
  } else if (type == PCI_EXP_OBFF_SIGNAL_L0) {
    if (!(ctrl & PCI_EXP_OBFF_WAKE_EN)) ctrl |= PCI_EXP_OBFF_MSGA_EN;
  } else if (type == PCI_EXP_OBFF_SIGNAL_ALWAYS) {
    ctrl = static_cast<u16>((ctrl & ~PCI_EXP_OBFF_WAKE_EN) | PCI_EXP_OBFF_MSGB_EN);
  } else {
    WARN(1, "bad OBFF signal type\n");
    return -ENOTSUPP;
  }
  pci_write_config_word(dev, dev->pcie_cap + PCI_EXP_DEVCTL2, ctrl);
  return 0;
}

void pci_disable_obff(pci_dev* dev) { devctl2_update(dev, PCI_EXP_OBFF_WAKE_EN, 0); }

namespace {

u16 ido_bits(unsigned long type) {
  u16 bits = 0;
  if (type & PCI_EXP_IDO_REQUEST) bits |= PCI_EXP_IDO_REQ_EN;
  if (type & PCI_EXP_IDO_COMPLETION) bits |= PCI_EXP_IDO_CMP_EN;
  return bits;
}

}  // namespace

void pci_enable_ido(pci_dev* dev, unsigned long type) { devctl2_update(dev, 0, ido_bits(type)); }
void pci_disable_ido(pci_dev* dev, unsigned long type) { devctl2_update(dev, ido_bits(type), 0); }

int pcix_get_max_mmrbc(pci_dev* dev) {
  int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
  u32 stat = 0;
  if (!cap || pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat)) return -EINVAL;
  return 512 << ((stat & PCI_X_STATUS_MAX_READ) >> 21);
}

int pcix_get_mmrbc(pci_dev* dev) {
  int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
  u16 cmd = 0;
  if (!cap || pci_read_config_word(dev, cap + PCI_X_CMD, &cmd)) return -EINVAL;
  return 512 << ((cmd & PCI_X_CMD_MAX_READ) >> 2);
}

int pcix_set_mmrbc(pci_dev* dev, int mmrbc) {
  int v = size_code(mmrbc, 512, 4096);
  if (v < 0) return -EINVAL;
  int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
  if (!cap) return -EINVAL;
  u32 stat = 0;
  if (pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat)) return -EINVAL;
  if (static_cast<u32>(v) > (stat & PCI_X_STATUS_MAX_READ) >> 21) return -E2BIG;
  u16 cmd = 0;
  if (pci_read_config_word(dev, cap + PCI_X_CMD, &cmd)) return -EINVAL;
  int o = (cmd & PCI_X_CMD_MAX_READ) >> 2;
  if (o == v) return 0;
  if (v > o && (dev->bus->bus_flags & PCI_BUS_FLAGS_NO_MMRBC)) return -EIO;
  cmd = static_cast<u16>((cmd & ~PCI_X_CMD_MAX_READ) | v << 2);
  if (pci_write_config_word(dev, cap + PCI_X_CMD, cmd)) return -EIO;
  return 0;
}

}  // namespace zelvo
