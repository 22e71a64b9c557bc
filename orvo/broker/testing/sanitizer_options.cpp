// The sanitizers' defaults for the hardened test programs. A hardened
// program is not dumpable, and LeakSanitizer's end-of-run check needs to
// attach to the program's own threads, which that forbids; and a
// set-group-ID program does not take ASAN_OPTIONS from its environment. So
// under the sanitizers these programs run without the leak check. In a build
// without sanitizers nothing calls these.
extern "C" const char* __asan_default_options();
extern "C" const char* __lsan_default_options();

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }
