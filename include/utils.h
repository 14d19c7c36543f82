#pragma once

#include <cstddef>
#include <string>

#include <sapnwrfc.h>

static_assert(sizeof(SAP_UC) == 2, "SAP_UC must be a 16-bit UTF-16 code unit");

namespace utils {

// UTF-16 to UTF-8. Never fails on content: text with an unpaired surrogate
// comes back in the escape form "\uXXXX" for every unit; a high surrogate in
// the last place is dropped. A null pointer gives the empty string.
std::string fromSAPUC(const SAP_UC* text);

// UTF-8 to UTF-16. Malformed input (including overlong forms and encoded
// surrogates) throws std::range_error("wstring_convert::from_bytes"); a
// sequence cut short by the end of the text is dropped.
std::u16string to_u16string(const std::string& text);

// Drops trailing blanks: space, tab, carriage return and line feed.
std::string rtrim(const std::string& text);

// fromSAPUC, then rtrim.
std::string rtrim_sapstring(const SAP_UC* text);

std::string rfcTypeToString(RFCTYPE type);
std::string rfcDirectionToString(RFC_DIRECTION direction);

// The counted form of fromSAPUC (trim false) and rtrim_sapstring (trim true),
// for text that is not zero-terminated (read buffers), in two steps for
// callers that own the memory: writeSAPUC writes the converted text of the
// `length` units to out, which has room for 3 x length bytes, and returns
// false if the text has an unpaired surrogate; then writeEscapedSAPUC writes
// the escape form of all `length` units to out, which has room for 6 x length
// bytes. Both give the number of bytes written.
bool writeSAPUC(char* out, const SAP_UC* text, std::size_t length, bool trim, std::size_t& written);
std::size_t writeEscapedSAPUC(char* out, const SAP_UC* text, std::size_t length);

// The one place where the module's UTF-16 strings become SDK text.
inline const SAP_UC* sapuc(const char16_t* text) {
  return reinterpret_cast<const SAP_UC*>(text);
}
inline const SAP_UC* sapuc(const std::u16string& text) {
  return sapuc(text.c_str());
}

}  // namespace utils
