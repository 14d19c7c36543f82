/*
 * Converts text between UTF-8 and UTF-16 and measures, trims, copies and compares it. No function
 * keeps state, and the two converters treat bad input differently: UTF-8 input is refused as a
 * whole, while UTF-16 input is repaired and always yields a result. The trimming functions return
 * views into the caller's text, so that text must outlive them.
 */
#include "text.h"

#include <algorithm>
#include <cctype>

namespace rfcsim {

// Each turn decodes one sequence: the lead byte gives the top bits and the number of continuation
// bytes, and each of those adds six bits. E2 82 AC gives 2, then 0x82, then 0x20AC.
bool utf8_to_utf16(std::string_view in, std::u16string& out) {
  out.clear();
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    char32_t cp = 0;
    std::size_t extra = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F;
      extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F;
      extra = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07;
      extra = 3;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is refused before its missing bytes are read.
    if (i + extra >= in.size()) {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(in[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (next & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // The minimum per length refuses overlong forms: C0 80 decodes to 0, but a two-byte sequence
    // must reach 0x80.
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    // Above the 16-bit range a surrogate pair is needed: 0x1F600 leaves 0xF600, which splits into
    // D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

std::string utf16_to_utf8(u16view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::u16string widen_ascii(std::string_view ascii) {
  // Copies unit by unit without decoding, so the input must be pure ASCII.
  return std::u16string(ascii.begin(), ascii.end());
}

std::size_t length16(const char16_t* text) {
  if (text == nullptr) {
    return 0;
  }
  std::size_t n = 0;
  while (text[n] != 0) {
    ++n;
  }
  return n;
}

u16view trim_blanks(u16view text) {
  std::size_t first = 0;
  while (first < text.size() && text[first] == u' ') {
    ++first;
  }
  return rtrim_blanks(text.substr(first));
}

u16view rtrim_blanks(u16view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == u' ') {
    --end;
  }
  return text.substr(0, end);
}

void copy_fixed(char16_t* dst, std::size_t capacity, u16view src) {
  // The capacity must be at least 1, or the subtraction wraps round and nothing is truncated.
  const std::size_t n = std::min(src.size(), capacity - 1);
  std::copy_n(src.data(), n, dst);
  dst[n] = 0;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // toupper is undefined for negative values, hence the casts to unsigned char.
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace rfcsim
