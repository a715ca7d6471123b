#include "devices/uart.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace sim {
namespace {

using U = Uart;

class SocUart : public ::testing::Test {
 protected:
  uint8_t reg(U::Reg r) { return static_cast<uint8_t>(uart.read(r * 4, 4)); }
  void write(U::Reg r, uint32_t v) { uart.write(r * 4, 4, v); }
  void send(const std::string& s) {
    for (char c : s) write(U::kRbrThr, static_cast<uint8_t>(c));
  }
  std::string drain() {
    std::string got;
    while (reg(U::kLsr) & U::kLsrDataReady) got.push_back(static_cast<char>(reg(U::kRbrThr)));
    return got;
  }

  InterruptController intc{nullptr};
  Uart uart{0x10400B00, "uart 0", IrqLine(intc, 22)};
};

TEST_F(SocUart, TransmitsToTheHostAtOnce) {
  FILE* echo = std::tmpfile();
  ASSERT_NE(echo, nullptr);
  uart.echo_to(echo);
  EXPECT_EQ(reg(U::kLsr), U::kLsrThrEmpty | U::kLsrTxEmpty);
  send("ok\n");
  EXPECT_EQ(reg(U::kLsr), U::kLsrThrEmpty | U::kLsrTxEmpty);
  EXPECT_EQ(uart.take_output(), "ok\n");
  EXPECT_EQ(uart.take_output(), "");
  std::rewind(echo);
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, echo), 3u);
  EXPECT_STREQ(buf, "ok\n");
  std::fclose(echo);
}

TEST_F(SocUart, HostInputWaitsForRoomAndArrivesInOrder) {
  std::string line = "a line longer than sixteen bytes\n";
  uart.feed(line);  // FIFOs off: one byte at a time
  EXPECT_EQ(drain(), line);
  write(U::kIirFcr, U::kFcrEnable);
  uart.feed(line);
  EXPECT_EQ(drain(), line);
  EXPECT_EQ(reg(U::kLsr) & U::kLsrOverrun, 0);
  EXPECT_EQ(reg(U::kRbrThr), 0);  // empty receiver
}

TEST_F(SocUart, FifoControlClearsTheReceiver) {
  write(U::kIirFcr, U::kFcrEnable);
  uart.feed("abc");
  write(U::kIirFcr, U::kFcrEnable | U::kFcrClearRx);
  EXPECT_EQ(drain(), "");
  uart.feed("xy");
  write(U::kIirFcr, 0);  // switching the FIFOs off empties them too
  EXPECT_EQ(drain(), "");
}

TEST_F(SocUart, DivisorLatchSharesTheFirstTwoRegisters) {
  write(U::kIer, 0x05);
  write(U::kLcr, U::kLcrDlab | 0x03);
  write(U::kRbrThr, 0xEB);
  write(U::kIer, 0x41);
  EXPECT_EQ(reg(U::kRbrThr), 0xEB);
  EXPECT_EQ(reg(U::kIer), 0x41);
  EXPECT_EQ(uart.divisor(), 16875);
  EXPECT_EQ(uart.baud(), 300u);  // 81 MHz / 16 / 16875
  EXPECT_EQ(uart.take_output(), "");
  write(U::kLcr, 0x03);
  EXPECT_EQ(reg(U::kIer), 0x05);
  EXPECT_EQ(reg(U::kLcr), 0x03);
  send("z");
  EXPECT_EQ(uart.divisor(), 16875);
  EXPECT_EQ(uart.take_output(), "z");
}

TEST_F(SocUart, LoopbackReturnsModemControlAndData) {
  write(U::kMcr, U::kMcrLoop | U::kMcrOut2 | U::kMcrRts);
  EXPECT_EQ(reg(U::kMsr) & 0xf0, U::kMsrDcd | U::kMsrCts);
  write(U::kMcr, 0x1f);
  EXPECT_EQ(reg(U::kMsr) & 0xf0, 0xf0);
  uart.feed("host");  // the line from the host is cut off in loopback
  send("k");
  EXPECT_EQ(drain(), "k");
  EXPECT_EQ(uart.take_output(), "");
  write(U::kMcr, 0);
  EXPECT_EQ(reg(U::kMsr) & 0xf0, U::kMsrDcd | U::kMsrDsr | U::kMsrCts);
  EXPECT_EQ(drain(), "host");
}

TEST_F(SocUart, LoopbackOverrunFillsTheFifoAndReportsOnce) {
  write(U::kIirFcr, 0x07);
  write(U::kMcr, U::kMcrLoop);
  for (int i = 0; i < 256; ++i) write(U::kRbrThr, static_cast<uint32_t>(i));
  uint8_t lsr = reg(U::kLsr);
  EXPECT_EQ(lsr & (U::kLsrOverrun | U::kLsrDataReady), U::kLsrOverrun | U::kLsrDataReady);
  std::string got = drain();  // the first 16 bytes survive
  ASSERT_EQ(got.size(), U::kFifoSize);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(static_cast<uint8_t>(got[i]), i);
  EXPECT_EQ(reg(U::kLsr) & U::kLsrOverrun, 0);
}

TEST_F(SocUart, LoopbackBreakArrivesAsAZeroWithTheBreakIndication) {
  write(U::kMcr, U::kMcrLoop);
  write(U::kLcr, 0x03 | 0x40);
  write(U::kLcr, 0x03 | 0x40);  // a break that goes on is one break
  EXPECT_EQ(reg(U::kLsr), U::kLsrDataReady | U::kLsrBreak | U::kLsrThrEmpty | U::kLsrTxEmpty);
  EXPECT_EQ(reg(U::kRbrThr), 0);
  EXPECT_EQ(reg(U::kLsr), U::kLsrThrEmpty | U::kLsrTxEmpty);
  write(U::kLcr, 0x03);
  write(U::kMcr, 0);
  write(U::kLcr, 0x43);  // outside loopback the break goes to the line
  EXPECT_EQ(reg(U::kLsr), U::kLsrThrEmpty | U::kLsrTxEmpty);
}

TEST_F(SocUart, ProbesAsA16550AWithFifos) {
  // Interrupt-enable bits 4-7 do not exist.
  write(U::kIer, 0);
  EXPECT_EQ(reg(U::kIer) & 0x0f, 0);
  write(U::kIer, 0xff);
  EXPECT_EQ(reg(U::kIer), 0x0f);
  write(U::kIer, 0);
  // No enhanced-feature register behind LCR 0xbf; the FIFO class shows in IIR.
  write(U::kLcr, 0xbf);
  write(U::kIirFcr, 0);
  write(U::kLcr, 0);
  write(U::kIirFcr, U::kFcrEnable);
  EXPECT_EQ(reg(U::kIirFcr) >> 6, 3);
  write(U::kLcr, 0x80);
  EXPECT_NE(reg(U::kIirFcr), 0);
  // No 64-byte FIFO mode, whatever LCR says.
  for (uint32_t lcr : {0x00u, 0x80u}) {
    write(U::kLcr, lcr);
    write(U::kIirFcr, 0x21);
    EXPECT_EQ(reg(U::kIirFcr) >> 5, 6);
    write(U::kIirFcr, 0x01);
  }
  write(U::kLcr, 0);
  write(U::kScr, 0xa5);
  EXPECT_EQ(reg(U::kScr), 0xa5);
}

TEST_F(SocUart, ReceiveInterruptsFollowTheTriggerLevel) {
  write(U::kIer, U::kIerRxData | U::kIerLineStatus);
  EXPECT_EQ(reg(U::kIirFcr), U::kIirNone);
  uart.feed("a");  // no FIFOs: every byte interrupts
  EXPECT_EQ(reg(U::kIirFcr), U::kIirRxData);
  EXPECT_TRUE(intc.line(22));
  reg(U::kRbrThr);
  EXPECT_EQ(reg(U::kIirFcr), U::kIirNone);
  EXPECT_FALSE(intc.line(22));

  write(U::kIirFcr, 0x81);  // FIFOs on, trigger at 8 bytes
  uart.feed("abc");
  EXPECT_EQ(reg(U::kIirFcr), U::kIirFifosOn | U::kIirRxTimeout);
  uart.feed("defgh");
  EXPECT_EQ(reg(U::kIirFcr), U::kIirFifosOn | U::kIirRxData);
  EXPECT_EQ(drain(), "abcdefgh");
  EXPECT_FALSE(intc.line(22));
}

TEST_F(SocUart, LineStatusInterruptComesFirstAndClearsOnRead) {
  write(U::kIer, U::kIerRxData | U::kIerLineStatus | U::kIerThrEmpty);
  write(U::kMcr, U::kMcrLoop);
  send("xy");  // no FIFOs: y overruns x
  EXPECT_EQ(reg(U::kIirFcr), U::kIirLineStatus);
  EXPECT_EQ(reg(U::kLsr) & U::kLsrOverrun, U::kLsrOverrun);
  EXPECT_EQ(reg(U::kIirFcr), U::kIirRxData);
  EXPECT_EQ(reg(U::kRbrThr), 'y');
  EXPECT_EQ(reg(U::kIirFcr), U::kIirThrEmpty);
}

TEST_F(SocUart, TransmitterInterruptIsRaisedByEnablingAndWritingAndAcknowledgedByIir) {
  write(U::kIer, U::kIerThrEmpty);
  EXPECT_TRUE(intc.line(22));
  EXPECT_EQ(reg(U::kIirFcr), U::kIirThrEmpty);
  EXPECT_EQ(reg(U::kIirFcr), U::kIirNone);  // reading it acknowledged it
  EXPECT_FALSE(intc.line(22));
  send("a");
  EXPECT_EQ(reg(U::kIirFcr), U::kIirThrEmpty);
  write(U::kIer, 0);
  write(U::kIer, U::kIerThrEmpty);  // enabling it again raises it again
  EXPECT_EQ(reg(U::kIirFcr), U::kIirThrEmpty);
  write(U::kIer, 0);
  EXPECT_FALSE(intc.line(22));
}

TEST_F(SocUart, ModemStatusChangesInterruptUntilMsrIsRead) {
  write(U::kIer, U::kIerModemStatus);
  EXPECT_EQ(reg(U::kIirFcr), U::kIirNone);
  write(U::kMcr, U::kMcrLoop | U::kMcrOut1);  // every input changes, RI rises
  EXPECT_EQ(reg(U::kIirFcr), U::kIirModemStatus);
  EXPECT_EQ(reg(U::kMsr), U::kMsrRi | 0x0b);  // CTS, DSR and DCD changed; RI only rose
  EXPECT_EQ(reg(U::kIirFcr), U::kIirNone);
  write(U::kMcr, U::kMcrLoop);  // RI falls: trailing edge
  EXPECT_EQ(reg(U::kMsr), 0x04);
}

TEST_F(SocUart, BadAccessesAreRecordedAndChangeNothing) {
  uart.write(U::kRbrThr * 4, 1, 'b');   // byte write
  uart.write(U::kLcr * 4 + 1, 4, 0x80);  // misaligned
  write(U::kLsr, 0xff);                  // read-only
  EXPECT_EQ(uart.read(U::kLsr * 4, 2), 0u);
  EXPECT_EQ(uart.take_output(), "");
  EXPECT_EQ(reg(U::kLcr), 0);
  EXPECT_EQ(reg(U::kLsr), U::kLsrThrEmpty | U::kLsrTxEmpty);
  EXPECT_EQ(uart.undecoded().total(), 4u);
}

}  // namespace
}  // namespace sim
