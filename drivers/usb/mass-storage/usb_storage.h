// The USB mass-storage driver's record of one bound interface, its
// transports and the results they report.
#pragma once

#include <zelvo/completion.h>
#include <zelvo/mutex.h>
#include <zelvo/scsi.h>
#include <zelvo/scsi_host.h>
#include <zelvo/usb.h>
#include <zelvo/workqueue.h>

namespace zelvo {

struct us_data;
using trans_cmnd = int (*)(scsi_cmnd*, us_data*);
using trans_reset = int (*)(us_data*);
using proto_cmnd = void (*)(scsi_cmnd*, us_data*);
using us_init_function = int (*)(us_data*);

// What the driver knows of a device beyond its descriptors: names, the
// command set (subclass) and transport to use instead of the interface's
// own (US_SC_DEVICE, US_PR_DEVICE: no override), and a start-up step.
struct us_unusual_dev {
  const char* vendorName;
  const char* productName;
  u8 useProtocol;
  u8 useTransport;
  us_init_function initFunction;
};
inline constexpr u8 US_SC_DEVICE = 0xff, US_PR_DEVICE = 0xff;

// Bits of `dflags`.
inline constexpr u32 US_FLIDX_URB_ACTIVE = 0, US_FLIDX_SG_ACTIVE = 1, US_FLIDX_ABORTING = 2,
                     US_FLIDX_DISCONNECTING = 3, US_FLIDX_RESETTING = 4, US_FLIDX_TIMED_OUT = 5,
                     US_FLIDX_SCAN_PENDING = 6, US_FLIDX_REDO_READ10 = 7, US_FLIDX_READ10_WORKED = 8;
// Bits of `fflags` (device quirks).
inline constexpr u32 US_FL_SINGLE_LUN = 1u << 0, US_FL_NEED_OVERRIDE = 1u << 1, US_FL_SCM_MULT_TARG = 1u << 2,
                     US_FL_FIX_INQUIRY = 1u << 3, US_FL_FIX_CAPACITY = 1u << 4, US_FL_IGNORE_RESIDUE = 1u << 5,
                     US_FL_BULK32 = 1u << 6, US_FL_NOT_LOCKABLE = 1u << 7, US_FL_GO_SLOW = 1u << 8,
                     US_FL_NO_WP_DETECT = 1u << 9, US_FL_MAX_SECTORS_64 = 1u << 10, US_FL_IGNORE_DEVICE = 1u << 11,
                     US_FL_CAPACITY_HEURISTICS = 1u << 12, US_FL_MAX_SECTORS_MIN = 1u << 13,
                     US_FL_BULK_IGNORE_TAG = 1u << 14, US_FL_SANE_SENSE = 1u << 15, US_FL_CAPACITY_OK = 1u << 16,
                     US_FL_BAD_SENSE = 1u << 17, US_FL_NO_READ_DISC_INFO = 1u << 18,
                     US_FL_NO_READ_CAPACITY_16 = 1u << 19, US_FL_INITIAL_READ10 = 1u << 20,
                     US_FL_WRITE_CACHE = 1u << 21;

struct us_data {
  struct mutex dev_mutex;
  usb_device* pusb_dev;
  usb_interface* pusb_intf;
  const us_unusual_dev* unusual_dev;
  u32 fflags;
  u32 dflags;
  u32 send_bulk_pipe;
  u32 recv_bulk_pipe;
  u32 send_ctrl_pipe;
  u32 recv_ctrl_pipe;
  u32 recv_intr_pipe;
  const char* transport_name;
  const char* protocol_name;
  u32 bcs_signature;
  u8 subclass;
  u8 protocol;
  u8 max_lun;
  u8 ifnum;
  u8 ep_bInterval;
  trans_cmnd transport;
  trans_reset transport_reset;
  proto_cmnd proto_handler;
  scsi_cmnd* srb;
  u32 tag;
  urb* current_urb;
  usb_sg_request current_sg;
  usb_ctrlrequest* cr;
  u8* iobuf;
  u8* sensebuf;  // automatic sense lands here, apart from the wrappers
  task_struct* ctl_thread;
  completion cmnd_ready;
  completion notify;
  waitqueue_head delay_wait;
  // usb_stor_scan_dwork: asks for the LUNs and scans the host once the
  // device had delay_use seconds to settle.
  delayed_work scan_dwork;
  char name[32];  // "usb-storage" and the interface's name
  // Handling of devices that fail at their last sector (transport.cpp):
  // on until the device reads or writes it well; failures there in a row.
  bool use_last_sector_hacks;
  u8 last_sector_retries;
  // Undoes what a start-up step added to the device (run at release).
  void (*extra_destructor)(us_data* us);
};

inline scsi_host* us_to_host(us_data* us) {
  return reinterpret_cast<scsi_host*>(reinterpret_cast<u8*>(us) - __builtin_offsetof(scsi_host, hostdata));
}
inline us_data* host_to_us(scsi_host* host) { return static_cast<us_data*>(shost_priv(host)); }

inline bool us_test(const us_data* us, u32 bit) { return __atomic_load_n(&us->dflags, __ATOMIC_ACQUIRE) & (1u << bit); }
inline void us_set(us_data* us, u32 bit) { __atomic_fetch_or(&us->dflags, 1u << bit, __ATOMIC_ACQ_REL); }
inline void us_clear(us_data* us, u32 bit) { __atomic_fetch_and(&us->dflags, ~(1u << bit), __ATOMIC_ACQ_REL); }
inline bool us_test_and_clear(us_data* us, u32 bit) {
  return __atomic_fetch_and(&us->dflags, ~(1u << bit), __ATOMIC_ACQ_REL) & (1u << bit);
}

// Results of one transfer on a pipe.
inline constexpr int USB_STOR_XFER_GOOD = 0, USB_STOR_XFER_SHORT = 1, USB_STOR_XFER_STALLED = 2,
                     USB_STOR_XFER_LONG = 3, USB_STOR_XFER_ERROR = 4;
// Results of a whole transport run.
inline constexpr int USB_STOR_TRANSPORT_GOOD = 0, USB_STOR_TRANSPORT_FAILED = 1,
                     USB_STOR_TRANSPORT_NO_SENSE = 2, USB_STOR_TRANSPORT_ERROR = 3;

// Bulk-Only wrappers.
inline constexpr u32 US_BULK_CB_WRAP_LEN = 31, US_BULK_CB_SIGN = 0x43425355, US_BULK_CS_WRAP_LEN = 13,
                     US_BULK_CS_SIGN = 0x53425355;
inline constexpr u8 US_BULK_FLAG_IN = 0x80;
inline constexpr u8 US_BULK_STAT_OK = 0, US_BULK_STAT_FAIL = 1, US_BULK_STAT_PHASE = 2;
inline constexpr u8 US_BULK_RESET_REQUEST = 0xff, US_BULK_GET_MAX_LUN = 0xfe;
inline constexpr u32 US_IOBUF_SIZE = 64;
// Transport protocols (bInterfaceProtocol) and the command request of the
// Control/Bulk transports (accept device-specific command).
inline constexpr u8 USB_PR_CBI = 0x00, USB_PR_CB = 0x01, USB_PR_BULK = 0x50;
inline constexpr u8 USB_SC_RBC = 0x01, USB_SC_8020 = 0x02, USB_SC_QIC = 0x03, USB_SC_UFI = 0x04,
                   USB_SC_8070 = 0x05, USB_SC_SCSI = 0x06;
inline constexpr u8 US_CBI_ADSC = 0x00;

// The host's hooks for the targets and units it finds (scsiglue.cpp).
int usb_stor_slave_alloc(scsi_device* sdev);
int usb_stor_target_alloc(scsi_target* starget);
int usb_stor_slave_configure(scsi_device* sdev);
// The unit files the host adds: "max_sectors".
extern const device_attribute* const usb_stor_sdev_attrs[];

// Transports (transport.cpp).
int usb_stor_Bulk_transport(scsi_cmnd* srb, us_data* us);
int usb_stor_Bulk_reset(us_data* us);
int usb_stor_Bulk_max_lun(us_data* us);
// Copies between a linear buffer and the command's scatter list (towards
// the list with TO_XFER_BUF), page by page from the entry *sgptr (the
// list's first when null) and the byte *offset within it, both advanced;
// returns the bytes copied.
enum xfer_buf_dir { TO_XFER_BUF, FROM_XFER_BUF };
u32 usb_stor_access_xfer_buf(u8* buffer, u32 buflen, scsi_cmnd* srb, scatterlist** sgptr, u32* offset,
                             xfer_buf_dir dir);
// Copies at most the command's buffer length from buffer into it and sets
// the residue to what is left unfilled.
void usb_stor_set_xfer_buf(const u8* buffer, u32 buflen, scsi_cmnd* srb);
int usb_stor_CB_transport(scsi_cmnd* srb, us_data* us);
int usb_stor_CB_reset(us_data* us);
int usb_stor_intr_transfer(us_data* us, void* buf, u32 length);
// One control transfer through the device's URB: the status when
// negative, else the byte count.
int usb_stor_control_msg(us_data* us, u32 pipe, u8 request, u8 requesttype, u16 value, u16 index, void* data, u16 size,
                         int timeout);
int usb_stor_clear_halt(us_data* us, u32 pipe);
int usb_stor_ctrl_transfer(us_data* us, u32 pipe, u8 request, u8 requesttype, u16 value, u16 index, void* data,
                           u16 size);
int usb_stor_bulk_transfer_buf(us_data* us, u32 pipe, void* buf, u32 length, u32* act_len);
// One bulk transfer of a linear buffer (use_sg 0) or of a scatter list of
// use_sg entries in one scatter-gather request; *residual (when not null)
// is the part of length_left that did not move.
int usb_stor_bulk_transfer_sg(us_data* us, u32 pipe, void* buf, u32 length_left, int use_sg, u32* residual);
// The command's scatter list through usb_stor_bulk_transfer_sg; the
// command's residue is what did not move.
int usb_stor_bulk_srb(us_data* us, u32 pipe, scsi_cmnd* srb);
void usb_stor_invoke_transport(scsi_cmnd* srb, us_data* us);
void usb_stor_stop_transport(us_data* us);
int usb_stor_port_reset(us_data* us);
void usb_stor_report_bus_reset(us_data* us);

// Command-set steps (protocol.cpp): each adjusts the command block for the
// device and runs it through the transport.
void usb_stor_transparent_scsi_command(scsi_cmnd* srb, us_data* us);
void usb_stor_pad12_command(scsi_cmnd* srb, us_data* us);
void usb_stor_ufi_command(scsi_cmnd* srb, us_data* us);

// Device record (usb.cpp). Probing is two steps, so that a driver for a
// special device may set its own transport between them: the first makes
// the record and picks transport and command set from the entry, the
// second finds the endpoints, starts the device and adds the SCSI host.
// *pus is set as soon as the record exists; on failure it is released.
int usb_stor_probe1(us_data** pus, usb_interface* intf, const usb_device_id* id, const us_unusual_dev* unusual_dev);
int usb_stor_probe2(us_data* us);
// Completes a driver-made INQUIRY answer of at least 36 bytes and copies it
// into the current command's buffer.
void fill_inquiry_response(us_data* us, u8* data, u32 data_len);
int usb_stor_init();
void usb_stor_exit();
// The unusual-device table (unusual_devs.cpp): the driver's id table and,
// row for row, what each row tells; us_unusual_dev_count counts both with
// their terminators.
extern const usb_device_id usb_storage_usb_ids[];
extern const us_unusual_dev us_unusual_dev_list[];
extern const size_t us_unusual_dev_count;
// -ENXIO for a device that belongs to a separate mass-storage subdriver.
int usb_usual_ignore_device(usb_interface* intf);

// Start-up steps of devices in the table (initializers.cpp), run at probe
// once the pipes are known: 0, or an error that refuses the device (a
// device switched out of storage mode gives -EIO).
int usb_stor_euscsi_init(us_data* us);
int usb_stor_ucr61s2b_init(us_data* us);
int usb_stor_huawei_e220_init(us_data* us);
int option_ms_init(us_data* us);
int sierra_ms_init(us_data* us);
// How option_ms_init treats an Option modem: 1 switches it to modem mode,
// 2 lets it stay storage.
extern int usb_stor_option_zero_cd;
// How sierra_ms_init decides: 1 by the device's SKU, 2 stay storage,
// 3 switch to modem mode.
extern int usb_stor_swi_tru_install;

// Seconds between probe and the scan of a new device's LUNs.
extern u32 usb_stor_delay_use;

// The "quirks" parameter (quirks_param.cpp), at most 127 characters.
inline constexpr u32 US_QUIRKS_PARAM_SIZE = 128;
// The flags a list of "VVVV:PPPP:letters" entries gives a device that
// had fflags from the table; usb_stor_adjust_quirks applies the parameter.
// The host's /proc/scsi/usb-storage file (proc_info.cpp): the device's
// names, protocol, transport and quirks; writes are ignored.
int usb_stor_proc_info(scsi_host* host, char* buffer, char** start, s64 offset, int length, int write);

u32 usb_stor_quirks_from(const char* list, u16 vendor, u16 product, u32 fflags);
u32 usb_stor_adjust_quirks(usb_device* udev, u32 fflags);

}  // namespace zelvo
