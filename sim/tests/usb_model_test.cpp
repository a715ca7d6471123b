#include <gtest/gtest.h>

#include <cstring>

#include "devices/ehci.h"
#include "devices/usb_stick.h"
#include "devices/usb_test_device.h"

namespace sim {
namespace {

std::unique_ptr<UsbStick> make_stick(UsbSpeed speed = UsbSpeed::kHigh) {
  UsbStickOptions c;
  c.size = 1 << 20;
  c.speed = speed;
  return std::make_unique<UsbStick>(c);
}

std::vector<uint8_t> cbw(uint32_t tag, uint32_t length, bool in, std::vector<uint8_t> cdb) {
  std::vector<uint8_t> b(31, 0);
  uint32_t sig = 0x43425355;
  memcpy(&b[0], &sig, 4);
  memcpy(&b[4], &tag, 4);
  memcpy(&b[8], &length, 4);
  b[12] = in ? 0x80 : 0;
  b[14] = uint8_t(cdb.size());
  memcpy(&b[15], cdb.data(), cdb.size());
  return b;
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

// Sends a CBW and returns the CSW the stick answers with after the data.
std::vector<uint8_t> bulk_only(UsbStick& s, const std::vector<uint8_t>& w, std::vector<uint8_t>* in,
                               const std::vector<uint8_t>* out) {
  EXPECT_EQ(s.out(2, w.data(), w.size()), UsbHandshake::kAck);
  if (out)
    for (size_t k = 0; k < out->size(); k += 512) s.out(2, out->data() + k, std::min<size_t>(512, out->size() - k));
  std::vector<uint8_t> pkt;
  if (in) {
    uint32_t want = le32(&w[8]);
    while (in->size() < want) {
      if (s.in(1, 512, pkt) != UsbHandshake::kAck) break;
      in->insert(in->end(), pkt.begin(), pkt.end());
      if (pkt.size() < 512) break;
    }
  }
  s.in(1, 512, pkt);
  return pkt;
}

TEST(UsbStick, NewAddressTakesEffectAfterTheStatusStage) {
  auto s = make_stick();
  const uint8_t set_address[8] = {0, 5, 7, 0, 0, 0, 0, 0};
  std::vector<uint8_t> d;
  EXPECT_EQ(s->setup(set_address), UsbHandshake::kAck);
  EXPECT_EQ(s->address(), 0);
  EXPECT_EQ(s->in(0, 64, d), UsbHandshake::kAck);
  EXPECT_EQ(s->address(), 7);
  // The device descriptor, cut to wLength; a class request it lacks stalls.
  const uint8_t get_device[8] = {0x80, 6, 0, 1, 0, 0, 8, 0};
  s->setup(get_device);
  ASSERT_EQ(s->in(0, 64, d), UsbHandshake::kAck);
  EXPECT_EQ(d.size(), 8u);
  EXPECT_EQ(d[7], 64);
  const uint8_t bogus[8] = {0xA1, 0x42, 0, 0, 0, 0, 1, 0};
  s->setup(bogus);
  EXPECT_EQ(s->in(0, 64, d), UsbHandshake::kStall);
  s->bus_reset();
  EXPECT_EQ(s->address(), 0);
}

TEST(UsbStick, WriteThenReadRoundTripsThroughTheImage) {
  auto s = make_stick();
  std::vector<uint8_t> data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  auto csw = bulk_only(*s, cbw(1, 1024, false, {0x2A, 0, 0, 0, 0, 3, 0, 0, 2, 0}), nullptr, &data);
  ASSERT_EQ(csw.size(), 13u);
  EXPECT_EQ(le32(&csw[0]), 0x53425355u);
  EXPECT_EQ(le32(&csw[4]), 1u);
  EXPECT_EQ(le32(&csw[8]), 0u);
  EXPECT_EQ(csw[12], 0);
  std::vector<uint8_t> back;
  csw = bulk_only(*s, cbw(2, 1024, true, {0x28, 0, 0, 0, 0, 3, 0, 0, 2, 0}), &back, nullptr);
  EXPECT_EQ(back, data);
  EXPECT_EQ(csw[12], 0);
  uint8_t image[1024];
  ASSERT_TRUE(s->read_image(3 * 512, image, sizeof image));
  EXPECT_EQ(0, memcmp(image, data.data(), sizeof image));
  // Reading past the end fails with ILLEGAL REQUEST, residue = all of it.
  back.clear();
  csw = bulk_only(*s, cbw(3, 512, true, {0x28, 0, 0, 0, 0x10, 0, 0, 0, 1, 0}), &back, nullptr);
  EXPECT_EQ(csw[12], 1);
  EXPECT_EQ(le32(&csw[8]), 512u);
  back.clear();
  bulk_only(*s, cbw(4, 18, true, {0x03, 0, 0, 0, 18, 0}), &back, nullptr);
  ASSERT_EQ(back.size(), 18u);
  EXPECT_EQ(back[2], 5);
  EXPECT_EQ(back[12], 0x21);
  // SYNCHRONIZE CACHE is counted.
  bulk_only(*s, cbw(5, 0, false, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}), nullptr, nullptr);
  EXPECT_EQ(s->syncs(), 1);
}

// UNMAP and WRITE SAME with the UNMAP bit zero their ranges; WRITE SAME
// without it copies its sector; a range past the end or a parameter list
// shorter than it claims changes nothing.
TEST(UsbStick, UnmapAndWriteSameZeroTheirRanges) {
  auto s = make_stick();
  uint64_t last = s->sectors() - 1;
  std::vector<uint8_t> unmap_list = {0, 22, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 0};
  std::vector<uint8_t> bad_list = unmap_list;
  bad_list[3] = 32;  // two descriptors claimed, one sent
  std::vector<uint8_t> past = unmap_list;
  past[15] = uint8_t(last);
  past[14] = uint8_t(last >> 8);
  past[13] = uint8_t(last >> 16);
  std::vector<uint8_t> sector(512, 0x3C);
  struct Case {
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> data;
    uint8_t status;
    uint8_t after;  // sectors 4-6 afterwards; 3 and 7 keep 0xA5
  } cases[] = {
      {{0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, unmap_list, 0, 0},
      {{0x93, 0x08, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0}, sector, 0, 0},
      {{0x41, 0x08, 0, 0, 0, 4, 0, 0, 3, 0}, sector, 0, 0},
      {{0x41, 0x00, 0, 0, 0, 4, 0, 0, 3, 0}, sector, 0, 0x3C},
      {{0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, bad_list, 1, 0xA5},
      {{0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, past, 1, 0xA5},
  };
  uint32_t tag = 1;
  for (auto& c : cases) {
    std::vector<uint8_t> fill(5 * 512, 0xA5);
    ASSERT_TRUE(s->write_image(3 * 512, fill.data(), fill.size()));
    auto csw = bulk_only(*s, cbw(tag++, uint32_t(c.data.size()), false, c.cdb), nullptr, &c.data);
    ASSERT_EQ(csw.size(), 13u);
    EXPECT_EQ(csw[12], c.status);
    uint8_t image[5 * 512];
    ASSERT_TRUE(s->read_image(3 * 512, image, sizeof image));
    EXPECT_EQ(image[511], 0xA5);
    EXPECT_EQ(image[512], c.after);
    EXPECT_EQ(image[4 * 512 - 1], c.after);
    EXPECT_EQ(image[4 * 512], 0xA5);
  }
}

TEST(UsbStick, InvalidCommandBlockHaltsBothPipesUntilResetRecovery) {
  auto s = make_stick();
  std::vector<uint8_t> bad(31, 0), d;
  EXPECT_EQ(s->out(2, bad.data(), bad.size()), UsbHandshake::kStall);
  EXPECT_EQ(s->in(1, 512, d), UsbHandshake::kStall);
  const uint8_t reset[8] = {0x21, 0xFF, 0, 0, 0, 0, 0, 0};
  s->setup(reset);
  s->in(0, 64, d);
  const uint8_t clear_in[8] = {0x02, 1, 0, 0, 0x81, 0, 0, 0}, clear_out[8] = {0x02, 1, 0, 0, 0x02, 0, 0, 0};
  s->setup(clear_in);
  s->in(0, 64, d);
  s->setup(clear_out);
  s->in(0, 64, d);
  std::vector<uint8_t> inq;
  auto csw = bulk_only(*s, cbw(9, 36, true, {0x12, 0, 0, 0, 36, 0}), &inq, nullptr);
  EXPECT_EQ(csw[12], 0);
  EXPECT_EQ(inq.size(), 36u);
  EXPECT_EQ(s->class_resets(), 1);
}

TEST(UsbStick, FaultsCorruptTheStatusAsAsked) {
  struct Case {
    UsbStick::Fault fault;
    uint32_t signature, tag;
    uint8_t status;
  } cases[] = {
      {UsbStick::Fault::kPhaseError, 0x53425355, 7, 2},
      {UsbStick::Fault::kBadSignature, 0x12345678, 7, 0},
      {UsbStick::Fault::kBadTag, 0x53425355, ~7u, 0},
  };
  for (const Case& c : cases) {
    auto s = make_stick();
    s->set_fault(c.fault);
    auto csw = bulk_only(*s, cbw(7, 0, false, {0, 0, 0, 0, 0, 0}), nullptr, nullptr);
    ASSERT_EQ(csw.size(), 13u);
    EXPECT_EQ(le32(&csw[0]), c.signature);
    EXPECT_EQ(le32(&csw[4]), c.tag);
    EXPECT_EQ(csw[12], c.status);
  }
  auto s = make_stick();
  s->set_fault(UsbStick::Fault::kSilent);
  auto w = cbw(1, 0, false, {0, 0, 0, 0, 0, 0});
  EXPECT_EQ(s->out(2, w.data(), w.size()), UsbHandshake::kNone);
  s->set_fault(UsbStick::Fault::kStallData);
  w = cbw(2, 512, true, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
  std::vector<uint8_t> d;
  s->out(2, w.data(), w.size());
  EXPECT_EQ(s->in(1, 512, d), UsbHandshake::kStall);
}

// A Control/Bulk(/Interrupt) stick takes the command block as a class
// request, bounds its reply by the command's allocation length (there is
// no wrapper to say how much the host wants), and reports the outcome on
// the interrupt pipe, or as a stalled command stage without one.
TEST(UsbStick, ControlBulkSticksAnswerWithinTheAllocationLength) {
  for (const char* transport : {"cb", "cbi"}) {
    UsbStickOptions c;
    c.size = 1 << 20;
    ASSERT_TRUE(c.set("transport", transport));
    UsbStick s(c);
    bool interrupt = transport[2] != 0;
    std::vector<uint8_t> d;
    auto command = [&](std::vector<uint8_t> cdb) {
      const uint8_t adsc[8] = {0x21, 0x00, 0, 0, 0, 0, uint8_t(cdb.size()), 0};
      s.setup(adsc);
      s.out(0, cdb.data(), cdb.size());
      return s.in(0, 64, d);  // status stage
    };
    auto status = [&] {
      EXPECT_EQ(s.in(3, 2, d), UsbHandshake::kAck);
      return d;
    };
    // MODE SENSE(6) of all pages into 4 bytes: the header only.
    EXPECT_EQ(command({0x1A, 0, 0x3F, 0, 4, 0}), UsbHandshake::kAck);
    ASSERT_EQ(s.in(1, 512, d), UsbHandshake::kAck);
    EXPECT_EQ(d.size(), 4u);
    if (interrupt) EXPECT_EQ(status(), (std::vector<uint8_t>{0, 0}));
    if (interrupt) EXPECT_EQ(s.in(3, 2, d), UsbHandshake::kNak);
    // A READ(10) past the end fails.
    UsbHandshake h = command({0x28, 0, 0, 0, 0x10, 0, 0, 0, 1, 0});
    EXPECT_EQ(h, interrupt ? UsbHandshake::kAck : UsbHandshake::kStall);
    if (interrupt) EXPECT_EQ(status(), (std::vector<uint8_t>{0, 1}));
  }
}

// A write-protected stick says so in the device-specific byte of either
// mode parameter header: byte 2 of the 6-byte one, byte 3 of the 10-byte.
TEST(UsbStick, WriteProtectShowsInBothModeHeaders) {
  UsbStickOptions c;
  c.size = 1 << 20;
  EXPECT_FALSE(c.set("write_protect", "2"));
  ASSERT_TRUE(c.set("transport", "cb"));
  for (bool wp : {false, true}) {
    ASSERT_TRUE(c.set("write_protect", wp ? "1" : "0"));
    UsbStick s(c);
    std::vector<uint8_t> d;
    auto header = [&](std::vector<uint8_t> cdb) {
      const uint8_t adsc[8] = {0x21, 0x00, 0, 0, 0, 0, uint8_t(cdb.size()), 0};
      s.setup(adsc);
      s.out(0, cdb.data(), cdb.size());
      EXPECT_EQ(s.in(0, 64, d), UsbHandshake::kAck);
      EXPECT_EQ(s.in(1, 512, d), UsbHandshake::kAck);
      return d;
    };
    auto six = header({0x1A, 0, 0x3F, 0, 4, 0});
    ASSERT_EQ(six.size(), 4u);
    EXPECT_EQ(six[2], wp ? 0x80 : 0);
    auto ten = header({0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 8, 0});
    ASSERT_EQ(ten.size(), 8u);
    EXPECT_EQ(ten[3], wp ? 0x80 : 0);
    EXPECT_EQ(ten[1], 26);  // header and caching page, less the length field
  }
}

class EhciModel : public ::testing::Test {
 protected:
  static constexpr uint32_t kQh = 0x10000, kQtd = 0x10100, kBuf = 0x11000;
  uint32_t reg(uint32_t offset) { return ehci.read(offset, 4); }
  void write(uint32_t offset, uint32_t value) { ehci.write(offset, 4, value); }
  uint32_t* word(uint32_t phys) { return reinterpret_cast<uint32_t*>(ram.phys(phys, 4)); }
  void microframes(int n) {
    for (int i = 0; i < n; ++i) {
      clock.spend(clock.hz() / 8000);
      clock.run_due_events();
    }
  }
  // Powers the port, plugs a device and resets the port.
  uint32_t attach(UsbSpeed speed) { return attach(make_stick(speed)); }
  uint32_t attach(std::unique_ptr<UsbDevice> device) {
    write(Ehci::kCfgFlag, 1);
    write(Ehci::kPortSc, 1u << 12);
    ehci.plug(std::move(device));
    write(Ehci::kPortSc, reg(Ehci::kPortSc) | 0x2);  // acknowledge the connect change
    write(Ehci::kPortSc, (reg(Ehci::kPortSc) | 1u << 8) & ~0x2Au);
    write(Ehci::kPortSc, reg(Ehci::kPortSc) & ~(1u << 8) & ~0x2Au);
    return reg(Ehci::kPortSc);
  }
  void qtd(uint32_t at, uint32_t next, uint32_t pid, uint32_t bytes, uint32_t buf, bool ioc) {
    *word(at) = next;
    *word(at + 4) = 1;
    *word(at + 8) = 0x80 | pid << 8 | 3u << 10 | (ioc ? 1u << 15 : 0) | bytes << 16;
    *word(at + 12) = buf;
  }

  Clock clock{405000000, Clock::Mode::kVirtual};
  Ram ram{16u << 20};
  bool line = false;
  InterruptController intc{[this](int, bool) { line = intc.line(62); }};
  Ehci ehci{0x10480300, "ehci", IrqLine(intc, 62), clock, ram};
};

TEST_F(EhciModel, ResetEnablesOnlyHighSpeedDevices) {
  EXPECT_EQ(reg(0x00) & 0xff, Ehci::kCapLength);
  EXPECT_EQ(reg(Ehci::kUsbSts) & (1u << 12), 1u << 12);
  uint32_t high = attach(UsbSpeed::kHigh);
  EXPECT_EQ(high & 0x5, 0x5u);
  ehci.unplug();
  EXPECT_EQ(reg(Ehci::kPortSc) & 0x7, 0x2u);
  uint32_t full = attach(UsbSpeed::kFull);
  EXPECT_EQ(full & 0x5, 0x1u);
  EXPECT_EQ(full & 0xC00, 0x800u);  // J state: not low speed, reset did not enable it
  // Handing the port to the companion disconnects it here.
  write(Ehci::kPortSc, (reg(Ehci::kPortSc) | 1u << 13) & ~0x2Au);
  EXPECT_EQ(reg(Ehci::kPortSc) & 0x3, 0x2u);
  // Over-current: latched change, port off.
  ehci.set_over_current(true);
  EXPECT_EQ(reg(Ehci::kPortSc) & 0x30, 0x30u);
  EXPECT_EQ(reg(Ehci::kPortSc) & (1u << 12), 0u);
}

TEST_F(EhciModel, AsyncQhRunsControlTransferAndWritesBackTokens) {
  attach(UsbSpeed::kHigh);
  // QH for address 0, endpoint 0, max packet 64, head of the ring.
  *word(kQh) = kQh | 2;
  *word(kQh + 4) = 64u << 16 | 1u << 15 | 1u << 14 | 2u << 12;
  *word(kQh + 8) = 1u << 30;
  *word(kQh + 0x10) = kQtd;
  *word(kQh + 0x18) = 0;
  const uint8_t get_device[8] = {0x80, 6, 0, 1, 0, 0, 64, 0};
  memcpy(ram.phys(kBuf, 8), get_device, 8);
  qtd(kQtd, kQtd + 0x20, 2, 8, kBuf, false);
  qtd(kQtd + 0x20, kQtd + 0x40, 1, 64, kBuf + 0x100, false);
  qtd(kQtd + 0x40, 1, 0, 0, 0, true);
  write(Ehci::kAsyncListAddr, kQh);
  write(Ehci::kUsbIntr, 0x37);
  write(Ehci::kUsbCmd, 1 | 1u << 5);
  microframes(2);
  EXPECT_EQ(*word(kQtd + 8) & 0xFF, 0u);
  // The data stage was short: 18 of 64 bytes, 46 left in the token.
  EXPECT_EQ(*word(kQtd + 0x28) >> 16 & 0x7FFF, 46u);
  EXPECT_EQ(*ram.phys(kBuf + 0x100, 1), 18);
  EXPECT_EQ(*word(kQtd + 0x48) & 0x80, 0u);
  EXPECT_TRUE(reg(Ehci::kUsbSts) & 1);
  EXPECT_TRUE(line);
  write(Ehci::kUsbSts, 0x3F);
  EXPECT_FALSE(line);
  // A QH for an address nobody answers halts with a transaction error.
  *word(kQh + 4) = (*word(kQh + 4) & ~0x7Fu) | 9;
  qtd(kQtd, 1, 2, 8, kBuf, true);
  *word(kQh + 0x10) = kQtd;
  microframes(2);
  EXPECT_EQ(*word(kQtd + 8) & 0xFF, 0x48u);
  EXPECT_TRUE(reg(Ehci::kUsbSts) & 2);
  // The doorbell is answered by the next walk.
  write(Ehci::kUsbCmd, reg(Ehci::kUsbCmd) | 1u << 6);
  microframes(2);
  EXPECT_TRUE(reg(Ehci::kUsbSts) & (1u << 5));
  EXPECT_EQ(reg(Ehci::kUsbCmd) & (1u << 6), 0u);
  EXPECT_GT(reg(Ehci::kFrIndex), 0u);
}

// PORTSC suspend and resume: only an enabled port suspends; while it is
// suspended (resume signalling included) the async schedule does not run;
// ending the signalling makes the port run again and the waiting qTD goes
// through. A device's remote wake-up starts the signalling by itself.
TEST_F(EhciModel, SuspendedPortHoldsTheScheduleUntilItsResumeEnds) {
  constexpr uint32_t kSuspend = 1u << 7, kResume = 1u << 6, kEnable = 1u << 2;
  write(Ehci::kPortSc, (reg(Ehci::kPortSc) | kSuspend) & ~0x2Au);
  EXPECT_EQ(reg(Ehci::kPortSc) & kSuspend, 0u);  // nothing enabled to suspend
  attach(UsbSpeed::kHigh);
  write(Ehci::kPortSc, (reg(Ehci::kPortSc) | kSuspend | 7u << 20) & ~0x2Au);
  EXPECT_EQ(reg(Ehci::kPortSc) & (kSuspend | kEnable | kResume), kSuspend | kEnable);
  EXPECT_EQ(reg(Ehci::kPortSc) >> 20 & 7, 7u);  // the wake-up enables stay as written
  EXPECT_TRUE(ehci.port_suspended());
  *word(kQh) = kQh | 2;
  *word(kQh + 4) = 64u << 16 | 1u << 15 | 1u << 14 | 2u << 12;
  *word(kQh + 8) = 1u << 30;
  *word(kQh + 0x10) = kQtd;
  *word(kQh + 0x18) = 0;
  const uint8_t get_device[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  memcpy(ram.phys(kBuf, 8), get_device, 8);
  qtd(kQtd, 1, 2, 8, kBuf, true);
  write(Ehci::kAsyncListAddr, kQh);
  write(Ehci::kUsbCmd, 1 | 1u << 5);
  microframes(4);
  EXPECT_EQ(*word(kQtd + 8) & 0xFF, 0x80u);  // still active, untouched
  // Resume signalling: still suspended, still nothing runs.
  write(Ehci::kPortSc, (reg(Ehci::kPortSc) | kResume) & ~0x2Au);
  EXPECT_EQ(reg(Ehci::kPortSc) & (kSuspend | kResume), kSuspend | kResume);
  microframes(4);
  EXPECT_EQ(*word(kQtd + 8) & 0xFF, 0x80u);
  // Software ends the signalling: the port runs and the qTD goes through.
  write(Ehci::kPortSc, reg(Ehci::kPortSc) & ~(kResume | 0x2Au));
  EXPECT_EQ(reg(Ehci::kPortSc) & (kSuspend | kResume | kEnable), kEnable);
  EXPECT_FALSE(ehci.port_suspended());
  microframes(2);
  EXPECT_EQ(*word(kQtd + 8) & 0xFF, 0u);
  // The device wakes the suspended port: resume and a port change.
  write(Ehci::kUsbSts, 0x3F);
  write(Ehci::kPortSc, (reg(Ehci::kPortSc) | kSuspend) & ~0x2Au);
  ehci.remote_wakeup();
  EXPECT_EQ(reg(Ehci::kPortSc) & (kSuspend | kResume), kSuspend | kResume);
  EXPECT_TRUE(reg(Ehci::kUsbSts) & (1u << 2));
  // A reset ends suspend too.
  write(Ehci::kPortSc, (reg(Ehci::kPortSc) | 1u << 8) & ~0x2Au);
  EXPECT_EQ(reg(Ehci::kPortSc) & (kSuspend | kResume), 0u);
}

// Unanswered transactions count the qTD's error counter down and are
// tried again; the third one halts the qTD with a transaction error.
TEST_F(EhciModel, ErrorCounterRetriesUnansweredTransactionsThenHalts) {
  attach(std::make_unique<UsbTestDevice>(UsbSpeed::kHigh));
  // A SETUP to the device on address 0 meets the injected misses.
  *word(kQh) = kQh | 2;
  *word(kQh + 4) = 64u << 16 | 1u << 15 | 1u << 14 | 2u << 12;
  *word(kQh + 8) = 1u << 30;
  *word(kQh + 0x10) = kQtd;
  *word(kQh + 0x18) = 0;
  const uint8_t get_device[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  memcpy(ram.phys(kBuf, 8), get_device, 8);
  qtd(kQtd, 1, 2, 8, kBuf, true);
  ehci.inject_transaction_errors(2);
  write(Ehci::kAsyncListAddr, kQh);
  write(Ehci::kUsbCmd, 1 | 1u << 5);
  microframes(2);
  // Two misses, then through: the counter shows what was used.
  EXPECT_EQ(*word(kQtd + 8) & 0xFF, 0u);
  EXPECT_EQ(*word(kQtd + 8) >> 10 & 3, 1u);
  EXPECT_EQ(ehci.transaction_errors_to_inject(), 0);
  ehci.inject_transaction_errors(4);
  qtd(kQtd, 1, 2, 8, kBuf, true);
  *word(kQh + 0x10) = kQtd;
  *word(kQh + 0x18) = 0;
  microframes(2);
  EXPECT_EQ(*word(kQtd + 8) & 0xFF, 0x48u);  // halted, transaction error
  EXPECT_EQ(*word(kQtd + 8) >> 10 & 3, 0u);
  EXPECT_EQ(ehci.transaction_errors_to_inject(), 1);
}

// iTDs in the periodic frame list: each active transaction runs in its
// microframe, over its buffer pages, and is written back inactive with
// the length moved; the interrupt-on-complete one raises USBINT.
TEST_F(EhciModel, ItdTransactionsRunInTheirMicroframesAcrossPages) {
  auto owned = std::make_unique<UsbTestDevice>(UsbSpeed::kHigh);
  UsbTestDevice* dev = owned.get();
  attach(std::move(owned));
  constexpr uint32_t kList = 0x20000, kItd = 0x21000, kData = 0x30000;
  for (uint32_t f = 0; f < 1024; ++f) *word(kList + 4 * f) = kItd;  // type 0: iTD
  auto itd = [&](bool in, uint32_t t0, uint32_t t1) {
    memset(ram.phys(kItd, 0x5C), 0, 0x5C);
    *word(kItd) = 1;
    *word(kItd + 4) = t0;
    *word(kItd + 8) = t1;
    *word(kItd + 0x24) = kData | 3u << 8;  // endpoint 3, address 0
    *word(kItd + 0x28) = (kData + 0x1000) | (in ? 0x800u : 0u) | 1024;
    *word(kItd + 0x2C) = 1;
  };
  for (uint32_t k = 0; k < 0x1400; ++k) *ram.phys(kData + k, 1) = uint8_t(k * 7);
  // OUT: 100 bytes at the page start, then 1024 from 0xF00 into page 1.
  itd(false, 1u << 31 | 100u << 16, 1u << 31 | 1u << 15 | 1024u << 16 | 0xF00);
  write(Ehci::kPeriodicListBase, kList);
  write(Ehci::kUsbIntr, 0x37);
  write(Ehci::kUsbCmd, 1 | 1u << 4);
  microframes(16);
  EXPECT_EQ(*word(kItd + 4), 100u << 16);
  EXPECT_EQ(*word(kItd + 8), 1u << 15 | 1024u << 16 | 0xF00);
  EXPECT_EQ(dev->iso_out_packets(), 2u);
  EXPECT_TRUE(reg(Ehci::kUsbSts) & 1);
  write(Ehci::kUsbSts, 0x3F);
  // IN: the packets come back in order; the IN length is what arrived.
  std::vector<uint8_t> sent(ram.phys(kData + 0xF00, 1024), ram.phys(kData + 0xF00, 1024) + 1024);
  memset(ram.phys(kData, 0x1400), 0, 0x1400);
  // Rewritten at the end of a frame, so that microframe 0 runs first.
  while ((reg(Ehci::kFrIndex) & 7) != 7) microframes(1);
  itd(true, 1u << 31 | 1024u << 16 | 0x200, 1u << 31 | 1u << 15 | 1024u << 16 | 0xE00);
  microframes(16);
  EXPECT_EQ(*word(kItd + 4) >> 16 & 0xFFF, 100u);
  EXPECT_EQ(*word(kItd + 8) >> 16 & 0xFFF, 1024u);
  EXPECT_EQ(*word(kItd + 8) & (1u << 31), 0u);
  EXPECT_EQ(*ram.phys(kData + 0x200 + 99, 1), uint8_t(99 * 7));
  EXPECT_EQ(memcmp(ram.phys(kData + 0xE00, 1024), sent.data(), 1024), 0);
  EXPECT_TRUE(reg(Ehci::kUsbSts) & 1);
}

// A bulk qTD that the device NAKs part-way resumes where it stopped: in
// the buffer page it had reached (C_Page), however the pages lie in
// memory, so that nothing is sent twice or skipped.
TEST_F(EhciModel, NakedQtdResumesInItsCurrentPage) {
  auto owned = std::make_unique<UsbTestDevice>(UsbSpeed::kHigh);
  UsbTestDevice* dev = owned.get();
  attach(std::move(owned));
  // Four pages out of order: each page after the first is not the next
  // page in memory.
  const uint32_t pages[4] = {0x40000, 0x47000, 0x43000, 0x45000};
  std::vector<uint8_t> sent;
  for (uint32_t p : pages)
    for (uint32_t k = 0; k < 0x1000; ++k) sent.push_back(uint8_t(p >> 12) ^ uint8_t(k * 13));
  for (int i = 0; i < 4; ++i) memcpy(ram.phys(pages[i], 0x1000), sent.data() + 0x1000 * i, 0x1000);
  // The loopback holds 64 KiB; with 58 KiB in it, 6 KiB go before it NAKs.
  std::vector<uint8_t> filler(512);
  for (int i = 0; i < 116; ++i) ASSERT_EQ(dev->out(1, filler.data(), filler.size()), UsbHandshake::kAck);
  *word(kQh) = kQh | 2;
  *word(kQh + 4) = 512u << 16 | 1u << 15 | 2u << 12 | 1u << 8;  // endpoint 1, address 0
  *word(kQh + 8) = 1u << 30;
  *word(kQh + 0x10) = kQtd;
  *word(kQh + 0x18) = 0;
  qtd(kQtd, 1, 0, 0x4000, pages[0], true);
  for (int i = 1; i < 4; ++i) *word(kQtd + 12 + 4 * uint32_t(i)) = pages[i];
  write(Ehci::kAsyncListAddr, kQh);
  write(Ehci::kUsbCmd, 1 | 1u << 5);
  microframes(1);
  EXPECT_EQ(*word(kQtd + 8) >> 16 & 0x7FFF, 0x2800u);
  EXPECT_EQ(*word(kQtd + 8) & 0x80, 0x80u);
  EXPECT_EQ(*word(kQtd + 8) >> 12 & 7, 1u);  // in the second page
  EXPECT_EQ(*word(kQtd + 12), pages[0] | 0x800);
  // Drained, the device takes the rest on the next walks.
  std::vector<uint8_t> got, packet;
  auto drain = [&] {
    while (dev->in(1, 512, packet) == UsbHandshake::kAck) got.insert(got.end(), packet.begin(), packet.end());
  };
  drain();
  microframes(1);
  drain();
  EXPECT_EQ(*word(kQtd + 8) & 0xFF, 0u);
  EXPECT_EQ(*word(kQtd + 8) >> 16 & 0x7FFF, 0u);
  ASSERT_EQ(got.size(), 116 * 512 + sent.size());
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin() + 116 * 512));
}

// OUT packets that straddle two pages of a qTD's buffer reach the device
// whole: a CBW and the data of a WRITE(10), each entered at an offset that
// puts a packet across a page boundary, the second page not the next one
// in memory.
TEST_F(EhciModel, OutPacketsAcrossPagesReachTheDeviceWhole) {
  auto owned = make_stick();
  UsbStick* stick = owned.get();
  attach(std::move(owned));
  // Bytes of a buffer at first (an offset in its page) whose rest is in
  // the page second; the qTD at at gets both pages.
  auto place = [&](uint32_t at, uint32_t first, uint32_t second, const std::vector<uint8_t>& bytes) {
    for (uint32_t i = 0; i < bytes.size(); ++i) {
      uint32_t linear = (first & 0xFFF) + i;
      *ram.phys(linear < 0x1000 ? first + i : second + (linear - 0x1000), 1) = bytes[i];
    }
    *word(at + 16) = second;
  };
  std::vector<uint8_t> data(1024);
  for (uint32_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + (i >> 8));
  *word(kQh) = kQh | 2;
  *word(kQh + 4) = 512u << 16 | 2u << 12 | 2u << 8;  // bulk OUT endpoint 2, address 0
  *word(kQh + 8) = 1u << 30;
  *word(kQh + 0x10) = kQtd;
  *word(kQh + 0x18) = 0;
  qtd(kQtd, kQtd + 0x20, 0, 31, 0x12FF0, false);
  place(kQtd, 0x12FF0, 0x21000, cbw(7, 1024, false, {0x2A, 0, 0, 0, 0, 3, 0, 0, 2, 0}));
  qtd(kQtd + 0x20, 1, 0, 1024, 0x13F00, true);
  place(kQtd + 0x20, 0x13F00, 0x23000, data);
  write(Ehci::kAsyncListAddr, kQh);
  write(Ehci::kUsbCmd, 1 | 1u << 5);
  microframes(2);
  EXPECT_EQ(*word(kQtd + 8) & 0xFF, 0u);
  EXPECT_EQ(*word(kQtd + 0x28) & 0xFF, 0u);
  EXPECT_EQ(*word(kQtd + 0x28) >> 16 & 0x7FFF, 0u);
  std::vector<uint8_t> image(1024);
  ASSERT_TRUE(stick->read_image(3 * 512, image.data(), image.size()));
  EXPECT_EQ(image, data);
}

}  // namespace
}  // namespace sim
