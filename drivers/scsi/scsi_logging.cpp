// Messages about commands: sense data, result words and CDBs, printed with
// the unit's prefix and, for disk commands, the disk's name. Sense keys and
// additional sense codes are always printed as numbers.
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/scsi_host.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "scsi_priv.h"

namespace zelvo {

namespace {

// Appends to a fixed line buffer, never past its end.
struct line {
  char text[3 * 272 + 96];
  u32 len = 0;
  line() { text[0] = 0; }
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text + len, sizeof text - len, fmt, ap);
    va_end(ap);
    if (n > 0) len = min<u32>(len + static_cast<u32>(n), sizeof text - 1);
  }
};

const char* disk_name_of(scsi_cmnd* cmd) {
  request* rq = cmd->request;
  return rq && rq->rq_disk ? rq->rq_disk->disk_name : nullptr;
}

// The plain command prefix: "[sda]  " for disk commands, " " otherwise.
void plain_prefix(scsi_cmnd* cmd, char* buf, u32 len) {
  if (const char* dn = disk_name_of(cmd)) snprintf(buf, len, "[%s]  ", dn);
  else snprintf(buf, len, " ");
}

// The named command prefix: "[sda] name: " for disk commands, "name: "
// otherwise.
void named_prefix(scsi_cmnd* cmd, const char* name, char* buf, u32 len) {
  if (const char* dn = disk_name_of(cmd)) snprintf(buf, len, "[%s] %s: ", dn, name);
  else snprintf(buf, len, "%s: ", name);
}

// The opcode part of a CDB dump: the service action of variable-length
// and service-action commands, "(vendor)" for vendor-specific opcodes.
void add_opcode(line& l, const u8* cdb, u32 cdb_len) {
  u8 op = cdb[0];
  if (op == VARIABLE_LENGTH_CMD) {
    u32 len = cdb[7] + 8u;
    if (len < 10) {
      l.add("short opcode=0x%x command, len=%u ext_len=%u", op, len, cdb_len);
      return;
    }
    l.add("cdb[0]=0x%x, sa=0x%x", op, u32(cdb[8]) << 8 | cdb[9]);
    if (len != cdb_len) l.add(", in_cdb_len=%u, ext_len=%u", len, cdb_len);
    return;
  }
  switch (op) {
    case 0x9E: case 0x9F: case 0xA3: case 0xA4: case 0xA9: case 0xAB:
      l.add("cdb[0]=0x%x, sa=0x%x", op, cdb[1] & 0x1Fu);
      return;
    default:
      if (op >= 0xC0) l.add("cdb[0]=0x%x (vendor)", op);
      else l.add("cdb[0]=0x%x", op);
  }
}

void add_cdb_bytes(line& l, const u8* cdb, u32 len) {
  for (u32 i = 0; i < len; ++i) l.add(" %02x", cdb[i]);
}

// Information field and the filemark, end-of-medium and incorrect-length
// bits of fixed sense; the descriptors of descriptor sense in hex. Lines
// of their own, without prefix.
void print_sense_extras(const u8* sense, u32 len, const scsi_sense_hdr* sshdr) {
  if (sshdr->response_code >= 0x72) {
    if (!sshdr->additional_length) return;
    printk(KERN_INFO "Descriptor sense data with sense descriptors (in hex):\n");
    u32 end = min<u32>(sshdr->additional_length + 8u, len);
    for (u32 i = 0; i < end; i += 16) {
      line l;
      for (u32 k = i; k < end && k < i + 16; ++k) l.add("%02x ", sense[k]);
      printk(KERN_INFO "        %s\n", l.text);
    }
    return;
  }
  char buf[80];
  u32 n = 0;
  auto item = [&](const char* text) {
    if (n) n += static_cast<u32>(snprintf(buf + n, n < sizeof buf ? sizeof buf - n : 0, ", "));
    if (n < sizeof buf) n += static_cast<u32>(snprintf(buf + n, sizeof buf - n, "%s", text));
    n = min<u32>(n, sizeof buf - 1);
  };
  buf[0] = 0;
  if (len > 6 && (sense[0] & 0x80)) {
    char info[24];
    snprintf(info, sizeof info, "Info fld=0x%x", u32(sense[3]) << 24 | u32(sense[4]) << 16 | u32(sense[5]) << 8 | sense[6]);
    item(info);
  }
  if (len > 2 && (sense[2] & 0x80)) item("FMK");
  if (len > 2 && (sense[2] & 0x40)) item("EOM");
  if (len > 2 && (sense[2] & 0x20)) item("ILI");
  if (n) printk(KERN_INFO "%s\n", buf);
}

// prefix_log: prints one line after the caller's prefix.
template <typename Log> void print_sense_with(const u8* sense, u32 len, Log prefix_log) {
  scsi_sense_hdr sshdr;
  if (!scsi_normalize_sense(sense, len, &sshdr)) {
    line l;
    add_cdb_bytes(l, sense, min<u32>(len, 32));
    prefix_log("Unrecognized sense data (in hex):", l.text);
    return;
  }
  char text[64];
  scsi_format_sense_hdr(text, sizeof text, &sshdr);
  prefix_log(text, "");
  print_sense_extras(sense, len, &sshdr);
  scsi_format_extd_sense(text, sizeof text, sshdr.asc, sshdr.ascq);
  prefix_log(text, "");
}

}  // namespace

void scsi_format_sense_hdr(char* buf, u32 len, const scsi_sense_hdr* sshdr) {
  snprintf(buf, len, "Sense Key : 0x%x %s%s\n", sshdr->sense_key,
           scsi_sense_is_deferred(sshdr) ? "[deferred] " : "[current] ",
           sshdr->response_code > 0x71 ? "[descriptor]" : "");
}

void scsi_format_extd_sense(char* buf, u32 len, u8 asc, u8 ascq) {
  int n = 0;
  if (asc >= 0x80) n = snprintf(buf, len, "<<vendor>> ASC=0x%x ASCQ=0x%x", asc, ascq);
  u32 at = min<u32>(static_cast<u32>(n), len - 1);
  if (ascq >= 0x80) snprintf(buf + at, len - at, "ASC=0x%x <<vendor>> ASCQ=0x%x\n", asc, ascq);
  else snprintf(buf + at, len - at, "ASC=0x%x ASCQ=0x%x\n", asc, ascq);
}

void scsi_format_result(char* buf, u32 len, int result) {
  snprintf(buf, len, "Result: hostbyte=0x%02x driverbyte=0x%02x\n", host_byte(result), driver_byte(result));
}

void scsi_show_sense_hdr(const scsi_sense_hdr* sshdr) {
  char text[64];
  scsi_format_sense_hdr(text, sizeof text, sshdr);
  printk(KERN_INFO "%s", text);
}

void scsi_show_extd_sense(u8 asc, u8 ascq) {
  char text[64];
  scsi_format_extd_sense(text, sizeof text, asc, ascq);
  printk(KERN_INFO "%s", text);
}

void scsi_print_sense_hdr(const char* name, const scsi_sense_hdr* sshdr) {
  char text[64];
  scsi_format_sense_hdr(text, sizeof text, sshdr);
  printk(KERN_INFO "%s: %s", name, text);
  scsi_format_extd_sense(text, sizeof text, sshdr->asc, sshdr->ascq);
  printk(KERN_INFO "%s: %s", name, text);
}

void scsi_cmd_print_sense_hdr(scsi_cmnd* cmd, const char* name, const scsi_sense_hdr* sshdr) {
  char prefix[48], text[64];
  named_prefix(cmd, name, prefix, sizeof prefix);
  scsi_format_sense_hdr(text, sizeof text, sshdr);
  sdev_log('6', cmd->device, "%s%s", prefix, text);
  scsi_format_extd_sense(text, sizeof text, sshdr->asc, sshdr->ascq);
  sdev_log('6', cmd->device, "%s%s", prefix, text);
}

void __scsi_print_sense(const char* name, const u8* sense, u32 len) {
  if (!sense) return;
  print_sense_with(sense, len, [name](const char* text, const char* more) {
    printk(KERN_INFO "%s: %s%s%s", name, text, more, text[strlen(text) - 1] == '\n' ? "" : "\n");
  });
}

void scsi_print_sense(const char*, scsi_cmnd* cmd) {
  char prefix[48];
  plain_prefix(cmd, prefix, sizeof prefix);
  scsi_device* sdev = cmd->device;
  print_sense_with(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, [&](const char* text, const char* more) {
    sdev_log('6', sdev, "%s%s%s%s", prefix, text, more, text[strlen(text) - 1] == '\n' ? "" : "\n");
  });
}

void scsi_show_result(int result) {
  char text[64];
  scsi_format_result(text, sizeof text, result);
  printk(KERN_INFO "%s", text);
}

void scsi_print_result(scsi_cmnd* cmd) {
  char prefix[48], text[64];
  plain_prefix(cmd, prefix, sizeof prefix);
  scsi_format_result(text, sizeof text, cmd->result);
  sdev_log('6', cmd->device, "%s%s", prefix, text);
}

void scsi_print_status(u8 status) { printk(KERN_INFO "0x%0x", status); }

void scsi_print_command(scsi_cmnd* cmd) {
  if (!cmd->cmnd) return;
  line l;
  add_opcode(l, cmd->cmnd, cmd->cmd_len);
  l.add(":");
  add_cdb_bytes(l, cmd->cmnd, min<u32>(cmd->cmd_len, 260));
  if (const char* dn = disk_name_of(cmd)) sdev_log('6', cmd->device, "[%s] CDB: %s\n", dn, l.text);
  else sdev_log('6', cmd->device, "CDB: %s\n", l.text);
}

void __scsi_print_command(const u8* cdb) {
  u32 len = scsi_command_size(cdb);
  line l;
  add_opcode(l, cdb, len);
  add_cdb_bytes(l, cdb, len);
  printk(KERN_INFO "%s\n", l.text);
}

}  // namespace zelvo
