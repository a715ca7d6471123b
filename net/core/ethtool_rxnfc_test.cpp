// Receive classification, the indirection table and dump data through
// dev_ethtool, with the records in user memory and a driver that answers
// (and sometimes overstates what it wrote).
#include <asm/ktest_user_mode.h>
#include <zelvo/errno.h>
#include <zelvo/ethtool.h>
#include <zelvo/ktest.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sockios.h>
#include <zelvo/string.h>

#include "../ktest_netdev.h"
#include "ethtool_internal.h"

namespace zelvo {
namespace {

using ktest_user::DATA;

constexpr u32 RINGS = 4, INDIR = 8, DUMP_LEN = 100;
u32 stored_indir[INDIR];

int drv_get_rxnfc(net_device*, ethtool_rxnfc* info, u32* rule_locs) {
  switch (info->cmd) {
    case ETHTOOL_GRXRINGS: info->data_lo = RINGS; return 0;
    case ETHTOOL_GRXFH: info->data_lo = 0xAB; return 0;
    case ETHTOOL_GRXCLSRLALL:
      for (u32 i = 0; i < info->rule_cnt; ++i) rule_locs[i] = 100 + i;
      info->rule_cnt += 5;  // claims more than there was room for
      return 0;
    default: return -EINVAL;
  }
}

int drv_set_rxnfc(net_device*, ethtool_rxnfc* info) {
  if (info->cmd == ETHTOOL_SRXCLSRLINS) info->driver[0] = 7;  // the location chosen
  return 0;
}

u32 drv_indir_size(net_device*) { return INDIR; }
int drv_get_indir(net_device*, u32* indir) {
  for (u32 i = 0; i < INDIR; ++i) indir[i] = (i * 3) % RINGS;
  return 0;
}
int drv_set_indir(net_device*, const u32* indir) {
  memcpy(stored_indir, indir, sizeof stored_indir);
  return 0;
}

int drv_dump_flag(net_device*, ethtool_dump* dump) {
  dump->len = DUMP_LEN;
  return 0;
}
int drv_dump_data(net_device*, ethtool_dump* dump, void* data) {
  memset(data, 0x5D, DUMP_LEN);
  dump->len = 4000;  // overstated
  return 0;
}

const ethtool_ops rx_ops = {
    .get_rxnfc = drv_get_rxnfc,
    .set_rxnfc = drv_set_rxnfc,
    .get_rxfh_indir_size = drv_indir_size,
    .get_rxfh_indir = drv_get_indir,
    .set_rxfh_indir = drv_set_indir,
    .get_dump_flag = drv_dump_flag,
    .get_dump_data = drv_dump_data,
};

struct rx_fixture {
  ktest_user::user_mode_fixture user;
  net_device* dev = ktest::add_test_nic(69);
  u8* mem = user.frames[1];  // what DATA maps
  rx_fixture() { memset(mem, 0xEE, 1024); }
  ~rx_fixture() { ktest::remove_test_nic(dev); }
  u32& word(u32 off) { return *reinterpret_cast<u32*>(mem + off); }
  int run(u32 cmd) {
    word(0) = cmd;
    ifreq ifr = {};
    strcpy(ifr.ifr_name, dev->name);
    ifr.ifr_data = DATA;
    rtnl_lock();
    int rc = dev_ethtool(&init_net, &ifr);
    rtnl_unlock();
    return rc;
  }
};

KTEST(ethtool, flow_classification_records) {
  rx_fixture f;
  KASSERT(f.dev != nullptr);
  // Without the driver's operations: not supported.
  const u32 cmds[] = {ETHTOOL_GRXFH, ETHTOOL_SRXCLSRLINS, ETHTOOL_GRXFHINDIR, ETHTOOL_SRXFHINDIR, ETHTOOL_GET_DUMP_DATA};
  for (u32 cmd : cmds) KEXPECT_EQ(f.run(cmd), -EOPNOTSUPP);
  f.dev->ethtool_ops = &rx_ops;
  // The hash record is 16 bytes: nothing after it is written.
  KEXPECT_EQ(f.run(ETHTOOL_GRXFH), 0);
  KEXPECT_EQ(f.word(8), 0xABu);
  KEXPECT_EQ(f.mem[16], 0xEE);
  // All rules: only as many locations as the program asked for.
  f.word(184) = 3;
  KEXPECT_EQ(f.run(ETHTOOL_GRXCLSRLALL), 0);
  KEXPECT_EQ(f.word(188), 100u);
  KEXPECT_EQ(f.word(196), 102u);
  KEXPECT_EQ(f.word(200), 0xEEEEEEEEu);
  f.word(184) = 0x100001;
  KEXPECT_EQ(f.run(ETHTOOL_GRXCLSRLALL), -ENOMEM);
  // An inserted rule comes back with its location.
  f.mem[16] = 0;
  KEXPECT_EQ(f.run(ETHTOOL_SRXCLSRLINS), 0);
  KEXPECT_EQ(f.mem[16], 7);
}

KTEST(ethtool, indirection_table_and_dump_data) {
  rx_fixture f;
  KASSERT(f.dev != nullptr);
  f.dev->ethtool_ops = &rx_ops;
  // Reading: size 0 asks for the size; a short size is refused.
  struct {
    u32 user_size;
    int rc;
    bool table;
  } reads[] = {{0, 0, false}, {4, -EINVAL, false}, {INDIR, 0, true}, {INDIR + 4, 0, true}};
  for (const auto& r : reads) {
    memset(f.mem, 0xEE, 64);
    f.word(4) = r.user_size;
    KEXPECT_EQ(f.run(ETHTOOL_GRXFHINDIR), r.rc);
    KEXPECT_EQ(f.word(4), INDIR);
    KEXPECT_EQ(f.word(8 + 4 * 5), r.table ? (5u * 3) % RINGS : 0xEEEEEEEEu);
  }
  // Writing: size 0 spreads over the rings; a table must name rings that
  // exist and have the device's size.
  f.word(4) = 0;
  KEXPECT_EQ(f.run(ETHTOOL_SRXFHINDIR), 0);
  for (u32 i = 0; i < INDIR; ++i) KEXPECT_EQ(stored_indir[i], i % RINGS);
  f.word(4) = INDIR;
  for (u32 i = 0; i < INDIR; ++i) f.word(8 + 4 * i) = RINGS - 1;
  KEXPECT_EQ(f.run(ETHTOOL_SRXFHINDIR), 0);
  KEXPECT_EQ(stored_indir[0], RINGS - 1);
  f.word(8 + 4 * 7) = RINGS;
  KEXPECT_EQ(f.run(ETHTOOL_SRXFHINDIR), -EINVAL);
  f.word(4) = INDIR - 1;
  KEXPECT_EQ(f.run(ETHTOOL_SRXFHINDIR), -EINVAL);
  // Dump data: the smaller of the two lengths goes out, whatever the
  // driver writes back into the header; nothing to copy is a fault.
  memset(f.mem, 0xEE, 256);
  f.word(12) = 50;
  KEXPECT_EQ(f.run(ETHTOOL_GET_DUMP_DATA), 0);
  KEXPECT_EQ(f.mem[16 + 49], 0x5D);
  KEXPECT_EQ(f.mem[16 + 50], 0xEE);
  f.word(12) = 0;
  KEXPECT_EQ(f.run(ETHTOOL_GET_DUMP_DATA), -EFAULT);
}

}  // namespace
}  // namespace zelvo
