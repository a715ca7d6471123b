// The midlayer's log lines about sense data, results and CDBs: every line
// as it reaches the log, for fixed and descriptor sense, vendor codes,
// sense that is not valid, host and driver bytes and the CDB forms.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/scsi.h>
#include <zelvo/string.h>
#include <zelvo/trace_seq.h>

namespace zelvo::ktest {
namespace {

KTEST(scsi_logging, sense_data_is_printed_as_numbers) {
  static const struct {
    const char* what;
    u8 sense[20];
    u32 len;
    const char* lines;
  } cases[] = {
      {"medium error, information field and ILI",
       {0xF0, 0, 0x23, 0, 0, 0, 0x14, 0x0A, 0, 0, 0, 0, 0x11, 0x00},
       14,
       "sdx: Sense Key : 0x3 [current] \nInfo fld=0x14, ILI\nsdx: ASC=0x11 ASCQ=0x0\n"},
      {"filemark and end of medium, no information",
       {0x70, 0, 0xC8, 0, 0, 0, 0x14, 0x0A, 0, 0, 0, 0, 0x00, 0x01},
       14,
       "sdx: Sense Key : 0x8 [current] \nFMK, EOM\nsdx: ASC=0x0 ASCQ=0x1\n"},
      {"deferred descriptor sense with an information descriptor",
       {0x73, 0x04, 0x44, 0x00, 0, 0, 0, 0x0C, 0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34},
       20,
       "sdx: Sense Key : 0x4 [deferred] [descriptor]\n"
       "Descriptor sense data with sense descriptors (in hex):\n"
       "        73 04 44 00 00 00 00 0c 00 0a 80 00 00 00 00 00 \n"
       "        00 00 12 34 \n"
       "sdx: ASC=0x44 ASCQ=0x0\n"},
      {"vendor codes", {0x70, 0, 0x0B, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x85, 0x91}, 14,
       "sdx: Sense Key : 0xb [current] \nsdx: <<vendor>> ASC=0x85 ASCQ=0x91ASC=0x85 <<vendor>> ASCQ=0x91\n"},
      {"vendor qualifier only", {0x70, 0, 0x01, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x5D, 0xFF}, 14,
       "sdx: Sense Key : 0x1 [current] \nsdx: ASC=0x5d <<vendor>> ASCQ=0xff\n"},
      {"not sense data", {0x12, 0x34}, 2, "sdx: Unrecognized sense data (in hex): 12 34\n"},
  };
  for (const auto& c : cases) {
    u64 mark = log_mark();
    __scsi_print_sense("sdx", c.sense, c.len);
    const char* log = log_since(mark);
    if (!KEXPECT_STREQ(log, c.lines)) KEXPECT_STREQ(c.what, "");
  }
  scsi_sense_hdr sshdr{};
  KEXPECT(scsi_normalize_sense(cases[0].sense, cases[0].len, &sshdr));
  u64 mark = log_mark();
  scsi_print_sense_hdr("   ", &sshdr);
  scsi_show_sense_hdr(&sshdr);
  scsi_show_extd_sense(sshdr.asc, sshdr.ascq);
  KEXPECT_STREQ(log_since(mark),
                "   : Sense Key : 0x3 [current] \n   : ASC=0x11 ASCQ=0x0\nSense Key : 0x3 [current] \nASC=0x11 ASCQ=0x0\n");
  // No texts are built in for keys or codes.
  KEXPECT(scsi_sense_key_string(3) == nullptr);
  KEXPECT(scsi_extd_sense_format(0x11, 0) == nullptr);
}

KTEST(scsi_logging, results_and_cdbs) {
  static const struct {
    int result;
    const char* line;
  } results[] = {
      {0x00070000, "Result: hostbyte=0x07 driverbyte=0x00\n"},  // host error
      {0x08000002, "Result: hostbyte=0x00 driverbyte=0x08\n"},  // check condition with sense
  };
  for (const auto& r : results) {
    u64 mark = log_mark();
    scsi_show_result(r.result);
    KEXPECT_STREQ(log_since(mark), r.line);
  }
  static const struct {
    u8 cdb[16];
    const char* line;
  } cdbs[] = {
      {{0x28, 0, 0, 0, 0, 0x10, 0, 0, 8, 0}, "cdb[0]=0x28 28 00 00 00 00 10 00 00 08 00\n"},
      {{0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
       "cdb[0]=0x9e, sa=0x10 9e 10 00 00 00 00 00 00 00 00 00 00 00 20 00 00\n"},
      {{0x7F, 0, 0, 0, 0, 0, 0, 0x01, 0}, "short opcode=0x7f command, len=9 ext_len=9 7f 00 00 00 00 00 00 01 00\n"},
      {{0xC1, 0, 0, 0, 0, 0}, "cdb[0]=0xc1 (vendor)"},
  };
  for (const auto& c : cdbs) {
    u64 mark = log_mark();
    __scsi_print_command(c.cdb);
    const char* log = log_since(mark);
    KEXPECT(!strncmp(log, c.line, strlen(c.line)));
    if (strncmp(log, c.line, strlen(c.line))) KEXPECT_STREQ(log, c.line);
  }
}

// Without tracing built in, a CDB adds nothing to the trace buffer, and
// the caller is pointed at the buffer's end, whatever the opcode.
KTEST(scsi_logging, trace_rendering_of_cdbs_writes_nothing) {
  static trace_seq seq;
  memcpy(seq.buffer, "kept:", 6);
  seq.len = 5;
  const u8 cdbs[][16] = {{READ_10, 0, 0, 0, 0, 8, 0, 0, 1, 0}, {VARIABLE_LENGTH_CMD, 0, 0, 0, 0, 0, 0, 0x18}, {0xC5}};
  for (const auto& cdb : cdbs) {
    KEXPECT(scsi_trace_parse_cdb(&seq, cdb, sizeof cdb) == seq.buffer + 5);
    KEXPECT_EQ(seq.len, 5u);
    KEXPECT_STREQ(seq.buffer, "kept:");
  }
}

}  // namespace
}  // namespace zelvo::ktest
