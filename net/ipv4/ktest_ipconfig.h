// Test support for boot-time IP configuration: its settings are globals
// that an "ip=" option and a configuration run change for good (the
// protocols a later option may still choose, the device's name, the
// addresses a reply gave, the host name). A test that configures saves
// them first and puts them back at its end, so that the next one starts
// from what start-up leaves.
#pragma once

#include <zelvo/netdevice.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/utsname.h>

namespace zelvo {

extern u32 ic_myaddr, ic_netmask, ic_gateway, ic_servaddr, ic_addrservaddr, root_server_addr;
extern u32 ic_nameservers[3];
extern char ic_domain[64];
extern char root_server_path[256];
extern char user_dev_name[IFNAMSIZ];
extern char vendor_class_identifier[253];
extern int ic_enable, ic_set_manually, ic_host_name_set, ic_dev_mtu;
extern u32 ic_proto_enabled, ic_proto_used, ic_got_reply;
extern u8 ic_dhcp_msgtype;

namespace ktest {

class ipconfig_settings {
 public:
  ipconfig_settings() : saved_(static_cast<values*>(kmalloc(sizeof(values), GFP_KERNEL))) {
    if (saved_) take(*saved_);
  }
  ~ipconfig_settings() {
    if (!saved_) return;
    put(*saved_);
    kfree(saved_);
  }
  ipconfig_settings(const ipconfig_settings&) = delete;
  ipconfig_settings& operator=(const ipconfig_settings&) = delete;

 private:
  struct values {
    u32 addrs[6];
    u32 nameservers[3];
    char domain[sizeof ic_domain];
    char server_path[sizeof root_server_path];
    char dev_name[sizeof user_dev_name];
    char vendor_class[sizeof vendor_class_identifier];
    int enable, set_manually, host_name_set, dev_mtu;
    u32 proto_enabled, proto_used, got_reply;
    u8 dhcp_msgtype;
    char nodename[sizeof new_utsname::nodename];
    char domainname[sizeof new_utsname::domainname];
  };

  static void take(values& v) {
    u32* const addrs[] = {&ic_myaddr, &ic_netmask, &ic_gateway, &ic_servaddr, &ic_addrservaddr, &root_server_addr};
    for (u32 i = 0; i < 6; ++i) v.addrs[i] = *addrs[i];
    memcpy(v.nameservers, ic_nameservers, sizeof v.nameservers);
    memcpy(v.domain, ic_domain, sizeof v.domain);
    memcpy(v.server_path, root_server_path, sizeof v.server_path);
    memcpy(v.dev_name, user_dev_name, sizeof v.dev_name);
    memcpy(v.vendor_class, vendor_class_identifier, sizeof v.vendor_class);
    v.enable = ic_enable;
    v.set_manually = ic_set_manually;
    v.host_name_set = ic_host_name_set;
    v.dev_mtu = ic_dev_mtu;
    v.proto_enabled = ic_proto_enabled;
    v.proto_used = ic_proto_used;
    v.got_reply = ic_got_reply;
    v.dhcp_msgtype = ic_dhcp_msgtype;
    memcpy(v.nodename, utsname()->nodename, sizeof v.nodename);
    memcpy(v.domainname, utsname()->domainname, sizeof v.domainname);
  }

  static void put(const values& v) {
    u32* const addrs[] = {&ic_myaddr, &ic_netmask, &ic_gateway, &ic_servaddr, &ic_addrservaddr, &root_server_addr};
    for (u32 i = 0; i < 6; ++i) *addrs[i] = v.addrs[i];
    memcpy(ic_nameservers, v.nameservers, sizeof v.nameservers);
    memcpy(ic_domain, v.domain, sizeof v.domain);
    memcpy(root_server_path, v.server_path, sizeof v.server_path);
    memcpy(user_dev_name, v.dev_name, sizeof v.dev_name);
    memcpy(vendor_class_identifier, v.vendor_class, sizeof v.vendor_class);
    ic_enable = v.enable;
    ic_set_manually = v.set_manually;
    ic_host_name_set = v.host_name_set;
    ic_dev_mtu = v.dev_mtu;
    ic_proto_enabled = v.proto_enabled;
    ic_proto_used = v.proto_used;
    ic_got_reply = v.got_reply;
    ic_dhcp_msgtype = v.dhcp_msgtype;
    memcpy(utsname()->nodename, v.nodename, sizeof v.nodename);
    memcpy(utsname()->domainname, v.domainname, sizeof v.domainname);
  }

  values* saved_;
};

}  // namespace ktest
}  // namespace zelvo
