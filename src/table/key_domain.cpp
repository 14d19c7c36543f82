/*
 * Turns keys into numbers on a line and back, so that a row count can become the key where a range
 * of about that many rows ends. The see calls record each field's extremes, from which settle
 * derives how a text converts; number and value_at convert single values, position and key_at
 * whole keys. Row counts given to measure yield the density that cut_after divides by to get its
 * step. A cut is guessed only once every field has a value seen and some measure spans a distance.
 * A later see can shift positions, so they are computed afresh at each call.
 */
#include "table/key_domain.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "table/work_area_values.h"

namespace sap_rfc {

namespace {

// The most that the units of a text after its shared prefix count: digits
// up to 2^48 (3 units of base 65,536; 14 of base 10), exact in a long double
// with the fields after it.
constexpr long double kTextRange = 281474976710656.0L;
// The measures kept: the latest, which lie nearest the cuts being guessed.
constexpr std::size_t kMeasures = 64;

bool all_digits(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

// The caller has checked that these places exist and hold digits; nothing is checked here.
long double digits_value(std::u16string_view text, std::size_t at, std::size_t count) {
  long double value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - u'0');
  return value;
}

// Days since 1970-01-01 of a civil date, and back.
long double day_number(long double y, unsigned m, unsigned d) {
  // January and February count to the year before, so that a leap day comes last in its year. For
  // 1970-01-01 the year is 1969, era 4, yoe 369 and doy 306: 584388 + 134685 + 92 - 3 + 306 -
  // 719468 = 0.
  const long double year = m <= 2 ? y - 1 : y;
  const long double era = std::floor(year / 400);
  const long double yoe = year - era * 400;
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  return era * 146097 + yoe * 365 + std::floor(yoe / 4) - std::floor(yoe / 100) + doy - 719468;
}

struct Civil {
  long long year;
  unsigned month;
  unsigned day;
};

Civil civil_of(long long days) {
  days += 719468;
  // Division truncates towards zero, so negative days are shifted first: era is then the floor,
  // and doe stays within 0 to 146096.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Day 0 gives doe 135080, yoe 369, doy 306 and mp 10, so January,
  // and the year goes up by one to 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<long long>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

unsigned days_in_month(long long y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// YYYYMMDD, the month and day taken into their ranges.
long double date_number(std::u16string_view text) {
  const auto y = static_cast<long long>(digits_value(text, 0, 4));
  // The month is clamped before the day, because days_in_month indexes its table by it. 20230231
  // counts as 2023-02-28, and 00000000 as the first of January of year 0, so different texts may
  // share one number.
  const unsigned m = std::clamp(static_cast<unsigned>(digits_value(text, 4, 2)), 1u, 12u);
  const unsigned d = std::clamp(static_cast<unsigned>(digits_value(text, 6, 2)), 1u, days_in_month(y, m));
  return day_number(static_cast<long double>(y), m, d);
}

std::u16string zero_padded(long long value, std::size_t width) {
  std::u16string out(width, u'0');
  // Filled from the right; digits beyond the width would be lost, so callers check the range
  // first. 73 in width 4 becomes 0073.
  for (std::size_t i = width; i-- > 0; value /= 10) out[i] = static_cast<char16_t>(u'0' + value % 10);
  return out;
}

int hex_value(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return 0;
}

// A unit that a text key may hold as a character of a literal: no control,
// no surrogate, no noncharacter.
bool is_character(char16_t c) {
  return c >= 0x20 && !(c >= 0x7F && c < 0xA0) && !(c >= 0xD800 && c <= 0xDFFF) && !(c >= 0xFDD0 && c <= 0xFDEF) &&
         c < 0xFFFE;
}

}  // namespace

// The order is kept by reference and must outlive this object.
KeyDomain::KeyDomain(const KeyOrder& order) : order(order), fields(order.fields().size()) {}

void KeyDomain::see(const Key& key) {
  for (std::size_t f = 0; f < fields.size(); ++f) see_value(f, key.values[f]);
  // Settling waits until the values are recorded, since it reads only the recorded extremes, not
  // the keys. For a whole sample it therefore runs once a field, not once a key.
  for (std::size_t f = 0; f < fields.size(); ++f) settle(f);
}

void KeyDomain::see(const KeySample& keys) {
  for (std::size_t k = 0; k < keys.size(); ++k) {
    for (std::size_t f = 0; f < fields.size(); ++f) see_value(f, keys.value(k, f));
  }
  for (std::size_t f = 0; f < fields.size(); ++f) settle(f);
}

// A text's smallest and largest value by their units; any other field's by
// its number, a value that is none passed over.
void KeyDomain::see_value(std::size_t f, std::u16string_view value) {
  Field& state = fields[f];
  const KeyField& field = order.fields()[f];
  if (field.kind == KeyKind::Text && field.digits == 0) {
    // Compared unit by unit, the order in which KeyOrder sorts texts. Hex digits keep it too, as 0
    // to 9 come before A to F.
    if (!state.seen || value < state.low_text) state.low_text = value;
    if (!state.seen || value > state.high_text) state.high_text = value;
    state.shortest = state.seen ? std::min(state.shortest, value.size()) : value.size();
    state.longest = std::max(state.longest, value.size());
    // New places start with the low at its highest and the high at 0, so the first unit recorded
    // there replaces both.
    if (state.unit_low.size() < value.size()) {
      state.unit_low.resize(value.size(), 0xFFFF);
      state.unit_high.resize(value.size(), 0);
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      const unsigned code = field.hex_width != 0 ? static_cast<unsigned>(hex_value(value[i])) : value[i];
      state.unit_low[i] = std::min(state.unit_low[i], code);
      state.unit_high[i] = std::max(state.unit_high[i], code);
    }
    state.seen = true;
    return;
  }
  const std::optional<long double> n = number(f, value);
  // The field stays unseen if it gets no other value, and then no key has a position.
  if (!n) return;
  // Of texts with equal numbers the first one seen stays as the extreme, as the comparison is
  // strict.
  if (!state.seen || *n < state.low) {
    state.low = *n;
    state.low_text = value;
  }
  if (!state.seen || *n > state.high) {
    state.high = *n;
    state.high_text = value;
  }
  state.seen = true;
}

// A text's shared prefix and the units after it that count, and the numbers
// of its extremes by them.
void KeyDomain::settle(std::size_t f) {
  Field& state = fields[f];
  const KeyField& field = order.fields()[f];
  if (!state.seen || field.kind != KeyKind::Text || field.digits != 0) return;
  // The smallest and the largest text suffice: whatever sorts between them shares their common
  // prefix.
  const auto shared =
      std::mismatch(state.low_text.begin(), state.low_text.end(), state.high_text.begin(), state.high_text.end());
  state.prefix = static_cast<std::size_t>(shared.first - state.low_text.begin());
  unsigned low = 0xFFFF;
  unsigned high = 0;
  for (std::size_t i = state.prefix; i < state.longest; ++i) {
    low = std::min(low, state.unit_low[i]);
    high = std::max(high, state.unit_high[i]);
  }
  // Texts of several lengths need one more digit, 0 for the end of the text, so that AB lies
  // before ABA.
  state.padded = state.shortest < state.longest;
  // With no unit after the prefix (one value seen) low stays above high; base 1 and no units then
  // make the field's number 0.
  state.first = low > high ? 0 : low;
  state.base = low > high ? 1 : high - low + 1 + (state.padded ? 1 : 0);
  state.units = 0;
  // Units are added while the base to their count stays within kTextRange. Capitals of several
  // lengths have base 27, so 10 units count; texts that differ only further on share a number.
  for (long double range = state.base; state.prefix + state.units < state.longest && range <= kTextRange;
       range *= state.base) {
    ++state.units;
  }
  // Last, because text_number reads the prefix, first, base, units and padded set above. It
  // returns a value on every path, so the result can be dereferenced.
  state.low = *text_number(state, field, state.low_text);
  state.high = *text_number(state, field, state.high_text);
}

std::optional<long double> KeyDomain::text_number(const Field& state, const KeyField& field,
                                                  std::u16string_view value) const {
  const long double base = state.base;
  const std::u16string_view prefix = std::u16string_view(state.low_text).substr(0, state.prefix);
  // A value shorter than the prefix compares below it and so takes the line's low end.
  const std::u16string_view own = value.substr(0, state.prefix);
  // Outside the prefix: at the line's end on its side.
  if (own != prefix) return own < prefix ? 0 : std::pow(base, static_cast<long double>(state.units)) - 1;
  long double out = 0;
  for (std::size_t i = state.prefix; i < state.prefix + state.units; ++i) {
    long double digit = 0;
    if (i < value.size()) {
      const unsigned code = field.hex_width != 0 ? static_cast<unsigned>(hex_value(value[i])) : value[i];
      // A unit outside those seen goes to the nearest edge: with 0 to 9 seen in texts of one
      // length, an A counts as 9. This keeps each digit below the base, so it cannot spill into
      // the place before it.
      digit =
          std::clamp<long double>(static_cast<long double>(code) - state.first + (state.padded ? 1 : 0), 0, base - 1);
    }
    out = out * base + digit;
  }
  return out;
}

std::optional<long double> KeyDomain::number(std::size_t f, std::u16string_view value) const {
  const KeyField& field = order.fields()[f];
  if (field.kind == KeyKind::Number) {
    Int128 scaled = 0;
    if (parse_decimal(value, 38, field.decimals, scaled) != Parsed::Value) return std::nullopt;
    return static_cast<long double>(scaled);
  }
  if (field.digits == 0) {
    // Before the first value there is no prefix or base to convert by.
    if (!fields[f].seen) return std::nullopt;
    return text_number(fields[f], field, value);
  }
  // The length is checked here because the date and time branches read fixed places.
  if (value.size() != field.digits || !all_digits(value)) return std::nullopt;
  if (field.calendar == KeyCalendar::Date && field.digits == 8) return date_number(value);
  if (field.calendar == KeyCalendar::Time && field.digits == 6) {
    // Minutes and seconds are capped at 59, so 123075 counts as 12:30:59, or 45059. Hours are not
    // capped: 240000 gives 86400, a number that value_at turns down.
    return digits_value(value, 0, 2) * 3600 + std::min<long double>(digits_value(value, 2, 2), 59) * 60 +
           std::min<long double>(digits_value(value, 4, 2), 59);
  }
  return digits_value(value, 0, value.size());
}

std::optional<std::u16string> KeyDomain::text_at(const Field& state, const KeyField& field, long double number) const {
  const bool hex = field.hex_width != 0;
  const long double base = state.base;
  // The leading field may go past the largest text seen, but only as far as the counted units
  // reach with the prefix unchanged.
  if (number < 0 || number >= std::pow(base, static_cast<long double>(state.units))) return std::nullopt;
  std::vector<unsigned> digits(state.units, 0);
  // Digits come off from the last place on: 407 in base 10 gives 7, then 0, then 4.
  for (std::size_t i = state.units; i-- > 0;) {
    const long double rest = std::floor(number / base);
    digits[i] = static_cast<unsigned>(number - rest * base);
    number = rest;
  }
  std::u16string out = state.low_text.substr(0, state.prefix);
  for (unsigned digit : digits) {
    // Digit 0 of texts of several lengths: the text ends here.
    if (state.padded && digit == 0) break;
    // Undoes the offset of text_number. With padded texts whose first unit is 0, the digits 5, 0,
    // 3 give just the text 4: the end mark drops what follows, so several numbers can give one
    // text.
    const unsigned code = digit + state.first - (state.padded ? 1 : 0);
    out += hex ? static_cast<char16_t>(code < 10 ? u'0' + code : u'A' + code - 10) : static_cast<char16_t>(code);
  }
  if (hex) {
    // KeyOrder takes a RAW prefix only in whole bytes, so the places that do not count are filled
    // with zeros up to an even length.
    if (out.size() < state.longest) out.resize(state.longest, u'0');
    if (out.size() % 2 != 0) out += u'0';
    return out;
  }
  // The span between the smallest and largest unit seen may include units that are no characters.
  // A blank at the end is refused too, while an empty text passes.
  if (!std::all_of(out.begin(), out.end(), is_character) || (!out.empty() && out.back() == u' ')) return std::nullopt;
  return out;
}

std::optional<std::u16string> KeyDomain::value_at(std::size_t f, long double n) const {
  const KeyField& field = order.fields()[f];
  const Field& state = fields[f];
  n = std::floor(n);
  if (field.kind == KeyKind::Number) {
    // Both limits at 0 mean that the field's range is not known; then only numbers between the
    // extremes seen are given back.
    const bool known = field.lowest != 0 || field.highest != 0;
    if (n < (known ? field.lowest : state.low) || n > (known ? field.highest : state.high)) return std::nullopt;
    const auto scaled = static_cast<Int128>(n);
    const std::string text = (scaled < 0 ? "-" : "") + decimal_text(scaled < 0 ? -scaled : scaled, field.decimals);
    return std::u16string(text.begin(), text.end());
  }
  if (field.digits == 0) return text_at(state, field, n);
  if (field.calendar == KeyCalendar::Date && field.digits == 8) {
    const Civil date = civil_of(static_cast<long long>(n));
    // A year must fit the four digits of the text; 2024-02-29 is built as 20240000 + 200 + 29.
    if (date.year < 0 || date.year > 9999) return std::nullopt;
    return zero_padded(date.year * 10000 + date.month * 100 + date.day, 8);
  }
  if (field.calendar == KeyCalendar::Time && field.digits == 6) {
    // 86399 is the last second of a day: 23, 59 and 59 make 235959.
    if (n < 0 || n > 86399) return std::nullopt;
    const auto s = static_cast<long long>(n);
    return zero_padded(s / 3600 * 10000 + s / 60 % 60 * 100 + s % 60, 6);
  }
  // A long long holds any number of 18 digits. Longer digit fields still have positions, but no
  // value can be made from a number.
  if (n < 0 || n >= std::pow(10.0L, static_cast<long double>(field.digits)) || field.digits > 18) return std::nullopt;
  return zero_padded(static_cast<long long>(n), field.digits);
}

// The first field whose values seen vary; the last when none does.
std::size_t KeyDomain::leading() const {
  // Callers make sure that there is a field, or the fallback below would wrap around. The answer
  // can move to an earlier field once see finds a second value there.
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (fields[f].high > fields[f].low) return f;
  }
  return fields.size() - 1;
}

std::optional<long double> KeyDomain::position(const Key& key) const {
  if (fields.empty() || !std::all_of(fields.begin(), fields.end(), [](const Field& f) { return f.seen; })) {
    return std::nullopt;
  }
  const std::size_t top = leading();
  long double out = 0;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    const std::optional<long double> n = number(f, key.values[f]);
    if (!n) return std::nullopt;
    if (f < top) {
      // Compared as text, so another spelling of the same number has no position either.
      if (key.values[f] != fields[f].low_text) return std::nullopt;
      continue;
    }
    const long double span = fields[f].high - fields[f].low + 1;
    // Only the leading digit may leave its span; the others are clamped so that they cannot carry
    // into the field before. With 5 to 7 and 1 to 100 seen, the key (9, 250) gives 4 * 100 + 99 =
    // 499.
    const long double digit = f == top ? *n - fields[f].low : std::clamp(*n - fields[f].low, 0.0L, span - 1);
    out = f == top ? digit : out * span + digit;
  }
  return out;
}

std::optional<Key> KeyDomain::key_at(long double at) const {
  if (fields.empty() || !std::all_of(fields.begin(), fields.end(), [](const Field& f) { return f.seen; })) {
    return std::nullopt;
  }
  const std::size_t top = leading();
  // The weight of each field from the leading one on: the product of the spans after it.
  std::vector<long double> weight(fields.size(), 1);
  // Spans of 3, 10 and 100 give the weights 1000, 100 and 1.
  for (std::size_t f = fields.size() - 1; f-- > top;)
    weight[f] = weight[f + 1] * (fields[f + 1].high - fields[f + 1].low + 1);
  std::vector<std::u16string> values;
  long double rest = std::floor(at);
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (f < top) {
      values.push_back(fields[f].low_text);
      continue;
    }
    const long double span = fields[f].high - fields[f].low + 1;
    // With 5 to 7 and 1 to 100 seen, position 499 gives digit 4 and rest 99, the key (9, 100). The
    // clamp below only catches rounding, as the rest is already smaller than the weight before.
    long double digit = std::floor(rest / weight[f]);
    if (f > top) digit = std::clamp(digit, 0.0L, span - 1);
    rest -= digit * weight[f];
    std::optional<std::u16string> value = value_at(f, fields[f].low + digit);
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  Key key = order.key(std::move(values));
  // A key that cannot be written as a condition is of no use as a cut.
  if (!order.can_bound(key)) return std::nullopt;
  return key;
}

void KeyDomain::measure(const Key& low, const Key& high, std::int64_t rows) {
  // Keys are stored rather than positions, because a later see may change prefixes, bases and
  // spans; density_near converts them again each time.
  measures.push_back({low, high, rows});
  if (measures.size() > kMeasures) measures.pop_front();
}

// Rows per unit of position over the measures nearest `at`, as many as hold
// `rows` rows together; none when they span nothing or hold no row.
std::optional<long double> KeyDomain::density_near(long double at, double rows) const {
  struct Near {
    long double distance;
    long double span;
    std::int64_t rows;
  };
  std::vector<Near> near;
  for (const Measure& m : measures) {
    const std::optional<long double> low = position(m.low);
    const std::optional<long double> high = position(m.high);
    // A measure whose ends have no position, or fall on the same one, says nothing about distance.
    if (!low || !high || *high <= *low) continue;
    // The distance is 0 when the position lies within the measure, its ends included.
    const long double distance = at < *low ? *low - at : (at > *high ? at - *high : 0);
    near.push_back({distance, *high - *low, m.rows});
  }
  std::stable_sort(near.begin(), near.end(), [](const Near& a, const Near& b) { return a.distance < b.distance; });
  long double span = 0;
  std::int64_t counted = 0;
  for (const Near& n : near) {
    // Rows and spans are summed before dividing, so long measures weigh more and empty ones thin
    // the density. For 800 rows wanted, 500 rows over 1000 positions and then 400 over 200 give
    // 900 / 1200 = 0.75.
    span += n.span;
    counted += n.rows;
    if (static_cast<double>(counted) >= rows) break;
  }
  if (span <= 0 || counted == 0) return std::nullopt;
  return static_cast<long double>(counted) / span;
}

std::optional<Key> KeyDomain::cut_after(const Key& from, double rows) const {
  const std::optional<long double> at = position(from);
  if (!at) return std::nullopt;
  const std::optional<long double> density = density_near(*at, rows);
  if (!density) return std::nullopt;
  // At least one position ahead, however dense the rows. 800 rows at a density of 0.75 give a step
  // of 1066.
  const long double step = std::max(1.0L, std::floor(static_cast<long double>(rows) / *density));
  std::optional<Key> cut = key_at(*at + step);
  // Clamped digits, uncounted units and shortened texts can bring the key back to from or before
  // it. Callers rely on a cut lying after from, so that the piece before it is not empty.
  if (!cut || !order.before(from, *cut)) return std::nullopt;
  return cut;
}

// The last text field at or before the leading one with a field after it:
// one whose values lead the key's.
std::optional<std::size_t> KeyDomain::value_text() const {
  if (fields.size() < 2) return std::nullopt;
  // Starting no later than the last field but one guarantees a field after the text, on which
  // value_end and key_in_value build. Digit fields and RAW prefixes are passed over.
  for (std::size_t f = std::min(leading(), fields.size() - 2) + 1; f-- > 0;) {
    const KeyField& field = order.fields()[f];
    if (field.kind == KeyKind::Text && field.digits == 0 && field.hex_width == 0) return f;
  }
  return std::nullopt;
}

// The smallest key after every key with from's values up to the text field:
// that text with its last unit the next one, the fields after it at their
// smallest values seen. None for an empty text or one that ends in the last
// character.
std::optional<Key> KeyDomain::value_end(const Key& from, std::size_t text) const {
  std::u16string next = from.values[text];
  // The next unit need not occur in the table: AZ gives A followed by the bracket after Z. For a
  // last unit of 0xFFFF the cast wraps to 0, which is refused as a control.
  if (next.empty() || !is_character(static_cast<char16_t>(next.back() + 1))) return std::nullopt;
  next.back() = static_cast<char16_t>(next.back() + 1);
  std::vector<std::u16string> values(from.values.begin(), from.values.begin() + static_cast<std::ptrdiff_t>(text));
  values.push_back(std::move(next));
  for (std::size_t f = text + 1; f < fields.size(); ++f) values.push_back(fields[f].low_text);
  Key key = order.key(std::move(values));
  if (!order.can_bound(key) || !order.before(from, key)) return std::nullopt;
  return key;
}

// The key `step` positions after `from` with from's values up to the text
// field, the field after it leading (beyond the values seen); none past its values.
std::optional<Key> KeyDomain::key_in_value(const Key& from, std::size_t text, long double step) const {
  // The same weights as in key_at, but with the field after the text in the leading role.
  std::vector<long double> weight(fields.size(), 1);
  for (std::size_t f = fields.size() - 1; f-- > text + 1;)
    weight[f] = weight[f + 1] * (fields[f + 1].high - fields[f + 1].low + 1);
  long double at = 0;
  for (std::size_t f = text + 1; f < fields.size(); ++f) {
    const std::optional<long double> n = number(f, from.values[f]);
    if (!n) return std::nullopt;
    const long double span = fields[f].high - fields[f].low + 1;
    at = f == text + 1 ? *n - fields[f].low : at * span + std::clamp(*n - fields[f].low, 0.0L, span - 1);
  }
  // With 10 to 19 and 0 to 99 seen after the text, from (17, 40) and a step of 500: 740 + 500 =
  // 1240, digit 12 and rest 40, so the key ends in (22, 40), past the 19 seen.
  long double rest = std::floor(at + step);
  std::vector<std::u16string> values(from.values.begin(), from.values.begin() + static_cast<std::ptrdiff_t>(text + 1));
  for (std::size_t f = text + 1; f < fields.size(); ++f) {
    long double digit = std::floor(rest / weight[f]);
    if (f > text + 1) digit = std::clamp(digit, 0.0L, fields[f].high - fields[f].low);
    rest -= digit * weight[f];
    std::optional<std::u16string> value = value_at(f, fields[f].low + digit);
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  Key key = order.key(std::move(values));
  if (!order.can_bound(key) || !order.before(from, key)) return std::nullopt;
  return key;
}

std::optional<KeyDomain::Cut> KeyDomain::cut_in_value(const Key& from, double rows) const {
  std::optional<Key> cut = cut_after(from, rows);
  // Moves the cut out, so each use is a return and nothing reads the cut afterwards.
  const auto plain = [&]() -> std::optional<Cut> {
    if (!cut) return std::nullopt;
    return Cut{std::move(*cut), false};
  };
  const std::optional<std::size_t> text = value_text();
  const std::optional<long double> at = position(from);
  const std::optional<long double> density = at ? density_near(*at, rows) : std::nullopt;
  if (!text || !density) return plain();
  const auto same = [&](const Key& key) {
    return std::equal(from.values.begin(), from.values.begin() + static_cast<std::ptrdiff_t>(*text + 1),
                      key.values.begin());
  };
  // The guess stays within from's value of the text, so there is no value's end to respect.
  if (cut && same(*cut)) return plain();
  const long double step = std::max(1.0L, std::floor(static_cast<long double>(rows) / *density));
  // With spans of 10 and 100 after the text, one unit of it is 1000 positions: a step of 3000
  // keeps the plain guess, a step of 400 goes on to the tries below.
  if (cut && *text == leading()) {
    long double unit = 1;  // positions per unit of the text's last place
    for (std::size_t f = *text + 1; f < fields.size(); ++f) unit *= fields[f].high - fields[f].low + 1;
    if (step > unit) return plain();
  }
  // The field after the text may hold values past those seen for this one.
  if (std::optional<Key> within = key_in_value(from, *text, step)) return Cut{std::move(*within), false};
  std::optional<Key> end = value_end(from, *text);
  // A plain guess that falls before the value's end is the nearer cut and is kept.
  if (!end || (cut && order.before(*cut, *end))) return plain();
  // The flag makes RangeQueue read one key past this cut to find the text's next value, instead of
  // guessing on from it.
  return Cut{std::move(*end), true};
}

std::optional<Key> KeyDomain::carry(const Key& from) const {
  if (fields.empty() || !std::all_of(fields.begin(), fields.end(), [](const Field& f) { return f.seen; })) {
    return std::nullopt;
  }
  const std::size_t top = leading();
  // A text has no next value that could be computed, unlike a number, a date or a run of digits.
  if (top == 0 || order.fields()[top - 1].kind == KeyKind::Text && order.fields()[top - 1].digits == 0) {
    return std::nullopt;
  }
  const std::optional<long double> before = number(top - 1, from.values[top - 1]);
  if (!before) return std::nullopt;
  // Calendar fields step by their calendar: 20240229 is followed by 20240301. A number field of
  // unknown range has no value past its largest seen, so it gives none.
  std::optional<std::u16string> next = value_at(top - 1, *before + 1);
  if (!next) return std::nullopt;
  std::vector<std::u16string> values(from.values.begin(), from.values.begin() + static_cast<std::ptrdiff_t>(top - 1));
  values.push_back(std::move(*next));
  // Once the caller passes this key to see, the field before has two values and becomes the
  // leading one.
  for (std::size_t f = top; f < fields.size(); ++f) values.push_back(fields[f].low_text);
  Key key = order.key(std::move(values));
  if (!order.can_bound(key) || !order.before(from, key)) return std::nullopt;
  return key;
}

}  // namespace sap_rfc
