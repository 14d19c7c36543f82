/*
 * Converts text between the SDK's UTF-16 units and the module's UTF-8, and turns SDK enumeration
 * values into names. Reading SDK text starts with a strict conversion that stops at an unpaired
 * surrogate; when that happens, a second conversion from the start spells such units as escapes.
 * Both advance through code_point_at and so agree on what a pair is. Malformed UTF-8 going the
 * other way throws. The conversion loops write through bare pointers without checking for room, so
 * the sizes reserved for them are part of the contract.
 */
#include "sdk/utils.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

namespace utils {

namespace {

// Both throws in to_u16string carry this text, which the header promises to callers.
constexpr const char* kMalformedUtf8 = "wstring_convert::from_bytes";

bool is_high_surrogate(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(std::uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}
bool is_blank(std::uint32_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Reads on until a zero unit, so the text must be terminated and not null; fromSAPUC tests for
// null before it comes here.
std::size_t sap_length(const SAP_UC* text) {
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Writes one to four bytes and returns the position after them. U+20AC takes the three-byte
// branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC. A surrogate would be encoded like
// any other value below 0x10000, so callers test the unit count from code_point_at first.
char* put_utf8(char* dst, std::uint32_t c) {
  if (c < 0x80) {
    *dst++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *dst++ = static_cast<char>(0xC0 | (c >> 6));
    *dst++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *dst++ = static_cast<char>(0xE0 | (c >> 12));
    *dst++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *dst++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *dst++ = static_cast<char>(0xF0 | (c >> 18));
    *dst++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *dst++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *dst++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return dst;
}

char* put_escape(char* dst, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  *dst++ = '\\';
  *dst++ = 'u';
  *dst++ = kHex[(unit >> 12) & 0xF];
  *dst++ = kHex[(unit >> 8) & 0xF];
  *dst++ = kHex[(unit >> 4) & 0xF];
  *dst++ = kHex[unit & 0xF];
  return dst;
}

// Units [i, length): the code point at i and how many units it takes; 0
// units for an unpaired surrogate.
std::uint32_t code_point_at(const SAP_UC* text, std::size_t i, std::size_t length, std::size_t& units) {
  // The cast to 16 unsigned bits keeps a unit from 0x8000 up from being sign-extended, whatever
  // type SAP_UC is.
  const std::uint32_t c = static_cast<std::uint16_t>(text[i]);
  units = 1;
  if (is_high_surrogate(c) && i + 1 < length) {
    const std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
    if (is_low_surrogate(low)) {
      units = 2;
      // Each half carries ten bits. For D83D DE00 that is 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  // A high unit gets here without a low one behind it, a low unit without a high one before it.
  // The raw unit is still returned, since the escaping conversion prints it.
  if (is_high_surrogate(c) || is_low_surrogate(c)) units = 0;
  return c;
}

// Expected second-byte range of a UTF-8 lead byte, or count 0 when the byte
// cannot begin a sequence. The narrow ranges after E0, ED, F0 and F4 reject
// overlong forms, encoded surrogates and values above U+10FFFF.
struct Lead {
  // Length of the whole sequence, lead byte included. The range below holds for the second byte
  // alone; later bytes are checked against 80 to BF.
  int count;
  unsigned char low;
  unsigned char high;
};

Lead classify(unsigned char b) {
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  // Has to stand before the E1 to EF test, which also covers ED and would let encoded surrogates
  // through.
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

// On failure `written` is not set and `out` may already hold the bytes of the units before the bad
// one, so a caller must discard them and convert again from the start.
bool writeUtf8(char* out, const SAP_UC* text, std::size_t length, std::size_t& written) {
  char* dst = out;
  std::size_t i = 0;
  // A leading run of ASCII is copied without decoding. The loop below takes over at the first
  // other unit and also handles ASCII that comes after it.
  for (; i < length && static_cast<std::uint16_t>(text[i]) < 0x80; ++i) *dst++ = static_cast<char>(text[i]);
  while (i < length) {
    std::size_t units = 0;
    const std::uint32_t c = code_point_at(text, i, length, units);
    if (units == 0) return false;
    dst = put_utf8(dst, c);
    i += units;
  }
  written = static_cast<std::size_t>(dst - out);
  return true;
}

std::size_t writeUtf8Escaping(char* out, const SAP_UC* text, std::size_t length) {
  char* dst = out;
  for (std::size_t i = 0; i < length;) {
    std::size_t units = 0;
    const std::uint32_t c = code_point_at(text, i, length, units);
    if (units == 0) {
      dst = put_escape(dst, c);
      // Skips just the unpaired unit, so a valid character right behind it is still converted
      // normally.
      ++i;
    } else {
      dst = put_utf8(dst, c);
      i += units;
    }
  }
  return static_cast<std::size_t>(dst - out);
}

namespace {

std::string convert(const SAP_UC* text, std::size_t length) {
  // A high surrogate in the last place is half of a character cut by a
  // fixed-length field.
  if (length > 0 && is_high_surrogate(static_cast<std::uint16_t>(text[length - 1]))) --length;
  // Three bytes per unit is enough: a single unit needs at most three, and a pair needs four for
  // its two units.
  std::string out(3 * length, '\0');
  std::size_t written = 0;
  if (!writeUtf8(out.data(), text, length, written)) {
    out.resize(6 * length);
    written = writeUtf8Escaping(out.data(), text, length);
  }
  // Cuts the worst-case buffer down to the bytes really written; "abc" reserves 9 and keeps 3.
  out.resize(written);
  return out;
}

}  // namespace

std::string fromSAPUC(const SAP_UC* text) {
  return text == nullptr ? std::string() : convert(text, sap_length(text));
}

std::string rtrim_sapstring(const SAP_UC* text) {
  return rtrim(fromSAPUC(text));
}

std::u16string to_u16string(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t length = text.size();
  // One unit per input byte is an upper bound: sequences of one to three bytes give one unit, and
  // four bytes give two. The excess is cut at the end.
  std::u16string out(length, u'\0');
  char16_t* dst = out.data();
  std::size_t i = 0;
  while (i < length) {
    const unsigned char b = bytes[i];
    if (b < 0x80) {
      *dst++ = b;
      ++i;
      continue;
    }
    const Lead lead = classify(b);
    // The length test comes before the loop that reads the following bytes, so bytes[i + k] stays
    // inside the text.
    if (lead.count == 0 || i + static_cast<std::size_t>(lead.count) > length) throw std::range_error(kMalformedUtf8);
    // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
    // E2 82 AC starts with 2, then grows to 0x82 and 0x20AC.
    std::uint32_t c = b & (0xFF >> (lead.count + 1));
    for (int k = 1; k < lead.count; ++k) {
      const unsigned char next = bytes[i + k];
      const unsigned char low = k == 1 ? lead.low : 0x80;
      const unsigned char high = k == 1 ? lead.high : 0xBF;
      if (next < low || next > high) throw std::range_error(kMalformedUtf8);
      c = (c << 6) | (next & 0x3F);
    }
    i += static_cast<std::size_t>(lead.count);
    if (c >= 0x10000) {
      // What remains fits in 20 bits, ten for each half: 0x1F600 leaves 0xF600, which splits into
      // D83D and DE00.
      c -= 0x10000;
      *dst++ = static_cast<char16_t>(0xD800 + (c >> 10));
      *dst++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      *dst++ = static_cast<char16_t>(c);
    }
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  return out;
}

// from_chars skips no blanks itself, hence the loop. It stops at the first non-digit, so "12ab"
// gives 12. Without a leading digit, or when the number overflows, it leaves the value at 0.
unsigned number_of(const std::string& text) {
  unsigned value = 0;
  const char* begin = text.data();
  while (begin < text.data() + text.size() && *begin == ' ') ++begin;
  std::from_chars(begin, text.data() + text.size(), value);
  return value;
}

// Goes by spelling, not sound, and an empty word gives "a " alone.
std::string with_article(const std::string& word) {
  const bool vowel = !word.empty() && std::string_view("AEIOUaeiou").find(word.front()) != std::string_view::npos;
  return (vowel ? "an " : "a ") + word;
}

// Bytes of a multi-byte UTF-8 character are 0x80 or above and never match a blank, so no character
// is cut in half.
std::string rtrim(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && is_blank(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(0, end);
}

// type_text in values.cpp strips the "RFCTYPE_" prefix from these names for its messages, so a new
// entry should carry it too.
std::string rfcTypeToString(RFCTYPE type) {
  // By value, not by the header's enumerators: releases declare different sets.
  switch (static_cast<unsigned>(type)) {
    case 0: return "RFCTYPE_CHAR";
    case 1: return "RFCTYPE_DATE";
    case 2: return "RFCTYPE_BCD";
    case 3: return "RFCTYPE_TIME";
    case 4: return "RFCTYPE_BYTE";
    case 5: return "RFCTYPE_TABLE";
    case 6: return "RFCTYPE_NUM";
    case 7: return "RFCTYPE_FLOAT";
    case 8: return "RFCTYPE_INT";
    case 9: return "RFCTYPE_INT2";
    case 10: return "RFCTYPE_INT1";
    case 14: return "RFCTYPE_NULL";
    case 16: return "RFCTYPE_ABAPOBJECT";
    case 17: return "RFCTYPE_STRUCTURE";
    case 23: return "RFCTYPE_DECF16";
    case 24: return "RFCTYPE_DECF34";
    case 28: return "RFCTYPE_XMLDATA";
    case 29: return "RFCTYPE_STRING";
    case 30: return "RFCTYPE_XSTRING";
    case 31: return "RFCTYPE_INT8";
    case 32: return "RFCTYPE_UTCLONG";
    case 33: return "RFCTYPE_UTCSECOND";
    case 34: return "RFCTYPE_UTCMINUTE";
    case 35: return "RFCTYPE_DTDAY";
    case 36: return "RFCTYPE_DTWEEK";
    case 37: return "RFCTYPE_DTMONTH";
    case 38: return "RFCTYPE_TSECOND";
    case 39: return "RFCTYPE_TMINUTE";
    case 40: return "RFCTYPE_CDAY";
    case 41: return "RFCTYPE_BOX";
    case 42: return "RFCTYPE_GENERIC_BOX";
    default: return "UNKNOWN";
  }
}

// CHANGING is 3, the bits of IMPORT and EXPORT together, so the value is compared whole rather
// than bit by bit.
std::string rfcDirectionToString(RFC_DIRECTION direction) {
  switch (static_cast<unsigned>(direction)) {
    case 1: return "IMPORT";
    case 2: return "EXPORT";
    case 3: return "CHANGING";
    case 7: return "TABLES";
    default: return "UNKNOWN";
  }
}

// The stand-in SDK keeps these names too, for the key of its records. Each
// keeps its own: this module is also built against the real SDK, which does
// not have the stand-in's table, and the stand-in takes nothing from the
// module it stands in for.
std::string rfcRcToString(int code) {
  // The position in the table is the code: 2 is RFC_LOGON_FAILURE. An entry inserted in the middle
  // would rename the codes behind it.
  static const char* const kNames[] = {"RFC_OK",
                                       "RFC_COMMUNICATION_FAILURE",
                                       "RFC_LOGON_FAILURE",
                                       "RFC_ABAP_RUNTIME_FAILURE",
                                       "RFC_ABAP_MESSAGE",
                                       "RFC_ABAP_EXCEPTION",
                                       "RFC_CLOSED",
                                       "RFC_CANCELED",
                                       "RFC_TIMEOUT",
                                       "RFC_MEMORY_INSUFFICIENT",
                                       "RFC_VERSION_MISMATCH",
                                       "RFC_INVALID_PROTOCOL",
                                       "RFC_SERIALIZATION_FAILURE",
                                       "RFC_INVALID_HANDLE",
                                       "RFC_RETRY",
                                       "RFC_EXTERNAL_FAILURE",
                                       "RFC_EXECUTED",
                                       "RFC_NOT_FOUND",
                                       "RFC_NOT_SUPPORTED",
                                       "RFC_ILLEGAL_STATE",
                                       "RFC_INVALID_PARAMETER",
                                       "RFC_CODEPAGE_CONVERSION_FAILURE",
                                       "RFC_CONVERSION_FAILURE",
                                       "RFC_BUFFER_TOO_SMALL",
                                       "RFC_TABLE_MOVE_BOF",
                                       "RFC_TABLE_MOVE_EOF",
                                       "RFC_START_SAPGUI_FAILURE",
                                       "RFC_ABAP_CLASS_EXCEPTION",
                                       "RFC_UNKNOWN_ERROR",
                                       "RFC_AUTHORIZATION_FAILURE"};
  if (code < 0 || static_cast<std::size_t>(code) >= sizeof kNames / sizeof kNames[0]) return "UNKNOWN";
  return kNames[code];
}

std::string rfcErrorGroupToString(int group) {
  // Indexed by group, which is numbered apart from the return codes: a logon failure is group 3
  // here but code 2 above.
  static const char* const kNames[] = {"OK",
                                       "ABAP_APPLICATION_FAILURE",
                                       "ABAP_RUNTIME_FAILURE",
                                       "LOGON_FAILURE",
                                       "COMMUNICATION_FAILURE",
                                       "EXTERNAL_RUNTIME_FAILURE",
                                       "EXTERNAL_APPLICATION_FAILURE",
                                       "EXTERNAL_AUTHORIZATION_FAILURE"};
  if (group < 0 || static_cast<std::size_t>(group) >= sizeof kNames / sizeof kNames[0]) return "UNKNOWN";
  return kNames[group];
}

// The capacity counts units, terminating zero included, and must be at least 1.
bool putText(SAP_UC* to, std::size_t capacity, std::u16string_view text) {
  std::size_t length = std::min(text.size(), capacity - 1);
  // Taken before the length may shrink for a cut pair. With room for 4, "ab" plus a surrogate pair
  // is first cut to 3 units, then to 2, and false is returned.
  const bool fits = length == text.size();
  if (!fits && length > 0 && isHighSurrogate(static_cast<SAP_UC>(text[length - 1]))) --length;
  for (std::size_t i = 0; i < length; ++i) to[i] = static_cast<SAP_UC>(text[i]);
  to[length] = 0;
  return fits;
}

}  // namespace utils
