// Removing the user mappings of a range of a file.
//
// Files are not mapped into address spaces yet (a file's mmap is not
// built), so no area is ever linked on a mapping's i_mmap tree or nonlinear
// list and there is nothing to remove so far.
#include <zelvo/address_space.h>
#include <zelvo/bug.h>
#include <zelvo/list.h>
#include <zelvo/mm.h>

namespace zelvo {

void unmap_mapping_range(address_space* mapping, s64, s64, int) {
  WARN_ON_ONCE(!RB_EMPTY_ROOT(&mapping->i_mmap) || !list_empty(&mapping->i_mmap_nonlinear));
}

}  // namespace zelvo
