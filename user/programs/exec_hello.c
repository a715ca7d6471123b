/* Run from a file by the program-execution tests: greets on standard
 * output and returns, so that the start-up code's exit call ends it (a
 * program whose exit failed would spin in the runtime's exit loop). */
#include <rt.h>

int main(void) {
  rt_puts("hello from a file\n");
  return 0;
}
