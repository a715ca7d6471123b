// The "jedec_probe" chip driver: identifies chips that only report their
// ids in autoselect mode, by finding the unlock addresses they answer and
// looking the ids up in a table, and describes them with the same query
// structure a CFI probe builds.
#include <zelvo/init.h>
#include <zelvo/module.h>
#include <zelvo/mtd/cfi.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

#include "chips_init.h"

namespace zelvo {

namespace {

constexpr int MAX_NUM_ERASE_REGIONS = 6;

// An erase-region word: block size in the upper bits, blocks - 1 below.
constexpr u32 ERASEINFO(u32 size, u32 blocks) { return (size << 8) | (blocks - 1); }

constexpr u8 BUS_X8 = 1, BUS_X16 = 2;

// Unlock-address pairs, in bytes of an x8 chip.
struct unlock_addr {
  u32 addr1, addr2;
};
const unlock_addr unlock_addrs[] = {
    {0xFFFF, 0xFFFF}, {0x0555, 0x02AA}, {0x0555, 0x0AAA}, {0x5555, 0x2AAA}, {0x0AAA, 0x0554},
    {0x0AAA, 0x0555}, {0xAAAA, 0x5555}, {0, 0}, {0, 0},
};
constexpr int MTD_UADDR_UNNECESSARY = 7;  // any address works
constexpr int MTD_UADDR_DONT_CARE = 8;    // no unlock cycles

struct jedec_chip_info {
  const char* name;
  u16 mfr_id;
  u16 dev_id;
  u8 dev_size;
  u8 nr_regions;
  u16 cmd_set;
  u32 regions[MAX_NUM_ERASE_REGIONS];
  u8 dev_types;
  u8 uaddr;
};

const jedec_chip_info jedec_table[] = {
    {"AMD AM29F032B", 0x0001, 0x0041, 22, 1, 0x0002, {ERASEINFO(0x10000, 64)}, BUS_X8, 1},
    {"AMD AM29LV160DT", 0x0001, 0x22C4, 21, 4, 0x0002, {ERASEINFO(0x10000, 31), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x4000, 1)}, BUS_X8 | BUS_X16, 5},
    {"AMD AM29LV160DB", 0x0001, 0x2249, 21, 4, 0x0002, {ERASEINFO(0x4000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x8000, 1), ERASEINFO(0x10000, 31)}, BUS_X8 | BUS_X16, 5},
    {"AMD AM29LV400BB", 0x0001, 0x22BA, 19, 4, 0x0002, {ERASEINFO(0x4000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x8000, 1), ERASEINFO(0x10000, 7)}, BUS_X8 | BUS_X16, 5},
    {"AMD AM29LV400BT", 0x0001, 0x22B9, 19, 4, 0x0002, {ERASEINFO(0x10000, 7), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x4000, 1)}, BUS_X8 | BUS_X16, 5},
    {"AMD AM29LV800BB", 0x0001, 0x225B, 20, 4, 0x0002, {ERASEINFO(0x4000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x8000, 1), ERASEINFO(0x10000, 15)}, BUS_X8 | BUS_X16, 5},
    {"AMD AM29DL800BB", 0x0001, 0x22CB, 20, 6, 0x0002, {ERASEINFO(0x4000, 1), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 4), ERASEINFO(0x8000, 1), ERASEINFO(0x4000, 1), ERASEINFO(0x10000, 14)}, BUS_X8 | BUS_X16, 5},
    {"AMD AM29DL800BT", 0x0001, 0x224A, 20, 6, 0x0002, {ERASEINFO(0x10000, 14), ERASEINFO(0x4000, 1), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 4), ERASEINFO(0x8000, 1), ERASEINFO(0x4000, 1)}, BUS_X8 | BUS_X16, 5},
    {"AMD AM29F800BB", 0x0001, 0x2258, 20, 4, 0x0002, {ERASEINFO(0x4000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x8000, 1), ERASEINFO(0x10000, 15)}, BUS_X8 | BUS_X16, 5},
    {"AMD AM29LV800BT", 0x0001, 0x22DA, 20, 4, 0x0002, {ERASEINFO(0x10000, 15), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x4000, 1)}, BUS_X8 | BUS_X16, 5},
    {"AMD AM29F800BT", 0x0001, 0x22D6, 20, 4, 0x0002, {ERASEINFO(0x10000, 15), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x4000, 1)}, BUS_X8 | BUS_X16, 5},
    {"AMD AM29F017D", 0x0001, 0x003D, 21, 1, 0x0002, {ERASEINFO(0x10000, 32)}, BUS_X8, 7},
    {"AMD AM29F016D", 0x0001, 0x00AD, 21, 1, 0x0002, {ERASEINFO(0x10000, 32)}, BUS_X8, 1},
    {"AMD AM29F080", 0x0001, 0x00D5, 20, 1, 0x0002, {ERASEINFO(0x10000, 16)}, BUS_X8, 1},
    {"AMD AM29F040", 0x0001, 0x00A4, 19, 1, 0x0002, {ERASEINFO(0x10000, 8)}, BUS_X8, 1},
    {"AMD AM29LV040B", 0x0001, 0x004F, 19, 1, 0x0002, {ERASEINFO(0x10000, 8)}, BUS_X8, 1},
    {"AMD AM29F002T", 0x0001, 0x00B0, 18, 4, 0x0002, {ERASEINFO(0x10000, 3), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x4000, 1)}, BUS_X8, 1},
    {"AMD AM29SL800DT", 0x0001, 0x22EA, 20, 4, 0x0002, {ERASEINFO(0x10000, 15), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x4000, 1)}, BUS_X8 | BUS_X16, 5},
    {"AMD AM29SL800DB", 0x0001, 0x226B, 20, 4, 0x0002, {ERASEINFO(0x4000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x8000, 1), ERASEINFO(0x10000, 15)}, BUS_X8 | BUS_X16, 5},
    {"Atmel AT49BV512", 0x001F, 0x0003, 16, 1, 0x0002, {ERASEINFO(0x10000, 1)}, BUS_X8, 3},
    {"Atmel AT29LV512", 0x001F, 0x003D, 16, 1, 0x0002, {ERASEINFO(0x80, 256)}, BUS_X8, 3},
    {"Atmel AT49BV16X", 0x001F, 0x00C0, 21, 2, 0x0002, {ERASEINFO(0x2000, 8), ERASEINFO(0x10000, 31)}, BUS_X8 | BUS_X16, 2},
    {"Atmel AT49BV16XT", 0x001F, 0x00C2, 21, 2, 0x0002, {ERASEINFO(0x10000, 31), ERASEINFO(0x2000, 8)}, BUS_X8 | BUS_X16, 2},
    {"Atmel AT49BV32X", 0x001F, 0x00C8, 22, 2, 0x0002, {ERASEINFO(0x2000, 8), ERASEINFO(0x10000, 63)}, BUS_X8 | BUS_X16, 2},
    {"Atmel AT49BV32XT", 0x001F, 0x00C9, 22, 2, 0x0002, {ERASEINFO(0x10000, 63), ERASEINFO(0x2000, 8)}, BUS_X8 | BUS_X16, 2},
    {"Eon EN29SL800BT", 0x001C, 0x22EA, 20, 4, 0x0002, {ERASEINFO(0x10000, 15), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x4000, 1)}, BUS_X8 | BUS_X16, 5},
    {"Eon EN29SL800BB", 0x001C, 0x226B, 20, 4, 0x0002, {ERASEINFO(0x4000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x8000, 1), ERASEINFO(0x10000, 15)}, BUS_X8 | BUS_X16, 5},
    {"Fujitsu MBM29F040C", 0x0004, 0x00A4, 19, 1, 0x0002, {ERASEINFO(0x10000, 8)}, BUS_X8, 5},
    {"Fujitsu MBM29F800BA", 0x0004, 0x2258, 20, 4, 0x0002, {ERASEINFO(0x4000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x8000, 1), ERASEINFO(0x10000, 15)}, BUS_X8 | BUS_X16, 5},
    {"Fujitsu MBM29LV650UE", 0x0004, 0x22D7, 23, 1, 0x0002, {ERASEINFO(0x10000, 128)}, BUS_X8, 7},
    {"Fujitsu MBM29LV320TE", 0x0004, 0x22F6, 22, 2, 0x0002, {ERASEINFO(0x10000, 63), ERASEINFO(0x2000, 8)}, BUS_X8 | BUS_X16, 5},
    {"Fujitsu MBM29LV320BE", 0x0004, 0x22F9, 22, 2, 0x0002, {ERASEINFO(0x2000, 8), ERASEINFO(0x10000, 63)}, BUS_X8 | BUS_X16, 5},
    {"Fujitsu MBM29LV160TE", 0x0004, 0x22C4, 21, 4, 0x0002, {ERASEINFO(0x10000, 31), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x4000, 1)}, BUS_X8 | BUS_X16, 5},
    {"Fujitsu MBM29LV160BE", 0x0004, 0x2249, 21, 4, 0x0002, {ERASEINFO(0x4000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x8000, 1), ERASEINFO(0x10000, 31)}, BUS_X8 | BUS_X16, 5},
    {"Fujitsu MBM29LV800BA", 0x0004, 0x225B, 20, 4, 0x0002, {ERASEINFO(0x4000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x8000, 1), ERASEINFO(0x10000, 15)}, BUS_X8 | BUS_X16, 5},
    {"Fujitsu MBM29LV800TA", 0x0004, 0x22DA, 20, 4, 0x0002, {ERASEINFO(0x10000, 15), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x4000, 1)}, BUS_X8 | BUS_X16, 5},
    {"Fujitsu MBM29LV400BC", 0x0004, 0x22BA, 19, 4, 0x0002, {ERASEINFO(0x4000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x8000, 1), ERASEINFO(0x10000, 7)}, BUS_X8 | BUS_X16, 5},
    {"Fujitsu MBM29LV400TC", 0x0004, 0x22B9, 19, 4, 0x0002, {ERASEINFO(0x10000, 7), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x4000, 1)}, BUS_X8 | BUS_X16, 5},
    {"Hyundai HY29F002T", 0x00AD, 0x00B0, 18, 4, 0x0002, {ERASEINFO(0x10000, 3), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x4000, 1)}, BUS_X8, 1},
    {"Intel 28F004B3B", 0x0089, 0x00D5, 19, 2, 0x0003, {ERASEINFO(0x2000, 8), ERASEINFO(0x10000, 7)}, BUS_X8, 8},
    {"Intel 28F004B3T", 0x0089, 0x00D4, 19, 2, 0x0003, {ERASEINFO(0x10000, 7), ERASEINFO(0x2000, 8)}, BUS_X8, 8},
    {"Intel 28F400B3B", 0x0089, 0x8895, 19, 2, 0x0003, {ERASEINFO(0x2000, 8), ERASEINFO(0x10000, 7)}, BUS_X8 | BUS_X16, 8},
    {"Intel 28F400B3T", 0x0089, 0x8894, 19, 2, 0x0003, {ERASEINFO(0x10000, 7), ERASEINFO(0x2000, 8)}, BUS_X8 | BUS_X16, 8},
    {"Intel 28F008B3B", 0x0089, 0x00D3, 20, 2, 0x0003, {ERASEINFO(0x2000, 8), ERASEINFO(0x10000, 15)}, BUS_X8, 8},
    {"Intel 28F008B3T", 0x0089, 0x00D2, 20, 2, 0x0003, {ERASEINFO(0x10000, 15), ERASEINFO(0x2000, 8)}, BUS_X8, 8},
    {"Intel 28F008S5", 0x0089, 0x00A6, 20, 1, 0x0001, {ERASEINFO(0x10000, 16)}, BUS_X8, 8},
    {"Intel 28F016S5", 0x0089, 0x00A0, 21, 1, 0x0001, {ERASEINFO(0x10000, 32)}, BUS_X8, 8},
    {"Intel 28F008SA", 0x0089, 0x00A2, 20, 1, 0x0003, {ERASEINFO(0x10000, 16)}, BUS_X8, 8},
    {"Intel 28F800B3B", 0x0089, 0x8893, 20, 2, 0x0003, {ERASEINFO(0x2000, 8), ERASEINFO(0x10000, 15)}, BUS_X16, 8},
    {"Intel 28F800B3T", 0x0089, 0x8892, 20, 2, 0x0003, {ERASEINFO(0x10000, 15), ERASEINFO(0x2000, 8)}, BUS_X16, 8},
    {"Intel 28F016B3B", 0x0089, 0x00D1, 21, 2, 0x0003, {ERASEINFO(0x2000, 8), ERASEINFO(0x10000, 31)}, BUS_X8, 8},
    {"Intel I28F016S3", 0x0089, 0x00AA, 21, 1, 0x0003, {ERASEINFO(0x10000, 32)}, BUS_X8, 8},
    {"Intel 28F016B3T", 0x0089, 0x00D0, 21, 2, 0x0003, {ERASEINFO(0x10000, 31), ERASEINFO(0x2000, 8)}, BUS_X8, 8},
    {"Intel 28F160B3B", 0x0089, 0x8891, 21, 2, 0x0003, {ERASEINFO(0x2000, 8), ERASEINFO(0x10000, 31)}, BUS_X16, 8},
    {"Intel 28F160B3T", 0x0089, 0x8890, 21, 2, 0x0003, {ERASEINFO(0x10000, 31), ERASEINFO(0x2000, 8)}, BUS_X16, 8},
    {"Intel 28F320B3B", 0x0089, 0x8897, 22, 2, 0x0003, {ERASEINFO(0x2000, 8), ERASEINFO(0x10000, 63)}, BUS_X16, 8},
    {"Intel 28F320B3T", 0x0089, 0x8896, 22, 2, 0x0003, {ERASEINFO(0x10000, 63), ERASEINFO(0x2000, 8)}, BUS_X16, 8},
    {"Intel 28F640B3B", 0x0089, 0x8899, 23, 2, 0x0003, {ERASEINFO(0x2000, 8), ERASEINFO(0x10000, 127)}, BUS_X16, 8},
    {"Intel 28F640B3T", 0x0089, 0x8898, 23, 2, 0x0003, {ERASEINFO(0x10000, 127), ERASEINFO(0x2000, 8)}, BUS_X16, 8},
    {"Intel 28F640C3B", 0x0089, 0x88CD, 23, 2, 0x0003, {ERASEINFO(0x2000, 8), ERASEINFO(0x10000, 127)}, BUS_X16, 8},
    {"Intel 82802AB", 0x0089, 0x00AD, 19, 1, 0x0001, {ERASEINFO(0x10000, 8)}, BUS_X8, 8},
    {"Intel 82802AC", 0x0089, 0x00AC, 20, 1, 0x0001, {ERASEINFO(0x10000, 16)}, BUS_X8, 8},
    {"Macronix MX29LV040C", 0x00C2, 0x004F, 19, 1, 0x0002, {ERASEINFO(0x10000, 8)}, BUS_X8, 1},
    {"MXIC MX29LV160T", 0x00C2, 0x22C4, 21, 4, 0x0002, {ERASEINFO(0x10000, 31), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x4000, 1)}, BUS_X8 | BUS_X16, 5},
    {"NEC uPD29F064115", 0x0010, 0x221C, 23, 3, 0x0002, {ERASEINFO(0x2000, 8), ERASEINFO(0x10000, 126), ERASEINFO(0x2000, 8)}, BUS_X16, 6},
    {"MXIC MX29LV160B", 0x00C2, 0x2249, 21, 4, 0x0002, {ERASEINFO(0x4000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x8000, 1), ERASEINFO(0x10000, 31)}, BUS_X8 | BUS_X16, 5},
    {"Macronix MX29F040", 0x00C2, 0x00A4, 19, 1, 0x0002, {ERASEINFO(0x10000, 8)}, BUS_X8, 1},
    {"Macronix MX29F016", 0x00C2, 0x00AD, 21, 1, 0x0002, {ERASEINFO(0x10000, 32)}, BUS_X8, 1},
    {"Macronix MX29F004T", 0x00C2, 0x0045, 19, 4, 0x0002, {ERASEINFO(0x10000, 7), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x4000, 1)}, BUS_X8, 1},
    {"Macronix MX29F004B", 0x00C2, 0x0046, 19, 4, 0x0002, {ERASEINFO(0x4000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x8000, 1), ERASEINFO(0x10000, 7)}, BUS_X8, 1},
    {"Macronix MX29F002T", 0x00C2, 0x00B0, 18, 4, 0x0002, {ERASEINFO(0x10000, 3), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x4000, 1)}, BUS_X8, 1},
    {"PMC Pm49FL002", 0x009D, 0x006D, 18, 1, 0x0002, {ERASEINFO(0x1000, 64)}, BUS_X8, 3},
    {"PMC Pm49FL004", 0x009D, 0x006E, 19, 1, 0x0002, {ERASEINFO(0x1000, 128)}, BUS_X8, 3},
    {"PMC Pm49FL008", 0x009D, 0x006A, 20, 1, 0x0002, {ERASEINFO(0x1000, 256)}, BUS_X8, 3},
    {"LH28F640BF", 0x00B0, 0x00B0, 22, 1, 0x0003, {ERASEINFO(0x40000, 16)}, BUS_X8, 8},
    {"SST 39LF512", 0x00BF, 0x00D4, 16, 1, 0x0002, {ERASEINFO(0x1000, 16)}, BUS_X8, 3},
    {"SST 39LF010", 0x00BF, 0x00D5, 17, 1, 0x0002, {ERASEINFO(0x1000, 32)}, BUS_X8, 3},
    {"SST 29EE020", 0x00BF, 0x0010, 18, 1, 0x0102, {ERASEINFO(0x1000, 64)}, BUS_X8, 3},
    {"SST 29LE020", 0x00BF, 0x0012, 18, 1, 0x0102, {ERASEINFO(0x1000, 64)}, BUS_X8, 3},
    {"SST 39LF020", 0x00BF, 0x00D6, 18, 1, 0x0002, {ERASEINFO(0x1000, 64)}, BUS_X8, 3},
    {"SST 39LF040", 0x00BF, 0x00D7, 19, 1, 0x0002, {ERASEINFO(0x1000, 128)}, BUS_X8, 3},
    {"SST 39SF010A", 0x00BF, 0x00B5, 17, 1, 0x0002, {ERASEINFO(0x1000, 32)}, BUS_X8, 3},
    {"SST 39SF020A", 0x00BF, 0x00B6, 18, 1, 0x0002, {ERASEINFO(0x1000, 64)}, BUS_X8, 3},
    {"SST 39SF040", 0x00BF, 0x00B7, 19, 1, 0x0002, {ERASEINFO(0x1000, 128)}, BUS_X8, 3},
    {"SST 49LF040B", 0x00BF, 0x0050, 19, 1, 0x0002, {ERASEINFO(0x1000, 128)}, BUS_X8, 3},
    {"SST 49LF004B", 0x00BF, 0x0060, 19, 1, 0x0002, {ERASEINFO(0x1000, 128)}, BUS_X8, 3},
    {"SST 49LF008A", 0x00BF, 0x005A, 20, 1, 0x0002, {ERASEINFO(0x1000, 256)}, BUS_X8, 3},
    {"SST 49LF030A", 0x00BF, 0x001C, 19, 1, 0x0002, {ERASEINFO(0x1000, 96)}, BUS_X8, 3},
    {"SST 49LF040A", 0x00BF, 0x0051, 19, 1, 0x0002, {ERASEINFO(0x1000, 128)}, BUS_X8, 3},
    {"SST 49LF080A", 0x00BF, 0x005B, 20, 1, 0x0002, {ERASEINFO(0x1000, 256)}, BUS_X8, 3},
    {"SST 39LF160", 0x00BF, 0x2782, 21, 2, 0x0002, {ERASEINFO(0x1000, 256), ERASEINFO(0x1000, 256)}, BUS_X16, 6},
    {"SST 39VF1601", 0x00BF, 0x234B, 21, 2, 0x0002, {ERASEINFO(0x1000, 256), ERASEINFO(0x1000, 256)}, BUS_X16, 6},
    {"SST 39WF1601", 0x00BF, 0x274B, 21, 2, 0x0002, {ERASEINFO(0x1000, 256), ERASEINFO(0x1000, 256)}, BUS_X16, 6},
    {"SST 39WF1602", 0x00BF, 0x274A, 21, 2, 0x0002, {ERASEINFO(0x1000, 256), ERASEINFO(0x1000, 256)}, BUS_X16, 6},
    {"SST 39VF3201", 0x00BF, 0x235B, 22, 4, 0x0002, {ERASEINFO(0x1000, 256), ERASEINFO(0x1000, 256), ERASEINFO(0x1000, 256), ERASEINFO(0x1000, 256)}, BUS_X16, 6},
    {"SST 36VF3203", 0x00BF, 0x7354, 22, 1, 0x0002, {ERASEINFO(0x10000, 64)}, BUS_X8 | BUS_X16, 5},
    {"ST M29F800AB", 0x0020, 0x0058, 20, 4, 0x0002, {ERASEINFO(0x4000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x8000, 1), ERASEINFO(0x10000, 15)}, BUS_X8 | BUS_X16, 5},
    {"ST M29W800DT", 0x0020, 0x22D7, 20, 4, 0x0002, {ERASEINFO(0x10000, 15), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x4000, 1)}, BUS_X8 | BUS_X16, 5},
    {"ST M29W800DB", 0x0020, 0x225B, 20, 4, 0x0002, {ERASEINFO(0x4000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x8000, 1), ERASEINFO(0x10000, 15)}, BUS_X8 | BUS_X16, 5},
    {"ST M29W400DT", 0x0020, 0x00EE, 19, 4, 0x0002, {ERASEINFO(0x4000, 7), ERASEINFO(0x2000, 1), ERASEINFO(0x8000, 2), ERASEINFO(0x10000, 1)}, BUS_X8 | BUS_X16, 5},
    {"ST M29W400DB", 0x0020, 0x00EF, 19, 4, 0x0002, {ERASEINFO(0x4000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x8000, 1), ERASEINFO(0x10000, 7)}, BUS_X8 | BUS_X16, 5},
    {"ST M29W160DT", 0x0020, 0x22C4, 21, 4, 0x0002, {ERASEINFO(0x10000, 31), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x4000, 1)}, BUS_X8 | BUS_X16, 1},
    {"ST M29W160DB", 0x0020, 0x2249, 21, 4, 0x0002, {ERASEINFO(0x4000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x8000, 1), ERASEINFO(0x10000, 31)}, BUS_X8 | BUS_X16, 1},
    {"ST M29W040B", 0x0020, 0x00E3, 19, 1, 0x0002, {ERASEINFO(0x10000, 8)}, BUS_X8, 1},
    {"ST M50FW040", 0x0020, 0x002C, 19, 1, 0x0001, {ERASEINFO(0x10000, 8)}, BUS_X8, 8},
    {"ST M50FW080", 0x0020, 0x002D, 20, 1, 0x0001, {ERASEINFO(0x10000, 16)}, BUS_X8, 8},
    {"ST M50FW016", 0x0020, 0x002E, 21, 1, 0x0001, {ERASEINFO(0x10000, 32)}, BUS_X8, 8},
    {"ST M50LPW080", 0x0020, 0x002F, 20, 1, 0x0001, {ERASEINFO(0x10000, 16)}, BUS_X8, 8},
    {"ST M50FLW080A", 0x0020, 0x0080, 20, 4, 0x0001, {ERASEINFO(0x1000, 16), ERASEINFO(0x10000, 13), ERASEINFO(0x1000, 16), ERASEINFO(0x1000, 16)}, BUS_X8, 8},
    {"ST M50FLW080B", 0x0020, 0x0081, 20, 4, 0x0001, {ERASEINFO(0x1000, 16), ERASEINFO(0x1000, 16), ERASEINFO(0x10000, 13), ERASEINFO(0x1000, 16)}, BUS_X8, 8},
    {"ST PSD4256G6V", 0xFF20, 0xFFE9, 20, 1, 0x0002, {ERASEINFO(0x10000, 16)}, BUS_X16, 4},
    {"Toshiba TC58FVT160", 0x0098, 0x00C2, 21, 4, 0x0002, {ERASEINFO(0x10000, 31), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x4000, 1)}, BUS_X8 | BUS_X16, 5},
    {"Toshiba TC58FVB160", 0x0098, 0x0043, 21, 4, 0x0002, {ERASEINFO(0x4000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x8000, 1), ERASEINFO(0x10000, 31)}, BUS_X8 | BUS_X16, 5},
    {"Toshiba TC58FVB321", 0x0098, 0x009C, 22, 2, 0x0002, {ERASEINFO(0x2000, 8), ERASEINFO(0x10000, 63)}, BUS_X8 | BUS_X16, 5},
    {"Toshiba TC58FVT321", 0x0098, 0x009A, 22, 2, 0x0002, {ERASEINFO(0x10000, 63), ERASEINFO(0x2000, 8)}, BUS_X8 | BUS_X16, 5},
    {"Toshiba TC58FVB641", 0x0098, 0x0095, 23, 2, 0x0002, {ERASEINFO(0x2000, 8), ERASEINFO(0x10000, 127)}, BUS_X8 | BUS_X16, 5},
    {"Toshiba TC58FVT641", 0x0098, 0x0093, 23, 2, 0x0002, {ERASEINFO(0x10000, 127), ERASEINFO(0x2000, 8)}, BUS_X8 | BUS_X16, 5},
    {"Winbond W49V002A", 0x00DA, 0x00B0, 18, 4, 0x0002, {ERASEINFO(0x10000, 3), ERASEINFO(0x8000, 1), ERASEINFO(0x2000, 2), ERASEINFO(0x4000, 1)}, BUS_X8, 3},
};

// The ids read in autoselect mode: the manufacturer from the first bank
// that does not give the continuation code 0x7F, the device at offset 1.
u32 id_mask(const cfi_chip_set* cfi) { return cfi->chip_word_bytes >= 4 ? ~0u : (1u << (8 * cfi->chip_word_bytes)) - 1; }

u32 jedec_read_mfr(flash_map* map, u32 base, cfi_chip_set* cfi) {
  u32 result = 0;
  for (u32 bank = 0; bank < 16; ++bank) {
    result = map_read(map, base + cfi_build_cmd_addr(bank << 8, map, cfi)) & id_mask(cfi);
    if (result != 0x7F) break;
  }
  return result;
}

u32 jedec_read_id(flash_map* map, u32 base, cfi_chip_set* cfi) {
  return map_read(map, base + cfi_build_cmd_addr(1, map, cfi)) & id_mask(cfi);
}

void jedec_reset(u32 base, flash_map* map, cfi_chip_set* cfi) {
  if (cfi->unlock_addr_1) {
    cfi_send_gen_cmd(0xAA, cfi->unlock_addr_1, base, map, cfi);
    cfi_send_gen_cmd(0x55, cfi->unlock_addr_2, base, map, cfi);
  }
  cfi_send_gen_cmd(0xF0, cfi->unlock_addr_1, base, map, cfi);
  cfi_send_gen_cmd(0xFF, 0, base, map, cfi);
}

void jedec_autoselect(u32 base, flash_map* map, cfi_chip_set* cfi) {
  if (cfi->unlock_addr_1) {
    cfi_send_gen_cmd(0xAA, cfi->unlock_addr_1, base, map, cfi);
    cfi_send_gen_cmd(0x55, cfi->unlock_addr_2, base, map, cfi);
  }
  cfi_send_gen_cmd(0x90, cfi->unlock_addr_1, base, map, cfi);
}

bool ids_equal(flash_map* map, u32 base, cfi_chip_set* cfi) {
  return jedec_read_mfr(map, base, cfi) == static_cast<u32>(cfi->manufacturer_id) &&
         jedec_read_id(map, base, cfi) == static_cast<u32>(cfi->chip_id);
}

bool jedec_match(flash_map* map, u32 base, cfi_chip_set* cfi, const jedec_chip_info& row) {
  u32 mfr, id;
  switch (cfi->chip_word_bytes) {
    case 1:
      if (row.dev_id > 0xFF) return false;
      mfr = row.mfr_id & 0xFF;
      id = row.dev_id & 0xFF;
      break;
    case 2:
    case 4:
      mfr = row.mfr_id;
      id = row.dev_id;
      break;
    default:
      printk(KERN_WARNING "MTD %s(): Unsupported device type %d\n", "jedec_match", cfi->chip_word_bytes);
      return false;
  }
  if (mfr != static_cast<u32>(cfi->manufacturer_id) || id != static_cast<u32>(cfi->chip_id)) return false;
  if (base + (static_cast<u64>(cfi->interleave) << row.dev_size) > map->size) return false;
  if (!(row.dev_types & cfi->chip_word_bytes)) return false;
  if (row.uaddr != MTD_UADDR_UNNECESSARY && row.uaddr != MTD_UADDR_DONT_CARE) {
    const unlock_addr& pair = unlock_addrs[row.uaddr];
    if (static_cast<s32>(pair.addr1 / cfi->chip_word_bytes) != cfi->unlock_addr_1 ||
        static_cast<s32>(pair.addr2 / cfi->chip_word_bytes) != cfi->unlock_addr_2)
      return false;
  }
  // Ids that stay after the reset are data, not a chip in autoselect mode.
  jedec_reset(base, map, cfi);
  if (ids_equal(map, base, cfi)) return false;
  jedec_autoselect(base, map, cfi);
  return true;
}

bool cfi_jedec_setup(flash_map* map, cfi_chip_set* cfi, const jedec_chip_info& row) {
  if (!(row.dev_types & cfi->chip_word_bytes)) return false;
  printk(KERN_INFO "Found: %s\n", row.name);
  cfi->query = static_cast<cfi_query*>(kmalloc(cfi_query_size(row.nr_regions), GFP_KERNEL));
  if (!cfi->query) return false;
  memset(cfi->query, 0, sizeof(cfi_query));
  cfi->query->primary_id = row.cmd_set;
  cfi->query->num_erase_regions = row.nr_regions;
  cfi->query->device_size = row.dev_size;
  for (int i = 0; i < row.nr_regions; ++i) cfi_set_erase_region(cfi->query, i, row.regions[i]);
  cfi->probe_mode = CFI_MODE_JEDEC;
  cfi->sector_erase_cmd = cfi_build_cmd(0x30, map, cfi);
  cfi->command_set_data = nullptr;
  cfi->manufacturer_id = row.mfr_id;
  cfi->chip_id = row.dev_id;
  cfi->unlock_addr_1 = static_cast<s32>(unlock_addrs[row.uaddr].addr1 / cfi->chip_word_bytes);
  cfi->unlock_addr_2 = static_cast<s32>(unlock_addrs[row.uaddr].addr2 / cfi->chip_word_bytes);
  return true;
}

// Whether a later chip position shows a new chip (not an alias of an
// earlier one); marks it.
int jedec_further_chip(flash_map* map, u32 base, u32* chip_map, cfi_chip_set* cfi) {
  u32 mfr = jedec_read_mfr(map, base, cfi), id = jedec_read_id(map, base, cfi);
  if (mfr != static_cast<u32>(cfi->manufacturer_id) || id != static_cast<u32>(cfi->chip_id)) {
    printk(KERN_DEBUG "%s: Found different chip or no chip at all (mfr 0x%x, id 0x%x) at 0x%x\n", map->name, mfr, id,
           base);
    jedec_reset(base, map, cfi);
    return 0;
  }
  for (u32 i = 0; i < (base >> cfi->chip_shift); ++i) {
    if (!(chip_map[i / 32] & (1u << (i % 32)))) continue;
    u32 start = i << cfi->chip_shift;
    if (!ids_equal(map, start, cfi)) continue;
    jedec_reset(start, map, cfi);
    bool alias = !ids_equal(map, base, cfi);
    if (!alias) {
      jedec_reset(base, map, cfi);
      alias = ids_equal(map, base, cfi);
    }
    if (alias) {
      printk(KERN_DEBUG "%s: Found an alias at 0x%x for the chip at 0x%lx\n", map->name, base,
             static_cast<unsigned long>(start));
      return 0;
    }
  }
  chip_map[(base >> cfi->chip_shift) / 32] |= 1u << ((base >> cfi->chip_shift) % 32);
  cfi->chip_count++;
  return 1;
}

int jedec_probe_chip(flash_map* map, u32 base, u32* chip_map, cfi_chip_set* cfi) {
  int uaddr_idx = 0;
  for (;;) {
    if (!cfi->chip_count) {
      if (++uaddr_idx >= MTD_UADDR_DONT_CARE) return 0;
      cfi->unlock_addr_1 = static_cast<s32>(unlock_addrs[uaddr_idx].addr1 / cfi->chip_word_bytes);
      cfi->unlock_addr_2 = static_cast<s32>(unlock_addrs[uaddr_idx].addr2 / cfi->chip_word_bytes);
    }
    if (base >= map->size) {
      printk(KERN_NOTICE "Probe at base(0x%08x) past the end of the map(0x%08lx)\n", base,
             static_cast<unsigned long>(map->size - 1));
      return 0;
    }
    u32 end1 = base + cfi_build_cmd_addr(static_cast<u32>(cfi->unlock_addr_1), map, cfi) + map->bank_width;
    u32 end2 = base + cfi_build_cmd_addr(static_cast<u32>(cfi->unlock_addr_2), map, cfi) + map->bank_width;
    if (end1 >= map->size || end2 >= map->size) {
      if (cfi->chip_count) return 0;
      continue;
    }
    jedec_reset(base, map, cfi);
    jedec_autoselect(base, map, cfi);
    if (cfi->chip_count) {
      if (!jedec_further_chip(map, base, chip_map, cfi)) return 0;
      break;
    }
    cfi->manufacturer_id = static_cast<s32>(jedec_read_mfr(map, base, cfi));
    cfi->chip_id = static_cast<s32>(jedec_read_id(map, base, cfi));
    const jedec_chip_info* found = nullptr;
    for (const jedec_chip_info& row : jedec_table) {
      if (jedec_match(map, base, cfi, row)) {
        found = &row;
        break;
      }
    }
    if (!found) continue;
    if (!cfi_jedec_setup(map, cfi, *found)) return 0;
    break;
  }
  jedec_reset(base, map, cfi);
  printk(KERN_INFO "%s: Found %d x%d devices at 0x%x in %d-bit bank\n", map->name, cfi->interleave,
         cfi->chip_word_bytes * 8, base, map->bank_width * 8);
  return 1;
}

const chip_probe_kind jedec_chip_probe = {"JEDEC", jedec_probe_chip};

chip_driver jedec_chipdrv = {jedec_probe, nullptr, nullptr, "jedec_probe", {}};

}  // namespace

int jedec_probe_init() {
  register_mtd_chip_driver(&jedec_chipdrv);
  return 0;
}

mtd_device* jedec_probe(flash_map* map) { return mtd_do_chip_probe(map, &jedec_chip_probe); }

device_initcall(jedec_probe_init);

}  // namespace zelvo
