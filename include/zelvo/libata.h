// The ATA library: hosts, ports, links and devices of SATA and parallel-ATA
// controllers, the commands queued on them, the taskfile interface of SFF
// controllers with bus-master DMA, the error handler, and the glue that
// presents every port as a SCSI host.
#pragma once

#include <asm/io.h>
#include <zelvo/completion.h>
#include <zelvo/irqreturn.h>
#include <stdarg.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/pm.h>
#include <zelvo/scatterlist.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <zelvo/types.h>
#include <zelvo/wait.h>
#include <zelvo/workqueue.h>

namespace zelvo {

struct device;
struct pci_dev;
struct platform_device;
struct scatterlist;
struct scsi_cmnd;
struct scsi_device;
struct scsi_host;
struct scsi_transport_template;
struct scsi_host_template;
struct task_struct;

// ---- limits and ATA vocabulary ----
inline constexpr u32 ATA_MAX_QUEUE = 32;
inline constexpr u32 ATA_TAG_INTERNAL = ATA_MAX_QUEUE - 1;
inline constexpr u32 ATA_TAG_POISON = 0xFAFBFCFDu;
inline constexpr u32 ATA_MAX_DEVICES = 2;
inline constexpr u32 ATA_SECT_SIZE = 512;
inline constexpr u32 ATA_ID_WORDS = 256;

// Status and error register bits.
inline constexpr u8 ATA_ERR = 0x01, ATA_DRQ = 0x08, ATA_DF = 0x20, ATA_DRDY = 0x40, ATA_BUSY = 0x80;
inline constexpr u8 ATA_AMNF = 0x01, ATA_ABORTED = 0x04, ATA_IDNF = 0x10, ATA_UNC = 0x40, ATA_ICRC = 0x80;
// Device control.
inline constexpr u8 ATA_NIEN = 0x02, ATA_SRST = 0x04, ATA_HOB = 0x80, ATA_DEVCTL_OBS = 0x08;
inline constexpr u8 ATA_DEVICE_OBS = 0xA0, ATA_DEV1 = 0x10, ATA_LBA = 0x40;

// Commands.
enum : u8 {
  ATA_CMD_READ_PIO = 0x20, ATA_CMD_READ_PIO_EXT = 0x24, ATA_CMD_READ_EXT = 0x25, ATA_CMD_READ_NATIVE_MAX_EXT = 0x27,
  ATA_CMD_READ_MULTI_EXT = 0x29, ATA_CMD_WRITE_PIO = 0x30, ATA_CMD_WRITE_PIO_EXT = 0x34, ATA_CMD_WRITE_EXT = 0x35,
  ATA_CMD_SET_MAX_EXT = 0x37, ATA_CMD_WRITE_MULTI_EXT = 0x39, ATA_CMD_WRITE_FUA_EXT = 0x3D,
  ATA_CMD_VERIFY = 0x40, ATA_CMD_VERIFY_EXT = 0x42, ATA_CMD_INIT_DEV_PARAMS = 0x91, ATA_CMD_PACKET = 0xA0,
  ATA_CMD_ID_ATAPI = 0xA1, ATA_CMD_SMART = 0xB0, ATA_CMD_READ_MULTI = 0xC4, ATA_CMD_WRITE_MULTI = 0xC5,
  ATA_CMD_SET_MULTI = 0xC6, ATA_CMD_READ = 0xC8, ATA_CMD_WRITE = 0xCA, ATA_CMD_WRITE_MULTI_FUA_EXT = 0xCE,
  ATA_CMD_STANDBYNOW1 = 0xE0, ATA_CMD_IDLEIMMEDIATE = 0xE1, ATA_CMD_CHK_POWER = 0xE5, ATA_CMD_SLEEP = 0xE6,
  ATA_CMD_FLUSH = 0xE7, ATA_CMD_ID_ATA = 0xEC, ATA_CMD_FLUSH_EXT = 0xEA, ATA_CMD_SET_FEATURES = 0xEF,
  ATA_CMD_READ_NATIVE_MAX = 0xF8, ATA_CMD_SET_MAX = 0xF9, ATA_CMD_DSM = 0x06,
  ATA_CMD_FPDMA_READ = 0x60, ATA_CMD_FPDMA_WRITE = 0x61,
};
// DATA SET MANAGEMENT: the trim feature.
inline constexpr u8 ATA_DSM_TRIM = 0x01;
// SET FEATURES subcommands.
inline constexpr u8 SETFEATURES_XFER = 0x03, SETFEATURES_WC_ON = 0x02, SETFEATURES_WC_OFF = 0x82,
                    SETFEATURES_SPINUP = 0x07;

// ---- transfer modes ----
inline constexpr u8 XFER_PIO_SLOW = 0x00, XFER_PIO_0 = 0x08, XFER_PIO_1 = 0x09, XFER_PIO_2 = 0x0A,
                    XFER_PIO_3 = 0x0B, XFER_PIO_4 = 0x0C, XFER_PIO_5 = 0x0D, XFER_PIO_6 = 0x0E;
inline constexpr u8 XFER_SW_DMA_0 = 0x10, XFER_SW_DMA_1 = 0x11, XFER_SW_DMA_2 = 0x12;
inline constexpr u8 XFER_MW_DMA_0 = 0x20, XFER_MW_DMA_1 = 0x21, XFER_MW_DMA_2 = 0x22, XFER_MW_DMA_3 = 0x23,
                    XFER_MW_DMA_4 = 0x24;
inline constexpr u8 XFER_UDMA_0 = 0x40, XFER_UDMA_1 = 0x41, XFER_UDMA_2 = 0x42, XFER_UDMA_3 = 0x43,
                    XFER_UDMA_4 = 0x44, XFER_UDMA_5 = 0x45, XFER_UDMA_6 = 0x46, XFER_UDMA_7 = 0x47;
inline constexpr u32 ATA_NR_PIO_MODES = 7, ATA_NR_MWDMA_MODES = 5, ATA_NR_UDMA_MODES = 8;
inline constexpr u32 ATA_SHIFT_PIO = 0, ATA_SHIFT_MWDMA = ATA_NR_PIO_MODES,
                     ATA_SHIFT_UDMA = ATA_NR_PIO_MODES + ATA_NR_MWDMA_MODES;
inline constexpr u32 ATA_MASK_PIO = ((1u << ATA_NR_PIO_MODES) - 1) << ATA_SHIFT_PIO;
inline constexpr u32 ATA_MASK_MWDMA = ((1u << ATA_NR_MWDMA_MODES) - 1) << ATA_SHIFT_MWDMA;
inline constexpr u32 ATA_MASK_UDMA = ((1u << ATA_NR_UDMA_MODES) - 1) << ATA_SHIFT_UDMA;

// One mode's bus timing: the mode code, then nanoseconds (or, once
// computed for a controller, clock counts).
struct ata_timing {
  u16 mode;
  u16 setup, act8b, rec8b, cyc8b, active, recover, dmack_hold, cycle, udma;
};
// Fields ata_timing_merge takes the larger of.
inline constexpr u32 ATA_TIMING_SETUP = 0x1, ATA_TIMING_ACT8B = 0x2, ATA_TIMING_REC8B = 0x4,
                     ATA_TIMING_CYC8B = 0x8, ATA_TIMING_ACTIVE = 0x10, ATA_TIMING_RECOVER = 0x20,
                     ATA_TIMING_DMACK_HOLD = 0x40, ATA_TIMING_CYCLE = 0x80, ATA_TIMING_UDMA = 0x100,
                     ATA_TIMING_ALL = 0x1FF;

enum ata_cable : u32 { ATA_CBL_NONE = 0, ATA_CBL_PATA40 = 1, ATA_CBL_PATA80 = 2, ATA_CBL_PATA40_SHORT = 3,
                       ATA_CBL_PATA_UNK = 4, ATA_CBL_PATA_IGN = 5, ATA_CBL_SATA = 6 };

// ---- taskfile ----
inline constexpr u32 ATA_TFLAG_LBA48 = 0x1, ATA_TFLAG_ISADDR = 0x2, ATA_TFLAG_DEVICE = 0x4, ATA_TFLAG_WRITE = 0x8,
                     ATA_TFLAG_LBA = 0x10, ATA_TFLAG_FUA = 0x20, ATA_TFLAG_POLLING = 0x40;
enum ata_tf_protocols : u8 { ATA_PROT_UNKNOWN = 0, ATA_PROT_NODATA = 1, ATA_PROT_PIO = 2, ATA_PROT_DMA = 3,
                             ATA_PROT_NCQ = 4, ATAPI_PROT_NODATA = 5, ATAPI_PROT_PIO = 6, ATAPI_PROT_DMA = 7 };

struct ata_taskfile {
  u32 flags;
  u8 protocol;
  u8 ctl;
  u8 hob_feature, hob_nsect, hob_lbal, hob_lbam, hob_lbah;
  u8 feature, nsect, lbal, lbam, lbah, device, command;
};

inline bool ata_is_data(u8 prot) { return prot == ATA_PROT_PIO || prot == ATA_PROT_DMA || prot == ATA_PROT_NCQ; }
inline bool ata_is_dma(u8 prot) { return prot == ATA_PROT_DMA || prot == ATA_PROT_NCQ || prot == ATAPI_PROT_DMA; }
inline bool ata_is_pio(u8 prot) { return prot == ATA_PROT_PIO || prot == ATAPI_PROT_PIO; }

// ---- error classes of a command ----
inline constexpr u32 AC_ERR_DEV = 0x1, AC_ERR_HSM = 0x2, AC_ERR_TIMEOUT = 0x4, AC_ERR_MEDIA = 0x8,
                     AC_ERR_ATA_BUS = 0x10, AC_ERR_HOST_BUS = 0x20, AC_ERR_SYSTEM = 0x40, AC_ERR_INVALID = 0x80,
                     AC_ERR_OTHER = 0x100, AC_ERR_NODEV_HINT = 0x200, AC_ERR_NCQ = 0x400;

// Features register of a PACKET command: data by DMA, and its direction
// (to host) for bridges that need it.
inline constexpr u8 ATAPI_PKT_DMA = 0x1, ATAPI_DMADIR = 0x4;

// ---- queued command flags ----
inline constexpr u32 ATA_QCFLAG_ACTIVE = 0x1, ATA_QCFLAG_DMAMAP = 0x2, ATA_QCFLAG_IO = 0x8,
                     ATA_QCFLAG_RESULT_TF = 0x10, ATA_QCFLAG_CLEAR_EXCL = 0x20, ATA_QCFLAG_QUIET = 0x40,
                     ATA_QCFLAG_RETRY = 0x80, ATA_QCFLAG_FAILED = 0x10000, ATA_QCFLAG_SENSE_VALID = 0x20000,
                     ATA_QCFLAG_EH_SCHEDULED = 0x40000;

// ---- host, port, link and device flags ----
inline constexpr u32 ATA_HOST_SIMPLEX = 0x1, ATA_HOST_STARTED = 0x2, ATA_HOST_PARALLEL_SCAN = 0x4,
                     ATA_HOST_IGNORE_ATA = 0x8;
inline constexpr u32 ATA_FLAG_SLAVE_POSS = 0x1, ATA_FLAG_SATA = 0x2, ATA_FLAG_NO_ATAPI = 0x40,
                     ATA_FLAG_PIO_DMA = 0x80, ATA_FLAG_PIO_LBA48 = 0x100, ATA_FLAG_PIO_POLLING = 0x200,
                     ATA_FLAG_NCQ = 0x400, ATA_FLAG_NO_POWEROFF_SPINDOWN = 0x800, ATA_FLAG_FPDMA_AA = 0x4000,
                     ATA_FLAG_IGN_SIMPLEX = 0x8000, ATA_FLAG_NO_IORDY = 0x10000, ATA_FLAG_PMP = 0x80000,
                     ATA_FLAG_AN = 0x40000, ATA_FLAG_EM = 0x200000, ATA_FLAG_SW_ACTIVITY = 0x400000,
                     ATA_FLAG_NO_DIPM = 0x800000;
inline constexpr u32 ATA_PFLAG_EH_PENDING = 0x1, ATA_PFLAG_EH_IN_PROGRESS = 0x2, ATA_PFLAG_FROZEN = 0x4,
                     ATA_PFLAG_RECOVERED = 0x8, ATA_PFLAG_LOADING = 0x10, ATA_PFLAG_SCSI_HOTPLUG = 0x40,
                     ATA_PFLAG_INITIALIZING = 0x80, ATA_PFLAG_RESETTING = 0x100, ATA_PFLAG_UNLOADING = 0x200,
                     ATA_PFLAG_UNLOADED = 0x400, ATA_PFLAG_SUSPENDED = 0x20000,
                     ATA_PFLAG_PIO32 = 0x100000, ATA_PFLAG_PIO32CHANGE = 0x200000;
inline constexpr u32 ATA_LFLAG_NO_HRST = 0x2, ATA_LFLAG_NO_SRST = 0x4, ATA_LFLAG_ASSUME_ATA = 0x8,
                     ATA_LFLAG_ASSUME_SEMB = 0x10, ATA_LFLAG_NO_RETRY = 0x20, ATA_LFLAG_DISABLED = 0x40,
                     ATA_LFLAG_SW_ACTIVITY = 0x80, ATA_LFLAG_NO_LPM = 0x100, ATA_LFLAG_RST_ONCE = 0x200,
                     ATA_LFLAG_ASSUME_CLASS = ATA_LFLAG_ASSUME_ATA | ATA_LFLAG_ASSUME_SEMB;
inline constexpr u32 ATA_DFLAG_LBA = 0x1, ATA_DFLAG_LBA48 = 0x2, ATA_DFLAG_CDB_INTR = 0x4, ATA_DFLAG_NCQ = 0x8,
                     ATA_DFLAG_FLUSH_EXT = 0x10, ATA_DFLAG_AN = 0x80, ATA_DFLAG_DMADIR = 0x400, ATA_DFLAG_CFG_MASK = 0xFFF, ATA_DFLAG_PIO = 0x1000,
                     ATA_DFLAG_NCQ_OFF = 0x2000, ATA_DFLAG_SLEEPING = 0x8000, ATA_DFLAG_DUBIOUS_XFER = 0x10000,
                     ATA_DFLAG_NO_UNLOAD = 0x20000, ATA_DFLAG_UNLOCK_HPA = 0x40000, ATA_DFLAG_DETACH = 0x1000000,
                     ATA_DFLAG_DETACHED = 0x2000000, ATA_DFLAG_DA = 0x4000000, ATA_DFLAG_DEVSLP = 0x8000000;

// Device quirks ("horkage"), from the quirk table and libata.force.
inline constexpr u32 HORK_DIAGNOSTIC = 0x1, HORK_NODMA = 0x2, HORK_NONCQ = 0x4, HORK_MAX_SEC_128 = 0x8,
                     HORK_BROKEN_HPA = 0x10, HORK_DISABLE = 0x20, HORK_HPA_SIZE = 0x40, HORK_IVB = 0x100,
                     HORK_STUCK_ERR = 0x200, HORK_BRIDGE_OK = 0x400, HORK_ATAPI_MOD16_DMA = 0x800,
                     HORK_FIRMWARE_WARN = 0x1000, HORK_1_5_GBPS = 0x2000, HORK_NOSETXFER = 0x4000,
                     HORK_BROKEN_FPDMA_AA = 0x8000, HORK_DUMP_ID = 0x10000, HORK_MAX_SEC_LBA48 = 0x20000;
enum ata_dev_class : u32 { ATA_DEV_UNKNOWN = 0, ATA_DEV_ATA = 1, ATA_DEV_ATA_UNSUP = 2, ATA_DEV_ATAPI = 3,
                           ATA_DEV_ATAPI_UNSUP = 4, ATA_DEV_PMP = 5, ATA_DEV_PMP_UNSUP = 6, ATA_DEV_SEMB = 7,
                           ATA_DEV_SEMB_UNSUP = 8, ATA_DEV_NONE = 9 };

// ---- error handler ----
inline constexpr u32 ATA_EH_REVALIDATE = 0x1, ATA_EH_SOFTRESET = 0x2, ATA_EH_HARDRESET = 0x4,
                     ATA_EH_RESET = ATA_EH_SOFTRESET | ATA_EH_HARDRESET, ATA_EH_ENABLE_LINK = 0x8,
                     ATA_EH_PARK = 0x20, ATA_EH_LPM = 0x80, ATA_EH_PERDEV_MASK = ATA_EH_REVALIDATE | ATA_EH_PARK;
inline constexpr u32 ATA_EHI_HOTPLUGGED = 0x1, ATA_EHI_NO_AUTOPSY = 0x4, ATA_EHI_QUIET = 0x8, ATA_EHI_NO_RECOVERY = 0x10,
                     ATA_EHI_DID_SOFTRESET = 0x10000, ATA_EHI_DID_HARDRESET = 0x20000, ATA_EHI_PRINTINFO = 0x40000,
                     ATA_EHI_SETMODE = 0x80000, ATA_EHI_POST_SETMODE = 0x100000,
                     ATA_EHI_DID_RESET = ATA_EHI_DID_SOFTRESET | ATA_EHI_DID_HARDRESET;
inline constexpr u32 ATA_EH_MAX_TRIES = 5;
// Kinds of internal commands with time-outs of their own.
inline constexpr u32 ATA_EH_CMD_TIMEOUT_TABLE_SIZE = 6;
inline constexpr u32 ATA_EH_ALL_ACTIONS = ATA_EH_REVALIDATE | ATA_EH_RESET | ATA_EH_ENABLE_LINK | ATA_EH_PARK | ATA_EH_LPM;

// Link power-management policies, and the hints passed to set_lpm.
enum ata_lpm_policy : u32 { ATA_LPM_UNKNOWN = 0, ATA_LPM_MAX_POWER = 1, ATA_LPM_MED_POWER = 2, ATA_LPM_MIN_POWER = 3 };
inline constexpr u32 ATA_LPM_EMPTY = 0x1, ATA_LPM_HIPM = 0x2, ATA_LPM_WAKE_ONLY = 0x4;
// SET FEATURES enable/disable of a SATA feature; feature 3 is
// device-initiated power management.
inline constexpr u8 SETFEATURES_SATA_ENABLE = 0x10, SETFEATURES_SATA_DISABLE = 0x90, SATA_DIPM = 0x03,
                    SATA_FPDMA_AA = 0x02;

// Port multipliers: the control port, its registers, its commands.
inline constexpr u32 SATA_PMP_MAX_PORTS = 15, SATA_PMP_CTRL_PORT = 15, SATA_PMP_GSCR_DWORDS = 128;
inline constexpr u32 SATA_PMP_GSCR_PROD_ID = 0, SATA_PMP_GSCR_REV = 1, SATA_PMP_GSCR_PORT_INFO = 2,
                     SATA_PMP_GSCR_ERROR = 32, SATA_PMP_GSCR_ERROR_EN = 33, SATA_PMP_GSCR_FEAT = 64,
                     SATA_PMP_GSCR_FEAT_EN = 96, SATA_PMP_FEAT_NOTIFY = 0x8;
inline constexpr u32 SATA_PMP_PSCR_STATUS = 0, SATA_PMP_PSCR_ERROR = 1, SATA_PMP_PSCR_CONTROL = 2;
inline constexpr u8 ATA_CMD_PMP_READ = 0xE4, ATA_CMD_PMP_WRITE = 0xE8;
inline constexpr u32 SATA_PMP_RW_TIMEOUT = 3000;
inline constexpr u32 ATA_ERING_SIZE = 32;

struct ata_eh_info {
  struct ata_device* dev;
  u32 serror;
  u32 err_mask;
  u32 action;
  u32 dev_action[ATA_MAX_DEVICES];
  u32 flags;
  u32 probe_mask;
  char desc[80];
  u32 desc_len;
};

struct ata_eh_context {
  ata_eh_info i;
  s32 tries[ATA_MAX_DEVICES];
  // Per device and per kind of internal command: which of its time-outs
  // comes next.
  s32 cmd_timeout_idx[ATA_MAX_DEVICES][ATA_EH_CMD_TIMEOUT_TABLE_SIZE];
  u32 classes[ATA_MAX_DEVICES];
  u32 did_probe_mask;
  u32 unloaded_mask;
  u32 saved_ncq_enabled;
  u8 saved_xfer_mode[ATA_MAX_DEVICES];
  u32 last_reset;
};

// One recorded error of a device, for the speed-down decision.
struct ata_ering_entry {
  u32 eflags;
  u32 err_mask;
  u64 timestamp;
};
struct ata_ering {
  s32 cursor;
  ata_ering_entry ring[ATA_ERING_SIZE];
};

struct ata_port;
struct ata_link;
struct ata_host;
struct ata_queued_cmd;
struct ata_port_operations;

struct ata_device {
  ata_link* link;
  u32 devno;
  u32 horkage;
  u32 flags;
  scsi_device* sdev;
  void* private_data;
  device* tdev;
  // Cleared by ata_dev_init from here up to the error ring.
  u64 n_sectors;
  u64 n_native_sectors;
  u32 dev_class;
  u32 unpark_deadline;
  u8 pio_mode, dma_mode, xfer_mode, xfer_shift;
  u32 multi_count;
  u32 max_sectors;
  u32 cdb_len;
  u32 pio_mask, mwdma_mask, udma_mask;
  u16 cylinders, heads, sectors;
  // IDENTIFY data of a drive; the general registers of a port multiplier.
  union {
    u16 id[ATA_ID_WORDS];
    u32 gscr[SATA_PMP_GSCR_DWORDS];
  };
  // Device Sleep timings from the Identify Device Data log.
  u8 devslp_timing[8];
  s32 spdn_cnt;
  ata_ering ering;
};

struct ata_link {
  ata_port* ap;
  s32 pmp;
  device* tdev;
  u32 active_tag;
  u32 sactive;
  u32 flags;
  u32 saved_scontrol;
  u32 hw_sata_spd_limit;
  u32 sata_spd_limit;
  u32 sata_spd;
  u32 lpm_policy;
  ata_eh_info eh_info;
  ata_eh_context eh_context;
  ata_device device[ATA_MAX_DEVICES];
};

using ata_qc_cb_t = void (*)(ata_queued_cmd* qc);

struct ata_queued_cmd {
  ata_port* ap;
  ata_device* dev;
  scsi_cmnd* scsicmd;
  void (*scsidone)(scsi_cmnd* cmd);
  ata_taskfile tf;
  u8 cdb[16];
  u32 flags;
  u32 tag;
  u32 n_elem;
  u32 orig_n_elem;
  s32 dma_dir;
  u32 sect_size;
  u32 nbytes;
  u32 extrabytes;
  u32 curbytes;
  scatterlist* sg;
  scatterlist* cursg;
  u32 cursg_ofs;
  // A one-piece list of the command's own, for the REQUEST SENSE that an
  // old-style port sends after a packet command fails.
  scatterlist sgent;
  u32 err_mask;
  ata_taskfile result_tf;
  ata_qc_cb_t complete_fn;
  void* private_data;
  void* lldd_task;
};

// Register addresses of one SFF port.
struct ata_ioports {
  void __iomem* cmd_addr;
  void __iomem* data_addr;
  void __iomem* error_addr;
  void __iomem* feature_addr;
  void __iomem* nsect_addr;
  void __iomem* lbal_addr;
  void __iomem* lbam_addr;
  void __iomem* lbah_addr;
  void __iomem* device_addr;
  void __iomem* status_addr;
  void __iomem* command_addr;
  void __iomem* altstatus_addr;
  void __iomem* ctl_addr;
  void __iomem* bmdma_addr;
  void __iomem* scr_addr;
};

// One PRD entry of the bus-master DMA engine: address and flags/length.
struct ata_bmdma_prd {
  u32 addr;
  u32 flags_len;
};
inline constexpr u32 ATA_PRD_EOT = 0x80000000u;
inline constexpr u32 ATA_PRD_SZ = 8, ATA_PRD_TBL_SZ = 4096, ATA_MAX_PRD = ATA_PRD_TBL_SZ / ATA_PRD_SZ;
// Bus-master register offsets and bits.
inline constexpr u32 ATA_DMA_CMD = 0, ATA_DMA_STATUS = 2, ATA_DMA_TABLE_OFS = 4;
inline constexpr u8 ATA_DMA_START = 0x01, ATA_DMA_WR = 0x08, ATA_DMA_ACTIVE = 0x01, ATA_DMA_ERR = 0x02,
                    ATA_DMA_INTR = 0x04, ATA_DMA_SIMPLEX = 0x80;
// Command-block register offsets of an SFF port.
inline constexpr u32 ATA_REG_DATA = 0, ATA_REG_ERR = 1, ATA_REG_FEATURE = 1, ATA_REG_NSECT = 2, ATA_REG_LBAL = 3,
                     ATA_REG_LBAM = 4, ATA_REG_LBAH = 5, ATA_REG_DEVICE = 6, ATA_REG_STATUS = 7, ATA_REG_CMD = 7;

enum hsm_task_states : u32 { HSM_ST_IDLE, HSM_ST_FIRST, HSM_ST, HSM_ST_LAST, HSM_ST_ERR };

struct ata_port_stats {
  u32 unhandled_irq;
  u32 idle_irq;
  u32 rw_reqbuf;
};

struct ata_port {
  scsi_host* scsi_host;
  const ata_port_operations* ops;
  spinlock* lock;
  u32 flags;
  u32 pflags;
  u32 print_id;
  u32 port_no;
  ata_ioports ioaddr;
  u8 ctl;
  u8 last_ctl;
  delayed_work sff_pio_task;
  ata_link* sff_pio_task_link;
  ata_bmdma_prd* bmdma_prd;
  u32 bmdma_prd_dma;
  u32 pio_mask, mwdma_mask, udma_mask;
  u32 cbl;
  ata_queued_cmd qcmd[ATA_MAX_QUEUE];
  u32 qc_allocated;
  u32 qc_active;
  u32 nr_active_links;
  ata_link link;
  ata_link* slave_link;
  u32 nr_pmp_links;
  ata_link* pmp_link;  // the fan-out links, allocated on the first attach
  u32 target_lpm_policy;
  ata_link* excl_link;
  ata_port_stats stats;
  ata_host* host;
  device* dev;
  device* tdev;
  mutex scsi_scan_mutex;
  delayed_work hotplug_task;
  work_struct scsi_rescan_task;
  u32 hsm_task_state;
  u32 msg_enable;
  list_head eh_done_q;
  waitqueue_head eh_wait_q;
  s32 eh_tries;
  // Armed when EH is scheduled with commands in flight: no progress for
  // an interval times them all out.
  timer_list fastdrain_timer;
  u32 fastdrain_cnt;
  completion park_req_pending;  // signalled by each head-unload request
  u32 em_message_type;
  void* private_data;
  u8* sector_buf;
  // The port's table with its inherited slots filled in, when its own
  // table inherits: shared tables are read-only and stay as they are.
  ata_port_operations* resolved_ops;
};

struct ata_host {
  spinlock lock;
  device* dev;
  void __iomem* const* iomap;
  u32 n_ports;
  void* private_data;
  const ata_port_operations* ops;
  u32 flags;
  mutex eh_mutex;
  task_struct* eh_owner;
  ata_port* simplex_claimed;
  ata_port_operations* resolved_ops;  // the host's own resolved table, if no port's
  ata_port* ports[];
};

using ata_prereset_fn_t = int (*)(ata_link* link, u32 deadline);
using ata_reset_fn_t = int (*)(ata_link* link, u32* classes, u32 deadline);
using ata_postreset_fn_t = void (*)(ata_link* link, u32* classes);

// The port operations; a table's empty slots are filled from the table it
// inherits, slot by slot (ata_finalize_port_ops on a writable table; a
// host's start gives each port a resolved copy of its table instead).
struct ata_port_operations {
  int (*qc_defer)(ata_queued_cmd* qc);
  int (*check_atapi_dma)(ata_queued_cmd* qc);
  void (*qc_prep)(ata_queued_cmd* qc);
  u32 (*qc_issue)(ata_queued_cmd* qc);
  bool (*qc_fill_rtf)(ata_queued_cmd* qc);
  int (*cable_detect)(ata_port* ap);
  u32 (*mode_filter)(ata_device* dev, u32 xfer_mask);
  void (*set_piomode)(ata_port* ap, ata_device* dev);
  void (*set_dmamode)(ata_port* ap, ata_device* dev);
  int (*set_mode)(ata_link* link, ata_device** r_failed_dev);
  u32 (*read_id)(ata_device* dev, ata_taskfile* tf, u16* id);
  void (*dev_config)(ata_device* dev);
  void (*freeze)(ata_port* ap);
  void (*thaw)(ata_port* ap);
  ata_prereset_fn_t prereset;
  ata_reset_fn_t softreset;
  ata_reset_fn_t hardreset;
  ata_postreset_fn_t postreset;
  ata_prereset_fn_t pmp_prereset;
  ata_reset_fn_t pmp_softreset;
  ata_reset_fn_t pmp_hardreset;
  ata_postreset_fn_t pmp_postreset;
  // Its presence selects the error handler for the port; a port without
  // one is probed by ata_bus_probe and recovered by eng_timeout.
  void (*error_handler)(ata_port* ap);
  void (*lost_interrupt)(ata_port* ap);
  void (*post_internal_cmd)(ata_queued_cmd* qc);
  void (*sched_eh)(ata_port* ap);
  void (*end_eh)(ata_port* ap);
  int (*scr_read)(ata_link* link, u32 sc_reg, u32* val);
  int (*scr_write)(ata_link* link, u32 sc_reg, u32 val);
  void (*pmp_attach)(ata_port* ap);
  void (*pmp_detach)(ata_port* ap);
  int (*set_lpm)(ata_link* link, u32 policy, u32 hints);
  int (*port_suspend)(ata_port* ap, pm_message_t mesg);
  int (*port_resume)(ata_port* ap);
  int (*port_start)(ata_port* ap);
  void (*port_stop)(ata_port* ap);
  void (*host_stop)(ata_host* host);
  // SFF
  void (*sff_dev_select)(ata_port* ap, u32 device);
  void (*sff_set_devctl)(ata_port* ap, u8 ctl);
  u8 (*sff_check_status)(ata_port* ap);
  u8 (*sff_check_altstatus)(ata_port* ap);
  void (*sff_tf_load)(ata_port* ap, const ata_taskfile* tf);
  void (*sff_tf_read)(ata_port* ap, ata_taskfile* tf);
  void (*sff_exec_command)(ata_port* ap, const ata_taskfile* tf);
  u32 (*sff_data_xfer)(ata_device* dev, u8* buf, u32 buflen, int rw);
  void (*sff_irq_on)(ata_port* ap);
  bool (*sff_irq_check)(ata_port* ap);
  void (*sff_irq_clear)(ata_port* ap);
  void (*sff_drain_fifo)(ata_queued_cmd* qc);
  // BMDMA
  void (*bmdma_setup)(ata_queued_cmd* qc);
  void (*bmdma_start)(ata_queued_cmd* qc);
  void (*bmdma_stop)(ata_queued_cmd* qc);
  u8 (*bmdma_status)(ata_port* ap);
  // Enclosure messages and software activity LEDs, for the host's
  // em_message and the unit's sw_activity files.
  long (*em_show)(ata_port* ap, char* buf);
  long (*em_store)(ata_port* ap, const char* message, size_t size);
  long (*sw_activity_show)(ata_device* dev, char* buf);
  long (*sw_activity_store)(ata_device* dev, u32 val);
  // Old-style ports (no error_handler): device detection at probe, and
  // recovery of a timed-out command.
  void (*phy_reset)(ata_port* ap);
  void (*eng_timeout)(ata_port* ap);
  const ata_port_operations* inherits;
};
// Tables are merged slot by slot: 59 methods, then the parent.
static_assert(offsetof(ata_port_operations, inherits) == 59 * sizeof(void (*)()));

struct ata_port_info {
  u32 flags;
  u32 link_flags;
  u32 pio_mask;
  u32 mwdma_mask;
  u32 udma_mask;
  const ata_port_operations* port_ops;
  void* private_data;
};

// SCR indexes.
inline constexpr u32 SCR_STATUS = 0, SCR_ERROR = 1, SCR_CONTROL = 2, SCR_ACTIVE = 3, SCR_NOTIFICATION = 4;
// SError bits.
inline constexpr u32 SERR_DATA_RECOVERED = 0x1, SERR_COMM_RECOVERED = 0x2, SERR_DATA = 0x100,
                     SERR_PERSISTENT = 0x200, SERR_PROTOCOL = 0x400, SERR_INTERNAL = 0x800,
                     SERR_PHYRDY_CHG = 0x10000, SERR_PHY_INT_ERR = 0x20000, SERR_COMM_WAKE = 0x40000,
                     SERR_10B_8B_ERR = 0x80000, SERR_DISPARITY = 0x100000, SERR_CRC = 0x200000,
                     SERR_HANDSHAKE = 0x400000, SERR_LINK_SEQ_ERR = 0x800000, SERR_TRANS_ST_ERROR = 0x1000000,
                     SERR_UNRECOG_FIS = 0x2000000, SERR_DEV_XCHG = 0x4000000;

// ---- boot options ----
extern int libata_dma_mask;  // libata.dma: bit 0 disks, bit 1 packet devices, bit 2 CF
extern int libata_fua;
extern int atapi_enabled;
extern int atapi_passthru16;
extern int atapi_dmadir;
extern int ata_probe_timeout;
extern int libata_allow_tpm;
extern int libata_ignore_hpa;

// ---- operation tables ----
extern const ata_port_operations ata_base_port_ops;
extern const ata_port_operations sata_port_ops;
extern const ata_port_operations sata_pmp_port_ops;
extern const ata_port_operations ata_sff_port_ops;
extern const ata_port_operations ata_bmdma_port_ops;
extern const ata_port_operations ata_bmdma32_port_ops;
extern const ata_port_operations ata_dummy_port_ops;
extern const ata_port_info ata_dummy_port_info;

// ---- hosts and ports ----
ata_host* ata_host_alloc(device* dev, u32 max_ports);
ata_host* ata_host_alloc_pinfo(device* dev, const ata_port_info* const* ppi, u32 n_ports);
int ata_host_start(ata_host* host);
int ata_host_register(ata_host* host, const scsi_host_template* sht);
int ata_host_activate(ata_host* host, int irq, irqreturn_t (*handler)(int, void*), u32 irq_flags,
                      const scsi_host_template* sht);
// Readies a host record the driver allocated itself: its lock and EH
// mutex, its device and operations.
void ata_host_init(ata_host* host, device* dev, const ata_port_operations* ops);
void ata_host_detach(ata_host* host);
void ata_pci_remove_one(pci_dev* pdev);
// A platform driver's remove: detaches the host in the device's data; 0.
int ata_platform_remove_one(platform_device* pdev);
// Prints a driver's "version <text>" line on its device, at debug level.
void ata_print_version(const device* dev, const char* version);
// A configuration register of `width` bytes (1, 2 or 4) at `reg`, tested
// for (value & mask) == val.
struct pci_bits {
  u32 reg;
  u32 width;
  u32 mask;
  u32 val;
};
// 1 when the register matches, 0 when not, -EINVAL for another width.
int pci_test_config_bits(pci_dev* pdev, const pci_bits* bits);
void ata_finalize_port_ops(ata_port_operations* ops);
bool ata_port_is_dummy(const ata_port* ap);
// Non-zero when an error message may be printed now.
int ata_ratelimit();
void ata_port_desc(ata_port* ap, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
ata_host* ata_host_of(device* dev);
void ata_dev_init(ata_device* dev);
// Probe of a port without error handler: phy_reset, IDENTIFY, configuration
// and transfer modes, each device given a few tries; 0 when a device is left.
int ata_bus_probe(ata_port* ap);
void ata_link_init(ata_port* ap, ata_link* link, s32 pmp);
inline bool ata_class_enabled(u32 c) {
  return c == ATA_DEV_ATA || c == ATA_DEV_ATAPI || c == ATA_DEV_PMP || c == ATA_DEV_SEMB;
}
inline bool ata_dev_enabled(const ata_device* dev) { return ata_class_enabled(dev->dev_class); }
u32 ata_link_max_devices(const ata_link* link);
inline bool ata_is_host_link(const ata_link* link) { return link == &link->ap->link; }
inline bool ata_is_host_or_slave_link(const ata_link* link) {
  return ata_is_host_link(link) || link == link->ap->slave_link;
}
inline bool sata_pmp_attached(const ata_port* ap) { return ap->nr_pmp_links != 0; }
// Orders of a walk over a port's links: the links that carry devices
// only, the host link first, or the fan-out links first.
enum ata_link_iter_mode : u32 { ATA_LITER_EDGE, ATA_LITER_HOST_FIRST, ATA_LITER_PMP_FIRST };
// Orders of a walk over a link's devices.
enum ata_dev_iter_mode : u32 { ATA_DITER_ENABLED, ATA_DITER_ENABLED_REVERSE, ATA_DITER_ALL, ATA_DITER_ALL_REVERSE };
// The link after `link` (the first when null) in the given order, or null.
ata_link* ata_link_next(ata_link* link, ata_port* ap, ata_link_iter_mode mode);
// The device after `dev` (the first when null) in the given order, or null.
ata_device* ata_dev_next(ata_device* dev, ata_link* link, ata_dev_iter_mode mode);
// The link whose command is in flight on a port that runs one at a time.
ata_link* ata_active_link(ata_port* ap);

// ---- messages ----
void ata_port_printk(const ata_port* ap, const char* level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void ata_link_printk(const ata_link* link, const char* level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void ata_dev_printk(const ata_device* dev, const char* level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// ---- commands ----
ata_queued_cmd* ata_qc_new_init(ata_device* dev);
void ata_qc_free(ata_queued_cmd* qc);
void ata_qc_issue(ata_queued_cmd* qc);
void ata_qc_complete(ata_queued_cmd* qc);
void __ata_qc_complete(ata_queued_cmd* qc);
// Completes every command whose bit left the port's active mask (lowest
// tag first); the number completed, or -EINVAL when a bit appeared.
int ata_qc_complete_multiple(ata_port* ap, u32 qc_active);
void ata_sg_init(ata_queued_cmd* qc, scatterlist* sg, u32 n_elem);
// Non-zero when a packet command may not move its data by DMA.
int atapi_check_dma(ata_queued_cmd* qc);
inline ata_queued_cmd* ata_qc_from_tag(ata_port* ap, u32 tag) {
  return tag < ATA_MAX_QUEUE ? &ap->qcmd[tag] : nullptr;
}
inline bool ata_tag_valid(u32 tag) { return tag < ATA_MAX_QUEUE; }
// Queued commands go to the device: it has them, and neither PIO-only
// operation nor the error handler turned them off.
inline bool ata_ncq_enabled(const ata_device* dev) {
  return (dev->flags & (ATA_DFLAG_PIO | ATA_DFLAG_NCQ_OFF | ATA_DFLAG_NCQ)) == ATA_DFLAG_NCQ;
}
// IDENTIFY word 75: the number of queued commands the drive takes.
inline int ata_id_queue_depth(const u16* id) { return (id[75] & 0x1F) + 1; }
// What a deferral hook answers: the link or the whole port is busy.
inline constexpr int ATA_DEFER_LINK = 1, ATA_DEFER_PORT = 2;
int ata_std_qc_defer(ata_queued_cmd* qc);
// Runs one command alone on the port and waits for it: the error mask,
// with the result taskfile left in tf. The first form moves the data of
// n_elem scatter entries, the second of one flat buffer.
u32 ata_exec_internal_sg(ata_device* dev, ata_taskfile* tf, const u8* cdb, int dma_dir, scatterlist* sgl,
                         u32 n_elem, u32 timeout_ms);
u32 ata_exec_internal(ata_device* dev, ata_taskfile* tf, const u8* cdb, int dma_dir, void* buf, u32 buflen,
                      u32 timeout_ms);
// Gives the port a second link for a slave device with its own PHY:
// 0 or -ENOMEM.
int ata_slave_link_init(ata_port* ap);
// Appends "name start" (offset >= 0: the BAR's start plus offset) or
// "name <m|i>length@start" (offset < 0) for a PCI BAR to the port's
// description.
void ata_port_pbar_desc(ata_port* ap, int bar, s64 offset, const char* name);
// A controller saw an asynchronous notification on the port: medium
// changes go to SCSI, anything from a port multiplier to EH; 1 when EH
// was scheduled.
int sata_async_notification(ata_port* ap);
// The bound SCSI unit's medium changed (any context).
void ata_scsi_media_change_notify(ata_device* dev);
// Runs a command without data on the device; the error mask.
u32 ata_do_simple_cmd(ata_device* dev, u8 cmd);
u32 ata_dev_set_feature(ata_device* dev, u8 enable, u8 feature);
int ata_build_rw_tf(ata_taskfile* tf, ata_device* dev, u64 block, u32 n_block, u32 tf_flags, u32 tag);
u64 ata_tf_read_block(const ata_taskfile* tf, ata_device* dev);
// Kinds of packet commands, by opcode.
enum atapi_cmd_kind : int { ATAPI_READ = 0, ATAPI_WRITE = 1, ATAPI_READ_CD = 2, ATAPI_PASS_THRU = 3, ATAPI_MISC = 4 };
int atapi_cmd_type(u8 opcode);
// The address a taskfile holds: 48 bits from the current and previous
// LBA registers, or 28 bits from the LBA registers and device bits 0-3.
u64 ata_tf_to_lba48(const ata_taskfile* tf);
u64 ata_tf_to_lba(const ata_taskfile* tf);
void ata_tf_init(ata_device* dev, ata_taskfile* tf);
void ata_tf_to_fis(const ata_taskfile* tf, u8 pmp, int is_cmd, u8* fis);
void ata_tf_from_fis(const u8* fis, ata_taskfile* tf);

// ---- identification and configuration ----
int ata_dev_read_id(ata_device* dev, u32* p_class, u32 flags, u16* id);
int ata_dev_reread_id(ata_device* dev, u32 readid_flags);
int ata_dev_configure(ata_device* dev);
int ata_dev_revalidate(ata_device* dev, u32 new_class, u32 readid_flags);
u32 ata_do_dev_read_id(ata_device* dev, ata_taskfile* tf, u16* id);
void ata_id_string(const u16* id, u8* s, u32 ofs, u32 len);
void ata_id_c_string(const u16* id, u8* s, u32 ofs, u32 len);
u64 ata_id_n_sectors(const u16* id);
u32 ata_id_major_version(const u16* id);  // highest ATA version in word 80, 0 for none
// The block layout of IDENTIFY words 106, 117-118 and 209: the logical
// sector size in bytes (512 unless word 106 says otherwise), the logical
// sectors per physical sector as a power of two, and the first logical
// block that starts a physical sector.
inline u32 ata_id_logical_sector_size(const u16* id) {
  return (id[106] & 0xD000) == 0x5000 ? (u32(id[118]) << 16 | id[117]) * 2 : 512;
}
inline u32 ata_id_log2_per_physical(const u16* id) { return (id[106] & 0xE000) == 0x6000 ? id[106] & 0xF : 0; }
inline u32 ata_id_first_aligned_block(const u16* id) {
  u32 power = ata_id_log2_per_physical(id), offset = id[209] & 0x3FFF;
  if (power <= 1 || (id[209] & 0xC000) != 0x4000 || !offset) return 0;
  return ((1u << power) - offset) & 0xFFFF;
}
inline constexpr u32 ATA_READID_POSTRESET = 0x1;
inline constexpr u32 ATA_ID_SERNO = 10, ATA_ID_SERNO_LEN = 20, ATA_ID_FW_REV = 23, ATA_ID_FW_REV_LEN = 8,
                     ATA_ID_PROD = 27, ATA_ID_PROD_LEN = 40;

// ---- transfer modes ----
u32 ata_pack_xfermask(u32 pio_mask, u32 mwdma_mask, u32 udma_mask);
void ata_unpack_xfermask(u32 xfer_mask, u32* pio_mask, u32* mwdma_mask, u32* udma_mask);
u8 ata_xfer_mask2mode(u32 xfer_mask);
u32 ata_xfer_mode2mask(u8 xfer_mode);
int ata_xfer_mode2shift(u8 xfer_mode);
const char* ata_mode_string(u32 xfer_mask);
u32 ata_id_xfermask(const u16* id);
// A SATA device leaves the cable word empty and reports ATA-5 or later.
inline bool ata_id_is_sata(const u16* id) { return id[93] == 0 && static_cast<s16>(id[80]) >= 0x20; }
// CompactFlash: the CFA signature word, or the CFA feature set reported.
inline bool ata_id_is_cfa(const u16* id) { return id[0] == 0x848A || (id[83] & 0xC004) == 0x4004; }
inline bool ata_id_has_iordy(const u16* id) { return id[49] & (1 << 11); }
// Whether SET FEATURES for the transfer mode must ask for IORDY flow control.
bool ata_pio_need_iordy(const ata_device* adev);
// The other enabled device on the device's link, if any.
ata_device* ata_dev_pair(ata_device* adev);

// Fixed cable-detect methods.
int ata_cable_40wire(ata_port* ap);
int ata_cable_80wire(ata_port* ap);
int ata_cable_unknown(ata_port* ap);
int ata_cable_ignore(ata_port* ap);
int ata_cable_sata(ata_port* ap);

// Bus timings (T and UT: clock periods in ps).
const ata_timing* ata_timing_find_mode(u8 xfer_mode);
void ata_timing_merge(const ata_timing* a, const ata_timing* b, ata_timing* m, u32 what);
int ata_timing_compute(ata_device* adev, u16 speed, ata_timing* t, u32 T, u32 UT);
// The fastest mode of the class (its shift) whose cycle is no shorter than
// `cycle` ns; 0xFF when even the slowest is shorter.
u8 ata_timing_cycle2mode(u32 xfer_shift, int cycle);
int ata_do_set_mode(ata_link* link, ata_device** r_failed_dev);
int ata_set_mode(ata_link* link, ata_device** r_failed_dev);
int ata_down_xfermask_limit(ata_device* dev, u32 sel);
inline constexpr u32 ATA_DNXFER_PIO = 0, ATA_DNXFER_DMA = 1, ATA_DNXFER_40C = 2, ATA_DNXFER_FORCE_PIO = 3,
                     ATA_DNXFER_FORCE_PIO0 = 4, ATA_DNXFER_QUIET = 0x80000000u;
inline bool ata_dma_enabled(const ata_device* dev) { return dev->dma_mode != 0xFF && dev->dma_mode != 0; }

// ---- SATA link ----
int sata_scr_valid(ata_link* link);
int sata_scr_read(ata_link* link, u32 reg, u32* val);
int sata_scr_write(ata_link* link, u32 reg, u32 val);
// Writes, then reads the register back; 0 or the first error.
int sata_scr_write_flush(ata_link* link, u32 reg, u32 val);
// One PHY's SStatus shows a device in contact (DET 3), or readably not;
// both false without SCR access.
bool ata_phys_link_online(ata_link* link);
bool ata_phys_link_offline(ata_link* link);
// The link with its slave link, if any: online when either is, offline
// when both are.
bool ata_link_online(ata_link* link);
bool ata_link_offline(ata_link* link);
int sata_set_spd(ata_link* link);
int sata_down_spd_limit(ata_link* link, u32 spd_limit);
const char* sata_spd_string(u32 spd);
int sata_link_resume(ata_link* link, const u32* params, u32 deadline);
int sata_link_hardreset(ata_link* link, const u32* timing, u32 deadline, bool* online, int (*check_ready)(ata_link*));
int sata_std_hardreset(ata_link* link, u32* classes, u32 deadline);
int ata_std_prereset(ata_link* link, u32 deadline);
void ata_std_postreset(ata_link* link, u32* classes);
int ata_wait_ready(ata_link* link, u32 deadline, int (*check_ready)(ata_link*));
int sata_link_scr_lpm(ata_link* link, u32 policy, bool spm_wakeup);
extern const u32 sata_deb_timing_normal[3];
extern const u32 sata_deb_timing_hotplug[3];
u32 ata_deadline(u32 from_jiffies, u32 timeout_msecs);
void ata_msleep(ata_port* ap, u32 msecs);
// Reads a 32-bit register until (value & mask) != val or timeout ms have
// passed, sleeping interval ms between reads; the last value read.
u32 ata_wait_register(ata_port* ap, void __iomem* reg, u32 mask, u32 val, u32 interval, u32 timeout);

// ---- error handler ----
// Asks for the port's error handler through its sched_eh operation.
void ata_port_schedule_eh(ata_port* ap);
// The default sched_eh and end_eh: mark EH pending and wake the SCSI
// host's recovery thread; forget the host's scheduled requests.
void ata_std_sched_eh(ata_port* ap);
void ata_std_end_eh(ata_port* ap);
void ata_port_freeze(ata_port* ap);
int ata_port_abort(ata_port* ap);
// Fails the commands in flight on the link's devices; how many there were.
int ata_link_abort(ata_link* link);
void ata_qc_schedule_eh(ata_queued_cmd* qc);
void ata_port_wait_eh(ata_port* ap);
void ata_eh_freeze_port(ata_port* ap);
// Hand a failed command back to the SCSI midlayer: finished with its
// result, or to be retried.
void ata_eh_qc_complete(ata_queued_cmd* qc);
void ata_eh_qc_retry(ata_queued_cmd* qc);
void ata_eh_thaw_port(ata_port* ap);
void ata_std_error_handler(ata_port* ap);
void ata_do_eh(ata_port* ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset, ata_reset_fn_t hardreset,
               ata_postreset_fn_t postreset);
void ata_scsi_error(scsi_host* host);
int ata_scsi_timed_out(scsi_cmnd* cmd);
int ata_scsi_user_scan(scsi_host* shost, u32 channel, u32 id, u32 lun);
// The SCSI transport of every ATA host: the hooks above.
extern const scsi_transport_template* ata_scsi_transport_template;
// Appends to the description (80 bytes, truncated, always terminated);
// the plain form adds ", " first when the text is not empty.
void ata_ehi_push_desc(ata_eh_info* ehi, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void __ata_ehi_push_desc(ata_eh_info* ehi, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void __ata_ehi_pushv_desc(ata_eh_info* ehi, const char* fmt, va_list args);
void ata_ehi_clear_desc(ata_eh_info* ehi);
void ata_ehi_hotplugged(ata_eh_info* ehi);
void ata_dev_disable(ata_device* dev);
void ata_eh_detach_dev(ata_device* dev);
u32 ata_internal_cmd_timeout(ata_device* dev, u8 cmd);
inline void ata_ehi_schedule_probe(ata_eh_info* ehi) {
  ehi->probe_mask |= (1u << ATA_MAX_DEVICES) - 1;
  ehi->action |= ATA_EH_RESET;
  ehi->flags |= ATA_EHI_HOTPLUGGED;
}

// ---- port multipliers ----
u32 sata_pmp_read(ata_link* link, u32 reg, u32* r_val);
u32 sata_pmp_write(ata_link* link, u32 reg, u32 val);
int sata_pmp_read_gscr(ata_device* dev, u32* gscr);
int sata_pmp_scr_read(ata_link* link, u32 reg, u32* r_val);
int sata_pmp_scr_write(ata_link* link, u32 reg, u32 val);
int sata_pmp_set_lpm(ata_link* link, u32 policy, u32 hints);
int sata_pmp_qc_defer_cmd_switch(ata_queued_cmd* qc);
int sata_pmp_attach(ata_device* dev);
int sata_pmp_configure(ata_device* dev, bool print_info);
void sata_pmp_detach(ata_device* dev);
int sata_pmp_handle_link_fail(ata_link* link, s32* link_tries);
void sata_pmp_error_handler(ata_port* ap);

// ---- SCSI glue ----
int ata_scsi_queuecmd(scsi_host* shost, scsi_cmnd* cmd);
int ata_scsi_ioctl(scsi_device* sdev, u32 cmd, u32 arg);
// The unit files every ATA host template lists (unload_heads).
struct device_attribute;
extern const device_attribute* const ata_common_sdev_attrs[];
// The host file a template may list to let programs choose the ports'
// link power policy ("max_performance", "medium_power", "min_power").
extern const device_attribute dev_attr_link_power_management_policy;
// Enclosure-message host files and the unit's activity-LED file, for
// templates of hosts that have them.
extern const device_attribute dev_attr_em_message;
extern const device_attribute dev_attr_em_message_type;
extern const device_attribute dev_attr_sw_activity;
// Ports carried by a SAS host driver, which owns their SCSI host.
ata_port* ata_sas_port_alloc(ata_host* host, const ata_port_info* port_info, scsi_host* shost);
int ata_sas_port_init(ata_port* ap);
int ata_sas_port_start(ata_port* ap);
void ata_sas_port_stop(ata_port* ap);
void ata_sas_port_destroy(ata_port* ap);
int ata_sas_slave_configure(scsi_device* sdev, ata_port* ap);
void ata_sas_async_probe(ata_port* ap);
int ata_sas_sync_probe(ata_port* ap);
int ata_sas_queuecmd(scsi_cmnd* cmd, ata_port* ap);
int ata_sas_scsi_ioctl(ata_port* ap, scsi_device* sdev, u32 cmd, u32 arg);
int ata_scsi_slave_config(scsi_device* sdev);
// The host template's queue-depth change: depth 1 turns queued commands
// off, a larger one back on; the new depth or an error.
int ata_scsi_change_queue_depth(scsi_device* sdev, int queue_depth, int reason);
int __ata_change_queue_depth(ata_port* ap, scsi_device* sdev, int queue_depth, int reason);
void ata_scsi_slave_destroy(scsi_device* sdev);
int ata_std_bios_param(scsi_device* sdev, struct block_device* bdev, u64 capacity, int geom[3]);
// The host template's hook for a partition table past the disk's end: lifts
// the drive's protected area, if it has one, and waits until it is done.
void ata_scsi_unlock_native_capacity(scsi_device* sdev);
int ata_scsi_add_hosts(ata_host* host, const scsi_host_template* sht);
void ata_scsi_scan_host(ata_port* ap, int sync);
void ata_scsi_hotplug(work_struct* work);
void ata_scsi_dev_rescan(work_struct* work);
ata_device* ata_scsi_find_dev(ata_port* ap, const scsi_device* sdev);
void ata_scsi_simulate(ata_device* dev, scsi_cmnd* cmd);
void ata_gen_ata_sense(ata_queued_cmd* qc);
void ata_to_sense_error(u32 id, u8 drv_stat, u8 drv_err, u8* sk, u8* asc, u8* ascq, int verbose);
ata_port* ata_shost_to_port(scsi_host* shost);

// ---- SFF and BMDMA ----
u8 ata_sff_check_status(ata_port* ap);
u8 ata_sff_altstatus(ata_port* ap);
// The SFF part of a fresh port: its PIO work, device control 0x08 and the
// last value written unknown.
void ata_sff_port_init(ata_port* ap);
void ata_sff_pause(ata_port* ap);
void ata_sff_dma_pause(ata_port* ap);
int ata_sff_busy_sleep(ata_port* ap, u32 tmout_pat, u32 tmout);
int ata_sff_wait_ready(ata_link* link, u32 deadline);
void ata_sff_dev_select(ata_port* ap, u32 device);
void ata_sff_tf_load(ata_port* ap, const ata_taskfile* tf);
void ata_sff_tf_read(ata_port* ap, ata_taskfile* tf);
void ata_sff_exec_command(ata_port* ap, const ata_taskfile* tf);
u32 ata_sff_data_xfer(ata_device* dev, u8* buf, u32 buflen, int rw);
u32 ata_sff_data_xfer32(ata_device* dev, u8* buf, u32 buflen, int rw);
// The 32-bit transfer with local interrupts off.
u32 ata_sff_data_xfer_noirq(ata_device* dev, u8* buf, u32 buflen, int rw);
void ata_sff_irq_on(ata_port* ap);
void ata_sff_freeze(ata_port* ap);
void ata_sff_thaw(ata_port* ap);
int ata_sff_prereset(ata_link* link, u32 deadline);
int ata_sff_softreset(ata_link* link, u32* classes, u32 deadline);
// Whether a device answers at that device number: its count and LBA-low
// registers read back what was written.
bool ata_devchk(ata_port* ap, u32 device);
int sata_sff_hardreset(ata_link* link, u32* classes, u32 deadline);
void ata_sff_postreset(ata_link* link, u32* classes);
void ata_sff_drain_fifo(ata_queued_cmd* qc);
void ata_sff_error_handler(ata_port* ap);
// The error handler's first step on an SFF port: the failed command's DMA
// stopped, a stuck PIO drained.
void ata_sff_eh_stop_transfer(ata_port* ap);
u32 ata_sff_qc_issue(ata_queued_cmd* qc);
bool ata_sff_qc_fill_rtf(ata_queued_cmd* qc);
u32 ata_sff_port_intr(ata_port* ap, ata_queued_cmd* qc);
irqreturn_t ata_sff_interrupt(int irq, void* dev_instance);
void ata_sff_lost_interrupt(ata_port* ap);
int ata_sff_hsm_move(ata_port* ap, ata_queued_cmd* qc, u8 status, int in_wq);
u32 ata_dev_classify(const ata_taskfile* tf);
u32 ata_sff_dev_classify(ata_device* dev, int present, u8* r_err);
void ata_bmdma_qc_prep(ata_queued_cmd* qc);
// The same table with every full 64 KB piece split into two 32 KB entries.
void ata_bmdma_dumb_qc_prep(ata_queued_cmd* qc);
u32 ata_bmdma_qc_issue(ata_queued_cmd* qc);
void ata_bmdma_setup(ata_queued_cmd* qc);
void ata_bmdma_start(ata_queued_cmd* qc);
void ata_bmdma_stop(ata_queued_cmd* qc);
u8 ata_bmdma_status(ata_port* ap);
void ata_bmdma_irq_clear(ata_port* ap);
void ata_bmdma_error_handler(ata_port* ap);
void ata_bmdma_post_internal_cmd(ata_queued_cmd* qc);
int ata_bmdma_port_start(ata_port* ap);
int ata_bmdma_port_start32(ata_port* ap);
irqreturn_t ata_bmdma_interrupt(int irq, void* dev_instance);

// ---- SFF and bus-master hosts on PCI IDE functions ----
void ata_sff_std_ports(ata_ioports* ioaddr);
int ata_pci_sff_init_host(ata_host* host);
int ata_pci_sff_prepare_host(pci_dev* pdev, const ata_port_info* const* ppi, ata_host** r_host);
void ata_pci_bmdma_init(ata_host* host);
int ata_pci_bmdma_prepare_host(pci_dev* pdev, const ata_port_info* const* ppi, ata_host** r_host);
int ata_pci_sff_activate_host(ata_host* host, irqreturn_t (*irq_handler)(int, void*), const scsi_host_template* sht);
int ata_pci_sff_init_one(pci_dev* pdev, const ata_port_info* const* ppi, const scsi_host_template* sht,
                         void* host_priv, u32 hflags);
int ata_pci_bmdma_init_one(pci_dev* pdev, const ata_port_info* const* ppi, const scsi_host_template* sht,
                           void* host_priv, u32 hflags);
// Clears the bus master's simplex bit: 0, -ENOENT without BAR 4, or
// -EOPNOTSUPP when the bit stays set.
int ata_pci_bmdma_clear_simplex(pci_dev* pdev);
u32 ata_bmdma_port_intr(ata_port* ap, ata_queued_cmd* qc);
void ata_sff_flush_pio_task(ata_port* ap);
// Stops the polling task and waits for it, leaving the state machine's
// state: the error handler may still complete a command whose interrupt
// went missing.
void ata_sff_cancel_pio_task(ata_port* ap);
// The "ata_sff" workqueue that runs the PIO tasks, and any other work an
// SFF driver queues there (delay in ticks).
int ata_sff_init();
void ata_sff_exit();
bool ata_sff_queue_work(work_struct* work);
bool ata_sff_queue_delayed_work(delayed_work* dwork, u32 delay);

// Iteration over a port's links and a link's devices.
#define ata_for_each_link_mode(link, ap, mode)                                  \
  for ((link) = ::zelvo::ata_link_next(nullptr, (ap), ::zelvo::mode); (link); \
       (link) = ::zelvo::ata_link_next((link), (ap), ::zelvo::mode))
#define ata_for_each_dev_mode(dev, link, mode)                                   \
  for ((dev) = ::zelvo::ata_dev_next(nullptr, (link), ::zelvo::mode); (dev); \
       (dev) = ::zelvo::ata_dev_next((dev), (link), ::zelvo::mode))
// The links that carry devices: the fan-out links while a port multiplier
// is attached, else the host link.
#define ata_for_each_edge_link(link, ap) ata_for_each_link_mode(link, ap, ATA_LITER_EDGE)
// Every link of a port: the host link, then the fan-out or slave links.
#define ata_for_each_link(link, ap) ata_for_each_link_mode(link, ap, ATA_LITER_HOST_FIRST)
#define ata_for_each_dev(dev, link) ata_for_each_dev_mode(dev, link, ATA_DITER_ALL)

}  // namespace zelvo
