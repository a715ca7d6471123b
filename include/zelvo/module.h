// Loadable modules. Only the fields read so far are declared.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct exception_table_entry;

struct module {
  // The module's exception table, sorted.
  unsigned int num_exentries;
  const exception_table_entry* extable;
  // The start-up code area, freed once the module is initialised.
  void* module_init;
  unsigned int init_text_size;
};

}  // namespace zelvo
