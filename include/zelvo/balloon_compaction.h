// The page list of a memory balloon: a driver of a virtual machine takes
// pages from the system into its balloon (telling the host they are gone)
// and gives them back later.
#pragma once

#include <zelvo/list.h>
#include <zelvo/mm.h>
#include <zelvo/spinlock.h>

namespace zelvo {

struct address_space;

struct balloon_dev_info {
  void* balloon_device;    // the driver's device descriptor
  address_space* mapping;  // null: balloon pages are not migrated
  u32 isolated_pages;      // pages taken off for migration; stays 0
  spinlock pages_lock;     // guards pages, taken saving interrupts
  list_head pages;         // the pages in the balloon, through their lru
};

// A new record for the device, or an error pointer (-ENOMEM).
balloon_dev_info* balloon_devinfo_alloc(void* balloon_dev_descriptor);
// Takes a new page into the balloon: the page, or null when none could be
// allocated.
page* balloon_page_enqueue(balloon_dev_info* b_dev_info);
// Takes the most recently enqueued page that nobody holds locked off the
// list, with a reference for the caller; null when every page is busy.
page* balloon_page_dequeue(balloon_dev_info* b_dev_info);

}  // namespace zelvo
