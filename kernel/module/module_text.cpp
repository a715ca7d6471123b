// Addresses inside loaded modules. No module can be loaded yet, so no
// address lies in one.
#include <zelvo/extable.h>

namespace zelvo {

int is_module_text_address(uintptr_t) { return 0; }

const exception_table_entry* search_module_extables(uintptr_t) { return nullptr; }

}  // namespace zelvo
