// Must not compile with the kernel's flags: host headers are out of reach.
#include <stdio.h>
