// The "usbcore." options that shape enumeration, given as on the kernel
// command line: which scheme an attempt uses and how many attempts there
// are, and whether devices on a new bus start authorised.
#include <zelvo/moduleparam.h>

#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

int unknown_option(char*, char*, const char*) { return -ENOENT; }

// Sets options from a command line as boot does; unknown names fail.
int set_options(const char* line) {
  char words[160];
  snprintf(words, sizeof words, "%s", line);
  return parse_args("usbcore", words, builtin_params_start(), builtin_params_count(), -32768, 32767, unknown_option);
}

// Puts the defaults back whatever a case set.
struct option_defaults {
  ~option_defaults() {
    set_options("usbcore.old_scheme_first=0 usbcore.use_both_schemes=1 usbcore.authorized_default=-1");
  }
};

// Attempts run in pairs: the first scheme twice, then the other twice only
// when both are used. A USB 3.0 controller never takes the 64-byte read.
KTEST(usb_devices, scheme_options_choose_the_scheme_of_each_attempt) {
  ehci_rig rig;
  KASSERT(rig.hcd != nullptr);
  option_defaults restore;
  const struct {
    const char* options;
    int tries;
    const char* schemes;  // n(ew) or o(ld) per attempt
  } cases[] = {
      {"usbcore.old_scheme_first=0 usbcore.use_both_schemes=1", 4, "nnoo"},
      {"usbcore.old_scheme_first=1 usbcore.use_both_schemes=1", 4, "oonn"},
      {"usbcore.old_scheme_first=0 usbcore.use_both_schemes=0", 2, "nn"},
      {"usbcore.old_scheme_first=1 usbcore.use_both_schemes=0", 2, "oo"},
  };
  for (const auto& c : cases) {
    KASSERT_EQ(set_options(c.options), 0);
    KEXPECT_EQ(usb_port_init_tries(), c.tries);
    char got[8] = {};
    for (int i = 0; i < usb_port_init_tries(); ++i) got[i] = usb_enumeration_uses_new_scheme(rig.hcd, i) ? 'n' : 'o';
    KEXPECT_STREQ(got, c.schemes);
  }
  hc_driver usb3 = *rig.hcd->driver;
  usb3.flags = (usb3.flags & ~HCD_MASK) | HCD_USB3;
  const hc_driver* saved = rig.hcd->driver;
  rig.hcd->driver = &usb3;
  KASSERT_EQ(set_options("usbcore.old_scheme_first=0 usbcore.use_both_schemes=1"), 0);
  for (int i = 0; i < 4; ++i) KEXPECT(!usb_enumeration_uses_new_scheme(rig.hcd, i));
  rig.hcd->driver = saved;
}

// A stick enumerates through the old scheme alone as well.
KTEST(usb_devices, a_stick_enumerates_with_the_old_scheme_only) {
  option_defaults restore;
  KASSERT_EQ(set_options("usbcore.old_scheme_first=1 usbcore.use_both_schemes=0"), 0);
  stick_rig rig;
  KEXPECT(rig.ready);
}

// The option decides for buses registered after it: 0 and 1 as given, any
// other value authorises devices on every bus that is not wireless.
KTEST(usb_devices, authorized_default_decides_for_new_buses) {
  option_defaults restore;
  const struct {
    const char* option;
    bool authorized;
  } cases[] = {
      {"usbcore.authorized_default=0", false},
      {"usbcore.authorized_default=1", true},
      {"usbcore.authorized_default=-1", true},
  };
  for (const auto& c : cases) {
    KASSERT_EQ(set_options(c.option), 0);
    ehci_rig rig;
    KASSERT(rig.hcd != nullptr);
    char words[64];
    snprintf(words, sizeof words, "size=%llu", static_cast<unsigned long long>(STICK_BYTES));
    KASSERT_EQ(zs_ktest_usb_stick(0, words), 0);
    KEXPECT(rig.wait_for([&] { usb_device* d = rig.child(); return d && d->state >= USB_STATE_ADDRESS; }));
    if (c.authorized) KEXPECT(rig.wait_for([&] { return rig.disk() != nullptr; }));
    usb_device* udev = rig.child();
    KASSERT(udev != nullptr);
    KEXPECT_EQ(static_cast<bool>(udev->authorized), c.authorized);
    KEXPECT_EQ(udev->actconfig != nullptr, c.authorized);
  }
}

}  // namespace
}  // namespace zelvo::ktest
