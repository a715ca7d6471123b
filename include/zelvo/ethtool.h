// The ethtool records programs exchange with the kernel through interface
// ioctl 0x8946, and the operations a driver offers for them. Records start
// with the command number; the fields marked as the driver's are moved
// between the program and the driver unchanged.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct net_device;
struct ethtool_cmd;
struct ethtool_drvinfo;

inline constexpr u32 ETH_GSTRING_LEN = 32;
// String sets.
enum : u32 { ETH_SS_TEST = 0, ETH_SS_STATS = 1, ETH_SS_PRIV_FLAGS = 2, ETH_SS_FEATURES = 4 };
// Identification states.
enum ethtool_phys_id_state : int { ETHTOOL_ID_INACTIVE = 0, ETHTOOL_ID_ACTIVE = 1, ETHTOOL_ID_ON = 2, ETHTOOL_ID_OFF = 3 };

struct ethtool_value {
  u32 cmd;
  u32 data;
};
static_assert(sizeof(ethtool_value) == 8);

// Register dump and EEPROM headers; the data follows in the program's record.
struct ethtool_regs {
  u32 cmd;
  u32 version;
  u32 len;
};
static_assert(sizeof(ethtool_regs) == 12);

struct ethtool_eeprom {
  u32 cmd;
  u32 magic;
  u32 offset;
  u32 len;
};
static_assert(sizeof(ethtool_eeprom) == 16);

struct ethtool_wolinfo {
  u32 cmd;
  u32 driver[4];
};
static_assert(sizeof(ethtool_wolinfo) == 20);

struct ethtool_coalesce {
  u32 cmd;
  u32 driver[22];
};
static_assert(sizeof(ethtool_coalesce) == 92);

struct ethtool_ringparam {
  u32 cmd;
  u32 driver[8];
};
static_assert(sizeof(ethtool_ringparam) == 36);

struct ethtool_pauseparam {
  u32 cmd;
  u32 driver[3];
};
static_assert(sizeof(ethtool_pauseparam) == 16);

struct ethtool_test {
  u32 cmd;
  u32 flags;
  u32 reserved;
  u32 len;
};
static_assert(sizeof(ethtool_test) == 16);

struct ethtool_gstrings {
  u32 cmd;
  u32 string_set;
  u32 len;
};
static_assert(sizeof(ethtool_gstrings) == 12);

struct ethtool_stats {
  u32 cmd;
  u32 n_stats;
};
static_assert(sizeof(ethtool_stats) == 8);

struct ethtool_perm_addr {
  u32 cmd;
  u32 size;
};
static_assert(sizeof(ethtool_perm_addr) == 8);

struct ethtool_rxnfc {
  u32 cmd;
  u32 flow_type;
  u32 data_lo;  // the 64-bit data word, in two halves so that the record
  u32 data_hi;  // has the same layout in both builds
  u8 driver[168];
  u32 rule_cnt;
};
static_assert(sizeof(ethtool_rxnfc) == 188);

struct ethtool_flash {
  u32 cmd;
  u32 region;
  char data[128];
};
static_assert(sizeof(ethtool_flash) == 136);

struct ethtool_channels {
  u32 cmd;
  u32 driver[8];
};
static_assert(sizeof(ethtool_channels) == 36);

struct ethtool_dump {
  u32 cmd;
  u32 version;
  u32 flag;
  u32 len;
};
static_assert(sizeof(ethtool_dump) == 16);

struct ethtool_ts_info {
  u32 cmd;
  u32 so_timestamping;
  s32 phc_index;
  u32 driver[8];
};
static_assert(sizeof(ethtool_ts_info) == 44);

struct ethtool_modinfo {
  u32 cmd;
  u32 type;
  u32 eeprom_len;
  u32 reserved[8];
};
static_assert(sizeof(ethtool_modinfo) == 44);

struct ethtool_eee {
  u32 cmd;
  u32 driver[9];
};
static_assert(sizeof(ethtool_eee) == 40);

struct ethtool_sset_info {
  u32 cmd;
  u32 reserved;
  u32 sset_mask_lo;
  u32 sset_mask_hi;
};
static_assert(sizeof(ethtool_sset_info) == 16);

struct ethtool_get_features_block {
  u32 available;
  u32 requested;
  u32 active;
  u32 never_changed;
};

struct ethtool_set_features_block {
  u32 valid;
  u32 requested;
};

struct ethtool_ops {
  int (*get_settings)(net_device* dev, ethtool_cmd* cmd);
  int (*set_settings)(net_device* dev, ethtool_cmd* cmd);
  void (*get_drvinfo)(net_device* dev, ethtool_drvinfo* info);
  int (*get_regs_len)(net_device* dev);
  void (*get_regs)(net_device* dev, ethtool_regs* regs, void* buf);
  void (*get_wol)(net_device* dev, ethtool_wolinfo* wol);
  int (*set_wol)(net_device* dev, ethtool_wolinfo* wol);
  u32 (*get_msglevel)(net_device* dev);
  void (*set_msglevel)(net_device* dev, u32 level);
  int (*nway_reset)(net_device* dev);
  u32 (*get_link)(net_device* dev);
  int (*get_eeprom_len)(net_device* dev);
  int (*get_eeprom)(net_device* dev, ethtool_eeprom* ee, u8* data);
  int (*set_eeprom)(net_device* dev, ethtool_eeprom* ee, u8* data);
  int (*get_coalesce)(net_device* dev, ethtool_coalesce* ec);
  int (*set_coalesce)(net_device* dev, ethtool_coalesce* ec);
  void (*get_ringparam)(net_device* dev, ethtool_ringparam* ring);
  int (*set_ringparam)(net_device* dev, ethtool_ringparam* ring);
  void (*get_pauseparam)(net_device* dev, ethtool_pauseparam* pause);
  int (*set_pauseparam)(net_device* dev, ethtool_pauseparam* pause);
  void (*self_test)(net_device* dev, ethtool_test* test, u64* data);
  void (*get_strings)(net_device* dev, u32 stringset, u8* data);
  // Port identification: 1 starts it (a positive result asks for that many
  // on/off cycles a second, 0 means the driver blinks by itself), 2 and 3
  // turn the light on and off, 0 stops it.
  int (*set_identify)(net_device* dev, ethtool_phys_id_state state);
  void (*get_ethtool_stats)(net_device* dev, ethtool_stats* stats, u64* data);
  int (*begin)(net_device* dev);
  void (*complete)(net_device* dev);
  u32 (*get_priv_flags)(net_device* dev);
  int (*set_priv_flags)(net_device* dev, u32 flags);
  int (*get_sset_count)(net_device* dev, int sset);
  int (*get_rxnfc)(net_device* dev, ethtool_rxnfc* info, u32* rule_locs);
  int (*set_rxnfc)(net_device* dev, ethtool_rxnfc* info);
  int (*flash_device)(net_device* dev, ethtool_flash* flash);
  int (*reset)(net_device* dev, u32* flags);
  u32 (*get_rxfh_indir_size)(net_device* dev);
  int (*get_rxfh_indir)(net_device* dev, u32* indir);
  int (*set_rxfh_indir)(net_device* dev, const u32* indir);
  void (*get_channels)(net_device* dev, ethtool_channels* channels);
  int (*set_channels)(net_device* dev, ethtool_channels* channels);
  int (*get_dump_flag)(net_device* dev, ethtool_dump* dump);
  int (*get_dump_data)(net_device* dev, ethtool_dump* dump, void* data);
  int (*set_dump)(net_device* dev, ethtool_dump* dump);
  int (*get_ts_info)(net_device* dev, ethtool_ts_info* info);
  int (*get_module_info)(net_device* dev, ethtool_modinfo* modinfo);
  int (*get_module_eeprom)(net_device* dev, ethtool_eeprom* ee, u8* data);
  int (*get_eee)(net_device* dev, ethtool_eee* eee);
  int (*set_eee)(net_device* dev, ethtool_eee* eee);
};

// The feature names by bit, as the feature string set lists them.
inline constexpr int NETDEV_FEATURE_COUNT = 34;
extern const char netdev_features_strings[NETDEV_FEATURE_COUNT][ETH_GSTRING_LEN];

// The settings of a device (RTNL held): zeroed record, command 1, then the
// driver's answer; -EOPNOTSUPP without one.
int __ethtool_get_settings(net_device* dev, ethtool_cmd* cmd);
// 1 while the device has carrier.
u32 ethtool_op_get_link(net_device* dev);
// Software time stamps only, no hardware clock.
int ethtool_op_get_ts_info(net_device* dev, ethtool_ts_info* info);

}  // namespace zelvo
