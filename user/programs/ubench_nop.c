/* The static program that the process-creation benchmark executes: it
 * only exits. */
int main(void) { return 0; }
