// A USB mass-storage stick with the Bulk-Only transport (class 8, subclass 6
// SCSI, protocol 0x50): bulk IN endpoint 1 and bulk OUT endpoint 2, backed
// by an image file. As a Control/Bulk stick (protocol 0x01) it takes each
// command block as a class request 0x00 on endpoint 0, moves the data on
// the bulk endpoints and reports nothing more (a failed command stalls
// its command stage; sense tells the rest); as a Control/Bulk/Interrupt
// stick (protocol 0x00) it also reports two status bytes on interrupt IN
// endpoint 3 after each command. These take the LUN from bits 7-5 of the
// command's second byte. It answers the SCSI commands a disk driver sends
// (INQUIRY, TEST UNIT READY, REQUEST SENSE, READ CAPACITY(10), READ(10),
// WRITE(10), MODE SENSE(6/10), SYNCHRONIZE CACHE, PREVENT ALLOW MEDIUM
// REMOVAL, START STOP UNIT), GET MAX LUN and the class reset, and can be
// told to misbehave in the ways the host's recovery must survive.
#pragma once

#include <cstdint>
#include <string>

#include "usb_device.h"

namespace sim {

struct UsbStickOptions {
  std::string image;  // path of the image file; empty: an anonymous one
  uint64_t size = 0;  // size of an anonymous image in bytes
  UsbSpeed speed = UsbSpeed::kHigh;
  uint16_t vendor = 0x1d6b, product = 0x0107, release = 0x0100;
  int luns = 1;  // every LUN sees the same image
  enum class Transport { kBulkOnly, kControlBulk, kControlBulkInterrupt } transport = Transport::kBulkOnly;
  // The command set the interface names: 6 SCSI; 2, 3, 4 and 5 (ATAPI,
  // QIC, floppy, 8070i) take only 12-byte command blocks over the
  // Control/Bulk transports and refuse any other length.
  int subclass = 6;
  // The version byte of the INQUIRY answer: 2 is SCSI-2, 5 SPC-3 (which
  // invites READ CAPACITY(16), a command the stick refuses).
  int scsi_version = 2;
  // bcdUSB; 0 gives 0x0200 at high speed, 0x0100 at full. From 0x0201 on
  // the stick has a BOS set: a USB 2.0 extension offering LPM and a
  // container id.
  uint16_t usb_version = 0;
  std::string serial = "0123456789AB";  // the serial-number string
  bool write_protect = false;  // the mode parameter header reports the switch on
  // bNumConfigurations; every index answers the same configuration set,
  // so a count above the host's limit of 8 can be shown.
  int configs = 1;

  // Sets key to value (image, size, speed = high|full, vendor, product,
  // release (bcdDevice), luns, transport = bulk|cb|cbi, subclass = 1..6, scsi_version = 0..7, usb_version,
  // write_protect = 0|1, configs = 1..255); false for an unknown
  // key or a malformed value.
  bool set(const std::string& key, const std::string& value);
};

class UsbStick : public UsbDevice {
 public:
  // What the stick does wrong, until told otherwise.
  enum class Fault {
    kNone,
    kStallData,      // halts the data endpoint instead of moving data
    kPhaseError,     // answers with CSW status 2
    kBadSignature,   // CSW with a wrong signature
    kBadTag,         // CSW with a wrong tag
    kLyingResidue,   // CSW residue larger than the transfer
    kZeroLengthCsw,  // a zero-length packet before the CSW
    kSilent,         // no answer on the bulk endpoints
    kBusy,           // NAKs every bulk transaction
    kLastSector,     // READ(10) and WRITE(10) of the last sector fail (medium error)
  };

  explicit UsbStick(const UsbStickOptions& config);
  ~UsbStick() override;

  bool ok() const { return fd_ >= 0; }
  uint64_t sectors() const { return sectors_; }
  void set_fault(Fault f) { fault_ = f; }
  // A firmware update: the device shows release and serial from now on.
  void set_firmware(uint16_t release, const std::string& serial) {
    config_.release = release;
    config_.serial = serial;
  }
  // Whether the host may have to reset the device to get out of a fault.
  int syncs() const { return syncs_; }
  int class_resets() const { return class_resets_; }
  // READ CAPACITY(16) commands received (and refused).
  int long_capacity_reads() const { return long_capacity_reads_; }
  // MODE SENSE commands for the caching page alone (page 8).
  int caching_page_reads() const { return caching_page_reads_; }
  // Reads the image (for tests comparing what the host wrote).
  bool read_image(uint64_t offset, void* buf, size_t len) const;
  bool write_image(uint64_t offset, const void* buf, size_t len);

  void bus_reset() override;

 protected:
  std::vector<uint8_t> device_descriptor() const override;
  std::vector<uint8_t> config_descriptor() const override;
  std::vector<uint8_t> string_descriptor(int index) const override;
  std::vector<uint8_t> bos_descriptor() const override;
  UsbHandshake class_request(const uint8_t request[8], const std::vector<uint8_t>& data,
                             std::vector<uint8_t>& reply) override;
  UsbHandshake endpoint_out(int ep, const uint8_t* data, size_t len) override;
  UsbHandshake endpoint_in(int ep, size_t max, std::vector<uint8_t>& data) override;

 private:
  enum class Phase { kCommand, kDataIn, kDataOut, kStatus, kNeedsReset };

  void command(const uint8_t* cbw);
  // Runs the SCSI command in cdb; data_in receives the reply, or out_ holds
  // the data written. Returns the CSW status (0 good, 1 failed).
  uint8_t scsi(const uint8_t* cdb, std::vector<uint8_t>& data_in);
  uint8_t finish_write();
  uint8_t finish_write_same();
  uint8_t finish_unmap();
  bool fill_sectors(uint64_t lba, uint64_t count, const uint8_t* sector);
  void sense(uint8_t key, uint8_t asc);
  void reset_transport();
  size_t max_packet() const { return speed() == UsbSpeed::kHigh ? 512 : 64; }
  bool control_bulk() const { return config_.transport != UsbStickOptions::Transport::kBulkOnly; }
  // The Control/Bulk transports: a command block from the control pipe,
  // the data stage on the bulk pipes, the status on the interrupt pipe.
  UsbHandshake cb_command(const std::vector<uint8_t>& block);
  UsbHandshake cb_out(const uint8_t* data, size_t len);
  UsbHandshake cb_in(int ep, size_t max, std::vector<uint8_t>& data);
  void cb_finish(uint8_t status);

  UsbStickOptions config_;
  int fd_ = -1;
  uint64_t sectors_ = 0;
  Fault fault_ = Fault::kNone;
  int syncs_ = 0, class_resets_ = 0, long_capacity_reads_ = 0, caching_page_reads_ = 0;

  Phase phase_ = Phase::kCommand;
  uint32_t tag_ = 0, expected_ = 0;
  uint8_t status_ = 0;
  std::vector<uint8_t> data_;  // data-in still to send, or data-out received
  size_t sent_ = 0;
  uint8_t cdb_[16] = {};
  uint8_t sense_key_ = 0, sense_asc_ = 0;
  bool zero_length_sent_ = false;
  bool interrupt_pending_ = false;  // CBI status not yet read
};

}  // namespace sim
