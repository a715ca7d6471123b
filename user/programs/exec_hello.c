/* Run from a file by the program-execution tests: greets on standard
 * output, then stores to address 0, so that the test sees it end through
 * the fault's signal. */
#include <rt.h>

int main(void) {
  rt_puts("hello from a file\n");
  *(volatile int*)0 = 0;
  return 0;
}
