// UTF-8/UTF-16 helpers shared by the stand-in's units.
#ifndef RFCSIM_TEXT_H
#define RFCSIM_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

#include "sapnwrfc.h"

static_assert(sizeof(SAP_UC) == sizeof(char16_t), "SAP_UC is a 16-bit unit");

namespace rfcsim {

// The one place where SDK text (SAP_UC: char16_t, or unsigned short in older
// releases) meets the stand-in's own char16_t text.
inline const char16_t* u16(const SAP_UC* text) {
  return reinterpret_cast<const char16_t*>(text);
}
inline char16_t* u16(SAP_UC* text) {
  return reinterpret_cast<char16_t*>(text);
}
inline const SAP_UC* sap_text(const char16_t* text) {
  return reinterpret_cast<const SAP_UC*>(text);
}
inline SAP_UC* sap_text(char16_t* text) {
  return reinterpret_cast<SAP_UC*>(text);
}

using u16view = std::u16string_view;

// False on malformed UTF-8; out then holds what was converted so far.
bool utf8_to_utf16(std::string_view in, std::u16string& out);
// Lone surrogates become U+FFFD.
std::string utf16_to_utf8(u16view in);
std::u16string widen_ascii(std::string_view ascii);

// Length of a zero-terminated text; 0 for null.
std::size_t length16(const char16_t* text);

u16view trim_blanks(u16view text);
u16view rtrim_blanks(u16view text);

// Copies into a fixed SDK array, truncating so that a terminating zero always fits.
void copy_fixed(char16_t* dst, std::size_t capacity, u16view src);
template <std::size_t N>
void copy_fixed(SAP_UC (&dst)[N], u16view src) {
  copy_fixed(u16(dst), N, src);
}

bool iequals_ascii(std::string_view a, std::string_view b);
std::string upper_ascii(std::string_view text);

}  // namespace rfcsim

#endif
