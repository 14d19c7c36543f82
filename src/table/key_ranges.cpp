#include "table/key_ranges.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>

#include "table/key_domain.h"
#include "table/work_area_values.h"

namespace sap_rfc {

namespace {

__extension__ using Unsigned128 = unsigned __int128;

// The longest literal that an OPTIONS line holds with the tokens around it
// cut onto lines of their own.
constexpr std::size_t kLineWidth = 72;
// The share of a too-big range's sample that the measuring piece takes.
constexpr std::size_t kProbeShare = 32;
// What a piece of a measured range is expected to hold, of batch_rows.
constexpr double kPieceFill = 0.8;
// What a guessed piece is expected to hold once the guess before it came
// within kExactGuess of its rows: the model then fits the key (digits, days
// spread evenly), and a fuller piece saves calls.
constexpr double kExactFill = 0.95;
constexpr double kExactGuess = 0.02;
// A guessed piece that comes back with less than this share of the rows it
// was guessed to hold shows the table's end, a gap or a density that fell: the rest of its
// stretch is read as it is.
constexpr double kShortShare = 0.5;
// Keys of a sample below which its pieces of batch_rows hold too few of them
// to be cut near their size.
constexpr std::size_t kFineSample = 512;

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD, as the SDK converts it.
std::string utf8_of(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

// A value of a number field as a number with its scale; throws for none.
Int128 number_of(const KeyField& field, std::u16string_view text) {
  Int128 value = 0;
  if (parse_decimal(text, 38, field.decimals, value) != Parsed::Value) {
    throw std::invalid_argument("the key field " + field.name + " arrived as '" + utf8_of(text) +
                                "', which is no number: the table cannot be read by ranges of its key");
  }
  return value;
}

// The sign first, as Open SQL reads a number.
std::string number_text(Int128 value, unsigned decimals) {
  const std::string digits = decimal_text(value, decimals);
  return value < 0 ? "-" + digits : digits;
}

// A text as its UTF-16 units, two bytes each, most significant first, then
// the end mark 00 00, below every unit: a shorter text sorts first. Units 0
// and 1 would start like the end mark, so they take three bytes, 00 01 00 and
// 00 01 01, still in their place. A number: its value offset to be unsigned,
// 16 bytes, most significant first.
void append_field_order(std::string& order, const KeyField& field, std::u16string_view value) {
  if (field.kind == KeyKind::Text) {
    for (char16_t unit : value) {
      if (unit < 2) {
        order.append({'\0', '\1', static_cast<char>(unit)});
      } else {
        order.append({static_cast<char>(unit >> 8), static_cast<char>(unit & 0xFF)});
      }
    }
    order.append(2, '\0');
    return;
  }
  const auto biased = static_cast<Unsigned128>(number_of(field, value)) ^ (static_cast<Unsigned128>(1) << 127);
  for (int shift = 120; shift >= 0; shift -= 8) order.push_back(static_cast<char>((biased >> shift) & 0xFF));
}

}  // namespace

KeyOrder::KeyOrder(std::vector<KeyField> fields) : key_fields(std::move(fields)) {}

Key KeyOrder::key(std::vector<std::u16string> values) const {
  Key out;
  // Room for the whole form at once: a range too big makes tens of thousands of keys.
  std::size_t room = 0;
  for (std::size_t f = 0; f < key_fields.size(); ++f) {
    room += key_fields[f].kind == KeyKind::Text ? 2 * values[f].size() + 2 : 16;
  }
  out.order.reserve(room);
  for (std::size_t f = 0; f < key_fields.size(); ++f) append_field_order(out.order, key_fields[f], values[f]);
  out.values = std::move(values);
  return out;
}

bool KeyOrder::is_empty(const KeyRange& range) const {
  return range.empty || (range.low && range.high && !before(*range.low, *range.high));
}

bool KeyOrder::contains(const KeyRange& range, std::string_view order) const {
  return !range.empty && (!range.low || !(order < range.low->order)) && (!range.high || order < range.high->order);
}

std::string KeyOrder::literal(std::size_t field, const std::u16string& value) const {
  const KeyField& key_field = key_fields[field];
  if (key_field.kind == KeyKind::Number) {
    return "'" + number_text(number_of(key_field, value), key_field.decimals) + "'";
  }
  // A prefix of a RAW field means the prefix followed by zero bytes.
  if (key_field.hex_width != 0) {
    return "'" + utf8_of(value) + std::string(key_field.hex_width - std::min(key_field.hex_width, value.size()), '0') +
           "'";
  }
  // A blank value compares as the blank field; a quote is doubled.
  std::string out = "'";
  for (char c : utf8_of(value.empty() ? u" " : value)) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

namespace {

bool is_hex_digit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F');
}

// Upper-case hexadecimal, two characters a byte, no longer than the field.
bool is_hex_prefix(const std::u16string& value, std::size_t width) {
  return !value.empty() && value.size() % 2 == 0 && value.size() <= width &&
         std::all_of(value.begin(), value.end(), is_hex_digit);
}

}  // namespace

bool KeyOrder::partial() const {
  return std::any_of(key_fields.begin(), key_fields.end(), [](const KeyField& f) { return f.hex_width != 0; });
}

std::optional<Key> KeyOrder::after_prefix(const Key& key) const {
  std::vector<std::u16string> values = key.values;
  for (std::size_t f = key_fields.size(); f-- > 0;) {
    if (key_fields[f].hex_width == 0) continue;
    std::u16string& hex = values[f];
    for (std::size_t i = hex.size(); i-- > 0;) {
      if (hex[i] == u'F') {
        hex[i] = u'0';
        continue;
      }
      hex[i] = hex[i] == u'9' ? u'A' : static_cast<char16_t>(hex[i] + 1);
      return this->key(std::move(values));
    }
    return std::nullopt;  // all F: no prefix follows
  }
  return std::nullopt;
}

bool KeyOrder::can_bound(const Key& key) const {
  for (std::size_t f = 0; f < key_fields.size(); ++f) {
    const std::u16string& value = key.values[f];
    if (key_fields[f].hex_width != 0 && !is_hex_prefix(value, key_fields[f].hex_width)) return false;
    if (key_fields[f].digits != 0 &&
        (value.size() != key_fields[f].digits ||
         !std::all_of(value.begin(), value.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))) {
      return false;
    }
    std::size_t units = 0;
    for (unsigned char c : literal(f, key.values[f])) units += (c & 0xC0) != 0x80 ? (c >= 0xF0 ? 2 : 1) : 0;
    if (units > kLineWidth) return false;
  }
  return true;
}

// key >= low (lower) or key < high, from `field` on:
// F > 'v' OR ( F = 'v' AND <the same from the next field> ).
std::string KeyOrder::bound(const Key& key, std::size_t field, bool lower) const {
  const std::string& name = key_fields[field].name;
  const std::string value = literal(field, key.values[field]);
  if (field + 1 == key_fields.size()) return name + (lower ? " >= " : " < ") + value;
  return "( " + name + (lower ? " > " : " < ") + value + " OR ( " + name + " = " + value + " AND " +
         bound(key, field + 1, lower) + " ) )";
}

std::string KeyOrder::condition(const KeyRange& range) const {
  std::string out;
  if (range.low) out = bound(*range.low, 0, true);
  if (range.high) out += (out.empty() ? "" : " AND ") + bound(*range.high, 0, false);
  return out;
}

namespace {

// How one key field is packed for the rows at hand, in `bytes` bytes. A text:
// each unit plus `bias` (1 when a unit is 0, so that no unit packs as the
// zeros that pad a shorter text) in `unit_bytes` bytes, most significant
// first. A number: its distance from the smallest of the rows' values.
struct Packing {
  bool number = false;
  unsigned bias = 0;
  unsigned unit_bytes = 1;
  std::size_t bytes = 0;
  Int128 smallest = 0;
};

unsigned bytes_for(Unsigned128 largest) {
  unsigned bytes = 0;
  for (; largest != 0; largest >>= 8) ++bytes;
  return bytes;
}

void put_big_endian(unsigned char* at, Unsigned128 value, std::size_t bytes) {
  for (std::size_t i = bytes; i-- > 0; value >>= 8) at[i] = static_cast<unsigned char>(value & 0xFF);
}

// The packings of the rows' values. Numbers are parsed here for their
// range and again when packed: an array of them would cost 16 bytes a value.
std::vector<Packing> packings(const KeyOrder& order, std::size_t count, const ValueOf& value) {
  const std::vector<KeyField>& fields = order.fields();
  const std::size_t width = fields.size();
  std::vector<Packing> out(width);
  for (std::size_t k = 0; k < width; ++k) {
    Packing& packing = out[k];
    packing.number = fields[k].kind == KeyKind::Number;
    if (packing.number) {
      Int128 largest = 0;
      for (std::size_t r = 0; r < count; ++r) {
        const Int128 number = number_of(fields[k], value(r, k));
        packing.smallest = r == 0 ? number : std::min(packing.smallest, number);
        largest = r == 0 ? number : std::max(largest, number);
      }
      packing.bytes = bytes_for(static_cast<Unsigned128>(largest) - static_cast<Unsigned128>(packing.smallest));
      continue;
    }
    char16_t lowest = 0xFFFF;
    char16_t highest = 0;
    std::size_t longest = 0;
    for (std::size_t r = 0; r < count; ++r) {
      const std::u16string_view text = value(r, k);
      longest = std::max(longest, text.size());
      for (char16_t unit : text) {
        lowest = std::min(lowest, unit);
        highest = std::max(highest, unit);
      }
    }
    packing.bias = lowest == 0 ? 1 : 0;
    packing.unit_bytes = std::max(1u, bytes_for(static_cast<Unsigned128>(highest) + packing.bias));
    packing.bytes = longest * packing.unit_bytes;
  }
  return out;
}

// Each row's key in `stride` bytes, field after field; a shorter text padded with zeros.
std::vector<unsigned char> packed_keys(const KeyOrder& order, std::size_t count, const ValueOf& value,
                                       const std::vector<Packing>& packing, std::size_t stride) {
  const std::size_t width = packing.size();
  std::vector<unsigned char> out(count * stride, 0);
  for (std::size_t r = 0; r < count; ++r) {
    unsigned char* at = out.data() + r * stride;
    for (std::size_t k = 0; k < width; ++k) {
      const Packing& field = packing[k];
      if (field.number) {
        const Int128 number = number_of(order.fields()[k], value(r, k));
        put_big_endian(at, static_cast<Unsigned128>(number) - static_cast<Unsigned128>(field.smallest), field.bytes);
      } else if (field.unit_bytes == 1) {
        unsigned char* unit_at = at;
        for (char16_t unit : value(r, k)) *unit_at++ = static_cast<unsigned char>(unit + field.bias);
      } else {
        unsigned char* unit_at = at;
        for (char16_t unit : value(r, k)) {
          put_big_endian(unit_at, static_cast<Unsigned128>(unit) + field.bias, field.unit_bytes);
          unit_at += field.unit_bytes;
        }
      }
      at += field.bytes;
    }
  }
  return out;
}

// The bytes from `from` on, the first 16 as two integers.
std::uint64_t big_endian_word(const unsigned char* bytes, std::size_t from, std::size_t end) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < 8; ++i) word = (word << 8) | (from + i < end ? bytes[from + i] : 0);
  return word;
}

struct SortEntry {
  std::uint64_t first;
  std::uint64_t second;
  std::size_t row;
};

// One pass of a counting sort: `count` holds how many entries have each
// digit; the entries move to `spare` in the order of their digits, keeping
// their order within one, and the two swap.
template <typename Entry, typename Digit>
void counting_pass(std::vector<Entry>& entries, std::vector<Entry>& spare, std::size_t* count, std::size_t digits,
                   Digit digit) {
  std::size_t next = 0;
  for (std::size_t d = 0; d < digits; ++d) next += std::exchange(count[d], next);
  for (const Entry& entry : entries) spare[count[digit(entry)]++] = entry;
  entries.swap(spare);
}

// The rows of the sorted entries, and the places whose entry is `same` as the one before.
template <typename Entry, typename Same>
SortedRows rows_of(const std::vector<Entry>& entries, Same same) {
  SortedRows out;
  out.rows.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out.rows.push_back(entries[i].row);
    if (i > 0 && same(entries[i - 1], entries[i])) out.repeated.push_back(i);
  }
  return out;
}

// Byte `b` of an entry's 16, counted from the least significant.
unsigned byte_of(const SortEntry& entry, unsigned b) {
  return static_cast<unsigned>((b < 8 ? entry.second >> (8 * b) : entry.first >> (8 * (b - 8))) & 0xFF);
}

// By (first, second): a radix sort, a byte at a time from the least
// significant of the `used` most significant ones, passing over a byte that
// every entry has alike. It compares nothing, so it costs no mispredicted
// branches, which dominate a comparison sort of shuffled rows.
void radix_sort(std::vector<SortEntry>& entries, unsigned used) {
  if (entries.size() < 2) return;
  std::vector<std::array<std::size_t, 256>> counts(used);
  for (const SortEntry& entry : entries) {
    for (unsigned u = 0; u < used; ++u) ++counts[u][byte_of(entry, 16 - used + u)];
  }
  std::vector<SortEntry> sorted(entries.size());
  for (unsigned u = 0; u < used; ++u) {
    const unsigned b = 16 - used + u;
    std::array<std::size_t, 256>& count = counts[u];
    if (count[byte_of(entries.front(), b)] == entries.size()) continue;
    counting_pass(entries, sorted, count.data(), count.size(), [b](const SortEntry& e) { return byte_of(e, b); });
  }
}

// The rows in the order of their packed keys, `stride` bytes each; the bytes
// that every row has alike are skipped, the next 16 radix-sorted, and rows
// alike in those are settled by the rest.
SortedRows sorted_by_bytes(const std::vector<unsigned char>& keys, std::size_t count, std::size_t stride) {
  std::size_t shared = stride;
  for (std::size_t r = 1; r < count && shared > 0; ++r) {
    const unsigned char* row = keys.data() + r * stride;
    shared = static_cast<std::size_t>(std::mismatch(keys.data(), keys.data() + shared, row).first - keys.data());
  }
  std::vector<SortEntry> entries(count);
  for (std::size_t r = 0; r < count; ++r) {
    const unsigned char* row = keys.data() + r * stride;
    entries[r] = {big_endian_word(row, shared, stride), big_endian_word(row, shared + 8, stride), r};
  }
  const std::size_t rest_from = shared + 16;
  const std::size_t rest = stride > rest_from ? stride - rest_from : 0;
  const auto compare = [&](const SortEntry& a, const SortEntry& b) {
    if (a.first != b.first) return a.first < b.first ? -1 : 1;
    if (a.second != b.second) return a.second < b.second ? -1 : 1;
    if (rest == 0) return 0;
    return std::memcmp(keys.data() + a.row * stride + rest_from, keys.data() + b.row * stride + rest_from, rest);
  };
  radix_sort(entries, static_cast<unsigned>(std::min<std::size_t>(16, stride - shared)));
  for (auto run = entries.begin(); rest > 0 && run != entries.end();) {
    const auto end = std::find_if(run, entries.end(),
                                  [&](const SortEntry& e) { return e.first != run->first || e.second != run->second; });
    std::sort(run, end, [&](const SortEntry& a, const SortEntry& b) { return compare(a, b) < 0; });
    run = end;
  }
  return rows_of(entries, [&](const SortEntry& a, const SortEntry& b) { return compare(a, b) == 0; });
}

// Each row's packed key as one integer, when it fits 64 bits: every byte
// position that varies among the rows gives the rank of the row's byte among
// the values there, in as few bits as the ranks need, the first position
// highest. The ranks keep the order, and a range's keys vary in few places
// (digits take 10 values: 4 bits). The bits used; none when they do not fit.
std::optional<unsigned> ranked_codes(const std::vector<unsigned char>& keys, std::size_t count, std::size_t stride,
                                     std::vector<std::uint64_t>& codes) {
  std::vector<std::array<std::uint8_t, 256>> ranks(stride);
  for (auto& rank : ranks) rank.fill(0);
  for (std::size_t r = 0; r < count; ++r) {
    for (std::size_t p = 0; p < stride; ++p) ranks[p][keys[r * stride + p]] = 1;
  }
  std::vector<unsigned> bits(stride, 0);
  unsigned total = 0;
  for (std::size_t p = 0; p < stride; ++p) {
    unsigned distinct = 0;
    for (std::uint8_t& rank : ranks[p]) {
      const bool seen = rank != 0;
      rank = static_cast<std::uint8_t>(distinct);
      distinct += seen ? 1 : 0;
    }
    while ((1u << bits[p]) < distinct) ++bits[p];
    total += bits[p];
    if (total > 64) return std::nullopt;
  }
  codes.assign(count, 0);
  for (std::size_t r = 0; r < count; ++r) {
    std::uint64_t code = 0;
    for (std::size_t p = 0; p < stride; ++p) {
      if (bits[p] != 0) code = (code << bits[p]) | ranks[p][keys[r * stride + p]];
    }
    codes[r] = code;
  }
  return total;
}

// The rows by their codes of `bits` bits: a radix sort, 11 bits a pass, of
// the rows' numbers alone, in 4 bytes each: (code, row) pairs would cost
// twice the codes again, and the codes of a batch's rows lie in the cache.
SortedRows sorted_by_code(const std::vector<std::uint64_t>& codes, unsigned bits) {
  constexpr unsigned kDigitBits = 11;
  if (codes.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("read_table: too many keys");
  std::vector<std::uint32_t> rows(codes.size());
  for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = static_cast<std::uint32_t>(r);
  std::vector<std::uint32_t> sorted(rows.size());
  std::vector<std::size_t> count(std::size_t{1} << kDigitBits);
  for (unsigned shift = 0; shift < bits; shift += kDigitBits) {
    const std::uint64_t mask = (std::uint64_t{1} << kDigitBits) - 1;
    std::fill(count.begin(), count.end(), 0);
    const auto digit = [&codes, shift, mask](std::uint32_t row) { return (codes[row] >> shift) & mask; };
    for (std::uint32_t row : rows) ++count[digit(row)];
    counting_pass(rows, sorted, count.data(), count.size(), digit);
  }
  std::vector<std::uint32_t>().swap(sorted);
  SortedRows out;
  out.rows.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out.rows.push_back(rows[i]);
    if (i > 0 && codes[rows[i - 1]] == codes[rows[i]]) out.repeated.push_back(i);
  }
  return out;
}

}  // namespace

SortedRows sort_by_key(const KeyOrder& order, const std::vector<std::u16string_view>& values) {
  const std::size_t width = order.fields().size();
  const std::size_t count = width == 0 ? 0 : values.size() / width;
  return sort_by_key(order, count, [&](std::size_t row, std::size_t field) { return values[row * width + field]; });
}

SortedRows sort_by_key(const KeyOrder& order, std::size_t count, const ValueOf& value) {
  if (order.fields().empty()) count = 0;
  const std::vector<Packing> packing = packings(order, count, value);
  std::size_t stride = 0;
  for (const Packing& field : packing) stride += field.bytes;
  std::vector<unsigned char> keys = packed_keys(order, count, value, packing, stride);
  std::vector<std::uint64_t> codes;
  if (const std::optional<unsigned> bits = ranked_codes(keys, count, stride, codes)) {
    // The packed keys go before the sort's own entries are made.
    std::vector<unsigned char>().swap(keys);
    return sorted_by_code(codes, *bits);
  }
  return sorted_by_bytes(keys, count, stride);
}

std::vector<std::size_t> key_runs(const SortedRows& sorted, std::size_t most) {
  const std::size_t count = sorted.rows.size();
  std::vector<std::size_t> rank(count);
  for (std::size_t i = 0; i < count; ++i) rank[sorted.rows[i]] = i;
  // A row that sorts before the one that came before it begins a run.
  std::vector<std::size_t> run_of(count);
  std::size_t runs = count == 0 ? 0 : 1;
  for (std::size_t r = 1; r < count; ++r) {
    if (rank[r] < rank[r - 1]) ++runs;
    run_of[r] = runs - 1;
  }
  if (runs == 0 || runs > most) return {};
  // In key order each run is one stretch, never two.
  std::vector<std::size_t> starts;
  std::vector<bool> seen(runs, false);
  std::size_t place = 0;
  std::size_t next_repeated = 0;
  std::size_t previous = runs;
  for (std::size_t i = 0; i < count; ++i) {
    if (next_repeated < sorted.repeated.size() && sorted.repeated[next_repeated] == i) {
      ++next_repeated;
      continue;
    }
    const std::size_t run = run_of[sorted.rows[i]];
    if (run != previous) {
      if (seen[run]) return {};
      seen[run] = true;
      starts.push_back(place);
      previous = run;
    }
    ++place;
  }
  return starts;
}

KeySample::KeySample(const KeyOrder& order, std::vector<Key> keys) {
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) { return order.before(a, b); });
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0 && keys[i].order == keys[i - 1].order) continue;
    std::vector<std::u16string_view> values(keys[i].values.begin(), keys[i].values.end());
    append(values.data(), values.size());
  }
}

void KeySample::reserve(std::size_t keys, std::size_t per_key, std::size_t total_units) {
  units.reserve(total_units);
  ends.reserve(keys * per_key);
}

void KeySample::append(const std::u16string_view* values, std::size_t count) {
  width = count;
  for (std::size_t k = 0; k < count; ++k) {
    units.append(values[k]);
    ends.push_back(static_cast<std::uint32_t>(units.size()));
  }
}

Key KeySample::key(const KeyOrder& order, std::size_t index) const {
  std::vector<std::u16string> values;
  values.reserve(width);
  for (std::size_t k = index * width; k < (index + 1) * width; ++k) {
    const std::size_t begin = k == 0 ? 0 : ends[k - 1];
    values.push_back(units.substr(begin, ends[k] - begin));
  }
  return order.key(std::move(values));
}

KeySample KeySample::slice(std::size_t begin, std::size_t end) const {
  KeySample out;
  out.width = width;
  end = std::min(end, size());
  if (begin >= end) return out;
  const std::size_t first = begin == 0 ? 0 : ends[begin * width - 1];
  out.units = units.substr(first, ends[end * width - 1] - first);
  for (std::size_t k = begin * width; k < end * width; ++k) {
    out.ends.push_back(static_cast<std::uint32_t>(ends[k] - first));
  }
  return out;
}

void KeySample::append(const KeySample& after) {
  if (after.size() == 0) return;
  width = after.width;
  const std::size_t base = units.size();
  units += after.units;
  for (std::uint32_t end : after.ends) ends.push_back(static_cast<std::uint32_t>(base + end));
}

namespace {

// The first index from `at` on whose key can bound a range; sample.size() if none.
std::size_t usable_from(const KeyOrder& order, const KeySample& sample, std::size_t at) {
  while (at < sample.size() && !order.can_bound(sample.key(order, at))) ++at;
  return at;
}

// The keys at which to cut, about evenly through the sample's keys from
// `begin` to before `end` (all of them by default); never the first, so
// that every part leaves out a row of the whole.
std::vector<Key> cut_points(const KeyOrder& order, const KeySample& sample, std::size_t parts, std::size_t begin = 0,
                            std::size_t end = SIZE_MAX) {
  end = std::min(end, sample.size());
  std::vector<Key> cuts;
  std::size_t last = begin;
  for (std::size_t i = 1; i < parts; ++i) {
    const std::size_t at = usable_from(order, sample, std::max(last + 1, begin + i * (end - begin) / parts));
    if (at >= end) break;
    cuts.push_back(sample.key(order, at));
    last = at;
  }
  return cuts;
}

std::vector<KeyRange> ranges_between(const KeyRange& range, const std::vector<Key>& cuts) {
  std::vector<KeyRange> out;
  std::optional<Key> low = range.low;
  for (const Key& cut : cuts) {
    out.push_back({low, cut});
    low = cut;
  }
  out.push_back({low, range.high});
  return out;
}

}  // namespace

std::vector<KeyRange> cut_by_sample(const KeyOrder& order, const KeyRange& range, const KeySample& sample,
                                    std::size_t parts) {
  parts = std::max<std::size_t>(parts, 1);
  std::vector<Key> cuts = cut_points(order, sample, parts);
  // Parts the sample cannot fill are empty: cut again at the last cut.
  if (cuts.empty() && parts > 1) {
    const std::size_t first = usable_from(order, sample, 0);
    if (first == sample.size()) {
      std::vector<KeyRange> out{range};
      out.resize(parts, KeyRange{std::nullopt, std::nullopt, true});
      return out;
    }
    cuts.push_back(sample.key(order, first));
  }
  while (cuts.size() + 1 < parts) cuts.push_back(cuts.back());
  return ranges_between(range, cuts);
}

// ---- the queue ----

// The rows read so far in a measuring piece, and its ranges not yet read
// whole; the pieces it was cut into count into it and into the tallies
// around it.
struct RangeQueue::Tally {
  std::int64_t rows = 0;
  std::size_t open = 1;
  std::shared_ptr<Tally> around;
};

// A stretch cut at guesses, and its pieces: whether one came back far short.
struct RangeQueue::Guessed {
  bool short_piece = false;
  // The first key found past the end of a value of the text that leads the
  // key: the guess goes on from it, the piece from the stretch's low key on.
  std::optional<Key> found;
};

struct RangeQueue::Entry {
  enum class State { Waiting, Reading, Read, Measuring };
  std::uint64_t id = 0;
  KeyRange range;
  State state = State::Waiting;
  std::int64_t explore = 0;      // >0: read its key fields only, at most this many, to find where its rows lie
  std::int64_t skip = -1;        // >= 0: rows of one prefix, read by position from this row on
  std::shared_ptr<Tally> tally;  // of the innermost measuring piece the range lies in
  // Measuring: the rest of a range too big, cut once its first piece is read.
  std::shared_ptr<Tally> probe;
  std::size_t probe_keys = 0;
  KeySample sample;  // the rest's keys of the sample, from its low key on
  // A stretch whose rows are not known, beyond the keys seen: cut a piece at
  // a time at the key domain's guess, as the window lets a piece be read.
  bool guess = false;
  std::shared_ptr<Guessed> guessed;  // of such a stretch and its pieces
  double expected = 0;               // of a guessed piece: the rows guessed
  bool finds_value = false;          // a read of its first key, after a value of a leading text ended
  std::optional<Key> first;          // of a guessed piece from a key found: its rows lie from it on
  bool to_value_end = false;         // a guessed piece that ends where a value of a leading text does
};

RangeQueue::RangeQueue(const KeyOrder& order, KeyRange whole, std::int64_t batch_rows, std::size_t window,
                       std::size_t explore, std::int64_t most_keys)
    : order(order),
      batch_rows(std::max<std::int64_t>(batch_rows, 1)),
      window(std::max<std::size_t>(window, 1)),
      explore_count(static_cast<std::int64_t>(std::max<std::size_t>(explore, 1)) * this->batch_rows + 1),
      explore_ahead(this->window + std::max<std::size_t>(explore, 1)),
      most_keys(most_keys),
      domain(std::make_unique<KeyDomain>(order)),
      guess_fill(kPieceFill) {
  Entry entry;
  entry.id = next_id++;
  entry.range = std::move(whole);
  entries.push_back(std::move(entry));
}

RangeQueue::~RangeQueue() = default;

std::list<RangeQueue::Entry>::iterator RangeQueue::find(std::uint64_t id) {
  const auto at = std::find_if(entries.begin(), entries.end(), [id](const Entry& e) { return e.id == id; });
  if (at == entries.end()) throw std::logic_error("read_table: no range " + std::to_string(id) + " in the queue");
  return at;
}

// The entry becomes the pieces, in its place; the tallies around it count
// them. The first piece.
std::list<RangeQueue::Entry>::iterator RangeQueue::replace(std::list<Entry>::iterator at, std::vector<Entry> pieces) {
  for (Tally* tally = at->tally.get(); tally != nullptr; tally = tally->around.get()) tally->open += pieces.size() - 1;
  auto first = at;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    pieces[i].id = next_id++;
    const auto inserted = entries.insert(at, std::move(pieces[i]));
    if (i == 0) first = inserted;
  }
  entries.erase(at);
  return first;
}

// The first range waiting within the window; before it a range to explore
// that lies at most explore_ahead ranges ahead, so that the pieces it finds
// come before the readers run out, but the keys read ahead stay bounded.
std::optional<RangeQueue::Task> RangeQueue::take() {
  std::size_t busy = 0;
  std::size_t ahead = 0;
  auto chosen = entries.end();
  for (auto at = entries.begin(); at != entries.end() && busy < window; ++at) {
    if (at->state == Entry::State::Measuring && at->probe->open == 0) at = resolve(at);
    if (at->state == Entry::State::Measuring) continue;
    if (at->state == Entry::State::Waiting && at->guess && chosen == entries.end()) at = guess_piece(at);
    if (at->state == Entry::State::Waiting && at->guess) continue;
    if (at->state == Entry::State::Waiting && at->explore > 0 && ahead < explore_ahead) {
      chosen = at;
      break;
    }
    if (at->state == Entry::State::Waiting && chosen == entries.end()) chosen = at;
    if (at->state != Entry::State::Waiting) ++busy;
    if (++ahead >= explore_ahead && chosen != entries.end()) break;
  }
  if (chosen == entries.end()) return std::nullopt;
  chosen->state = Entry::State::Reading;
  const bool keys_only = chosen->explore > 0;
  return Task{chosen->id, chosen->range, keys_only, keys_only ? chosen->explore : batch_rows + 1, chosen->skip};
}

void RangeQueue::read_whole(std::uint64_t id, std::int64_t rows) {
  const auto at = find(id);
  at->state = Entry::State::Read;
  if (at->guessed && static_cast<double>(rows) < kShortShare * at->expected) {
    at->guessed->short_piece = true;
    // Its rows may end where a value of a leading text does.
    at->to_value_end = domain->led_by_text();
  }
  if (at->expected > 0) {
    const bool exact = std::abs(static_cast<double>(rows) - at->expected) <= kExactGuess * at->expected;
    guess_fill = exact ? kExactFill : kPieceFill;
  }
  // A page of rows sharing a prefix holds only some of its range's rows.
  if (at->range.low && at->skip < 0) see_rows(*at, rows);
  for (Tally* tally = at->tally.get(); tally != nullptr; tally = tally->around.get()) {
    tally->rows += rows;
    --tally->open;
  }
}

// The values seen reach as far as a range's rows: to where the density
// measured around it puts its last row, before it is measured itself (its
// own density would put that row at its end). A field's span then ends near
// its largest value, not at a piece's end past it, so that a carry into the
// field before it is guessed right. (Not its low key either: a guess past a
// field's last value holds rows only after a carry.)
void RangeQueue::see_rows(const Entry& entry, std::int64_t rows) {
  // Rows from a key found lie from it on: a measure from the piece's low key
  // would spread them over the values of the text between.
  const Key& low = entry.first ? *entry.first : *entry.range.low;
  if (rows > 0) {
    const std::optional<Key> last = domain->cut_after(low, static_cast<double>(rows - 1));
    if (last && entry.range.high && order.before(*last, *entry.range.high)) domain->see(*last);
  }
  // Where a value's rows end the model does not know (its fields after the
  // text may end before or past the values seen): no measure of them.
  if (entry.range.high && !entry.to_value_end) domain->measure(low, *entry.range.high, rows);
}

void RangeQueue::too_big(std::uint64_t id, KeySample sample, const std::vector<std::size_t>& runs) {
  const auto at = find(id);
  if (at->expected > 0) guess_fill = kPieceFill;
  if (split_shared(at, sample)) return;
  if (!runs.empty() && cut_runs(at, sample, runs)) return;
  cut_sample(at, sample, false);
}

void RangeQueue::keys_read(std::uint64_t id, KeySample keys, bool all, const std::vector<std::size_t>& runs) {
  const auto at = find(id);
  if (at->finds_value && keys.size() > 0) {
    found_value(at, keys);
    return;
  }
  if (all && keys.size() == 0) {
    read_whole(id, 0);
    return;
  }
  if (!all && split_shared(at, keys)) return;
  if (all ? cut_all(at, keys) : !runs.empty() && cut_runs(at, keys, runs)) return;
  cut_sample(at, keys, true);
}

void RangeQueue::page_read(std::uint64_t id, std::int64_t rows, bool more) {
  const auto at = find(id);
  if (more) {
    Entry next = piece(at->range, at, false);
    next.id = next_id++;
    next.skip = at->skip + batch_rows;
    for (Tally* tally = at->tally.get(); tally != nullptr; tally = tally->around.get()) ++tally->open;
    entries.insert(std::next(at), std::move(next));
  }
  read_whole(id, rows);
}

// A range too big whose rows all share one key: a prefix of a RAW field that
// more than batch_rows rows share. No condition on the key can cut between
// them, so the rows of that prefix are read by position, and what lies
// around it as any range. False when the rows have more than one key.
bool RangeQueue::split_shared(std::list<Entry>::iterator at, const KeySample& keys) {
  if (!order.partial() || keys.size() != 1) return false;
  const Key shared = keys.key(order, 0);
  if (!order.can_bound(shared)) return false;
  std::optional<Key> end = order.after_prefix(shared);
  if (!end || (at->range.high && !order.before(*end, *at->range.high))) end = at->range.high;
  std::vector<Entry> pieces;
  const KeyRange before{at->range.low, shared};
  if (!order.is_empty(before)) pieces.push_back(piece(before, at, false));
  pieces.push_back(piece({shared, end}, at, false));
  pieces.back().skip = 0;
  const KeyRange after{end, at->range.high};
  if (end && !order.is_empty(after)) pieces.push_back(piece(after, at, false));
  replace(at, std::move(pieces));
  return true;
}

RangeQueue::Entry RangeQueue::piece(const KeyRange& range, const std::list<Entry>::iterator& at, bool explore) const {
  Entry entry;
  entry.range = range;
  entry.explore = explore ? explore_count : 0;
  entry.tally = at->tally;
  return entry;
}

// All the keys of the range: pieces of at most batch_rows keys. False, the
// range left as it was, when no key can bound a piece.
bool RangeQueue::cut_all(std::list<Entry>::iterator at, const KeySample& keys) {
  const auto per_piece = static_cast<std::size_t>(batch_rows);
  const std::vector<Key> cuts = cut_points(order, keys, (keys.size() + per_piece - 1) / per_piece);
  if (cuts.empty() && keys.size() > per_piece) return false;
  std::vector<Entry> pieces;
  for (const KeyRange& range : ranges_between(at->range, cuts)) {
    if (!order.is_empty(range)) pieces.push_back(piece(range, at, false));
  }
  if (pieces.empty()) pieces.push_back(piece(at->range, at, false));
  replace(at, std::move(pieces));
  return true;
}

// Runs of the key: the keys from the first of a run to before its last are
// all the rows there, in pieces of at most batch_rows keys; what lies around
// the runs is explored. False, the range left as it was, when a run's first
// or last key cannot bound a range.
bool RangeQueue::cut_runs(std::list<Entry>::iterator at, const KeySample& keys, const std::vector<std::size_t>& runs) {
  const auto per_piece = static_cast<std::size_t>(batch_rows);
  domain->see(keys);
  std::vector<Entry> pieces;
  std::optional<Key> bound = at->range.low;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const std::size_t end = r + 1 < runs.size() ? runs[r + 1] : keys.size();
    const Key first = keys.key(order, runs[r]);
    const Key last = keys.key(order, end - 1);
    if (!order.can_bound(first) || !order.can_bound(last)) return false;
    const KeyRange gap{bound, first};
    if (!order.is_empty(gap)) pieces.push_back(stretch(gap, at));
    // A run's keys are its rows, each once, but for a prefix that rows share.
    if (!order.partial()) domain->measure(first, last, static_cast<std::int64_t>(end - 1 - runs[r]));
    // The last key of the run begins what is not known.
    std::vector<Key> cuts = cut_points(order, keys, (end - runs[r] - 1 + per_piece - 1) / per_piece, runs[r], end);
    cuts.erase(std::remove_if(cuts.begin(), cuts.end(), [&](const Key& k) { return !order.before(k, last); }),
               cuts.end());
    for (const KeyRange& range : ranges_between({first, last}, cuts)) {
      if (!order.is_empty(range)) pieces.push_back(piece(range, at, false));
    }
    bound = last;
  }
  pieces.push_back(stretch({bound, at->range.high}, at));
  if (pieces.size() == 1) return false;  // nothing learnt: the range would stay as it is
  replace(at, std::move(pieces));
  return true;
}

// A stretch around runs of the key, whose rows are not known: cut at
// guesses from its low end, where a run ends. With no low end (below the
// first run of a partitioned table) it is read as it is: the call shows the
// first rows of a partition below, a run to guess from. Guessing downwards
// instead would read pieces that wait for every range below them, and the
// rows read ahead would not stay bounded. With no high end and several
// connections (the rest of the table after a run) it is explored by keys:
// guesses run ahead on every connection, and past the table's end or the
// last value of a field each of them is a call in vain; a call of keys finds
// the end exactly, and it runs beside the rows' calls.
RangeQueue::Entry RangeQueue::stretch(const KeyRange& range, const std::list<Entry>::iterator& at) const {
  if (range.low && !range.high && window > 2) return piece(range, at, true);
  Entry entry = piece(range, at, false);
  if (range.low) {
    entry.guess = true;
    entry.guessed = std::make_shared<Guessed>();
  }
  return entry;
}

// The next piece of a stretch to guess, before the rest of it; or the
// stretch itself, once the guess reaches its end, or read as it is after a
// piece came back far short, or explored by keys (as without a model) where
// no guess can be made: nothing measured near, no key at the place.
std::list<RangeQueue::Entry>::iterator RangeQueue::guess_piece(std::list<Entry>::iterator at) {
  const double rows = guess_fill * static_cast<double>(batch_rows);
  const std::optional<Key> from = at->guessed->found         ? at->guessed->found
                                  : at->guessed->short_piece ? carry(at)
                                                             : at->range.low;
  const std::optional<KeyDomain::Cut> cut = from ? domain->cut_in_value(*from, rows) : std::nullopt;
  std::optional<Key> first = std::move(at->guessed->found);
  at->guessed->found.reset();
  at->guess = false;
  if (!cut) {
    if (!at->guessed->short_piece) {
      at->explore = explore_count;
    } else if (!from && domain->led_by_text()) {
      // Past a value of a text that leads the key, whose next value the
      // texts seen do not tell: a call of one key finds it.
      at->explore = 1;
      at->finds_value = true;
    }
    return at;
  }
  if (at->range.high && !order.before(cut->key, *at->range.high)) return at;
  // A rest of a bounded stretch that a fuller piece would take is taken
  // whole, rather than left as a small piece of its own.
  const std::optional<Key> fuller = domain->cut_after(*from, kExactFill * static_cast<double>(batch_rows));
  if (at->range.high && fuller && !order.before(*fuller, *at->range.high)) return at;
  Entry entry = piece({at->range.low, cut->key}, at, false);
  entry.id = next_id++;
  entry.guessed = at->guessed;
  // A piece to a value's end holds what is left of it, short or not.
  entry.expected = cut->ends_value ? 0 : rows;
  entry.first = std::move(first);
  entry.to_value_end = cut->ends_value;
  for (Tally* tally = at->tally.get(); tally != nullptr; tally = tally->around.get()) ++tally->open;
  at->range.low = cut->key;
  if (cut->ends_value) {
    at->explore = 1;
    at->finds_value = true;
  } else {
    at->guess = true;
  }
  return entries.insert(at, std::move(entry));
}

// A guess that came back short where the leading field of the key is not
// its first (a run showed one value of the fields before it): the values of
// the leading field for that one ended, so the guess goes on from the next
// value of the field before it, the piece from the stretch's low key on
// taking in whatever lies before that. None, the rest read as it is, when
// the model knows no such key.
std::optional<Key> RangeQueue::carry(std::list<Entry>::iterator at) {
  std::optional<Key> next = domain->carry(*at->range.low);
  if (!next || (at->range.high && !order.before(*next, *at->range.high))) return std::nullopt;
  domain->see(*next);
  at->guessed = std::make_shared<Guessed>();
  return next;
}

// The first key of a stretch past a value's end: the next value of the
// leading text, which the texts seen do not tell. The guess goes on from
// the smallest key found.
void RangeQueue::found_value(std::list<Entry>::iterator at, const KeySample& keys) {
  domain->see(keys);
  at->state = Entry::State::Waiting;
  at->explore = 0;
  at->finds_value = false;
  at->guess = true;
  at->guessed = std::make_shared<Guessed>();
  at->guessed->found = keys.key(order, 0);
}

// A sample of a range too big: a first piece that measures, the rest waits
// for it. A coarse sample of a read with all fields is first replaced by a
// larger one of key fields only.
void RangeQueue::cut_sample(std::list<Entry>::iterator at, const KeySample& sample, bool of_keys) {
  if (!of_keys && sample.size() < kFineSample && most_keys > static_cast<std::int64_t>(sample.size())) {
    at->state = Entry::State::Waiting;
    at->explore = most_keys + 1;
    return;
  }
  const std::size_t share = std::max<std::size_t>(1, sample.size() / kProbeShare);
  std::size_t probe_end = usable_from(order, sample, share);
  // Past the share no key can bound a range: a larger piece is measured instead.
  for (std::size_t i = share; probe_end >= sample.size() && i-- > 1;) {
    if (order.can_bound(sample.key(order, i))) probe_end = i;
  }
  if (probe_end >= sample.size()) {
    throw std::runtime_error("read_table: a range of more than " + std::to_string(batch_rows) +
                             " rows cannot be cut: no key of its sample but the first can bound a range (each " +
                             "literal on one OPTIONS line, the fields of digits all digits)");
  }
  Entry probe;
  const Key cut = sample.key(order, probe_end);
  probe.range = {at->range.low, cut};
  probe.tally = std::make_shared<Tally>();
  probe.tally->around = at->tally;
  Entry rest;
  rest.range = {cut, at->range.high};
  rest.state = Entry::State::Measuring;
  rest.tally = at->tally;
  rest.probe = probe.tally;
  rest.probe_keys = probe_end;
  rest.sample = sample.from(probe_end);
  std::vector<Entry> pieces;
  pieces.push_back(std::move(probe));
  pieces.push_back(std::move(rest));
  replace(at, std::move(pieces));
}

// The rest of a range, now that its first piece tells how many rows a key of
// the sample stands for: pieces expected to hold kPieceFill of batch_rows.
std::list<RangeQueue::Entry>::iterator RangeQueue::resolve(std::list<Entry>::iterator rest) {
  const double per_key = static_cast<double>(rest->probe->rows) / static_cast<double>(rest->probe_keys);
  const double expected = per_key * static_cast<double>(rest->sample.size());
  const double piece = std::max(1.0, kPieceFill * static_cast<double>(batch_rows));
  const auto parts =
      static_cast<std::size_t>(std::clamp(std::ceil(expected / piece), 1.0, static_cast<double>(rest->sample.size())));
  std::vector<Entry> pieces;
  for (KeyRange& range : ranges_between(rest->range, cut_points(order, rest->sample, parts))) {
    Entry entry;
    entry.range = std::move(range);
    entry.tally = rest->tally;
    pieces.push_back(std::move(entry));
  }
  return replace(rest, std::move(pieces));
}

std::optional<std::uint64_t> RangeQueue::pop_read() {
  if (entries.empty() || entries.front().state != Entry::State::Read) return std::nullopt;
  const std::uint64_t id = entries.front().id;
  entries.pop_front();
  return id;
}

}  // namespace sap_rfc
