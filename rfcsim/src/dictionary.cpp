#include "dictionary.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <numeric>

#include "decimal.h"
#include "generated.h"
#include "text.h"
#include "unaligned.h"

namespace rfcsim {
namespace {

constexpr unsigned kMaxCharLength = 262143;
constexpr unsigned kMaxShortString = 1333;

// The columns are name, RFC type, type letter, fixed length and maximum length. Several names
// share a letter, such as SSTR and STRG with 'g', so code that treats them differently must test
// datatype, not inttype.
constexpr DictType kDictTypes[] = {
    {"CHAR", RFCTYPE_CHAR, 'C', 0, kMaxCharLength},
    {"CLNT", RFCTYPE_CHAR, 'C', 3, 3},
    {"CUKY", RFCTYPE_CHAR, 'C', 5, 5},
    {"UNIT", RFCTYPE_CHAR, 'C', 3, 3},
    {"LANG", RFCTYPE_CHAR, 'C', 1, 1},
    {"NUMC", RFCTYPE_NUM, 'N', 0, kMaxCharLength},
    {"ACCP", RFCTYPE_NUM, 'N', 6, 6},
    {"DATS", RFCTYPE_DATE, 'D', 8, 8},
    {"TIMS", RFCTYPE_TIME, 'T', 6, 6},
    {"CURR", RFCTYPE_BCD, 'P', 0, 31},
    {"QUAN", RFCTYPE_BCD, 'P', 0, 31},
    {"DEC", RFCTYPE_BCD, 'P', 0, 31},
    {"INT1", RFCTYPE_INT1, 'b', 3, 3},
    {"INT2", RFCTYPE_INT2, 's', 5, 5},
    {"INT4", RFCTYPE_INT, 'I', 10, 10},
    {"INT8", RFCTYPE_INT8, '8', 19, 19},
    {"FLTP", RFCTYPE_FLOAT, 'F', 16, 16},
    {"D16D", RFCTYPE_DECF16, 'a', 16, 16},
    {"D34D", RFCTYPE_DECF34, 'e', 34, 34},
    {"RAW", RFCTYPE_BYTE, 'X', 0, kMaxCharLength},
    {"SSTR", RFCTYPE_STRING, 'g', 0, kMaxShortString},
    {"STRG", RFCTYPE_STRING, 'g', 0, 0},
    {"RSTR", RFCTYPE_XSTRING, 'y', 0, 0},
};

// Key fields of type CLNT also take the first entry, in write_key_value.
constexpr const char16_t* kClients[] = {u"001"};
constexpr const char16_t* kLanguages[] = {u"E", u"D"};
constexpr const char16_t* kCurrencies[] = {u"EUR", u"USD", u"JPY", u"GBP", u"CHF"};
constexpr const char16_t* kUnits[] = {u"KM", u"MI"};

// The array reference lets the compiler deduce N. The field keeps a bare pointer, so the texts
// must outlive it, as the constants above do.
template <std::size_t N>
void use_cycle(DictField& field, const char16_t* const (&texts)[N]) {
  field.cycle = texts;
  field.cycle_length = N;
}

// Other types keep cycle_length at 0, which finish_fields reads as having no cycle.
void set_cycle(DictField& field) {
  if (field.datatype == "CLNT") use_cycle(field, kClients);
  if (field.datatype == "LANG") use_cycle(field, kLanguages);
  if (field.datatype == "CUKY") use_cycle(field, kCurrencies);
  if (field.datatype == "UNIT") use_cycle(field, kUnits);
}

bool is_decfloat(RFCTYPE type) {
  return type == RFCTYPE_DECF16 || type == RFCTYPE_DECF34;
}

// Comparing cannot overflow as a subtraction could.
template <typename T>
int three_way(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Decimal floating-point values are kept as their text, in the line's pool,
// the way STRING values are: the field holds slot + 1, 0 for the initial value.
void store_pool_text(const FieldDef& field, LineRef line, std::u16string text) {
  unsigned char* at = line.data + field.ucOffset;
  auto slot = load<std::uint64_t>(at);
  if (slot == 0) {
    line.pool->strings.emplace_back();
    slot = line.pool->strings.size();
    store(at, slot);
  }
  line.pool->strings[slot - 1] = std::move(text);
}

// The view points into the pool, so use it before that entry changes or the pool is cleared.
u16view decfloat_value(const FieldDef& field, ConstLine line) {
  const auto slot = load<std::uint64_t>(line.data + field.ucOffset);
  return slot == 0 ? u16view(u"0") : u16view(line.pool->strings[slot - 1]);
}

// The field is stored only after both checks pass, so a rejected text leaves it as it was. The
// whole width also goes to decfloat_text, to shape the text.
bool write_decfloat(const DictField& field, LineRef line, u16view text) {
  Decimal value;
  if (!parse_decimal(text, value)) return false;
  const bool small = field.rfc->type == RFCTYPE_DECF16;
  if (!fits_decfloat(value, small ? 16 : 34, small ? -383 : -6143, small ? 384 : 6144)) return false;
  store_pool_text(*field.rfc, line, decfloat_text(value, field.whole_width));
  return true;
}

// A BCD field has room for a digit more than an even dictionary length gives.
bool integer_digits_fit(const DictField& field, ConstLine line) {
  const std::u16string text = text_of(*field.rfc, line);
  const std::size_t start = !text.empty() && text[0] == u'-' ? 1 : 0;
  // Without a decimal point find gives npos, and min turns that into the end of the text.
  const std::size_t point = std::min(text.find(u'.'), text.size());
  // A single 0 before the point counts as no digit, so 0.50 fits a field whose length equals its
  // decimals. With length 4 and 2 decimals, 99.99 passes with two digits and 100.00 fails with
  // three, although the field's 3 bytes could hold it.
  const std::size_t digits = text.compare(start, point - start, u"0") == 0 ? 0 : point - start;
  return digits <= field.length - field.decimals;
}

// Fixed-point texts with the same number of decimals and no leading zeros.
int compare_fixed_point(u16view a, u16view b) {
  const bool a_negative = !a.empty() && a[0] == u'-';
  const bool b_negative = !b.empty() && b[0] == u'-';
  if (a_negative != b_negative) return a_negative ? -1 : 1;
  if (a_negative) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  // With equal decimals, the longer text has more integer digits and so the larger magnitude:
  // 10.25 (5 characters) beats 9.50 (4). At equal length, character order is numeric order. The
  // result is negated for two negative values.
  int magnitude = three_way(a.size(), b.size());
  if (magnitude == 0) magnitude = a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);
  return a_negative ? -magnitude : magnitude;
}

// A packed number's sign and whether it is zero, read from its nibbles:
// digits from the most significant, the sign in the last nibble. False when
// a digit's nibble is none (such a value reads as 0).
bool packed_sign(const FieldDef& def, const unsigned char* at, bool& negative) {
  bool zero = true;
  for (unsigned i = 0; i < def.length; ++i) {
    const unsigned high = at[i] >> 4;
    const unsigned low = at[i] & 0x0F;
    if (high > 9 || (i + 1 < def.length && low > 9)) return false;
    zero = zero && high == 0 && (i + 1 == def.length || low == 0);
  }
  const unsigned sign = at[def.length - 1] & 0x0F;
  negative = !zero && (sign == 0x0D || sign == 0x0B);
  return true;
}

// Packed numbers by their nibbles, as their texts compare, without writing them.
int compare_packed(const FieldDef& def, ConstLine a, ConstLine b) {
  const unsigned char* x = a.data + def.ucOffset;
  const unsigned char* y = b.data + def.ucOffset;
  bool x_negative = false;
  bool y_negative = false;
  if (!packed_sign(def, x, x_negative) || !packed_sign(def, y, y_negative)) {
    return compare_fixed_point(text_of(def, a), text_of(def, b));
  }
  if (x_negative != y_negative) return x_negative ? -1 : 1;
  int magnitude = def.length > 1 ? std::memcmp(x, y, def.length - 1) : 0;
  if (magnitude == 0) magnitude = three_way(x[def.length - 1] >> 4, y[def.length - 1] >> 4);
  magnitude = magnitude < 0 ? -1 : (magnitude > 0 ? 1 : 0);
  return x_negative ? -magnitude : magnitude;
}

// Compares whole UTF-16 units, because memcmp would go wrong on a little-endian machine: U+0100 is
// stored as 00 01 and would sort before U+0041, stored as 41 00. The count is in characters, not
// bytes.
int compare_units(const unsigned char* a, const unsigned char* b, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto x = load<char16_t>(a + 2 * i);
    const auto y = load<char16_t>(b + 2 * i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Both sides lose their trailing blanks first, so "AB " and "AB" are equal.
int compare_texts(u16view a, u16view b) {
  const int order = rtrim_blanks(a).compare(rtrim_blanks(b));
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// Expects texts from decfloat_value, which are either the initial "0" or what write_decfloat
// stored after parsing, so the parse results are not looked at.
int compare_decfloats(u16view a, u16view b) {
  Decimal x;
  Decimal y;
  parse_decimal(a, x);
  parse_decimal(b, y);
  return compare_decimal(x, y);
}

// The result fits 64 bits up to exponent 19; callers here stay at 18 or below.
std::uint64_t power_of_ten(unsigned exponent) {
  std::uint64_t value = 1;
  for (unsigned i = 0; i < exponent; ++i) value *= 10;
  return value;
}

// 0 stands for a product beyond any row number.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  // Dividing first detects the overflow before it happens. A zero operand gives 0 again, so once a
  // product is too large it stays marked through the remaining key fields.
  if (a == 0 || b == 0 || a > std::numeric_limits<std::uint64_t>::max() / b) return 0;
  return a * b;
}

// A value with more digits than the width is kept whole: 7 at width 3 gives 007, but 1234 gives
// 1234.
std::u16string zero_padded(std::uint64_t value, std::size_t width) {
  const DecimalDigits digits(value);
  std::u16string out(width > digits.view().size() ? width - digits.view().size() : 0, u'0');
  return out.append(digits.view());
}

// A posting period YYYYMM from 200001 on: one month per step, 1,200 in all.
std::u16string period(std::uint64_t month) {
  // Month 0 is 200001 and month 14 is 200103 (2000 + 14 / 12, then 14 % 12 + 1). Month 1199 is
  // 209912, and 1200 starts again at 200001.
  month %= 1200;
  return zero_padded(2000 + month / 12, 4) + zero_padded(month % 12 + 1, 2);
}

// Characters as they are, blank-filled to the field's length: no check of
// digits or the calendar. False for a text longer than the field.
bool write_raw_text(const FieldDef& field, LineRef line, u16view text) {
  const std::size_t length = field.ucLength / 2;
  if (text.size() > length) return false;
  unsigned char* at = line.data + field.ucOffset;
  for (std::size_t i = 0; i < length; ++i) {
    const char16_t unit = i < text.size() ? text[i] : u' ';
    store(at + 2 * i, unit);
  }
  return true;
}

// An SSTR key field is a STRING, whose text lives in the pool, so it has to go through write_text.
// The fixed-length fields take the units directly.
void write_chars(const FieldDef& field, LineRef line, u16view text) {
  if (field.type == RFCTYPE_STRING) {
    write_text(field, line, text);
  } else {
    write_digits_or_letters(field, line, text.data(), text.size());
  }
}

}  // namespace

// The width of the whole text and OUTPUTLEN by type letter.
void size_work_area(DictField& field) {
  switch (field.inttype) {
    case 'P': {
      // Digits, the decimal point and the sign, which comes last.
      field.whole_width = field.length + 1 + (field.decimals > 0 ? 1 : 0);
      // OUTPUTLEN adds one separator per three integer digits. Length 13 with 2 decimals gives a
      // whole width of 13 + 1 + 1 = 15 and 11 integer digits, so (11 - 1) / 3 = 3 separators and
      // an OUTPUTLEN of 18. The test for 0 keeps the unsigned subtraction from wrapping when all
      // digits are decimals.
      const unsigned integer_digits = field.length - field.decimals;
      field.outputlen = field.whole_width + (integer_digits > 0 ? (integer_digits - 1) / 3 : 0);
      return;
    }
    // Ten digits and a sign. INT2 and INT8 also count a sign, while INT1 is unsigned and needs
    // three digits only.
    case 'I': field.whole_width = field.outputlen = 11; return;
    case 's': field.whole_width = field.outputlen = 6; return;
    case 'b': field.whole_width = field.outputlen = 3; return;
    case '8': field.whole_width = field.outputlen = 20; return;
    case 'F': field.whole_width = field.outputlen = 24; return;
    case 'a': field.whole_width = field.outputlen = 24; return;
    case 'e': field.whole_width = field.outputlen = 46; return;
    // OUTPUTLEN has room for two separators in dates and times, and for one in an ACCP period
    // below.
    case 'D':
      field.whole_width = 8;
      field.outputlen = 10;
      return;
    case 'T':
      field.whole_width = 6;
      field.outputlen = 8;
      return;
    // A byte is shown as two hexadecimal digits.
    case 'X': field.whole_width = field.outputlen = 2 * field.length; return;
    case 'g': field.whole_width = field.outputlen = field.datatype == "SSTR" ? field.length : 0; return;
    case 'y': field.whole_width = field.outputlen = 0; return;
    default:
      field.whole_width = field.length;
      field.outputlen = field.datatype == "ACCP" ? 7 : field.length;
      return;
  }
}

// A DEC field of length 5 with 2 decimals gets 5 characters in the Dictionary layout and 7 in the
// Whole one, enough for 123.45-.
unsigned work_area_width(const DictField& field, WorkAreaLayout layout) {
  if (field.is_string()) return 0;
  return layout == WorkAreaLayout::Whole ? field.whole_width : field.length;
}

bool DictField::is_character_like() const {
  return inttype == 'C' || inttype == 'N' || inttype == 'D' || inttype == 'T';
}

// The match is exact, including case. The result points into the constant table, so nobody has to
// free it; an unknown name gives nullptr.
const DictType* find_dict_type(std::string_view name) {
  const auto* hit = std::find_if(std::begin(kDictTypes), std::end(kDictTypes),
                                 [name](const DictType& entry) { return name == entry.name; });
  return hit == std::end(kDictTypes) ? nullptr : hit;
}

std::string dict_type_names() {
  std::string list;
  for (const DictType& entry : kDictTypes) list += (list.empty() ? "" : ", ") + std::string(entry.name);
  return list;
}

// Does not set field.rfc, which finish_fields links later, once the line is laid out. On an error,
// rfc is left untouched.
std::string define_dict_field(DictField& field, const DictType& type, FieldDef& rfc) {
  field.inttype = type.inttype;
  set_cycle(field);
  // SSTR has a length limit and may be a key field, while STRG and RSTR may not.
  // plan_generated_keys depends on this, as it has no key values for RSTR.
  const bool unbounded = type.rfc == RFCTYPE_XSTRING || (type.rfc == RFCTYPE_STRING && field.datatype != "SSTR");
  if (field.key && unbounded) return "a " + field.datatype + " field cannot be a key field";
  rfc.name = field.name16;
  rfc.type = type.rfc;
  // A BCD length is in bytes, with two digits to a byte and the last half byte for the sign.
  // Length 13 needs 7 bytes; length 4 needs 3, which leaves the spare digit that
  // integer_digits_fit guards.
  rfc.length = type.rfc == RFCTYPE_BCD ? field.length / 2 + 1 : field.length;
  rfc.decimals = field.decimals;
  size_work_area(field);
  return {};
}

// Decimal floating-point texts take their own path into the pool. The SSTR limit is tested here
// because its RFC type is a plain STRING.
bool write_dict_text(const DictField& field, LineRef line, u16view text) {
  if (is_decfloat(field.rfc->type)) return write_decfloat(field, line, text);
  if (field.datatype == "SSTR" && text.size() > field.length) return false;
  if (write_text(*field.rfc, line, text) != RFC_OK) return false;
  // This test reads the stored value back, so on failure the field already holds the rejected
  // number.
  return field.rfc->type != RFCTYPE_BCD || integer_digits_fit(field, {line.data, line.pool});
}

std::u16string dict_text(const DictField& field, ConstLine line) {
  if (is_decfloat(field.rfc->type)) return std::u16string(decfloat_value(*field.rfc, line));
  return text_of(*field.rfc, line);
}

int compare_dict_values(const DictField& field, ConstLine a, ConstLine b) {
  const FieldDef& def = *field.rfc;
  const unsigned char* x = a.data + def.ucOffset;
  const unsigned char* y = b.data + def.ucOffset;
  switch (def.type) {
    case RFCTYPE_CHAR:
    case RFCTYPE_NUM:
    case RFCTYPE_DATE:
    case RFCTYPE_TIME: return compare_units(x, y, def.ucLength / 2);
    case RFCTYPE_INT: return three_way(load<std::int32_t>(x), load<std::int32_t>(y));
    case RFCTYPE_INT2: return three_way(load<std::int16_t>(x), load<std::int16_t>(y));
    case RFCTYPE_INT1: return three_way(load<std::uint8_t>(x), load<std::uint8_t>(y));
    case RFCTYPE_INT8: return three_way(load<std::int64_t>(x), load<std::int64_t>(y));
    case RFCTYPE_FLOAT: return three_way(load<double>(x), load<double>(y));
    case RFCTYPE_BYTE: {
      const int order = std::memcmp(x, y, def.length);
      return order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
    case RFCTYPE_BCD: return compare_packed(def, a, b);
    case RFCTYPE_DECF16:
    case RFCTYPE_DECF34: return compare_decfloats(decfloat_value(def, a), decfloat_value(def, b));
    default: return compare_texts(text_of(def, a), text_of(def, b));
  }
}

// ---- the table ----

enum class DictTable::Fill : unsigned char { Skip, Cycle, Period, ShortString, DecFloat, ByType };
// Each way of filling must give values that rise with the number passed in, as compare_dict_values
// sees them; the binary search in place_generated relies on it.
enum class DictTable::KeyFill : unsigned char {
  Client,
  Letter,
  LetterDigits,
  Digits,
  Period,
  Date,
  Time,
  Unsigned,
  Float,
  Bytes,
  DecFloat
};

// Fields and line.fields are matched by index, so both must have the same order. The links point
// into line.fields, which must not change afterwards. Rows can be added only after this call, as
// their width comes from the line.
void DictTable::finish_fields() {
  lay_out(line);
  fills_.clear();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    DictField& field = fields[i];
    field.rfc = &line.fields[i];
    field.intlen = field.rfc->ucLength;
    Fill fill = Fill::ByType;
    if (field.cycle_length > 0) fill = Fill::Cycle;
    if (field.datatype == "ACCP") fill = Fill::Period;
    if (field.datatype == "SSTR") fill = Fill::ShortString;
    // STRG and RSTR fields of generated rows keep the initial value from init_line.
    if (field.datatype == "STRG" || field.datatype == "RSTR") fill = Fill::Skip;
    if (is_decfloat(field.rfc->type)) fill = Fill::DecFloat;
    fills_.push_back(fill);
  }
}

// The comparison is exact, so the caller passes the name in upper case. With the check on and an
// empty list, nobody is authorized.
bool DictTable::authorizes(const std::string& user) const {
  return !authorization_checked ||
         std::find(authorized_users.begin(), authorized_users.end(), user) != authorized_users.end();
}

// Expects one value per field. The row is built in place behind the stored ones and counts only
// once stored_ is raised, so a failed row never becomes visible.
bool DictTable::add_row(const std::vector<std::u16string>& values, std::size_t& bad, bool raw) {
  const std::size_t width = line.ucLength;
  // Growing the buffer can move it, so lines obtained earlier from stored_line may no longer be
  // used.
  stored_lines_.resize((stored_ + 1) * width);
  unsigned char* row = stored_lines_.data() + stored_ * width;
  init_line(line, row);
  for (std::size_t f = 0; f < fields.size(); ++f) {
    // Raw mode covers only the types stored as characters; numbers and the rest must still
    // convert.
    const bool written = raw && fields[f].is_character_like()
                             ? write_raw_text(*fields[f].rfc, {row, &stored_pool_}, values[f])
                             : write_dict_text(fields[f], {row, &stored_pool_}, values[f]);
    if (!written) {
      bad = f;
      stored_lines_.resize(stored_ * width);
      return false;
    }
  }
  ++stored_;
  return true;
}

// fetch_add returns the count before the addition, and being atomic it gives parallel reads
// different counts. With 3 deletions per read and 10 rows, successive calls return 0, 3, 6, 9 and
// then 10.
std::size_t DictTable::rows_gone_before_read() const {
  if (deletes_per_read == 0) return 0;
  return std::min(gone_->fetch_add(deletes_per_read), row_count());
}

// Call this after the last add_row, since the positions are worked out for the rows stored by
// then. The keys must be planned first because sorting and placing both compare by key_. Without
// key fields, stored rows keep their order and generated rows follow them.
std::string DictTable::arrange(std::size_t generated) {
  generated_ = generated;
  generated_before_.clear();
  std::string problem = plan_generated_keys();
  if (problem.empty() && !key_.empty()) problem = sort_stored();
  if (problem.empty() && !key_.empty()) problem = place_generated();
  return problem;
}

ConstLine DictTable::row(std::size_t position, RowScratch& scratch) const {
  return row_at(position, scratch, false);
}

ConstLine DictTable::key_row(std::size_t position, RowScratch& scratch) const {
  return row_at(position, scratch, true);
}

std::vector<std::size_t> DictTable::key_fields() const {
  std::vector<std::size_t> out;
  for (const KeyPart& part : key_) out.push_back(part.field);
  return out;
}

ConstLine DictTable::row_at(std::size_t position, RowScratch& scratch, bool key_only) const {
  if (generated_before_.empty()) {
    return position < stored_ ? stored_line(position) : generated_line(position - stored_, scratch, key_only);
  }
  // Stored row k sits at k + generated_before_[k]; find the first at or after position.
  std::size_t low = 0;
  std::size_t high = stored_;
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (middle + generated_before_[middle] < position) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low < stored_ && low + generated_before_[low] == position) return stored_line(low);
  return generated_line(position - low, scratch, key_only);
}

ConstLine DictTable::stored_line(std::size_t index) const {
  return {stored_lines_.data() + index * line.ucLength, &stored_pool_};
}

// Each call overwrites the scratch, so a row made earlier in the same scratch is gone. With
// key_only the other fields stay initial, which is enough for compare_keys and saves work in the
// search.
ConstLine DictTable::generated_line(std::size_t index, RowScratch& scratch, bool key_only) const {
  scratch.line.resize(line.ucLength);
  scratch.pool.clear();
  init_line(line, scratch.line.data());
  const LineRef out{scratch.line.data(), &scratch.pool};
  // Generated rows carry the row numbers after the stored rows'.
  const std::uint64_t number = stored_ + index;
  for (const KeyPart& part : key_) {
    // A divisor of 0 marks a step larger than any row number, so this part never leaves its first
    // value.
    write_key_value(part, part.divisor == 0 ? 0 : number / part.divisor % part.capacity, out);
  }
  if (!key_only) {
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (!fields[f].key) write_generated_value(f, number, out);
    }
  }
  return {scratch.line.data(), &scratch.pool};
}

void DictTable::write_generated_value(std::size_t column, std::uint64_t number, LineRef out) const {
  const DictField& field = fields[column];
  const FieldDef& def = *field.rfc;
  switch (fills_[column]) {
    case Fill::Skip: return;
    case Fill::Cycle: write_chars(def, out, field.cycle[number % field.cycle_length]); return;
    case Fill::Period: write_chars(def, out, period(number)); return;
    case Fill::ShortString: {
      // As a CHAR of the same length: a letter and the last digits of the row number.
      const DecimalDigits digits(number);
      // The column chooses the letter: column 2, row 12345 and length 4 give C345. At length 1
      // there is no room for digits, so the row number shifts the letter instead, and row 5 in
      // column 2 gives H.
      std::u16string text(1, static_cast<char16_t>(u'A' + (column + (field.length == 1 ? number : 0)) % 26));
      if (field.length > 1) text.append(digits.last(field.length - 1));
      write_text(def, out, text);
      return;
    }
    case Fill::DecFloat: write_decfloat(field, out, std::u16string(DecimalDigits(number).view()) + u".5"); return;
    case Fill::ByType: break;
  }
  char16_t units[kShortTextUnits];
  std::size_t length = 0;
  // Tries the cheaper forms first: short text in a local buffer, then an unsigned number, and a
  // full text for types that take neither.
  if (generated_short_text(def, DecimalDigits(number), column, units, length)) {
    write_digits_or_letters(def, out, units, length);
    return;
  }
  std::uint64_t value = 0;
  if (generated_unsigned(def, number, value)) {
    // Keeps the number within the field's digits: length 3 takes value % 1000. The limit of 18
    // also keeps the power within 64 bits.
    if (def.type == RFCTYPE_BCD && field.length < 18) value %= power_of_ten(field.length);
    write_unsigned(def, out, value);
    return;
  }
  std::u16string text;
  append_generated(text, def, number, column);
  write_text(def, out, text);
}

void DictTable::write_key_value(const KeyPart& part, std::uint64_t value, LineRef out) const {
  const DictField& field = fields[part.field];
  const FieldDef& def = *field.rfc;
  const DecimalDigits digits(value);
  switch (part.fill) {
    case KeyFill::Client: write_chars(def, out, kClients[0]); return;
    case KeyFill::Letter: write_chars(def, out, std::u16string(1, static_cast<char16_t>(u'A' + value))); return;
    case KeyFill::LetterDigits: {
      const std::u16string letter(1, static_cast<char16_t>(u'A' + part.field % 26));
      write_chars(def, out, letter + zero_padded(value, std::min(field.length - 1, 18u)));
      return;
    }
    case KeyFill::Digits: write_chars(def, out, digits.view()); return;
    case KeyFill::Period: write_chars(def, out, period(value)); return;
    case KeyFill::Date: {
      char16_t units[kShortTextUnits];
      std::size_t length = 0;
      generated_short_text(def, digits, part.field, units, length);  // day `value` from 2000-01-01
      write_digits_or_letters(def, out, units, length);
      return;
    }
    case KeyFill::Time:
      write_chars(def, out,
                  zero_padded(value / 3600, 2) + zero_padded(value / 60 % 60, 2) + zero_padded(value % 60, 2));
      return;
    case KeyFill::Unsigned: write_unsigned(def, out, value); return;
    case KeyFill::Float: write_text(def, out, digits.view()); return;
    case KeyFill::Bytes: {
      // In the first bytes, as the leading bytes of GUIDs differ from row to
      // row: a reader that gets only a RAW field's first bytes sees them.
      unsigned char* at = out.data + def.ucOffset;
      const std::size_t used = std::min<std::size_t>(def.length, 8);
      for (std::size_t i = 0; i < used; ++i) at[used - 1 - i] = static_cast<unsigned char>(value >> (8 * i));
      return;
    }
    case KeyFill::DecFloat: write_decfloat(field, out, digits.view()); return;
  }
}

std::string DictTable::plan_generated_keys() {
  key_.clear();
  for (std::size_t f = 0; f < fields.size(); ++f) {
    const DictField& field = fields[f];
    if (!field.key) continue;
    KeyPart part{f, KeyFill::Unsigned, 0, 0};
    // The cap of 18 digits keeps power_of_ten within 64 bits for long fields.
    const unsigned digits = std::min(field.length, 18u);
    if (field.datatype == "CLNT") {
      part = {f, KeyFill::Client, 1, 0};
    } else if (field.datatype == "ACCP") {
      part = {f, KeyFill::Period, 1200, 0};
    } else if (field.inttype == 'C' || field.inttype == 'g') {
      part = field.length == 1 ? KeyPart{f, KeyFill::Letter, 26, 0}
                               : KeyPart{f, KeyFill::LetterDigits, power_of_ten(std::min(field.length - 1, 18u)), 0};
    } else {
      switch (field.inttype) {
        case 'N': part = {f, KeyFill::Digits, power_of_ten(digits), 0}; break;
        case 'D': part = {f, KeyFill::Date, 36500, 0}; break;
        case 'T': part = {f, KeyFill::Time, 86400, 0}; break;
        case 'P': part.capacity = power_of_ten(digits); break;
        // Half the type's range, so that the values stay non-negative; INT2 is treated the same
        // way.
        case 'I': part.capacity = std::uint64_t{1} << 31; break;
        case 's': part.capacity = std::uint64_t{1} << 15; break;
        case 'b': part.capacity = 256; break;
        case '8': part.capacity = power_of_ten(18); break;
        // A double holds integers up to 2^53 exactly; above that, neighbouring keys could become
        // equal.
        case 'F': part = {f, KeyFill::Float, std::uint64_t{1} << 53, 0}; break;
        case 'X':
          // A shift by 64 would be undefined, so from 8 bytes on the capacity is fixed at 2^63.
          // Two bytes give 65536.
          part = {f, KeyFill::Bytes, field.length >= 8 ? std::uint64_t{1} << 63 : 1ull << (8 * field.length), 0};
          break;
        default: part = {f, KeyFill::DecFloat, power_of_ten(field.inttype == 'a' ? 16 : 18), 0}; break;
      }
    }
    key_.push_back(part);
  }
  // The last key field varies fastest: keys increase with the row number.
  std::uint64_t divisor = 1;
  // For CLNT, a one-character CHAR and a two-digit NUMC, the capacities 1, 26 and 100 give
  // divisors 2600, 100 and 1. Row number 345 then has NUMC 45 and letter number 3, which is D. The
  // divisor left at the end, 2600, is the number of distinct keys.
  for (auto part = key_.rbegin(); part != key_.rend(); ++part) {
    part->divisor = divisor;
    divisor = times(divisor, part->capacity);
  }
  const std::uint64_t rows = stored_ + generated_;
  // Zero means more keys than any row number needs. The stored rows count too, since generated
  // numbers start after them: 3 stored and 24 generated rows need 27 keys, so a single letter with
  // 26 is refused.
  if (key_.empty() || generated_ == 0 || divisor == 0 || divisor >= rows) return {};
  return "generate: the key fields have room for " + std::to_string(divisor) +
         " generated keys, but generated rows take the row numbers up to " + std::to_string(rows - 1) +
         " (stored rows count first)";
}

std::string DictTable::sort_stored() {
  if (stored_ < 2) return {};
  std::vector<std::size_t> order(stored_);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto before = [this](std::size_t a, std::size_t b) { return compare_keys(stored_line(a), stored_line(b)) < 0; };
  // Rows are mostly written in key order already.
  const bool sorted = std::is_sorted(order.begin(), order.end(), before);
  // The stable sort keeps rows with equal keys in their given order, so the message below names
  // the earlier row first. The indexes in it are those from before sorting.
  if (!sorted) std::stable_sort(order.begin(), order.end(), before);
  // Once sorted, equal keys are neighbours, so comparing adjacent rows finds any duplicate.
  for (std::size_t i = 1; i < stored_; ++i) {
    if (compare_keys(stored_line(order[i - 1]), stored_line(order[i])) == 0) {
      return "rows[" + std::to_string(order[i - 1]) + "] and rows[" + std::to_string(order[i]) +
             "] have the same key (" + key_text(stored_line(order[i])) + ")";
    }
  }
  if (sorted) return {};
  const std::size_t width = line.ucLength;
  // Only the line bytes are reordered. Text fields hold slot numbers into stored_pool_, which
  // stays as it is, so they still find their texts.
  std::vector<unsigned char> lines(stored_lines_.size());
  for (std::size_t i = 0; i < stored_; ++i) {
    std::memcpy(lines.data() + i * width, stored_lines_.data() + order[i] * width, width);
  }
  stored_lines_ = std::move(lines);
  return {};
}

// Needs the stored rows sorted. Stored keys 1, 2 and 9 with generated keys 3, 4 and 5 give 0, 0
// and 3, which puts the stored rows at positions 0, 1 and 5. After an error the result is only
// partly filled, so the table must not be read.
std::string DictTable::place_generated() {
  if (stored_ == 0 || generated_ == 0) return {};
  generated_before_.assign(stored_, 0);
  RowScratch scratch;
  // Kept from one stored row to the next: a higher stored key cannot have fewer generated keys
  // below it.
  std::size_t low = 0;
  for (std::size_t k = 0; k < stored_; ++k) {
    // Generated keys increase with their index, and so do the stored ones now.
    std::size_t high = generated_;
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      if (compare_keys(generated_line(middle, scratch, true), stored_line(k)) < 0) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    // low is now the first generated key that is not below the stored one, so an equal key can
    // only be here.
    if (low < generated_ && compare_keys(generated_line(low, scratch, true), stored_line(k)) == 0) {
      return "generate: generated row " + std::to_string(low) + " has the key of a stored row (" +
             key_text(stored_line(k)) + ")";
    }
    generated_before_[k] = low;
  }
  return {};
}

// The first key field that differs decides. With no planned key parts, all rows compare equal,
// which is why arrange skips sorting then.
int DictTable::compare_keys(ConstLine a, ConstLine b) const {
  for (const KeyPart& part : key_) {
    const int order = compare_dict_values(fields[part.field], a, b);
    if (order != 0) return order;
  }
  return 0;
}

// Gives the key for error messages, as in F1 'A', F2 '7'.
std::string DictTable::key_text(ConstLine row) const {
  std::string text;
  for (const KeyPart& part : key_) {
    const DictField& field = fields[part.field];
    text += (text.empty() ? "" : ", ") + field.name + " '" + utf16_to_utf8(dict_text(field, row)) + "'";
  }
  return text;
}

}  // namespace rfcsim
