#include "devices/usb_plugs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "board_config.h"
#include "devices/ehci.h"
#include "devices/usb_hub.h"

namespace sim {
namespace {

// Two root ports as the SoC has them, both powered and owned by EHCI, and a
// stick image of 1 MiB (removed at the end).
class UsbPlugsRig : public ::testing::Test {
 protected:
  UsbPlugsRig() {
    char name[] = "/tmp/zelvo-usb-plugs-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    image = name;
    for (Ehci* e : {&ehci0, &ehci1}) {
      e->write(Ehci::kCfgFlag, 4, 1);
      e->write(Ehci::kPortSc, 4, 1u << 12);
    }
  }
  ~UsbPlugsRig() override { unlink(image.c_str()); }

  std::vector<UsbPlugConfig> board(const std::string& text) {
    BoardConfig c;
    std::string error;
    EXPECT_TRUE(BoardConfig::parse(text, c, error)) << error;
    return c.usb;
  }
  uint32_t portsc(Ehci& e) { return e.read(Ehci::kPortSc, 4); }
  // Reads and acknowledges the connect change: connect status, and whether
  // it had changed.
  std::pair<bool, bool> connection(Ehci& e) {
    uint32_t v = portsc(e);
    e.write(Ehci::kPortSc, 4, (v | 0x2) & ~0x28u);
    return {(v & 1) != 0, (v & 2) != 0};
  }

  std::string image;
  Clock clock{405000000, Clock::Mode::kVirtual};
  Ram ram{16u << 20};
  InterruptController intc{nullptr};
  Ehci ehci0{0x10480300, "ehci 0", IrqLine(intc, 62), clock, ram};
  Ehci ehci1{0x10480500, "ehci 1", IrqLine(intc, 57), clock, ram};
};

// Pulling and plugging show on the root port as the kernel sees a person
// do it: a connect change each time, the connection as it now is; the same
// stick comes back.
TEST_F(UsbPlugsRig, ToggleOnARootPortIsADisconnectAndAConnect) {
  UsbPlugs plugs(ehci0, ehci1,
                 board("[usb]\nname = stick\ndevice = storage\nport = 2\nimage = " + image + "\n"
                       "[usb]\nname = later\ndevice = storage\nport = 1\nplugged = no\nimage = " + image + "\n"));
  ASSERT_EQ(plugs.size(), 2u);
  UsbDevice* stick = ehci1.device();
  ASSERT_NE(stick, nullptr);
  EXPECT_EQ(ehci0.device(), nullptr);  // plugged = no
  EXPECT_EQ(connection(ehci1), std::make_pair(true, true));
  EXPECT_EQ(connection(ehci0), std::make_pair(false, false));

  std::string message;
  ASSERT_TRUE(plugs.toggle(1, message));
  EXPECT_NE(message.find("stick (port 2) pulled"), std::string::npos) << message;
  EXPECT_FALSE(plugs.plugged(1));
  EXPECT_EQ(connection(ehci1), std::make_pair(false, true));
  ASSERT_TRUE(plugs.toggle(1, message));
  EXPECT_EQ(ehci1.device(), stick);
  EXPECT_EQ(connection(ehci1), std::make_pair(true, true));

  ASSERT_TRUE(plugs.toggle(2, message));
  EXPECT_NE(ehci0.device(), nullptr);
  EXPECT_EQ(connection(ehci0), std::make_pair(true, true));

  for (size_t n : {0, 3}) {
    EXPECT_FALSE(plugs.toggle(n, message));
    EXPECT_NE(message.find("no device"), std::string::npos);
  }
  EXPECT_TRUE(plugs.plugged(1) && plugs.plugged(2));
}

// A device behind a hub goes in and out of the hub's port; pulling the hub
// takes it along, and it is back behind the hub when the hub is.
TEST_F(UsbPlugsRig, DevicesBehindAHubFollowTheHub) {
  UsbPlugs plugs(ehci0, ehci1,
                 board("[usb]\nname = stick\ndevice = storage\nport = 1.6\nimage = " + image + "\n"
                       "[usb]\nname = hub\ndevice = hub\nports = 6\nport = 1\n"));
  auto* hub = dynamic_cast<UsbHub*>(ehci0.device());
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(hub->port_count(), 6);
  // The host learns the count from the hub descriptor, and a port past it
  // does not answer.
  const uint8_t hub_descriptor[8] = {0xA0, 6, 0, 0x29, 0, 0, 9, 0};
  std::vector<uint8_t> d;
  ASSERT_EQ(hub->setup(hub_descriptor), UsbHandshake::kAck);
  ASSERT_EQ(hub->in(0, 64, d), UsbHandshake::kAck);
  ASSERT_GE(d.size(), 3u);
  EXPECT_EQ(d[2], 6);
  const uint8_t port7_status[8] = {0xA3, 0, 0, 0, 7, 0, 4, 0};
  hub->setup(port7_status);
  EXPECT_EQ(hub->in(0, 64, d), UsbHandshake::kStall);
  UsbDevice* stick = hub->child(6);
  ASSERT_NE(stick, nullptr);

  std::string message;
  ASSERT_TRUE(plugs.toggle(2, message));  // the hub out
  EXPECT_EQ(ehci0.device(), nullptr);
  EXPECT_EQ(connection(ehci0).first, false);
  ASSERT_TRUE(plugs.toggle(1, message));  // the stick out of the hub in hand
  EXPECT_EQ(hub->child(6), nullptr);
  ASSERT_TRUE(plugs.toggle(1, message));
  ASSERT_TRUE(plugs.toggle(2, message));
  EXPECT_EQ(ehci0.device(), hub);
  EXPECT_EQ(hub->child(6), stick);
}

// The list names every device with its state; one whose image cannot be
// opened is listed as missing and cannot be plugged.
TEST_F(UsbPlugsRig, ListShowsStatesAndMissingDevices) {
  UsbPlugs plugs(ehci0, ehci1,
                 board("[usb]\nname = stick\ndevice = storage\nport = 1\nplugged = no\nimage = " + image + "\n"
                       "[usb]\nname = gone\ndevice = storage\nport = 2\nimage = " + image + ".none\n"));
  std::string list = plugs.list();
  EXPECT_NE(list.find("1  stick        storage  port 1    out"), std::string::npos) << list;
  EXPECT_NE(list.find("2  gone         storage  port 2    missing"), std::string::npos) << list;
  std::string message;
  EXPECT_FALSE(plugs.toggle(2, message));
  EXPECT_NE(message.find("missing"), std::string::npos);
  EXPECT_EQ(ehci1.device(), nullptr);
}

}  // namespace
}  // namespace sim
