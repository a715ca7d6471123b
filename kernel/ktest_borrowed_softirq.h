// Test support: a softirq a test installs a handler of its own on for a
// while. The handler it had (networking's or the block layer's, once an
// earlier test started them) is put back at the end, so that their work is
// still done afterwards.
#pragma once

#include <zelvo/interrupt.h>

namespace zelvo::ktest {

class borrowed_softirq {
 public:
  borrowed_softirq(int nr, void (*handler)(softirq_action*)) : nr_(nr), owner_(softirq_handler(nr)) {
    open_softirq(nr, handler);
  }
  ~borrowed_softirq() { open_softirq(nr_, owner_); }
  borrowed_softirq(const borrowed_softirq&) = delete;
  borrowed_softirq& operator=(const borrowed_softirq&) = delete;

 private:
  int nr_;
  void (*owner_)(softirq_action*);
};

}  // namespace zelvo::ktest
