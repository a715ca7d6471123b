// Internals shared by the MTD core's files.
#pragma once

#include <zelvo/mtd/mtd.h>

namespace zelvo {

struct seq_file;

// Creates the device's attribute files; 0 or an error.
int mtd_sysfs_add(mtd_device* mtd);
void mtd_sysfs_remove(mtd_device* mtd);
// The text of /proc/mtd.
int mtd_proc_show(seq_file* m, void* v);

}  // namespace zelvo

namespace zelvo {

// Erases through mtd_erase and sleeps until the request has ended: 0, -EIO
// for a failed erase, or mtd_erase's error. The request's target, callback
// and private word are set here.
int mtd_erase_and_wait(mtd_device* mtd, mtd_erase_request* request);

}  // namespace zelvo
