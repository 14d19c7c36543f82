// Stands in for the SDK's libsapucum.so, the Unicode layer that only
// libsapnwrfc.so calls. Like it, it loads ICU by file name as it is loaded, and
// the process cannot go on without it. A RUNPATH of the program or module that
// links this library does not reach a library loaded by name from here; a
// folder on LD_LIBRARY_PATH does, and so does an ICU library already loaded.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Ends the process as the SDK's library does when the loader finds no such library by its name.
[[noreturn]] void cannot_open(const char* what) {
  const char* reason = dlerror();
  std::fprintf(stderr,
               "Could not open the ICU %s library.\n"
               "libsapucum.so loads libicuuc.so.50, libicudata.so.50, libicui18n.so.50 and libicudecnumber.so by\n"
               "file name: put the SDK's lib folder on LD_LIBRARY_PATH, or load them before this library.\n"
               "(dlopen: %s)\n",
               what, reason != nullptr ? reason : "no reason given");
  // Inside the loader: end at once, without running other libraries' exit handlers.
  std::fflush(nullptr);
  std::_Exit(1);
}

__attribute__((constructor)) void load_icu() {
  if (dlopen("libicuuc.so.50", RTLD_NOW | RTLD_GLOBAL) == nullptr) cannot_open("common");
  if (dlopen("libicudecnumber.so", RTLD_NOW | RTLD_GLOBAL) == nullptr) cannot_open("decnumber");
}

}  // namespace
