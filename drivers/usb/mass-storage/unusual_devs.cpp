// The unusual-device table: the devices that need something of the driver
// beyond their interface descriptors (names, a command set or transport
// other than the one they report, quirk flags, a start-up step), then the
// generic rows that take every mass-storage interface as it is. Row i of
// the id table goes with row i of the entry list.
#include "usb_storage.h"

namespace zelvo {

namespace {

constexpr u16 DEVICE_MATCH = USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT |
                             USB_DEVICE_ID_MATCH_DEV_LO | USB_DEVICE_ID_MATCH_DEV_HI;
constexpr u16 INT_MATCH =
    USB_DEVICE_ID_MATCH_INT_CLASS | USB_DEVICE_ID_MATCH_INT_SUBCLASS | USB_DEVICE_ID_MATCH_INT_PROTOCOL;

// Vendor, product, release range (inclusive), names, subclass and
// transport overrides (US_SC_DEVICE, US_PR_DEVICE: none), start-up step,
// quirk flags.
#define US_DEVICE_ROWS(ROW) \
  ROW(0x03eb, 0x2002, 0x0100, 0x0100, "ATMEL", "SND1 Storage", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x03ee, 0x6906, 0x0003, 0x0003, "VIA Technologies Inc.", "Mitsumi multi cardreader", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x03f0, 0x0107, 0x0200, 0x0200, "HP", "CD-Writer+", USB_SC_8070, USB_PR_CB, nullptr, 0) \
  ROW(0x03f0, 0x070c, 0x0000, 0x0000, "HP", "Personal Media Drive", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x03f0, 0x4002, 0x0001, 0x0001, "HP", "PhotoSmart R707", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0409, 0x0040, 0x0000, 0x9999, "NEC", "NEC USB UF000x", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x040d, 0x6205, 0x0003, 0x0003, "VIA Technologies Inc.", "USB 2.0 Card Reader", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0411, 0x001c, 0x0113, 0x0113, "Buffalo", "DUB-P40G HDD", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0419, 0x0100, 0x0100, 0x0100, "Samsung Info. Systems America, Inc.", "MP3 Player", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0419, 0xaace, 0x0100, 0x0100, "Samsung", "MP3 Player", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0419, 0xaaf5, 0x0100, 0x0100, "TrekStor", "i.Beat 115 2.0", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0419, 0xaaf6, 0x0100, 0x0100, "TrekStor", "i.Beat Joy 2.0", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0420, 0x0001, 0x0100, 0x0100, "GENERIC", "MP3 PLAYER", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0421, 0x0019, 0x0592, 0x0610, "Nokia", "Nokia 6288", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0421, 0x042e, 0x0100, 0x0100, "Nokia", "Nokia 3250", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0421, 0x0433, 0x0100, 0x0100, "Nokia", "E70", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0421, 0x0434, 0x0100, 0x0100, "Nokia", "E60", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0421, 0x0444, 0x0100, 0x0100, "Nokia", "N91", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0421, 0x0446, 0x0100, 0x0100, "Nokia", "N80", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0421, 0x044e, 0x0100, 0x0100, "Nokia", "E61", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0421, 0x047c, 0x0370, 0x0610, "Nokia", "6131", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0421, 0x0492, 0x0452, 0x9999, "Nokia", "Nokia 6233", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0421, 0x0495, 0x0370, 0x0370, "Nokia", "6234", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0436, 0x0005, 0x0100, 0x0100, "Microtech", "CameraMate", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0451, 0x5416, 0x0100, 0x0100, "Neuros Audio", "USB 2.0 HD 2.5", US_SC_DEVICE, USB_PR_BULK, nullptr, US_FL_NEED_OVERRIDE) \
  ROW(0x0457, 0x0150, 0x0100, 0x0100, "USBest Technology", "USB Mass Storage Device", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0457, 0x0151, 0x0100, 0x0100, "USB 2.0", "Flash Disk", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x045e, 0xffff, 0x0000, 0x0000, "Mitac", "GPS", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x046b, 0xff40, 0x0100, 0x0100, "AMI", "Virtual Floppy", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0482, 0x0100, 0x0100, 0x0100, "Kyocera", "Finecam S3x", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0482, 0x0101, 0x0100, 0x0100, "Kyocera", "Finecam S4", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0482, 0x0103, 0x0100, 0x0100, "Kyocera", "Finecam S5", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0482, 0x0107, 0x0100, 0x0100, "Kyocera", "CONTAX SL300R T*", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x04a4, 0x0004, 0x0001, 0x0001, "Hitachi", "DVD-CAM DZ-MV100A Camcorder", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x04a5, 0x3010, 0x0100, 0x0100, "Tekom Technologies, Inc", "300_CAMERA", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x04b0, 0x0301, 0x0010, 0x0010, "NIKON", "NIKON DSC E2000", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x04b3, 0x4001, 0x0110, 0x0110, "IBM", "IBM RSA2", US_SC_DEVICE, USB_PR_CB, nullptr, US_FL_MAX_SECTORS_MIN) \
  ROW(0x04b8, 0x0601, 0x0100, 0x0100, "Epson", "875DC Storage", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x04b8, 0x0602, 0x0110, 0x0110, "Epson", "785EPX Storage", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x04cb, 0x0100, 0x0000, 0x2210, "Fujifilm", "FinePix 1400Zoom", USB_SC_UFI, US_PR_DEVICE, nullptr, US_FL_SINGLE_LUN | US_FL_FIX_INQUIRY) \
  ROW(0x04ce, 0x0002, 0x026c, 0x026c, "ScanLogic", "SL11R-IDE", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x04da, 0x0901, 0x0100, 0x0200, "Panasonic", "LS-120 Camera", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x04da, 0x0d05, 0x0000, 0x0000, "Sharp CE-CW05", "CD-R/RW Drive", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x04da, 0x2372, 0x0000, 0x9999, "Panasonic", "DMC-LCx Camera", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x04da, 0x2373, 0x0000, 0x9999, "LEICA", "D-LUX Camera", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x04e6, 0x0001, 0x0200, 0x0200, "Matshita", "LS-120", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x04e6, 0x0002, 0x0100, 0x0100, "Shuttle", "eUSCSI Bridge", US_SC_DEVICE, US_PR_DEVICE, usb_stor_euscsi_init, US_FL_SCM_MULT_TARG) \
  ROW(0x04e6, 0x0005, 0x0100, 0x0208, "SCM Microsystems", "eUSB CompactFlash Adapter", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x04e6, 0x0006, 0x0100, 0x0100, "SCM Microsystems Inc.", "eUSB MMC Adapter", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x04e6, 0x0006, 0x0205, 0x0205, "Shuttle", "eUSB MMC Adapter", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x04e6, 0x0007, 0x0100, 0x0200, "Sony", "Hifd", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x04e6, 0x0009, 0x0200, 0x0200, "Shuttle", "eUSB ATA/ATAPI Adapter", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x04e6, 0x000a, 0x0200, 0x0200, "Shuttle", "eUSB CompactFlash Adapter", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x04e6, 0x000b, 0x0100, 0x0100, "Shuttle", "eUSCSI Bridge", USB_SC_SCSI, USB_PR_BULK, usb_stor_euscsi_init, US_FL_SCM_MULT_TARG) \
  ROW(0x04e6, 0x000c, 0x0100, 0x0100, "Shuttle", "eUSCSI Bridge", USB_SC_SCSI, USB_PR_BULK, usb_stor_euscsi_init, US_FL_SCM_MULT_TARG) \
  ROW(0x04e6, 0x0101, 0x0200, 0x0200, "Shuttle", "CD-RW Device", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x04e8, 0x507c, 0x0220, 0x0220, "Samsung", "YP-U3", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x04e8, 0x5122, 0x0000, 0x9999, "Samsung", "YP-CP3", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x04e8, 0x5136, 0x0000, 0x9999, "Samsung", "YP-Z3", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x04fc, 0x80c2, 0x0100, 0x0100, "Kobian Mercury", "Binocam DCB-132", US_SC_DEVICE, US_PR_DEVICE, nullptr, US_FL_BULK32) \
  ROW(0x050d, 0x0115, 0x0133, 0x0133, "Belkin", "USB SCSI Adaptor", USB_SC_SCSI, USB_PR_BULK, usb_stor_euscsi_init, US_FL_SCM_MULT_TARG) \
  ROW(0x0525, 0xa140, 0x0100, 0x0100, "Iomega", "USB Clik! 40", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0525, 0xa4a5, 0x0000, 0x9999, "Zelvo", "File-backed Storage Gadget", US_SC_DEVICE, US_PR_DEVICE, nullptr, US_FL_CAPACITY_OK) \
  ROW(0x052b, 0x1801, 0x0100, 0x0100, "Tekom Technologies, Inc", "300_CAMERA", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x052b, 0x1804, 0x0100, 0x0100, "Tekom Technologies, Inc", "300_CAMERA", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x052b, 0x1807, 0x0100, 0x0100, "Tekom Technologies, Inc", "300_CAMERA", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x052b, 0x1905, 0x0100, 0x0100, "Tekom Technologies, Inc", "400_CAMERA", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x052b, 0x1911, 0x0100, 0x0100, "Tekom Technologies, Inc", "400_CAMERA", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x054c, 0x0010, 0x0106, 0x0450, "Sony", "DSC-S30/S70/S75/505V/F505/F707/F717/P8", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x054c, 0x0010, 0x0500, 0x0610, "Sony", "DSC-T1/T5/H5", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x054c, 0x0025, 0x0100, 0x0100, "Sony", "Memorystick NW-MS7", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x054c, 0x002c, 0x0501, 0x2000, "Sony", "USB Floppy Drive", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x054c, 0x002d, 0x0100, 0x0100, "Sony", "Memorystick MSAC-US1", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x054c, 0x002e, 0x0106, 0x0310, "Sony", "Handycam", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x054c, 0x002e, 0x0500, 0x0500, "Sony", "Handycam HC-85", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x054c, 0x0032, 0x0000, 0x9999, "Sony", "Memorystick MSC-U01N", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x054c, 0x0058, 0x0000, 0x9999, "Sony", "PEG N760c Memorystick", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x054c, 0x0069, 0x0000, 0x9999, "Sony", "Memorystick MSC-U03", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x054c, 0x006d, 0x0000, 0x9999, "Sony", "PEG Mass Storage", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x054c, 0x0099, 0x0000, 0x9999, "Sony", "PEG Mass Storage", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x054c, 0x016a, 0x0000, 0x9999, "Sony", "PEG Mass Storage", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x055d, 0x2020, 0x0000, 0x0210, "SAMSUNG", "SFD-321U [FW 0C]", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x057b, 0x0000, 0x0000, 0x0299, "Y-E Data", "Flashbuster-U", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x057b, 0x0022, 0x0000, 0x9999, "Y-E Data", "Silicon Media R/W", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x058f, 0x6387, 0x0141, 0x0141, "JetFlash", "TS1GJF2A/120", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0595, 0x4343, 0x0000, 0x2210, "Fujifilm", "Digital Camera EX-20 DSC", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x059b, 0x0001, 0x0100, 0x0100, "Iomega", "ZIP 100", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x059f, 0x0643, 0x0000, 0x0000, "LaCie", "DVD+-RW", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x05ab, 0x0060, 0x1104, 0x1110, "In-System", "PyroGate External CD-ROM Enclosure (FCD-523)", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x05ac, 0x1202, 0x0000, 0x9999, "Apple", "iPod", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x05ac, 0x1203, 0x0000, 0x9999, "Apple", "iPod", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x05ac, 0x1204, 0x0000, 0x9999, "Apple", "iPod", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x05ac, 0x1205, 0x0000, 0x9999, "Apple", "iPod", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x05ac, 0x120a, 0x0000, 0x9999, "Apple", "iPod", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x05c6, 0x1000, 0x0000, 0x9999, "Option N.V.", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, option_ms_init, 0) \
  ROW(0x05dc, 0xb002, 0x0000, 0x0113, "Lexar", "USB CF Reader", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x05e3, 0x0701, 0x0000, 0xffff, "Genesys Logic", "USB to IDE Optical", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x05e3, 0x0702, 0x0000, 0xffff, "Genesys Logic", "USB to IDE Disk", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x05e3, 0x0723, 0x9451, 0x9451, "Genesys Logic", "USB to SATA", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0636, 0x0003, 0x0000, 0x9999, "Vivitar", "Vivicam 35Xx", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0644, 0x0000, 0x0100, 0x0100, "TEAC", "Floppy Drive", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x066f, 0x8000, 0x0001, 0x0001, "SigmaTel", "USBMSC Audio Player", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x067b, 0x1063, 0x0100, 0x0100, "Prolific Technology, Inc.", "Prolific Storage Gadget", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x067b, 0x2317, 0x0001, 0x0001, "Prolific Technology, Inc.", "Mass Storage Device", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x067b, 0x2507, 0x0001, 0x0100, "Prolific Technology Inc.", "Mass Storage Device", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x067b, 0x3507, 0x0001, 0x0101, "Prolific Technology Inc.", "ATAPI-6 Bridge Controller", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0686, 0x4011, 0x0001, 0x0001, "Minolta", "Dimage F300", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0686, 0x4017, 0x0001, 0x0001, "Minolta", "DIMAGE E223", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0693, 0x0005, 0x0100, 0x0100, "Hagiwara", "Flashgate", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x069b, 0x3004, 0x0001, 0x0001, "Thomson Multimedia Inc.", "RCA RD1080 MP3 Player", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x071b, 0x3203, 0x0000, 0x0000, "RockChip", "MP3", US_SC_DEVICE, US_PR_DEVICE, nullptr, US_FL_NO_WP_DETECT | US_FL_MAX_SECTORS_64 | US_FL_NO_READ_CAPACITY_16) \
  ROW(0x071b, 0x32bb, 0x0000, 0x0000, "RockChip", "MTP", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x071b, 0x3203, 0x0100, 0x0100, "RockChip", "ROCK MP3", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0727, 0x0306, 0x0100, 0x0100, "ATMEL", "SND1 Storage", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0781, 0x0001, 0x0200, 0x0200, "Sandisk", "ImageMate SDDR-05a", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0781, 0x0002, 0x0009, 0x0009, "SanDisk Corporation", "ImageMate CompactFlash USB", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0781, 0x0100, 0x0100, 0x0100, "Sandisk", "ImageMate SDDR-12", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x07ab, 0xfccd, 0x0000, 0x9999, "Freecom Technologies", "FHD-Classic", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x07af, 0x0004, 0x0100, 0x0133, "Microtech", "USB-SCSI-DB25", US_SC_DEVICE, US_PR_DEVICE, usb_stor_euscsi_init, US_FL_SCM_MULT_TARG) \
  ROW(0x07af, 0x0005, 0x0100, 0x0100, "Microtech", "USB-SCSI-HD50", US_SC_DEVICE, US_PR_DEVICE, usb_stor_euscsi_init, US_FL_SCM_MULT_TARG) \
  ROW(0x07af, 0x0006, 0x0100, 0x0100, "Microtech", "CameraMate", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x07c4, 0xa400, 0x0000, 0xffff, "Datafab", "KECF-USB", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x07c4, 0xa4a5, 0x0000, 0xffff, "Simple Tech/Datafab", "CF+SM Reader", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x07cf, 0x1001, 0x1000, 0x9999, "Casio", "QV DigitalCamera", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x07cf, 0x1167, 0x0100, 0x0100, "Casio", "EX-N1 DigitalCamera", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0839, 0x000a, 0x0001, 0x0001, "Samsung", "Digimax 410", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0840, 0x0082, 0x0001, 0x0001, "Argosy", "Storage", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0840, 0x0084, 0x0001, 0x0001, "Argosy", "Storage", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0840, 0x0085, 0x0001, 0x0001, "Argosy", "Storage", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x084d, 0x0011, 0x0110, 0x0110, "Grandtech", "DC2MEGA", US_SC_DEVICE, US_PR_DEVICE, nullptr, US_FL_BULK32) \
  ROW(0x0851, 0x1542, 0x0002, 0x0002, "MagicPixel", "FW_Omega2", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0851, 0x1543, 0x0200, 0x0200, "PanDigital", "Photo Frame", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x08bd, 0x1100, 0x0000, 0x0000, "CITIZEN", "X1DE-USB", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x08ca, 0x3103, 0x0100, 0x0100, "AIPTEK", "Aiptek USB Keychain MP3 Player", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x090a, 0x1001, 0x0100, 0x0100, "Trumpion", "t33520 USB Flash Card Controller", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x090a, 0x1050, 0x0100, 0x0100, "Trumpion Microelectronics, Inc.", "33520 USB Digital Voice Recorder", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x090a, 0x1200, 0x0000, 0x9999, "Trumpion", "MP3 player", USB_SC_RBC, USB_PR_BULK, nullptr, 0) \
  ROW(0x090c, 0x1132, 0x0000, 0xffff, "Feiya", "5-in-1 Card Reader", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x090c, 0x6000, 0x0100, 0x0100, "Feiya", "SD/SDHC Card Reader", US_SC_DEVICE, US_PR_DEVICE, nullptr, US_FL_INITIAL_READ10) \
  ROW(0x0a17, 0x0004, 0x1000, 0x1000, "Pentax", "Optio 2/3/400", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0ace, 0x2011, 0x0101, 0x0101, "ZyXEL", "G-220F USB-WLAN Install", US_SC_DEVICE, US_PR_DEVICE, nullptr, US_FL_IGNORE_DEVICE) \
  ROW(0x0ace, 0x20ff, 0x0101, 0x0101, "SiteCom", "WL-117 USB-WLAN Install", US_SC_DEVICE, US_PR_DEVICE, nullptr, US_FL_IGNORE_DEVICE) \
  ROW(0x0af0, 0x6971, 0x0000, 0x9999, "Option N.V.", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, option_ms_init, 0) \
  ROW(0x0af0, 0x7401, 0x0000, 0x0000, "Option", "GI 0401 SD-Card", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0af0, 0x7501, 0x0000, 0x0000, "Option", "GI 0431 SD-Card", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0af0, 0x7701, 0x0000, 0x0000, "Option", "GI 0451 SD-Card", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0af0, 0x7706, 0x0000, 0x0000, "Option", "GI 0451 SD-Card", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0af0, 0x7901, 0x0000, 0x0000, "Option", "GI 0452 SD-Card", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0af0, 0x7a01, 0x0000, 0x0000, "Option", "GI 0461 SD-Card", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0af0, 0x7a05, 0x0000, 0x0000, "Option", "GI 0461 SD-Card", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0af0, 0x8300, 0x0000, 0x0000, "Option", "GI 033x SD-Card", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0af0, 0x8302, 0x0000, 0x0000, "Option", "GI 033x SD-Card", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0af0, 0x8304, 0x0000, 0x0000, "Option", "GI 033x SD-Card", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0af0, 0xc100, 0x0000, 0x0000, "Option", "GI 070x SD-Card", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0af0, 0xd057, 0x0000, 0x0000, "Option", "GI 1505 SD-Card", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0af0, 0xd058, 0x0000, 0x0000, "Option", "GI 1509 SD-Card", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0af0, 0xd157, 0x0000, 0x0000, "Option", "GI 1515 SD-Card", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0af0, 0xd257, 0x0000, 0x0000, "Option", "GI 1215 SD-Card", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0af0, 0xd357, 0x0000, 0x0000, "Option", "GI 1505 SD-Card", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0bc2, 0x2300, 0x0000, 0x9999, "Seagate", "Portable HDD", US_SC_DEVICE, US_PR_DEVICE, nullptr, US_FL_WRITE_CACHE) \
  ROW(0x0bc2, 0x3010, 0x0000, 0x0000, "Seagate", "FreeAgent Pro", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0d49, 0x7310, 0x0000, 0x9999, "Maxtor", "USB to SATA", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0c45, 0x1060, 0x0100, 0x0100, "Unknown", "Unknown", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0d96, 0x410a, 0x0001, 0xffff, "Medion", "MD 7425", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0d96, 0x5200, 0x0001, 0x0200, "Jenoptik", "JD 5200 z3", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0dc4, 0x0073, 0x0000, 0x0000, "Macpower Technology Co.LTD.", "USB 2.0 3.5\" DEVICE", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0dd8, 0x1060, 0x0000, 0xffff, "Netac", "USB-CF-Card", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0dd8, 0xd202, 0x0000, 0x9999, "Netac", "USB Flash Disk", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0dda, 0x0001, 0x0012, 0x0012, "WINWARD", "Music Disk", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0dda, 0x0301, 0x0012, 0x0012, "PNP_MP3", "PNP_MP3 PLAYER", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0e21, 0x0520, 0x0100, 0x0100, "Cowon Systems", "iAUDIO M5", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0ed1, 0x6660, 0x0100, 0x0300, "USB", "Solid state disk", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0ea0, 0x2168, 0x0110, 0x0110, "Ours Technology", "Flash Disk", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0ea0, 0x6828, 0x0110, 0x0110, "USB", "Flash Disk", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0ed1, 0x7636, 0x0103, 0x0103, "Typhoon", "My DJ 1820", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0f19, 0x0103, 0x0100, 0x0100, "Oracom Co., Ltd", "ORC-200M", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0f19, 0x0105, 0x0100, 0x0100, "C-MEX", "A-VOX", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0f88, 0x042e, 0x0100, 0x0100, "VTech", "Kidizoom", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0fce, 0xd008, 0x0000, 0x0000, "Sony Ericsson", "V800-Vodafone 802", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0fce, 0xd0e1, 0x0000, 0x0000, "Sony Ericsson", "MD400", US_SC_DEVICE, US_PR_DEVICE, nullptr, US_FL_IGNORE_DEVICE) \
  ROW(0x0fce, 0xe030, 0x0000, 0x0000, "Sony Ericsson", "P990i", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0fce, 0xe031, 0x0000, 0x0000, "Sony Ericsson", "M600i", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x0fce, 0xe092, 0x0000, 0x0000, "Sony Ericsson", "P1i", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x1019, 0x0c55, 0x0000, 0x0110, "Desknote", "UCR-61S2B", US_SC_DEVICE, US_PR_DEVICE, usb_stor_ucr61s2b_init, 0) \
  ROW(0x1058, 0x0704, 0x0000, 0x9999, "Western Digital", "External HDD", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x1058, 0x070a, 0x0000, 0x9999, "Western Digital", "My Passport HDD", US_SC_DEVICE, US_PR_DEVICE, nullptr, US_FL_WRITE_CACHE) \
  ROW(0x10d6, 0x2200, 0x0100, 0x0100, "Actions Semiconductor", "Mtp device", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x1186, 0x3e04, 0x0000, 0x0000, "D-Link", "USB Mass Storage", US_SC_DEVICE, US_PR_DEVICE, option_ms_init, US_FL_IGNORE_DEVICE) \
  ROW(0x1199, 0x0fff, 0x0000, 0x9999, "Sierra Wireless", "USB MMC Storage", US_SC_DEVICE, US_PR_DEVICE, sierra_ms_init, 0) \
  ROW(0x1210, 0x0003, 0x0100, 0x0100, "Digitech HMG", "DigiTech Mass Storage", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x12d1, 0x1001, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1003, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1004, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1401, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1402, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1403, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1404, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1405, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1406, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1407, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1408, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1409, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x140a, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x140b, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x140c, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x140d, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x140e, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x140f, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1410, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1411, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1412, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1413, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1414, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1415, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1416, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1417, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1418, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1419, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x141a, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x141b, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x141c, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x141d, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x141e, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x141f, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1420, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1421, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1422, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1423, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1424, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1425, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1426, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1427, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1428, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1429, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x142a, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x142b, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x142c, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x142d, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x142e, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x142f, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1430, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1431, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1432, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1433, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1434, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1435, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1436, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1437, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1438, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x1439, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x143a, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x143b, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x143c, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x143d, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x143e, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x12d1, 0x143f, 0x0000, 0x0000, "HUAWEI MOBILE", "Mass Storage", US_SC_DEVICE, US_PR_DEVICE, usb_stor_huawei_e220_init, 0) \
  ROW(0x132b, 0x000b, 0x0001, 0x0001, "Minolta", "Dimage Z10", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x1370, 0x6828, 0x0110, 0x0110, "SWISSBIT", "Black Silver", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x13fe, 0x3600, 0x0100, 0x0100, "Kingston", "DT 101 G2", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x14cd, 0x6600, 0x0201, 0x0201, "Super Top", "IDE DEVICE", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x152d, 0x2329, 0x0100, 0x0100, "JMicron", "USB to ATA/ATAPI Bridge", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x1652, 0x6600, 0x0201, 0x0201, "Teac", "HD-35PUK-B", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x177f, 0x0400, 0x0000, 0x0000, "Yarvik", "PMP400", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x1908, 0x1315, 0x0000, 0x0000, "BUILDWIN", "Photo Frame", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x1908, 0x1320, 0x0000, 0x0000, "BUILDWIN", "Photo Frame", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x1908, 0x3335, 0x0200, 0x0200, "BUILDWIN", "Photo Frame", US_SC_DEVICE, US_PR_DEVICE, nullptr, US_FL_NO_READ_DISC_INFO) \
  ROW(0x1b1c, 0x1ab5, 0x0200, 0x0200, "Corsair", "Padlock v2", US_SC_DEVICE, US_PR_DEVICE, nullptr, US_FL_INITIAL_READ10) \
  ROW(0x1e68, 0x001b, 0x0000, 0x0000, "TrekStor GmbH & Co. KG", "DataStation maxi g.u", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x1e74, 0x4621, 0x0000, 0x0000, "Coby Electronics", "MP3 Player", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x2116, 0x0320, 0x0001, 0x0001, "ST", "2A", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x22b8, 0x3010, 0x0001, 0x0001, "Motorola", "RAZR V3x", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x22b8, 0x6426, 0x0101, 0x0101, "Motorola", "MSnc.", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x2735, 0x100b, 0x0000, 0x9999, "MPIO", "HS200", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x3340, 0xffff, 0x0000, 0x0000, "Mitac", "Mio DigiWalker USB Sync", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x4102, 0x1020, 0x0100, 0x0100, "iRiver", "MP3 T10", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x4102, 0x1059, 0x0000, 0x0000, "iRiver", "P7K", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0x4146, 0xba01, 0x0100, 0x0100, "Iomega", "Micro Mini 1GB", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0xc251, 0x4003, 0x0100, 0x0100, "Keil Software, Inc.", "V2M MotherBoard", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0) \
  ROW(0xed06, 0x4500, 0x0001, 0x0001, "DataStor", "USB4500 FW1.04", US_SC_DEVICE, US_PR_DEVICE, nullptr, US_FL_CAPACITY_HEURISTICS) \
  ROW(0xed10, 0x7636, 0x0001, 0x0001, "TGE", "Digital MP3 Audio Player", US_SC_DEVICE, US_PR_DEVICE, nullptr, 0)

#define US_ID_OF_ROW(vendor, product, lo, hi, vendor_name, product_name, subclass, transport, init, flags) \
  {.match_flags = DEVICE_MATCH, .idVendor = vendor, .idProduct = product, .bcdDevice_lo = lo, .bcdDevice_hi = hi, \
   .driver_info = flags},
#define US_ENTRY_OF_ROW(vendor, product, lo, hi, vendor_name, product_name, subclass, transport, init, flags) \
  {vendor_name, product_name, subclass, transport, init},

// Every command set over each transport, as the interface reports it.
#define US_GENERIC_ROWS(ROW, protocol) \
  ROW(USB_SC_RBC, protocol) ROW(USB_SC_8020, protocol) ROW(USB_SC_QIC, protocol) ROW(USB_SC_UFI, protocol) \
  ROW(USB_SC_8070, protocol) ROW(USB_SC_SCSI, protocol)
#define US_GENERIC_ID(subclass, protocol)                                                                    \
  {.match_flags = INT_MATCH, .bInterfaceClass = USB_CLASS_MASS_STORAGE, .bInterfaceSubClass = subclass, \
   .bInterfaceProtocol = protocol},
#define US_GENERIC_ENTRY(subclass, protocol) {nullptr, nullptr, subclass, protocol, nullptr},

}  // namespace

const usb_device_id usb_storage_usb_ids[] = {
    US_DEVICE_ROWS(US_ID_OF_ROW)
    US_GENERIC_ROWS(US_GENERIC_ID, USB_PR_CB) US_GENERIC_ROWS(US_GENERIC_ID, USB_PR_CBI)
    US_GENERIC_ROWS(US_GENERIC_ID, USB_PR_BULK)
    {},
};

const us_unusual_dev us_unusual_dev_list[] = {
    US_DEVICE_ROWS(US_ENTRY_OF_ROW)
    US_GENERIC_ROWS(US_GENERIC_ENTRY, USB_PR_CB) US_GENERIC_ROWS(US_GENERIC_ENTRY, USB_PR_CBI)
    US_GENERIC_ROWS(US_GENERIC_ENTRY, USB_PR_BULK)
    {},
};

const size_t us_unusual_dev_count = sizeof us_unusual_dev_list / sizeof us_unusual_dev_list[0];
static_assert(sizeof usb_storage_usb_ids / sizeof usb_storage_usb_ids[0] ==
                  sizeof us_unusual_dev_list / sizeof us_unusual_dev_list[0],
              "the id table and its entries go row for row");
static_assert(sizeof us_unusual_dev_list / sizeof us_unusual_dev_list[0] == 299, "280 device rows, 18 generic, the end");

// Devices served by separate mass-storage subdrivers, by vendor, product
// and release range; none is built into this system, so the list is empty
// and the generic driver takes every device its id table matches.
namespace {
struct us_ignored_device {
  u16 vendor, product, bcd_lo, bcd_hi;
};
constexpr us_ignored_device us_ignore_list[] = {{0, 0, 0, 0}};
}  // namespace

int usb_usual_ignore_device(usb_interface* intf) {
  const usb_device_descriptor& desc = interface_to_usbdev(intf)->descriptor;
  for (const us_ignored_device& row : us_ignore_list) {
    if (!row.vendor) break;
    if (desc.idVendor == row.vendor && desc.idProduct == row.product && desc.bcdDevice >= row.bcd_lo &&
        desc.bcdDevice <= row.bcd_hi)
      return -ENXIO;
  }
  return 0;
}

#undef US_DEVICE_ROWS
#undef US_ID_OF_ROW
#undef US_ENTRY_OF_ROW
#undef US_GENERIC_ROWS
#undef US_GENERIC_ID
#undef US_GENERIC_ENTRY

}  // namespace zelvo
