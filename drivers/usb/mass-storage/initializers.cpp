// Start-up steps that some devices of the unusual-device table need before
// they work as storage, and the mode switches that send modems posing as
// storage into their modem mode (refusing them here, so that binding
// stops while the device comes back as a modem).
#include <zelvo/kernel.h>
#include <zelvo/moduleparam.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "usb_storage.h"

namespace zelvo {

int usb_stor_option_zero_cd = 1;
module_param_named_full("usb_storage.option_zero_cd", usb_storage_option_zero_cd, usb_stor_option_zero_cd, int, 0644);

namespace {

constexpr int INIT_TIMEOUT_MS = 5000;
constexpr u8 INQUIRY_LENGTH = 36;
constexpr u32 ZERO_CD_REPLY_MAX = 1024;

// A Bulk-Only command wrapper in buf for LUN 0.
void fill_cbw(u8* buf, const u8 (&tag)[4], u32 length, u8 flags, const u8* cdb, u8 cdb_length) {
  memset(buf, 0, US_BULK_CB_WRAP_LEN);
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<u8>(US_BULK_CB_SIGN >> (8 * i));
  memcpy(buf + 4, tag, 4);
  for (int i = 0; i < 4; ++i) buf[8 + i] = static_cast<u8>(length >> (8 * i));
  buf[12] = flags;
  buf[14] = cdb_length;
  memcpy(buf + 15, cdb, cdb_length);
}

bool bulk_out(us_data* us, void* buf, u32 length) {
  return usb_stor_bulk_transfer_buf(us, us->send_bulk_pipe, buf, length, nullptr) == USB_STOR_XFER_GOOD;
}

bool bulk_in(us_data* us, void* buf, u32 length) {
  return usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, buf, length, nullptr) == USB_STOR_XFER_GOOD;
}

// Whether INQUIRY data names an Option modem.
bool is_option_modem(const u8* inquiry) {
  return !memcmp(inquiry + 8, "Option", 6) || !memcmp(inquiry + 8, "ZCOPTION", 8);
}

// REZERO UNIT sends an Option modem into modem mode; what it answers does
// not matter.
void option_rezero(us_data* us) {
  static const u8 tag[4] = {0x78, 0x56, 0x34, 0x12};
  static const u8 rezero[6] = {0x01, 0, 0, 0, 0, 0};
  fill_cbw(us->iobuf, tag, 1, US_BULK_FLAG_IN, rezero, sizeof rezero);
  if (!bulk_out(us, us->iobuf, US_BULK_CB_WRAP_LEN)) return;
  if (u8* reply = static_cast<u8*>(kmalloc(ZERO_CD_REPLY_MAX, GFP_NOIO))) {
    u32 got = 0;
    usb_stor_bulk_transfer_buf(us, us->recv_bulk_pipe, reply, ZERO_CD_REPLY_MAX, &got);
    kfree(reply);
  }
  bulk_in(us, us->iobuf, US_BULK_CS_WRAP_LEN);
}

}  // namespace

int usb_stor_euscsi_init(us_data* us) {
  us->iobuf[0] = 0x01;
  usb_control_msg(us->pusb_dev, us->send_ctrl_pipe, 0x0C, static_cast<u8>(USB_TYPE_VENDOR | USB_RECIP_INTERFACE), 0x01, 0, us->iobuf,
                  1, INIT_TIMEOUT_MS);
  return 0;
}

int usb_stor_ucr61s2b_init(us_data* us) {
  static const u8 tag[4] = {};
  static const u8 init_string[12] = {0xEC, 0x0A, 0x06, 0x00, '$', 'P', 'C', 'C', 'H', 'I', 'P', 'S'};
  fill_cbw(us->iobuf, tag, 0, 0, init_string, sizeof init_string);
  if (!bulk_out(us, us->iobuf, US_BULK_CB_WRAP_LEN)) return -EIO;
  if (!bulk_in(us, us->iobuf, US_BULK_CS_WRAP_LEN)) return -EIO;
  return 0;
}

int usb_stor_huawei_e220_init(us_data* us) {
  // SET FEATURE to the device: the modem leaves its storage mode and
  // comes back as a modem.
  usb_control_msg(us->pusb_dev, us->send_ctrl_pipe, USB_REQ_SET_FEATURE, static_cast<u8>(USB_TYPE_STANDARD | USB_RECIP_DEVICE), 0x01,
                  0, nullptr, 0, 1000);
  return 0;
}

int option_ms_init(us_data* us) {
  static const u8 tag[4] = {0x12, 0x34, 0x56, 0x78};
  static const u8 inquiry[6] = {INQUIRY, 0, 0, 0, INQUIRY_LENGTH, 0};
  fill_cbw(us->iobuf, tag, INQUIRY_LENGTH, US_BULK_FLAG_IN, inquiry, sizeof inquiry);
  if (!bulk_out(us, us->iobuf, US_BULK_CB_WRAP_LEN)) return 0;
  if (!bulk_in(us, us->iobuf, INQUIRY_LENGTH)) return 0;
  bool modem = is_option_modem(us->iobuf);
  // The status ends the INQUIRY either way.
  bulk_in(us, us->iobuf, US_BULK_CS_WRAP_LEN);
  if (!modem) return 0;
  if (__atomic_load_n(&usb_stor_option_zero_cd, __ATOMIC_RELAXED) != 1) return 0;
  option_rezero(us);
  return -EIO;
}

}  // namespace zelvo
