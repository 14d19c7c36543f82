#include "utils.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

namespace utils {

namespace {

// Both throws in to_u16string carry this text, so a caller cannot tell a bad lead byte or cut
// sequence from a bad continuation byte.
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

// Read buffers come back padded with blanks to their full size; a run of
// four blanks is tested at once.
std::size_t without_trailing_blanks(const SAP_UC* text, std::size_t end) {
  constexpr std::uint64_t kFourBlanks = 0x0020002000200020ull;
  while (end >= 4) {
    std::uint64_t units = 0;
    std::memcpy(&units, text + end - 4, sizeof units);
    if (units != kFourBlanks) break;
    end -= 4;
  }
  while (end > 0 && is_blank(static_cast<std::uint16_t>(text[end - 1]))) --end;
  return end;
}

// Counts the units before the first zero unit, so the text must be terminated; a fixed-length
// field without a terminator needs its length passed by other means.
std::size_t sap_length(const SAP_UC* text) {
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Strict UTF-16 to UTF-8 of units [0, length) into out, which has room for
// 3 x length bytes. Returns false at the first unpaired surrogate.
bool write_utf8(char* out, const SAP_UC* text, std::size_t length, std::size_t& written) {
  char* dst = out;
  std::size_t i = 0;
  for (; i < length && static_cast<std::uint16_t>(text[i]) < 0x80; ++i) *dst++ = static_cast<char>(text[i]);
  for (; i < length; ++i) {
    std::uint32_t c = static_cast<std::uint16_t>(text[i]);
    if (c < 0x80) {
      *dst++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *dst++ = static_cast<char>(0xC0 | (c >> 6));
      *dst++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (is_high_surrogate(c)) {
      if (i + 1 == length) return false;
      const std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
      if (!is_low_surrogate(low)) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
      *dst++ = static_cast<char>(0xF0 | (c >> 18));
      *dst++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *dst++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *dst++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (is_low_surrogate(c)) {
      return false;
    } else {
      *dst++ = static_cast<char>(0xE0 | (c >> 12));
      *dst++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *dst++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  written = static_cast<std::size_t>(dst - out);
  return true;
}

// Expected second-byte range of a UTF-8 lead byte, or count 0 when the byte
// cannot begin a sequence. The narrow ranges after E0, ED, F0 and F4 reject
// overlong forms, encoded surrogates and values above U+10FFFF.
struct Lead {
  int count;
  unsigned char low;
  unsigned char high;
};

// The ED test has to come before the E1 to EF range, which contains ED and would otherwise let
// encoded surrogates through. C0, C1, continuation bytes and F5 upwards fall to the last line.
Lead classify(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

bool writeSAPUC(char* out, const SAP_UC* text, std::size_t length, bool trim, std::size_t& written) {
  // A high surrogate in the last place is dropped; what remains converts
  // strictly. The blanks trimmed off are single units, so trimming before
  // converting gives what trimming the converted text would.
  std::size_t end = length;
  if (end > 0 && is_high_surrogate(static_cast<std::uint16_t>(text[end - 1]))) --end;
  if (trim) end = without_trailing_blanks(text, end);
  return write_utf8(out, text, end, written);
}

std::size_t writeEscapedSAPUC(char* out, const SAP_UC* text, std::size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint32_t unit = static_cast<std::uint16_t>(text[i]);
    char* piece = out + 6 * i;
    piece[0] = '\\';
    piece[1] = 'u';
    piece[2] = kHex[(unit >> 12) & 0xF];
    piece[3] = kHex[(unit >> 8) & 0xF];
    piece[4] = kHex[(unit >> 4) & 0xF];
    piece[5] = kHex[unit & 0xF];
  }
  return 6 * length;
}

namespace {

void append_sap_text(std::string& out, const SAP_UC* text, std::size_t length, bool trim) {
  const std::size_t start = out.size();
  std::size_t written = 0;
  bool converted = false;
  try {
    out.resize(start + 3 * length);
    converted = writeSAPUC(&out[start], text, length, trim, written);
  } catch (const std::bad_alloc&) {
  }
  if (!converted) {
    out.resize(start + 6 * length);
    written = writeEscapedSAPUC(&out[start], text, length);
  }
  out.resize(start + written);
}

}  // namespace

std::string fromSAPUC(const SAP_UC* text) {
  std::string out;
  if (text != nullptr) append_sap_text(out, text, sap_length(text), false);
  return out;
}

std::string rtrim_sapstring(const SAP_UC* text) {
  std::string out;
  if (text != nullptr) append_sap_text(out, text, sap_length(text), true);
  return out;
}

std::u16string to_u16string(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t length = text.size();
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
    if (lead.count == 0) throw std::range_error(kMalformedUtf8);
    std::uint32_t c = b & (0xFF >> (lead.count + 1));
    bool cut_short = false;
    for (int k = 1; k < lead.count; ++k) {
      if (i + k == length) {
        cut_short = true;
        break;
      }
      const unsigned char next = bytes[i + k];
      const unsigned char low = k == 1 ? lead.low : 0x80;
      const unsigned char high = k == 1 ? lead.high : 0xBF;
      if (next < low || next > high) throw std::range_error(kMalformedUtf8);
      c = (c << 6) | (next & 0x3F);
    }
    if (cut_short) break;
    i += static_cast<std::size_t>(lead.count);
    if (c >= 0x10000) {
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

// Removes trailing spaces, tabs, carriage returns and line feeds; blank text becomes empty, and
// leading blanks stay.
std::string rtrim(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && is_blank(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(0, end);
}

std::string rfcTypeToString(RFCTYPE type) {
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
    case 17: return "RFCTYPE_STRUCTURE";
    case 29: return "RFCTYPE_STRING";
    case 30: return "RFCTYPE_XSTRING";
    default: return "UNKNOWN";
  }
}

std::string rfcDirectionToString(RFC_DIRECTION direction) {
  switch (static_cast<unsigned>(direction)) {
    case 1: return "IMPORT";
    case 2: return "EXPORT";
    case 3: return "CHANGING";
    case 7: return "TABLES";
    default: return "UNKNOWN";
  }
}

}  // namespace utils
