#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <sapnwrfc.h>

static_assert(sizeof(SAP_UC) == 2, "SAP_UC must be a 16-bit UTF-16 code unit");

namespace utils {

// UTF-16 to UTF-8, up to the first zero unit. Never fails on content: an
// unpaired surrogate comes out as "\uXXXX" (that unit only); a high surrogate
// in the last place, half of a pair cut by a fixed-length field, is dropped.
// A null pointer gives the empty string.
std::string fromSAPUC(const SAP_UC* text);

// UTF-8 to UTF-16. Malformed input, a sequence cut short by the end of the
// text included, throws std::range_error("wstring_convert::from_bytes").
std::u16string to_u16string(const std::string& text);

// Drops trailing blanks: space, tab, carriage return and line feed.
// "a CURR 15,2", "an INT2": the word with its article, by its first letter.
std::string with_article(const std::string& word);

std::string rtrim(const std::string& text);

// fromSAPUC, then rtrim.
std::string rtrim_sapstring(const SAP_UC* text);

// The number that a NUMC or right-aligned text holds ("000042", "  42"); 0
// when it holds none.
unsigned number_of(const std::string& text);

// The SDK enumerators' own names; "UNKNOWN" only outside the enumeration.
std::string rfcTypeToString(RFCTYPE type);
std::string rfcDirectionToString(RFC_DIRECTION direction);
// "RFC_LOGON_FAILURE", "LOGON_FAILURE": the names of return codes and error groups.
std::string rfcRcToString(int code);
std::string rfcErrorGroupToString(int group);

// Counted UTF-16 to UTF-8 into memory the caller owns, for the readers of
// values. writeUtf8 converts `length` units into out, which has room for
// 3 x length bytes, and returns false at the first unpaired surrogate;
// writeUtf8Escaping converts them with each unpaired surrogate as "\uXXXX",
// into room for 6 x length bytes. Both give the number of bytes written.
bool writeUtf8(char* out, const SAP_UC* text, std::size_t length, std::size_t& written);
std::size_t writeUtf8Escaping(char* out, const SAP_UC* text, std::size_t length);

// Whether the unit is the first half of a surrogate pair.
inline bool isHighSurrogate(SAP_UC unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

// The one place where the module's UTF-16 strings and SDK text meet.
inline const SAP_UC* sapuc(const char16_t* text) {
  return reinterpret_cast<const SAP_UC*>(text);
}
inline const SAP_UC* sapuc(const std::u16string& text) {
  return sapuc(text.c_str());
}

// Text into a fixed SDK array (a name, an error record's field), with its
// terminating zero. Text that does not fit is cut, never inside a surrogate
// pair; false then.
bool putText(SAP_UC* to, std::size_t capacity, std::u16string_view text);
template <std::size_t N>
bool putText(SAP_UC (&to)[N], std::u16string_view text) {
  return putText(to, N, text);
}

}  // namespace utils
