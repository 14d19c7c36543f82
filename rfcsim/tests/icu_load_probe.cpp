// Loads libsapucum.so the way a process that links it does, after loading the
// given libraries by path: prints "loaded" and ends with 0 when that works.
//   icu_load_probe <libsapucum.so> [library loaded first ...]
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <libsapucum.so> [library loaded first ...]\n", argv[0]);
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    if (dlopen(argv[i], RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", argv[i], dlerror());
      return 3;
    }
  }
  if (dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 4;
  }
  std::puts("loaded");
  return 0;
}
