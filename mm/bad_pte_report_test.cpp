// Reports of page-table entries that name no usable page: what they say
// about the area, and how bursts of them are held back.
#include <zelvo/fs.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

int report_fault(vm_area_struct*, vm_fault*) { return 0; }
int report_mmap(file*, vm_area_struct*) { return 0; }

struct file_area {
  vm_operations_struct ops{};
  file_operations fops{};
  address_space mapping{};
  file f{};
  vm_area_struct vma{};
  file_area() {
    ops.fault = report_fault;
    fops.mmap = report_mmap;
    f.f_op = &fops;
    f.f_mapping = &mapping;
    vma.vm_mm = &init_mm;
    vma.vm_ops = &ops;
    vma.vm_file = &f;
    vma.vm_start = 0x00400000;
    vma.vm_end = 0x00410000;
  }
  // Whether one report was shown (and not just counted).
  bool report(u64* mark) {
    *mark = ktest::log_mark();
    print_bad_pte(&vma, 0x00401000, 0x12345678, nullptr);
    return strstr(ktest::log_since(*mark), "BUG: Bad page map in process") != nullptr;
  }
};

KTEST(bad_pte, report_names_the_area_and_bursts_are_held_back) {
  file_area a;
  u32 saved = jiffies;
  // Well past the quiet period of any earlier burst.
  jiffies = saved + 10 * 60 * HZ;
  u64 mark;
  KEXPECT(a.report(&mark));
  const char* log = ktest::log_since(mark);
  char mapping_field[64];
  snprintf(mapping_field, sizeof mapping_field, "mapping:%p index:1", static_cast<void*>(&a.mapping));
  KEXPECT(strstr(log, "pte:12345678") != nullptr);
  KEXPECT(strstr(log, mapping_field) != nullptr);
  KEXPECT(strstr(log, "vma->vm_ops->fault: ") != nullptr);
  KEXPECT(strstr(log, "vma->vm_file->f_op->mmap: ") != nullptr);
  // At most 60 of a burst are shown, however many came before this one.
  u32 shown = 0;
  for (int i = 0; i < 60; ++i) shown += a.report(&mark);
  KEXPECT(shown < 60);
  // After the quiet period the next report says how many were held back.
  jiffies = jiffies + 60 * HZ;
  KEXPECT(a.report(&mark));
  char suppressed[64];
  snprintf(suppressed, sizeof suppressed, "BUG: Bad page map: %u messages suppressed\n", 60 - shown);
  KEXPECT(strstr(ktest::log_since(mark), suppressed) != nullptr);
  jiffies = saved;
}

}  // namespace
}  // namespace zelvo
