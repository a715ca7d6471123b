// ethtool through the interface ioctl: the dispatcher (rights, the driver's
// begin and complete hooks, announcing feature changes) and the commands
// that move records between the program and the device's ethtool
// operations. Feature commands are in ethtool_features.cpp, receive
// classification and dump data in ethtool_rxnfc.cpp.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/ethtool.h>
#include <zelvo/net_mii.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/sockios.h>
#include <zelvo/string.h>

#include "ethtool_internal.h"

namespace zelvo {

namespace {

// The answer when a program's buffer is too small for the permanent address.
constexpr int ENOSPC_TOO_SMALL = 525;
constexpr u32 EEPROM_CHUNK = 4096;

template <class T>
int copy_out(u32 useraddr, const T& rec) {
  return copy_to_user(useraddr, &rec, sizeof rec) ? -EFAULT : 0;
}

template <class T>
int copy_in(T* rec, u32 useraddr) {
  return copy_from_user(rec, useraddr, sizeof *rec) ? -EFAULT : 0;
}

// A record the driver fills: zeroed, with the command set, copied out.
template <class T, class Getter>
int get_record(u32 cmd, u32 useraddr, Getter&& get) {
  T rec = {};
  rec.cmd = cmd;
  int err = get(&rec);
  if (err < 0) return err;
  return copy_out(useraddr, rec);
}

// A record the program gives the driver.
template <class T, class Setter>
int set_record(u32 useraddr, Setter&& set) {
  T rec;
  if (copy_in(&rec, useraddr)) return -EFAULT;
  return set(&rec);
}

int get_value(net_device* dev, u32 cmd, u32 useraddr, u32 (*op)(net_device*)) {
  if (!op) return -EOPNOTSUPP;
  ethtool_value v = {cmd, op(dev)};
  return copy_out(useraddr, v);
}

int get_drvinfo(net_device* dev, u32 useraddr) {
  const ethtool_ops* ops = dev->ethtool_ops;
  ethtool_drvinfo info = {};
  info.cmd = ETHTOOL_GDRVINFO;
  if (ops->get_drvinfo) {
    ops->get_drvinfo(dev, &info);
  } else if (dev->dev.parent && dev->dev.parent->driver) {
    strlcpy(info.bus_info, dev_name(dev->dev.parent), sizeof info.bus_info);
    strlcpy(info.driver, dev->dev.parent->driver->name, sizeof info.driver);
  } else {
    return -EOPNOTSUPP;
  }
  if (ops->get_sset_count) {
    int n = ops->get_sset_count(dev, ETH_SS_TEST);
    if (n >= 0) info.testinfo_len = static_cast<u32>(n);
    n = ops->get_sset_count(dev, ETH_SS_STATS);
    if (n >= 0) info.n_stats = static_cast<u32>(n);
    n = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
    if (n >= 0) info.n_priv_flags = static_cast<u32>(n);
  }
  if (ops->get_regs_len) info.regdump_len = static_cast<u32>(ops->get_regs_len(dev));
  if (ops->get_eeprom_len) info.eedump_len = static_cast<u32>(ops->get_eeprom_len(dev));
  return copy_out(useraddr, info);
}

int get_regs(net_device* dev, u32 useraddr) {
  const ethtool_ops* ops = dev->ethtool_ops;
  if (!ops->get_regs || !ops->get_regs_len) return -EOPNOTSUPP;
  ethtool_regs regs;
  if (copy_in(&regs, useraddr)) return -EFAULT;
  int reglen = ops->get_regs_len(dev);
  if (reglen < 0) return reglen;
  if (regs.len > static_cast<u32>(reglen)) regs.len = static_cast<u32>(reglen);
  void* buf = nullptr;
  if (reglen) {
    buf = kzalloc(static_cast<size_t>(reglen), GFP_KERNEL);
    if (!buf) return -ENOMEM;
  }
  ops->get_regs(dev, &regs, buf);
  int err = copy_out(useraddr, regs);
  if (!err && regs.len && copy_to_user(useraddr + sizeof regs, buf, regs.len)) err = -EFAULT;
  kfree(buf);
  return err;
}

// Reads an EEPROM-like store of total bytes a page at a time.
int get_any_eeprom(net_device* dev, u32 useraddr, int (*getter)(net_device*, ethtool_eeprom*, u8*), u32 total) {
  ethtool_eeprom ee;
  if (copy_in(&ee, useraddr)) return -EFAULT;
  if (ee.offset + ee.len <= ee.offset || ee.offset + ee.len > total) return -EINVAL;
  u8* data = static_cast<u8*>(kmalloc(EEPROM_CHUNK, GFP_USER));
  if (!data) return -ENOMEM;
  u32 userbuf = useraddr + sizeof ee;
  u32 bytes_remaining = ee.len;
  int ret = 0;
  while (bytes_remaining > 0) {
    ee.len = bytes_remaining < EEPROM_CHUNK ? bytes_remaining : EEPROM_CHUNK;
    ret = getter(dev, &ee, data);
    if (ret) break;
    if (copy_to_user(userbuf, data, ee.len)) {
      ret = -EFAULT;
      break;
    }
    userbuf += ee.len;
    ee.offset += ee.len;
    bytes_remaining -= ee.len;
  }
  u32 delivered = userbuf - (useraddr + static_cast<u32>(sizeof ee));
  ee.len = delivered;
  ee.offset -= delivered;
  if (copy_out(useraddr, ee)) ret = -EFAULT;
  kfree(data);
  return ret;
}

int get_eeprom(net_device* dev, u32 useraddr) {
  const ethtool_ops* ops = dev->ethtool_ops;
  if (!ops->get_eeprom || !ops->get_eeprom_len) return -EOPNOTSUPP;
  return get_any_eeprom(dev, useraddr, ops->get_eeprom, static_cast<u32>(ops->get_eeprom_len(dev)));
}

int set_eeprom(net_device* dev, u32 useraddr) {
  const ethtool_ops* ops = dev->ethtool_ops;
  if (!ops->set_eeprom || !ops->get_eeprom_len) return -EOPNOTSUPP;
  ethtool_eeprom ee;
  if (copy_in(&ee, useraddr)) return -EFAULT;
  if (ee.len == 0 || ee.offset + ee.len <= ee.offset ||
      ee.offset + ee.len > static_cast<u32>(ops->get_eeprom_len(dev)))
    return -EINVAL;
  u8* data = static_cast<u8*>(kmalloc(EEPROM_CHUNK, GFP_USER));
  if (!data) return -ENOMEM;
  u32 userbuf = useraddr + sizeof ee;
  u32 bytes_remaining = ee.len;
  int ret = 0;
  while (bytes_remaining > 0) {
    ee.len = bytes_remaining < EEPROM_CHUNK ? bytes_remaining : EEPROM_CHUNK;
    if (copy_from_user(data, userbuf, ee.len)) {
      ret = -EFAULT;
      break;
    }
    ret = ops->set_eeprom(dev, &ee, data);
    if (ret) break;
    userbuf += ee.len;
    ee.offset += ee.len;
    bytes_remaining -= ee.len;
  }
  kfree(data);
  return ret;
}

// Self-test results or statistics: a count from the string set, then the
// driver's 64-bit values after the header.
template <class Header, class Run>
int get_u64_list(net_device* dev, u32 useraddr, int sset, u32 Header::*count, Run&& run) {
  const ethtool_ops* ops = dev->ethtool_ops;
  int n = ops->get_sset_count(dev, sset);
  if (n < 0) return n;
  WARN_ON(n == 0);
  Header h;
  if (copy_in(&h, useraddr)) return -EFAULT;
  h.*count = static_cast<u32>(n);
  u64* data = static_cast<u64*>(kmalloc(static_cast<size_t>(n) * sizeof(u64) + 1, GFP_USER));
  if (!data) return -ENOMEM;
  run(&h, data);
  int err = copy_out(useraddr, h);
  if (!err && n && copy_to_user(useraddr + sizeof h, data, static_cast<u32>(n) * sizeof(u64))) err = -EFAULT;
  kfree(data);
  return err;
}

int get_perm_addr(net_device* dev, u32 useraddr) {
  ethtool_perm_addr epaddr;
  if (copy_in(&epaddr, useraddr)) return -EFAULT;
  if (epaddr.size < dev->addr_len) return -ENOSPC_TOO_SMALL;
  epaddr.size = dev->addr_len;
  if (copy_out(useraddr, epaddr)) return -EFAULT;
  return copy_to_user(useraddr + sizeof epaddr, dev->perm_addr, dev->addr_len) ? -EFAULT : 0;
}

int get_ts_info(net_device* dev, u32 useraddr) {
  ethtool_ts_info info = {};
  info.cmd = ETHTOOL_GET_TS_INFO;
  int err = 0;
  if (dev->ethtool_ops->get_ts_info) {
    err = dev->ethtool_ops->get_ts_info(dev, &info);
  } else {
    info.so_timestamping = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    info.phc_index = -1;
  }
  if (err) return err;
  return copy_out(useraddr, info);
}

int module_eeprom(net_device* dev, u32 useraddr) {
  const ethtool_ops* ops = dev->ethtool_ops;
  if (!ops->get_module_info || !ops->get_module_eeprom) return -EOPNOTSUPP;
  ethtool_modinfo modinfo = {};
  int err = ops->get_module_info(dev, &modinfo);
  if (err) return err;
  return get_any_eeprom(dev, useraddr, ops->get_module_eeprom, modinfo.eeprom_len);
}

int reset(net_device* dev, u32 useraddr) {
  if (!dev->ethtool_ops->reset) return -EOPNOTSUPP;
  ethtool_value reset;
  if (copy_in(&reset, useraddr)) return -EFAULT;
  int err = dev->ethtool_ops->reset(dev, &reset.data);
  if (err) return err;
  return copy_out(useraddr, reset);
}

int flash_device(net_device* dev, u32 useraddr) {
  if (!dev->ethtool_ops->flash_device) return -EOPNOTSUPP;
  ethtool_flash efl;
  if (copy_in(&efl, useraddr)) return -EFAULT;
  efl.data[sizeof efl.data - 1] = 0;
  return dev->ethtool_ops->flash_device(dev, &efl);
}

// Commands a program without network administration rights may run.
bool free_command(u32 cmd) {
  switch (cmd) {
    case ETHTOOL_GSET: case ETHTOOL_GDRVINFO: case ETHTOOL_GMSGLVL: case ETHTOOL_GLINK: case ETHTOOL_GCOALESCE:
    case ETHTOOL_GRINGPARAM: case ETHTOOL_GPAUSEPARAM: case ETHTOOL_GRXCSUM: case ETHTOOL_GTXCSUM:
    case ETHTOOL_GSG: case ETHTOOL_GSTRINGS: case ETHTOOL_GSTATS: case ETHTOOL_GTSO: case ETHTOOL_GPERMADDR:
    case ETHTOOL_GUFO: case ETHTOOL_GGSO: case ETHTOOL_GGRO: case ETHTOOL_GFLAGS: case ETHTOOL_GPFLAGS:
    case ETHTOOL_GRXFH: case ETHTOOL_GRXRINGS: case ETHTOOL_GRXCLSRLCNT: case ETHTOOL_GRXCLSRULE:
    case ETHTOOL_GRXCLSRLALL: case ETHTOOL_GSSET_INFO: case ETHTOOL_GRXFHINDIR: case ETHTOOL_GFEATURES:
    case ETHTOOL_GCHANNELS: case ETHTOOL_GET_TS_INFO: case ETHTOOL_GEEE:
      return true;
    default:
      return false;
  }
}

int run_command(net_device* dev, u32 ethcmd, u32 useraddr) {
  const ethtool_ops* ops = dev->ethtool_ops;
  switch (ethcmd) {
    case ETHTOOL_GSET: {
      ethtool_cmd cmd;
      int err = __ethtool_get_settings(dev, &cmd);
      return err < 0 ? err : copy_out(useraddr, cmd);
    }
    case ETHTOOL_SSET:
      if (!ops->set_settings) return -EOPNOTSUPP;
      return set_record<ethtool_cmd>(useraddr, [&](ethtool_cmd* c) { return ops->set_settings(dev, c); });
    case ETHTOOL_GDRVINFO: return get_drvinfo(dev, useraddr);
    case ETHTOOL_GREGS: return get_regs(dev, useraddr);
    case ETHTOOL_GWOL:
      if (!ops->get_wol) return -EOPNOTSUPP;
      return get_record<ethtool_wolinfo>(ethcmd, useraddr, [&](ethtool_wolinfo* w) { ops->get_wol(dev, w); return 0; });
    case ETHTOOL_SWOL:
      if (!ops->set_wol) return -EOPNOTSUPP;
      return set_record<ethtool_wolinfo>(useraddr, [&](ethtool_wolinfo* w) { return ops->set_wol(dev, w); });
    case ETHTOOL_GMSGLVL: return get_value(dev, ethcmd, useraddr, ops->get_msglevel);
    case ETHTOOL_SMSGLVL:
      if (!ops->set_msglevel) return -EOPNOTSUPP;
      return set_record<ethtool_value>(useraddr, [&](ethtool_value* v) { ops->set_msglevel(dev, v->data); return 0; });
    case ETHTOOL_NWAY_RST: return ops->nway_reset ? ops->nway_reset(dev) : -EOPNOTSUPP;
    case ETHTOOL_GLINK: {
      if (!ops->get_link) return -EOPNOTSUPP;
      ethtool_value v = {ethcmd, netif_running(dev) && ops->get_link(dev)};
      return copy_out(useraddr, v);
    }
    case ETHTOOL_GEEPROM: return get_eeprom(dev, useraddr);
    case ETHTOOL_SEEPROM: return set_eeprom(dev, useraddr);
    case ETHTOOL_GCOALESCE:
      if (!ops->get_coalesce) return -EOPNOTSUPP;
      return get_record<ethtool_coalesce>(ethcmd, useraddr, [&](ethtool_coalesce* c) { return ops->get_coalesce(dev, c); });
    case ETHTOOL_SCOALESCE:
      if (!ops->set_coalesce) return -EOPNOTSUPP;
      return set_record<ethtool_coalesce>(useraddr, [&](ethtool_coalesce* c) { return ops->set_coalesce(dev, c); });
    case ETHTOOL_GRINGPARAM:
      if (!ops->get_ringparam) return -EOPNOTSUPP;
      return get_record<ethtool_ringparam>(ethcmd, useraddr, [&](ethtool_ringparam* r) { ops->get_ringparam(dev, r); return 0; });
    case ETHTOOL_SRINGPARAM:
      if (!ops->set_ringparam) return -EOPNOTSUPP;
      return set_record<ethtool_ringparam>(useraddr, [&](ethtool_ringparam* r) { return ops->set_ringparam(dev, r); });
    case ETHTOOL_GPAUSEPARAM:
      if (!ops->get_pauseparam) return -EOPNOTSUPP;
      return get_record<ethtool_pauseparam>(ethcmd, useraddr, [&](ethtool_pauseparam* p) { ops->get_pauseparam(dev, p); return 0; });
    case ETHTOOL_SPAUSEPARAM:
      if (!ops->set_pauseparam) return -EOPNOTSUPP;
      return set_record<ethtool_pauseparam>(useraddr, [&](ethtool_pauseparam* p) { return ops->set_pauseparam(dev, p); });
    case ETHTOOL_TEST:
      if (!ops->self_test || !ops->get_sset_count) return -EOPNOTSUPP;
      return get_u64_list(dev, useraddr, ETH_SS_TEST, &ethtool_test::len,
                          [&](ethtool_test* t, u64* data) { ops->self_test(dev, t, data); });
    case ETHTOOL_GSTATS:
      if (!ops->get_ethtool_stats || !ops->get_sset_count) return -EOPNOTSUPP;
      return get_u64_list(dev, useraddr, ETH_SS_STATS, &ethtool_stats::n_stats,
                          [&](ethtool_stats* s, u64* data) { ops->get_ethtool_stats(dev, s, data); });
    case ETHTOOL_GPERMADDR: return get_perm_addr(dev, useraddr);
    case ETHTOOL_PHYS_ID: return ethtool_phys_id(dev, useraddr);
    case ETHTOOL_GPFLAGS: return get_value(dev, ethcmd, useraddr, ops->get_priv_flags);
    case ETHTOOL_SPFLAGS:
      if (!ops->set_priv_flags) return -EOPNOTSUPP;
      return set_record<ethtool_value>(useraddr, [&](ethtool_value* v) { return ops->set_priv_flags(dev, v->data); });
    case ETHTOOL_FLASHDEV: return flash_device(dev, useraddr);
    case ETHTOOL_RESET: return reset(dev, useraddr);
    case ETHTOOL_GCHANNELS:
      if (!ops->get_channels) return -EOPNOTSUPP;
      return get_record<ethtool_channels>(ethcmd, useraddr, [&](ethtool_channels* c) { ops->get_channels(dev, c); return 0; });
    case ETHTOOL_SCHANNELS:
      if (!ops->set_channels) return -EOPNOTSUPP;
      return set_record<ethtool_channels>(useraddr, [&](ethtool_channels* c) { return ops->set_channels(dev, c); });
    case ETHTOOL_SET_DUMP:
      if (!ops->set_dump) return -EOPNOTSUPP;
      return set_record<ethtool_dump>(useraddr, [&](ethtool_dump* d) { return ops->set_dump(dev, d); });
    case ETHTOOL_GET_DUMP_FLAG: {
      if (!ops->get_dump_flag) return -EOPNOTSUPP;
      ethtool_dump dump;
      if (copy_in(&dump, useraddr)) return -EFAULT;
      int err = ops->get_dump_flag(dev, &dump);
      return err ? err : copy_out(useraddr, dump);
    }
    case ETHTOOL_GET_TS_INFO: return get_ts_info(dev, useraddr);
    case ETHTOOL_GMODULEINFO: {
      if (!ops->get_module_info) return -EOPNOTSUPP;
      ethtool_modinfo modinfo;
      if (copy_in(&modinfo, useraddr)) return -EFAULT;
      int err = ops->get_module_info(dev, &modinfo);
      return err ? err : copy_out(useraddr, modinfo);
    }
    case ETHTOOL_GMODULEEEPROM: return module_eeprom(dev, useraddr);
    case ETHTOOL_GEEE: {
      if (!ops->get_eee) return -EOPNOTSUPP;
      ethtool_eee eee = {};
      eee.cmd = ethcmd;
      int err = ops->get_eee(dev, &eee);
      return err ? err : copy_out(useraddr, eee);
    }
    case ETHTOOL_SEEE:
      if (!ops->set_eee) return -EOPNOTSUPP;
      return set_record<ethtool_eee>(useraddr, [&](ethtool_eee* e) { return ops->set_eee(dev, e); });
    default:
      return ethtool_rx_command(dev, ethcmd, useraddr);
  }
}

}  // namespace

const ethtool_ops default_ethtool_ops = {};

// Ops a bus or class layer offers for devices whose driver brought none;
// a driver's own ops stay.
void netdev_set_default_ethtool_ops(net_device* dev, const ethtool_ops* ops) {
  if (!dev->ethtool_ops || dev->ethtool_ops == &default_ethtool_ops) dev->ethtool_ops = ops;
}

u32 ethtool_op_get_link(net_device* dev) { return netif_carrier_ok(dev) ? 1 : 0; }

int ethtool_op_get_ts_info(net_device*, ethtool_ts_info* info) {
  info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  info->phc_index = -1;
  return 0;
}

int __ethtool_get_settings(net_device* dev, ethtool_cmd* cmd) {
  ASSERT_RTNL();
  if (!dev->ethtool_ops || !dev->ethtool_ops->get_settings) return -EOPNOTSUPP;
  memset(cmd, 0, sizeof *cmd);
  cmd->cmd = ETHTOOL_GSET;
  return dev->ethtool_ops->get_settings(dev, cmd);
}

int dev_ethtool(net* n, ifreq* ifr) {
  net_device* dev = __dev_get_by_name(n, ifr->ifr_name);
  if (!dev || !netif_device_present(dev)) return -ENODEV;
  u32 useraddr = ifr->ifr_data;
  u32 ethcmd;
  if (copy_from_user(&ethcmd, useraddr, sizeof ethcmd)) return -EFAULT;
  if ((ethcmd > ETHTOOL_GEEE || !free_command(ethcmd)) && !capable(CAP_NET_ADMIN)) return -EPERM;
  if (!dev->ethtool_ops) dev->ethtool_ops = &default_ethtool_ops;
  const ethtool_ops* ops = dev->ethtool_ops;
  if (ops->begin) {
    int rc = ops->begin(dev);
    if (rc < 0) return rc;
  }
  u64 old_features = dev->features;
  int rc = run_command(dev, ethcmd, useraddr);
  if (ops->complete) ops->complete(dev);
  if (old_features != dev->features) netdev_features_change(dev);
  return rc;
}

}  // namespace zelvo
