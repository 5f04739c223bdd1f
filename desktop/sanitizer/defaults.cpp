// Linked into the agent only in sanitized builds: the suppressions that the
// sanitizers need for the system libraries the agent loads, so the
// sanitized agent runs as it is under any test (no environment to set).
// Options given in UBSAN_OPTIONS or LSAN_OPTIONS are read after these and
// win; naming another "suppressions" file there replaces ours.

#ifndef TLW_SANITIZER_DIR
#error "TLW_SANITIZER_DIR names the folder of the suppression files"
#endif

extern "C" {

// The sanitizer runtimes look these up by name.
const char* __ubsan_default_options() {
  return "print_stacktrace=1:suppressions=" TLW_SANITIZER_DIR "/ubsan.supp";
}

const char* __lsan_default_options() { return "suppressions=" TLW_SANITIZER_DIR "/lsan.supp"; }
}
