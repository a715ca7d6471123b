// Steps of the object lifecycle shared by plain objects and ksets.
#pragma once

#include <zelvo/kobject.h>

namespace zelvo {

// Count 1, empty kset link, state initialised (the suppress bit kept).
void kobject_init_internal(kobject* kobj);
// Joins the kset, creates the directory and default files; on failure
// undoes it all and reports.
int kobject_add_internal(kobject* kobj);

}  // namespace zelvo
