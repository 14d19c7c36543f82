// Stands in for the SDK's libsapucum.so, the Unicode layer that only
// libsapnwrfc.so calls. Like it, it loads ICU by file name as it is loaded, and
// the process cannot go on without it. A RUNPATH of the program or module that
// links this library does not reach a library loaded by name from here; a
// folder on LD_LIBRARY_PATH does, and so does an ICU library already loaded.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kIcuCommon = "libicuuc.so.50";

__attribute__((constructor)) void load_icu() {
  if (dlopen(kIcuCommon, RTLD_NOW | RTLD_GLOBAL) != nullptr) return;
  const char* reason = dlerror();
  std::fprintf(stderr,
               "Could not open the ICU common library.\n"
               "libsapucum.so loads libicuuc.so.50, libicudata.so.50 and libicui18n.so.50 by file name: put the\n"
               "SDK's lib folder on LD_LIBRARY_PATH, or load them before this library.\n"
               "(dlopen: %s)\n",
               reason != nullptr ? reason : "no reason given");
  // Inside the loader: end at once, without running other libraries' exit handlers.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace
