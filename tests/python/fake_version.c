/* A library that answers PelmoraVersion with a version whose records the
   binding does not know (2.0.0), and has the reading calls, so only the
   version can refuse it. */
unsigned int PelmoraVersion(void) { return 20000; }
int PelmoraReadBatteries(void* readings, int capacity) { (void)readings; (void)capacity; return -1; }
int PelmoraReadSystem(void* reading) { (void)reading; return 0; }
