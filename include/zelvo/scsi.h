// SCSI vocabulary shared by the midlayer, its drivers and the block layer's
// command ioctls: opcodes, status bytes, the result word, dispositions,
// sense keys and the normalised sense header.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// Opcodes the midlayer and its drivers build or recognise.
enum : u8 {
  TEST_UNIT_READY = 0x00,
  REQUEST_SENSE = 0x03,
  FORMAT_UNIT = 0x04,
  READ_6 = 0x08,
  WRITE_6 = 0x0A,
  INQUIRY = 0x12,
  MODE_SELECT = 0x15,
  MODE_SENSE = 0x1A,
  START_STOP = 0x1B,
  SEND_DIAGNOSTIC = 0x1D,
  ALLOW_MEDIUM_REMOVAL = 0x1E,
  READ_CAPACITY = 0x25,
  READ_10 = 0x28,
  WRITE_10 = 0x2A,
  VERIFY = 0x2F,
  SYNCHRONIZE_CACHE = 0x35,
  READ_DEFECT_DATA = 0x37,
  WRITE_SAME = 0x41,
  UNMAP = 0x42,
  MODE_SELECT_10 = 0x55,
  MODE_SENSE_10 = 0x5A,
  VARIABLE_LENGTH_CMD = 0x7F,
  ATA_16 = 0x85,
  READ_16 = 0x88,
  WRITE_16 = 0x8A,
  VERIFY_16 = 0x8F,
  WRITE_SAME_16 = 0x93,
  SERVICE_ACTION_IN = 0x9E,
  REPORT_LUNS = 0xA0,
  MOVE_MEDIUM = 0xA5,
  READ_12 = 0xA8,
  WRITE_12 = 0xAA,
  VERIFY_12 = 0xAF,
  READ_ELEMENT_STATUS = 0xB8,
};
inline constexpr u8 SAI_READ_CAPACITY_16 = 0x10;

// SAM status bytes.
enum : u8 {
  SAM_STAT_GOOD = 0x00,
  SAM_STAT_CHECK_CONDITION = 0x02,
  SAM_STAT_CONDITION_MET = 0x04,
  SAM_STAT_BUSY = 0x08,
  SAM_STAT_INTERMEDIATE = 0x10,
  SAM_STAT_INTERMEDIATE_CONDITION_MET = 0x14,
  SAM_STAT_RESERVATION_CONFLICT = 0x18,
  SAM_STAT_COMMAND_TERMINATED = 0x22,
  SAM_STAT_TASK_SET_FULL = 0x28,
  SAM_STAT_ACA_ACTIVE = 0x30,
  SAM_STAT_TASK_ABORTED = 0x40,
};
// Masked status (status >> 1) values seen by generic-driver users.
inline constexpr u8 CHECK_CONDITION = 0x01;
inline constexpr u8 COMMAND_TERMINATED = 0x11;

// Host byte codes of the result word.
enum : u8 {
  HB_OK = 0x00,
  HB_NO_CONNECT = 0x01,
  HB_BUS_BUSY = 0x02,
  HB_TIME_OUT = 0x03,
  HB_BAD_TARGET = 0x04,
  HB_ABORT = 0x05,
  HB_PARITY = 0x06,
  HB_ERROR = 0x07,
  HB_RESET = 0x08,
  HB_BAD_INTR = 0x09,
  HB_PASSTHROUGH = 0x0A,
  HB_SOFT_ERROR = 0x0B,
  HB_IMM_RETRY = 0x0C,
  HB_REQUEUE = 0x0D,
  HB_TRANSPORT_DISRUPTED = 0x0E,
  HB_TRANSPORT_FAILFAST = 0x0F,
  HB_TARGET_FAILURE = 0x10,
  HB_NEXUS_FAILURE = 0x11,
};

// Driver byte codes.
inline constexpr u8 DRIVER_ERROR_FLAG = 0x04;
inline constexpr u8 DRIVER_TIMEOUT_FLAG = 0x06;
inline constexpr u8 DRIVER_SENSE_FLAG = 0x08;

// The result word: status, message, host and driver bytes, low to high.
inline u8 status_byte(u32 result) { return result & 0xFF; }
inline u8 msg_byte(u32 result) { return (result >> 8) & 0xFF; }
inline u8 host_byte(u32 result) { return (result >> 16) & 0xFF; }
inline u8 driver_byte(u32 result) { return (result >> 24) & 0xFF; }
inline void set_host_byte(u32* result, u8 hb) { *result = (*result & 0xFF00FFFFu) | (u32(hb) << 16); }
inline void set_driver_byte(u32* result, u8 db) { *result = (*result & 0x00FFFFFFu) | (u32(db) << 24); }

// Dispositions of recovery and decision steps.
enum : int {
  DISP_NEEDS_RETRY = 0x2001,
  DISP_SUCCESS = 0x2002,
  DISP_FAILED = 0x2003,
  DISP_ADD_TO_QUEUE = 0x2006,
  DISP_NOT_HANDLED = 0x2008,
  DISP_FAST_IO_FAIL = 0x2009,
  DISP_TARGET_ERROR = 0x200A,
};

// Queue-insert reasons, also the busy answers of queuecommand.
enum : int {
  MLQUEUE_HOST_BUSY = 0x1055,
  MLQUEUE_DEVICE_BUSY = 0x1056,
  MLQUEUE_EH_RETRY = 0x1057,
  MLQUEUE_TARGET_BUSY = 0x1058,
};

// Sense keys.
enum : u8 {
  NO_SENSE = 0x0,
  RECOVERED_ERROR = 0x1,
  NOT_READY = 0x2,
  MEDIUM_ERROR = 0x3,
  HARDWARE_ERROR = 0x4,
  ILLEGAL_REQUEST = 0x5,
  UNIT_ATTENTION = 0x6,
  DATA_PROTECT = 0x7,
  BLANK_CHECK = 0x8,
  VENDOR_SPECIFIC = 0x9,
  COPY_ABORTED = 0xA,
  ABORTED_COMMAND = 0xB,
  EQUAL = 0xC,
  VOLUME_OVERFLOW = 0xD,
  MISCOMPARE = 0xE,
};

inline constexpr u32 SCSI_SENSE_BUFFERSIZE = 96;
// Error given for data-integrity failures (MIPS numbering).
inline constexpr int SCSI_EILSEQ = 88;
inline constexpr u32 MAX_COMMAND_SIZE = 16;

// SCSI levels.
enum : s8 { SCSI_UNKNOWN = 0, SCSI_1 = 1, SCSI_1_CCS = 2, SCSI_2 = 3, SCSI_3 = 4, SCSI_SPC_2 = 5, SCSI_SPC_3 = 6 };

// Peripheral device types the midlayer names.
enum : u8 { TYPE_DISK = 0x00, TYPE_SCANNER = 0x06, TYPE_ROM = 0x05, TYPE_MOD = 0x07, TYPE_RBC = 0x0e, TYPE_NO_LUN = 0x7f };

// Sense data in either format reduced to its common fields.
struct scsi_sense_hdr {
  u8 response_code;  // 0x70-0x73; 0 when the sense is not valid
  u8 sense_key;
  u8 asc;
  u8 ascq;
  u8 byte4, byte5, byte6;
  u8 additional_length;
};

inline bool scsi_sense_valid(const scsi_sense_hdr* sshdr) { return sshdr && (sshdr->response_code & 0x70) == 0x70; }
inline bool scsi_sense_is_deferred(const scsi_sense_hdr* sshdr) {
  return sshdr->response_code == 0x71 || sshdr->response_code == 0x73;
}

// Length of a CDB from its opcode: by group, and 0x7F by its length byte.
u32 scsi_command_size(const u8* cdb);
extern const u8 scsi_command_size_tbl[8];

// Builds fixed (0x70) or descriptor (0x72) sense with key, ASC and ASCQ;
// the rest of the buffer is left as it is.
void scsi_build_sense_buffer(int desc, u8* buf, u8 key, u8 asc, u8 ascq);

// A CDB as trace text, appended to p; returns where the text starts.
struct trace_seq;
const char* scsi_trace_parse_cdb(trace_seq* p, const u8* cdb, int len);

// Sense parsing. Never reads past sb_len bytes.
bool scsi_normalize_sense(const u8* sense, u32 sb_len, scsi_sense_hdr* sshdr);
// The same for the sense a command came back with (its 96-byte buffer);
// false for a command that has no sense buffer.
struct scsi_cmnd;
bool scsi_command_normalize_sense(const scsi_cmnd* cmd, scsi_sense_hdr* sshdr);
const u8* scsi_sense_desc_find(const u8* sense, u32 sb_len, int desc_type);
// The information field (the failing LBA of medium errors): true when valid.
bool scsi_get_sense_info_fld(const u8* sense, u32 sb_len, u64* info_out);

// Names of sense keys and additional sense codes: none are built in, so
// both always give null and messages print the numbers.
const char* scsi_sense_key_string(u8 key);
const char* scsi_extd_sense_format(u8 asc, u8 ascq);

// Kernel-log lines about sense data, results and CDBs, at info level:
// "Sense Key : 0x3 [current] " (with "[descriptor]" for that format),
// "ASC=0x11 ASCQ=0x0" (with "<<vendor>>" for vendor codes), and
// "Result: hostbyte=0x.. driverbyte=0x..". The named forms put "name: "
// before each line; __scsi_print_sense adds the information field and
// descriptors, or a hex dump of sense that is not valid.
void scsi_show_sense_hdr(const scsi_sense_hdr* sshdr);
void scsi_show_extd_sense(u8 asc, u8 ascq);
void scsi_print_sense_hdr(const char* name, const scsi_sense_hdr* sshdr);
void __scsi_print_sense(const char* name, const u8* sense, u32 len);
void scsi_show_result(int result);
void scsi_print_status(u8 status);
// The opcode part ("cdb[0]=0x28", service actions, "(vendor)") and the
// bytes of a CDB, as long as its opcode says.
void __scsi_print_command(const u8* cdb);

// LUN encoding between the 8-byte SAM form and an integer.
u32 scsilun_to_int(const u8 lun[8]);
void int_to_scsilun(u32 lun, u8 out[8]);

// The level from INQUIRY bytes 2 and 3.
s8 scsi_level_from_inquiry(const u8* inq);

}  // namespace zelvo
