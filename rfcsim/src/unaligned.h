// Values read from and written to a line's bytes, where a field's offset need
// not suit its type's alignment: through memcpy, never a cast pointer.
#ifndef RFCSIM_UNALIGNED_H
#define RFCSIM_UNALIGNED_H

#include <cstring>

namespace rfcsim {

template <typename T>
T load(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <typename T>
void store(unsigned char* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

}  // namespace rfcsim

#endif
