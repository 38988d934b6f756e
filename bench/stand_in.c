/* A stand-in interpreter that exits at once with status 0, whatever its
 * arguments: as the import probe it passes, as the hand-over target it ends
 * the start. Linked statically, so that its own start costs the same few
 * system calls for every program under test. */
int main(void) { return 0; }
