// A small module for the loader's tests on the board. Its init logs a line
// and registers the misc device "zmod_hello", whose reads give a greeting;
// its exit removes the device. It is built three ways (see the directory's
// CMakeLists.txt): as it is; without long calls, so that its calls into the
// kernel cannot be relocated; and calling a function nobody exports.
#include <zelvo/fs.h>
#include <zelvo/miscdevice.h>
#include <zelvo/module_source.h>
#include <zelvo/printk.h>

// The kernel's exports this module uses, by their plain names.
extern "C" {
int printk(const char* fmt, ...);
int misc_register(zelvo::miscdevice* misc);
int misc_deregister(zelvo::miscdevice* misc);
zelvo::ssize_t simple_read_from_buffer(zelvo::u32 to, zelvo::size_t count, zelvo::s64* ppos, const void* from,
                                       zelvo::size_t available);
#ifdef ZMOD_UNKNOWN_SYMBOL
void zmod_not_exported();
#endif
}

namespace {

const char greeting[] = "hello from a module\n";

zelvo::ssize_t hello_read(zelvo::file*, zelvo::u32 buf, zelvo::size_t count, zelvo::s64* pos) {
  return simple_read_from_buffer(buf, count, pos, greeting, sizeof greeting - 1);
}

const zelvo::file_operations hello_fops = {
    .read = hello_read,
};

zelvo::miscdevice hello_device = {
    .minor = zelvo::MISC_DYNAMIC_MINOR,
    .name = "zmod_hello",
    .fops = &hello_fops,
};

int hello_init() {
#ifdef ZMOD_UNKNOWN_SYMBOL
  zmod_not_exported();
#endif
  printk(KERN_INFO "zmod_hello: loaded\n");
  return ::misc_register(&hello_device);
}

void hello_exit() {
  ::misc_deregister(&hello_device);
  printk(KERN_INFO "zmod_hello: unloaded\n");
}

}  // namespace

ZELVO_MODULE(zmod_hello, hello_init, hello_exit);
MODULE_LICENSE("GPL");
