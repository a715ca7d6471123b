// What a source built as a loadable module declares besides its code: the
// module record in ".gnu.linkonce.this_module" (its name and the addresses
// of its init and exit functions, filled in when the loader relocates the
// image) and the ".modinfo" tags, the version magic among them.
//
//   ZELVO_MODULE(hello, hello_init, hello_exit);
//   MODULE_LICENSE("GPL");
//
// A module reaches the kernel only through its exports, which are found by
// their plain names: it declares what it calls with C linkage.
#pragma once

#include <zelvo/module.h>
#include <zelvo/vermagic.h>

#define ZELVO_MODINFO(tag, text) \
  static const char __modinfo_##tag[] __attribute__((section(".modinfo"), used, aligned(1))) = #tag "=" text

#define MODULE_LICENSE(text) ZELVO_MODINFO(license, text)

extern "C" ::zelvo::module_image_record __this_module __attribute__((section(".gnu.linkonce.this_module")));

// The function addresses fit the record's 32-bit fields on the board, the
// only place a module runs. The record is the image's, not the kernel's
// module record: a module cannot name itself as the owner of operations.
#define ZELVO_MODULE(modname, initfn, exitfn)                                                     \
  ZELVO_MODINFO(vermagic, VERMAGIC_STRING);                                                       \
  ::zelvo::module_image_record __this_module = {                                                  \
      .name = #modname,                                                                           \
      .init = reinterpret_cast<::zelvo::u32>(&initfn),                                            \
      .exit = reinterpret_cast<::zelvo::u32>(&exitfn),                                            \
  }
