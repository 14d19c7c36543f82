/*
 * Follows values from a ColumnBuilder through finish() into a Column, then as part of a Batch into
 * the structures of the Arrow C data interface, either directly or through a stream fed by a
 * callback. A small reader written against the interface alone turns the exported buffers back
 * into text, so the export is checked without the library's own accessors. Further tests pin down
 * what a failed call leaves behind: the builder, the output structure and the stream must each
 * stay in a known state. Ownership is tested by releasing, moving and outliving the structures in
 * different orders. Later tests gather rows in a new order and repeat the checks on large buffers.
 */
#include "arrow/arrow_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <typeinfo>
#include <variant>
#include <vector>

namespace {

using arrow_export::Batch;
using arrow_export::Column;
using arrow_export::ColumnBuilder;
using arrow_export::ColumnType;
using arrow_export::Field;
using arrow_export::Int128;
using arrow_export::Schema;
// __int128 is not part of ISO C++; __extension__ keeps pedantic builds from warning about it.
__extension__ using UInt128 = unsigned __int128;

// A structure handed to the test as a capsule holds it: released at the end of the scope unless
// it was released already (release NULL).
template <typename T>
struct Owned {
  // Zeroed at the start, so release is null and the destructor does nothing if an export throws
  // before filling the structure.
  T c{};
  Owned() = default;
  // A copy would carry the same release callback and private data, and both destructors would then
  // release them.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    // By the rules of the C data interface the callback takes the address of the structure and
    // sets its release to null, which marks it as released.
    if (c.release != nullptr) c.release(&c);
  }
};

// Good for exponents 0 to 38: 10^38 is still below the Int128 maximum of about 1.7 * 10^38, and
// one more step would overflow. Exponent 0 gives 1.
Int128 pow10(int exponent) {
  Int128 value = 1;
  for (int i = 0; i < exponent; ++i) value *= 10;
  return value;
}

// Peels off decimal digits from the right and puts each in front of the earlier ones, because the
// standard library has no portable way to print 128-bit integers. For -120 the digits arrive as 0,
// 2, 1, make "120" and get the sign last.
std::string decimal_text(Int128 value) {
  // The negation is done on the unsigned type, where it is defined even for the smallest Int128,
  // whose magnitude has no signed counterpart.
  UInt128 magnitude = value < 0 ? UInt128{0} - static_cast<UInt128>(value) : static_cast<UInt128>(value);
  std::string digits;
  // The body runs once before the check, so zero gives "0" and not an empty text.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  return value < 0 ? "-" + digits : digits;
}

// A reader of the exported structures that knows only the C data interface: each value comes
// back as text (nullopt for a null), read by the format string from the buffers.
using Cell = std::optional<std::string>;

// Holds copies of the strings and values, so it can still be compared after the exported
// structures are released.
struct ReadColumn {
  std::string format;
  std::string name;
  std::int64_t flags = 0;
  std::vector<Cell> cells;
};

template <typename T>
T value_at(const void* buffer, std::int64_t i) {
  // Copying the bytes avoids casting the buffer to T*, so the read depends on neither the
  // alignment nor the aliasing rules.
  T value;
  std::memcpy(&value, static_cast<const std::uint8_t*>(buffer) + i * static_cast<std::int64_t>(sizeof(T)),
              sizeof value);
  return value;
}

// 64 bytes is the alignment the Arrow format recommends. The exporter is held to it for each
// buffer that is present.
bool aligned_64(const void* buffer) {
  return reinterpret_cast<std::uintptr_t>(buffer) % 64 == 0;
}

// These two formats have three buffers, validity, 32-bit offsets and data; the others read here
// have validity and values only.
bool is_bytes_format(const std::string& format) {
  return format == "u" || format == "z";
}

// decimal128: 16 bytes, little-endian two's complement, assembled byte by byte.
Int128 little_endian_128(const void* buffer, std::int64_t i) {
  const auto* bytes = static_cast<const std::uint8_t*>(buffer) + 16 * i;
  UInt128 bits = 0;
  // Starts at the most significant byte, number 15, and shifts each lower one in. Bytes 39 30 in
  // hex followed by zeros give 0x3039, which is 12345, and sixteen bytes of FF give -1 after the
  // cast.
  for (int k = 15; k >= 0; --k) bits = (bits << 8) | bytes[k];
  return static_cast<Int128>(bits);
}

// Picks the C type to read from the format string alone. Decimals come back as their unscaled
// integer, so 1234.56 with scale 2 reads "123456", and dates and times come back as plain counts.
std::string value_text(const std::string& format, const ArrowArray& array, std::int64_t i) {
  const void* values = array.buffers[1];
  if (format == "C") return std::to_string(value_at<std::uint8_t>(values, i));
  if (format == "s") return std::to_string(value_at<std::int16_t>(values, i));
  if (format == "i" || format == "tdD" || format == "tts") return std::to_string(value_at<std::int32_t>(values, i));
  if (format == "l") return std::to_string(value_at<std::int64_t>(values, i));
  if (format == "g") {
    char text[40];
    // Seventeen significant digits tell any two different doubles apart, and the format keeps the
    // sign of negative zero as "-0".
    std::snprintf(text, sizeof text, "%.17g", value_at<double>(values, i));
    return text;
  }
  if (format.rfind("d:", 0) == 0) return decimal_text(little_endian_128(values, i));
  if (is_bytes_format(format)) {
    // Value i lies between offsets i and i + 1, so a column of n rows has n + 1 offsets. For "x"
    // and "yy" the offsets are 0, 1, 3, and row 1 takes bytes 1 to 3.
    const auto begin = value_at<std::int32_t>(values, i);
    const auto end = value_at<std::int32_t>(values, i + 1);
    return std::string(static_cast<const char*>(array.buffers[2]) + begin, static_cast<std::size_t>(end - begin));
  }
  // An unknown format is recorded as a failure without throwing, and the empty text lets the
  // caller go on.
  ADD_FAILURE() << "unexpected format " << format;
  return {};
}

// Checks the shape of one exported column before any value is read from it: no offset, no
// children, no dictionary, and the right number of aligned buffers.
void expect_column_layout(const std::string& format, const ArrowArray& array) {
  EXPECT_EQ(array.offset, 0);
  EXPECT_EQ(array.n_children, 0);
  EXPECT_EQ(array.dictionary, nullptr);
  EXPECT_NE(array.release, nullptr);
  // A failed ASSERT leaves only this function, so read_column has to look for failures itself
  // before it touches the buffers.
  ASSERT_EQ(array.n_buffers, is_bytes_format(format) ? 3 : 2) << format;
  for (std::int64_t b = 0; b < array.n_buffers; ++b) {
    const void* buffer = array.buffers[b];
    // Only the validity buffer may be null. Value, offset and data buffers must exist even for a
    // column of no rows.
    if (b > 0) {
      EXPECT_NE(buffer, nullptr) << "buffer " << b;
    }
    if (buffer != nullptr) {
      EXPECT_TRUE(aligned_64(buffer)) << "buffer " << b;
    }
  }
  if (is_bytes_format(format)) {
    // The first offset is there even when the column is empty. It must be 0, and the offsets may
    // never fall, or a value would get a negative length.
    EXPECT_EQ(value_at<std::int32_t>(array.buffers[1], 0), 0);
    for (std::int64_t i = 0; i < array.length; ++i) {
      EXPECT_LE(value_at<std::int32_t>(array.buffers[1], i), value_at<std::int32_t>(array.buffers[1], i + 1));
    }
  }
}

// Turns one exported child into a ReadColumn and checks its null bookkeeping on the way.
ReadColumn read_column(const ArrowSchema& schema, const ArrowArray& array) {
  ReadColumn column{schema.format, schema.name != nullptr ? schema.name : "", schema.flags, {}};
  EXPECT_EQ(schema.n_children, 0);
  EXPECT_EQ(schema.dictionary, nullptr);
  EXPECT_NE(schema.release, nullptr);
  expect_column_layout(column.format, array);
  // Stops before reading through buffers that may be missing. HasFailure covers the whole running
  // test, so a failure recorded earlier also ends the reading here, with no cells.
  if (::testing::Test::HasFailure()) return column;
  const auto* validity = static_cast<const std::uint8_t*>(array.buffers[0]);
  std::int64_t nulls = 0;
  for (std::int64_t i = 0; i < array.length; ++i) {
    // Validity bits count from the lowest bit of each byte: row 9 is bit 1 of byte 1. No bitmap at
    // all means that each row is valid.
    const bool valid = validity == nullptr || ((validity[i / 8] >> (i % 8)) & 1) != 0;
    nulls += valid ? 0 : 1;
    column.cells.push_back(valid ? Cell(value_text(column.format, array, i)) : std::nullopt);
  }
  EXPECT_EQ(array.null_count, nulls);
  // Stricter than the C data interface, which would also allow a bitmap with no zero bit in it.
  EXPECT_EQ(validity != nullptr, nulls != 0) << "a validity bitmap exactly when there are nulls";
  return column;
}

// Reads a batch, which is exported as a struct array with one child per column. The struct has a
// validity slot as its sole buffer, and it stays null because rows of a batch are never null as a
// whole.
std::vector<ReadColumn> read_batch(const ArrowSchema& schema, const ArrowArray& array) {
  EXPECT_STREQ(schema.format, "+s");
  EXPECT_STREQ(schema.name, "");
  EXPECT_EQ(array.null_count, 0);
  EXPECT_EQ(array.offset, 0);
  EXPECT_EQ(array.n_buffers, 1);
  EXPECT_EQ(array.buffers[0], nullptr);
  // The loop below indexes the children of both structures by one counter, so unequal counts must
  // end the function here.
  if (schema.n_children != array.n_children) {
    ADD_FAILURE() << "schema of " << schema.n_children << " children, array of " << array.n_children;
    return {};
  }
  std::vector<ReadColumn> columns;
  for (std::int64_t i = 0; i < array.n_children; ++i) {
    EXPECT_EQ(array.children[i]->length, array.length);
    columns.push_back(read_column(*schema.children[i], *array.children[i]));
  }
  return columns;
}

// Values to append, by kind; nullopt appends a null.
using Input = std::optional<std::variant<std::int64_t, double, Int128, std::string>>;

// Names the alternative by its position, so the chosen kind cannot change through an implicit
// conversion between number types. The three helpers that follow do the same, and append relies on
// these positions.
Input integer(std::int64_t value) {
  return std::variant<std::int64_t, double, Int128, std::string>(std::in_place_index<0>, value);
}
Input real(double value) {
  return std::variant<std::int64_t, double, Int128, std::string>(std::in_place_index<1>, value);
}
Input decimal(Int128 value) {
  return std::variant<std::int64_t, double, Int128, std::string>(std::in_place_index<2>, value);
}
Input bytes(std::string value) {
  return std::variant<std::int64_t, double, Int128, std::string>(std::in_place_index<3>, std::move(value));
}
// Compares equal to each Input without a value, which the last tests use to count nulls.
const Input null = std::nullopt;

// Sends the input to the builder method of its kind. It does not look at the column's type, so a
// mismatched pair reaches the builder and throws there.
void append(ColumnBuilder& builder, const Input& input) {
  if (!input) return builder.append_null();
  // The case numbers are the positions in the variant behind Input; reordering its alternatives
  // would call the wrong method.
  switch (input->index()) {
    case 0: return builder.append_int(std::get<0>(*input));
    case 1: return builder.append_double(std::get<1>(*input));
    case 2: return builder.append_decimal(std::get<2>(*input));
    default: return builder.append_bytes(std::get<3>(*input));
  }
}

// Comparing bit patterns keeps -0.0 apart from 0.0, which == would treat as equal.
std::uint64_t bits_of(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Checks a Column through its own accessors, the counterpart to read_batch, which looks at the
// exported buffers.
void expect_column_holds(const Column& column, const std::vector<Input>& inputs) {
  // Must hold before the loop, since the accessors throw for an index past the end.
  ASSERT_EQ(column.length(), static_cast<std::int64_t>(inputs.size()));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Input& input = inputs[i];
    EXPECT_EQ(column.is_valid(i), input.has_value()) << "row " << i;
    // A null has no value to compare, so the accessors are not asked for one.
    if (!input) continue;
    const auto& value = *input;
    switch (value.index()) {
      case 0: EXPECT_EQ(column.int_at(i), std::get<0>(value)) << "row " << i; break;
      case 1: EXPECT_EQ(bits_of(column.double_at(i)), bits_of(std::get<1>(value))) << "row " << i; break;
      case 2: EXPECT_EQ(decimal_text(column.decimal_at(i)), decimal_text(std::get<2>(value))); break;
      default: EXPECT_EQ(column.bytes_at(i), std::get<3>(value)) << "row " << i;
    }
  }
}

struct FormatCase {
  Field field;
  std::string format;
  std::string type_text;
};

// GoogleTest finds PrintTo by argument-dependent lookup when it prints a parameter; without it a
// struct like this is shown as raw bytes. The other overloads in this file serve the same purpose.
void PrintTo(const FormatCase& c, std::ostream* out) {
  *out << c.format;
}

class ArrowField : public ::testing::TestWithParam<FormatCase> {};

// The two texts serve different readers: format() gives the code of the C data interface and
// type_text() the spelling of pyarrow.
TEST_P(ArrowField, FormatAndTypeText) {
  EXPECT_EQ(GetParam().field.format(), GetParam().format);
  EXPECT_EQ(GetParam().field.type_text(), GetParam().type_text);
}

// The decimals include both ends of the allowed precision, 1 and 38, and a scale equal to the
// precision. A scale of 0 is still written out in both texts.
INSTANTIATE_TEST_SUITE_P(
    Types, ArrowField,
    ::testing::Values(
        FormatCase{{"a", ColumnType::Utf8}, "u", "string"}, FormatCase{{"a", ColumnType::Binary}, "z", "binary"},
        FormatCase{{"a", ColumnType::UInt8}, "C", "uint8"}, FormatCase{{"a", ColumnType::Int16}, "s", "int16"},
        FormatCase{{"a", ColumnType::Int32}, "i", "int32"}, FormatCase{{"a", ColumnType::Int64}, "l", "int64"},
        FormatCase{{"a", ColumnType::Float64}, "g", "double"},
        FormatCase{{"a", ColumnType::Decimal128, 15, 2}, "d:15,2", "decimal128(15, 2)"},
        FormatCase{{"a", ColumnType::Decimal128, 1, 0}, "d:1,0", "decimal128(1, 0)"},
        FormatCase{{"a", ColumnType::Decimal128, 38, 38}, "d:38,38", "decimal128(38, 38)"},
        FormatCase{{"a", ColumnType::Date32}, "tdD", "date32[day]"},
        FormatCase{{"a", ColumnType::Time32Seconds}, "tts", "time32[s]"}),
    [](const auto& info) {
      // "decimal128(15, 2)" as decimal128_15_2: runs of other characters become one underscore
      std::string name;
      // name.back() needs a non-empty name, which holds because each type text starts with a
      // letter.
      for (const char c : info.param.type_text) {
        if (std::isalnum(static_cast<unsigned char>(c)))
          name += c;
        else if (name.back() != '_')
          name += '_';
      }
      // A closing bracket leaves an underscore at the end: "time32[s]" becomes "time32_s_" and
      // then "time32_s".
      if (name.back() == '_') name.pop_back();
      return name;
    });

TEST(ArrowInvalidField, RefusedEverywhere) {
  // Precision 0 and 39 lie just outside the range of 1 to 38, and 99 is no enumerator of
  // ColumnType.
  for (const Field& field : {Field{"d", ColumnType::Decimal128, 0, 0}, Field{"d", ColumnType::Decimal128, 39, 2},
                             Field{"t", static_cast<ColumnType>(99)}}) {
    SCOPED_TRACE(field.name + " " + std::to_string(static_cast<int>(field.type)) + " " +
                 std::to_string(field.precision));
    EXPECT_THROW(field.format(), std::invalid_argument);
    EXPECT_THROW(field.type_text(), std::invalid_argument);
    EXPECT_THROW(ColumnBuilder{field}, std::invalid_argument);
    Owned<ArrowSchema> schema;
    // The bad field comes second, so the export meets a good one first and must still leave the
    // output without a release callback.
    EXPECT_THROW(arrow_export::export_schema({{"ok", ColumnType::Int32}, field}, &schema.c), std::invalid_argument);
    EXPECT_EQ(schema.c.release, nullptr);
    Owned<ArrowArrayStream> stream;
    // The error must come from export_stream itself, not from a later get_schema or get_next, and
    // the source is not needed to find it.
    EXPECT_THROW(arrow_export::export_stream({field}, [](Batch&) { return false; }, &stream.c), std::invalid_argument);
    EXPECT_EQ(stream.c.release, nullptr);
  }
}

struct RoundTripCase {
  std::string label;
  Field field;
  std::vector<Input> inputs;
  std::vector<Cell> cells;  // as the C reader sees them
};

// Pairs the appended values with the texts the C reader must give. Most cases sit at the ends of a
// type's range or mix in nulls, and each integer type with a sign has its minimum and maximum.
std::vector<RoundTripCase> round_trip_cases() {
  // Thirty-eight nines are the text of 10^38 - 1, the largest value of precision 38.
  const std::string nine38(38, '9');
  const double inf = std::numeric_limits<double>::infinity();
  // The binary strings pass their length, 3, because the first byte is zero and a C string would
  // end there. In the carry case 10^19 lies between 2^63 and 2^64: the low half has its top bit
  // set while the high half is zero, so extending the sign from the low half would show. 4.9e-324
  // is the smallest positive double, and 86399 is 24 * 3600 - 1.
  return {
      {"utf8",
       {"TEXT", ColumnType::Utf8},
       {bytes(""), bytes("a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"), null, bytes("abc")},
       {"", "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt, "abc"}},
      {"utf8_no_null", {"TEXT", ColumnType::Utf8}, {bytes("x"), bytes("yy")}, {"x", "yy"}},
      {"utf8_all_null", {"TEXT", ColumnType::Utf8}, {null, null, null}, {std::nullopt, std::nullopt, std::nullopt}},
      {"binary",
       {"RAW", ColumnType::Binary},
       {bytes(std::string("\0\xFF\0", 3)), null, bytes("")},
       {std::string("\0\xFF\0", 3), std::nullopt, ""}},
      {"uint8", {"B", ColumnType::UInt8}, {integer(0), integer(255), null}, {"0", "255", std::nullopt}},
      {"int16", {"S", ColumnType::Int16}, {integer(-32768), integer(32767)}, {"-32768", "32767"}},
      {"int32",
       {"I", ColumnType::Int32},
       {integer(INT32_MIN), null, integer(INT32_MAX)},
       {"-2147483648", std::nullopt, "2147483647"}},
      {"int64",
       {"L", ColumnType::Int64},
       {integer(INT64_MIN), integer(INT64_MAX), null},
       {"-9223372036854775808", "9223372036854775807", std::nullopt}},
      {"float64",
       {"F", ColumnType::Float64},
       {real(1.5), real(-0.0), real(inf), real(-inf), null, real(4.9e-324)},
       {"1.5", "-0", "inf", "-inf", std::nullopt, "4.9406564584124654e-324"}},
      {"decimal_15_2",
       {"AMOUNT", ColumnType::Decimal128, 15, 2},
       {decimal(123456), decimal(-1), decimal(0), null},
       {"123456", "-1", "0", std::nullopt}},
      {"decimal_38_extremes",
       {"BIG", ColumnType::Decimal128, 38, 0},
       {decimal(pow10(38) - 1), decimal(1 - pow10(38))},
       {nine38, "-" + nine38}},
      {"decimal_carries_across_64_bits",
       {"MID", ColumnType::Decimal128, 31, 14},
       {decimal(pow10(19)), decimal(-pow10(19) - 1)},
       {"10000000000000000000", "-10000000000000000001"}},
      {"date32",
       {"DAY", ColumnType::Date32},
       {integer(-719162), integer(0), integer(2932896), null},
       {"-719162", "0", "2932896", std::nullopt}},
      {"time32", {"TIME", ColumnType::Time32Seconds}, {integer(0), null, integer(86399)}, {"0", std::nullopt, "86399"}},
  };
}

void PrintTo(const RoundTripCase& c, std::ostream* out) {
  *out << c.label;
}

class ArrowRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// The same inputs are checked twice, through the Column and through the exported structures, so a
// failure tells which of the two steps broke.
TEST_P(ArrowRoundTrip, ColumnAndExportedArrayHoldTheAppendedValues) {
  const RoundTripCase& c = GetParam();
  ColumnBuilder builder(c.field);
  for (const Input& input : c.inputs) append(builder, input);
  EXPECT_EQ(builder.size(), c.inputs.size());
  const Column column = builder.finish();
  // finish() hands the values over and leaves the builder empty, ready for another column.
  EXPECT_EQ(builder.size(), 0u);
  expect_column_holds(column, c.inputs);

  Owned<ArrowSchema> schema;
  Owned<ArrowArray> array;
  arrow_export::export_schema({c.field}, &schema.c);
  // The column is copied into the Batch and exported with its own length, which export_batch
  // compares with that of each column.
  arrow_export::export_batch(Batch{{column}, column.length()}, &array.c);
  const std::vector<ReadColumn> columns = read_batch(schema.c, array.c);
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_EQ(columns[0].format, c.field.format());
  EXPECT_EQ(columns[0].name, c.field.name);
  // Fields are marked nullable even when the column holds no null, as in the utf8_no_null case.
  EXPECT_EQ(columns[0].flags, ARROW_FLAG_NULLABLE);
  EXPECT_EQ(columns[0].cells, c.cells);
}

// The labels become test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Types, ArrowRoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         [](const auto& info) { return info.param.label; });

// Rows 0..rows-1 hold their own number, except the nulls.
struct NullPattern {
  std::string label;
  std::size_t rows;
  std::vector<std::size_t> nulls;
};

void PrintTo(const NullPattern& pattern, std::ostream* out) {
  *out << pattern.label;
}

// Counts from `from` in steps and leaves out `to`: every(3, 5, 300) gives 5, 8, 11 and so on up to
// 299.
std::vector<std::size_t> every(std::size_t step, std::size_t from, std::size_t to) {
  std::vector<std::size_t> rows;
  for (std::size_t i = from; i < to; i += step) rows.push_back(i);
  return rows;
}

// Bits are packed eight to a byte, so rows 7 and 8 are the last bit of one byte and the first of
// the next. The late nulls matter because the export has no bitmap without nulls: at the first
// null, the rows before it must all turn out valid. Row 599 falls into byte 74 of the bitmap.
std::vector<NullPattern> null_patterns() {
  return {{"empty", 0, {}},
          {"no_null", 20, {}},
          {"first_row", 20, {0}},
          {"last_bit_of_byte", 20, {7}},
          {"first_bit_of_byte", 20, {8}},
          {"mid_byte", 20, {9, 10}},
          {"first_null_late", 40, {17}},
          {"last_row", 40, {39}},
          {"all_null", 20, every(1, 0, 20)},
          {"every_third", 300, every(3, 5, 300)},
          // past the first 64 bytes of bitmap before the first null
          {"first_null_after_512_rows", 600, {599}}};
}

// Each of the two types meets each of the 11 patterns with and without the extra reserve, 44 tests
// in all.
class ArrowValidity : public ::testing::TestWithParam<std::tuple<ColumnType, NullPattern, bool>> {};

TEST_P(ArrowValidity, BitmapMarksExactlyTheNulls) {
  const auto& [type, pattern, reserve_midway] = GetParam();
  const Field field{"N", type};
  ColumnBuilder builder(field);
  std::vector<Cell> expected;
  for (std::size_t i = 0; i < pattern.rows; ++i) {
    // Grows the buffers while they hold values. With first_row a null has been appended by then,
    // with first_null_late the one at row 17 comes before the reserve at row 20, and with
    // first_null_after_512_rows the null is still to come. The empty pattern never gets here.
    if (reserve_midway && i == pattern.rows / 2) builder.reserve(4 * pattern.rows, 16 * pattern.rows);
    const bool is_null = std::find(pattern.nulls.begin(), pattern.nulls.end(), i) != pattern.nulls.end();
    if (is_null) {
      builder.append_null();
      expected.emplace_back(std::nullopt);
    } else {
      if (type == ColumnType::Utf8)
        builder.append_bytes(std::to_string(i));
      else
        builder.append_int(static_cast<std::int64_t>(i));
      // The number of the row is the value for both types, so the expected text is the same and a
      // shifted row shows up at once.
      expected.emplace_back(std::to_string(i));
    }
  }
  const Column column = builder.finish();
  // The count kept by the column is compared with the pattern; read_batch then compares the
  // exported count with the bits themselves.
  EXPECT_EQ(column.null_count(), static_cast<std::int64_t>(pattern.nulls.size()));
  Owned<ArrowSchema> schema;
  Owned<ArrowArray> array;
  arrow_export::export_schema({field}, &schema.c);
  arrow_export::export_batch(Batch{{column}, column.length()}, &array.c);
  const std::vector<ReadColumn> columns = read_batch(schema.c, array.c);
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_EQ(columns[0].cells, expected);
}

INSTANTIATE_TEST_SUITE_P(Patterns, ArrowValidity,
                         ::testing::Combine(::testing::Values(ColumnType::Int64, ColumnType::Utf8),
                                            ::testing::ValuesIn(null_patterns()), ::testing::Bool()),
                         [](const auto& info) {
                           // The suffix keeps the names of the two reserve variants apart, since
                           // GoogleTest refuses duplicates.
                           return std::string(std::get<0>(info.param) == ColumnType::Utf8 ? "utf8_" : "int64_") +
                                  std::get<1>(info.param).label + (std::get<2>(info.param) ? "_reserved" : "");
                         });

struct MisuseCase {
  std::string label;
  Field field;
  std::function<void(ColumnBuilder&)> act;
  // A pointer, because std::type_info cannot be copied. The objects behind typeid live until the
  // program ends.
  const std::type_info* thrown;
};

void PrintTo(const MisuseCase& c, std::ostream* out) {
  *out << c.label;
}

class ArrowBuilderMisuse : public ::testing::TestWithParam<MisuseCase> {};

// One null is appended first, so there is a state to lose: after the failed call the builder must
// still hold exactly that row.
TEST_P(ArrowBuilderMisuse, ThrowsAndLeavesTheBuilderAsItWas) {
  ColumnBuilder builder(GetParam().field);
  builder.append_null();
  try {
    GetParam().act(builder);
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    // typeid on the reference gives the type that was really thrown and asks for an exact match.
    // std::out_of_range derives from std::logic_error, so a handler for the base class could not
    // tell the two apart.
    EXPECT_TRUE(typeid(e) == *GetParam().thrown) << typeid(e).name() << ": " << e.what();
  }
  EXPECT_EQ(builder.size(), 1u);
  const Column column = builder.finish();
  EXPECT_EQ(column.length(), 1);
  EXPECT_EQ(column.null_count(), 1);
}

// The kind of mistake decides the exception: a value of the wrong kind or a commit that does not
// match its room is a logic_error, an integer that does not fit the column's type is out_of_range,
// and more data than 32-bit offsets can address is a length_error. The integers lie one step
// outside the range, such as 256 and -1 for UInt8.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArrowBuilderMisuse,
    ::testing::Values(MisuseCase{"int_into_utf8",
                                 {"c", ColumnType::Utf8},
                                 [](ColumnBuilder& b) { b.append_int(1); },
                                 &typeid(std::logic_error)},
                      MisuseCase{"double_into_int32",
                                 {"c", ColumnType::Int32},
                                 [](ColumnBuilder& b) { b.append_double(1); },
                                 &typeid(std::logic_error)},
                      MisuseCase{"decimal_into_float64",
                                 {"c", ColumnType::Float64},
                                 [](ColumnBuilder& b) { b.append_decimal(1); },
                                 &typeid(std::logic_error)},
                      MisuseCase{"bytes_into_int64",
                                 {"c", ColumnType::Int64},
                                 [](ColumnBuilder& b) { b.append_bytes("1"); },
                                 &typeid(std::logic_error)},
                      MisuseCase{"room_in_date32",
                                 {"c", ColumnType::Date32},
                                 [](ColumnBuilder& b) { b.bytes_room(1); },
                                 &typeid(std::logic_error)},
                      MisuseCase{"uint8_256",
                                 {"c", ColumnType::UInt8},
                                 [](ColumnBuilder& b) { b.append_int(256); },
                                 &typeid(std::out_of_range)},
                      MisuseCase{"uint8_minus_1",
                                 {"c", ColumnType::UInt8},
                                 [](ColumnBuilder& b) { b.append_int(-1); },
                                 &typeid(std::out_of_range)},
                      MisuseCase{"int16_32768",
                                 {"c", ColumnType::Int16},
                                 [](ColumnBuilder& b) { b.append_int(32768); },
                                 &typeid(std::out_of_range)},
                      MisuseCase{"int16_minus_32769",
                                 {"c", ColumnType::Int16},
                                 [](ColumnBuilder& b) { b.append_int(-32769); },
                                 &typeid(std::out_of_range)},
                      MisuseCase{"date32_past_int32",
                                 {"c", ColumnType::Date32},
                                 [](ColumnBuilder& b) { b.append_int(std::int64_t{INT32_MAX} + 1); },
                                 &typeid(std::out_of_range)},
                      MisuseCase{"time32_below_int32",
                                 {"c", ColumnType::Time32Seconds},
                                 [](ColumnBuilder& b) { b.append_int(std::int64_t{INT32_MIN} - 1); },
                                 &typeid(std::out_of_range)},
                      MisuseCase{"commit_without_room",
                                 {"c", ColumnType::Utf8},
                                 [](ColumnBuilder& b) { b.commit_bytes(0); },
                                 &typeid(std::logic_error)},
                      MisuseCase{"commit_past_room",
                                 {"c", ColumnType::Binary},
                                 [](ColumnBuilder& b) {
                                   // Asks for room for four bytes, fills it, and then claims five,
                                   // one more than was granted.
                                   std::memset(b.bytes_room(4), 'x', 4);
                                   b.commit_bytes(5);
                                 },
                                 &typeid(std::logic_error)},
                      MisuseCase{"room_past_offsets",
                                 {"c", ColumnType::Utf8},
                                 [](ColumnBuilder& b) { b.bytes_room(std::size_t{1} << 31); },
                                 &typeid(std::length_error)}),
    [](const auto& info) { return info.param.label; });

// bytes_room gives a place to write and commit_bytes turns the part in use into one value, so the
// two calls go in pairs, one pair per row.
TEST(ArrowBuilder, BytesWrittenInPlace) {
  ColumnBuilder builder({"s", ColumnType::Utf8});
  for (const std::string text : {"first", "", "third value"}) {
    // For "first" this asks for 23 bytes and commits 5. For the empty text it asks for 8 and
    // commits none, which makes an empty value and not a null.
    char* room = builder.bytes_room(3 * text.size() + 8);  // more room than used, as a converter asks
    // std::string::copy returns the number of chars it copied and adds no terminator, so the
    // result is just the length to commit.
    builder.commit_bytes(text.copy(room, text.size()));
  }
  // A copied value must start where the last commit ended, not at the end of the larger room.
  builder.append_bytes("copied");
  expect_column_holds(builder.finish(), {bytes("first"), bytes(""), bytes("third value"), bytes("copied")});
}

// The data is reserved, never written: only address space is taken, not memory.
TEST(ArrowBuilder, StringDataStopsAtTheLimitOfItsOffsets) {
  // The largest offset an int32 can hold, 2^31 - 1, and so the most data bytes one column can
  // have.
  constexpr std::size_t kLimit = std::numeric_limits<std::int32_t>::max();
  ColumnBuilder builder({"big", ColumnType::Binary});
  builder.bytes_room(kLimit);
  // Makes one value that ends exactly at the limit, which is still allowed.
  builder.commit_bytes(kLimit);
  // One byte more has no offset to end at, so it is refused and the row count stays at 1.
  EXPECT_THROW(builder.append_bytes("x"), std::length_error);
  EXPECT_EQ(builder.size(), 1u);
  // An empty value and a null repeat the last offset and need no data, so rows can still be added
  // at the limit.
  builder.append_bytes("");
  builder.append_null();
  EXPECT_EQ(builder.size(), 3u);
}

// The builder goes on after finish(). If it kept writing into the buffers it gave away, "two"
// would replace "one" in the first column.
TEST(ArrowBuilder, FinishedColumnIsUntouchedByTheRestartedBuilder) {
  ColumnBuilder builder({"s", ColumnType::Utf8});
  builder.append_bytes("one");
  builder.append_null();
  const Column first = builder.finish();
  builder.append_bytes("two");
  builder.append_bytes("three");
  const Column second = builder.finish();
  expect_column_holds(first, {bytes("one"), null});
  expect_column_holds(second, {bytes("two"), bytes("three")});
  // The null of the first column must not be carried over into the second.
  EXPECT_EQ(second.null_count(), 0);
}

TEST(ArrowBuilder, ColumnAccessorsCheckIndexAndKind) {
  ColumnBuilder builder({"i", ColumnType::Int32});
  builder.append_int(7);
  const Column column = builder.finish();
  // The column has one row, so index 1 is the first past the end.
  EXPECT_THROW(column.int_at(1), std::out_of_range);
  EXPECT_THROW(column.is_valid(1), std::out_of_range);
  // Index 0 is in range, so these three must fail because the column holds integers and not for
  // the index.
  EXPECT_THROW(column.bytes_at(0), std::logic_error);
  EXPECT_THROW(column.double_at(0), std::logic_error);
  EXPECT_THROW(column.decimal_at(0), std::logic_error);
}

TEST(ArrowBuilder, BufferBytesCountReservedRoomAndTheBitmap) {
  ColumnBuilder reserved({"i", ColumnType::Int32});
  reserved.reserve(1000);
  reserved.append_int(1);
  const Column a = reserved.finish();
  // A thousand Int32 values take 4000 bytes. The reserved room counts although one row is in use.
  EXPECT_GE(a.buffer_bytes(), 4000u);

  ColumnBuilder plain({"i", ColumnType::Int32});
  ColumnBuilder with_null({"i", ColumnType::Int32});
  plain.append_int(1);
  with_null.append_null();
  const Column b = plain.finish();
  const Column c = with_null.finish();
  // Both columns have one Int32 row; the one with the null also needs a bitmap, which makes it
  // larger.
  EXPECT_GT(c.buffer_bytes(), b.buffer_bytes());
  // The size of a batch is the plain sum over its columns.
  EXPECT_EQ((Batch{{a, b, c}, 1}.buffer_bytes()), a.buffer_bytes() + b.buffer_bytes() + c.buffer_bytes());
}

// Builds a finished column in one step. An empty list of inputs gives a column of no rows that
// still has its type.
Column column_of(const Field& field, const std::vector<Input>& inputs) {
  ColumnBuilder builder(field);
  for (const Input& input : inputs) append(builder, input);
  return builder.finish();
}

// A consumer must be able to read buffers even when there is nothing in them, so read_batch checks
// that the value and offset buffers are present for each type.
TEST(ArrowExport, EmptyBatchOfEveryType) {
  Schema schema;
  Batch batch;
  for (const ColumnType type : {ColumnType::Utf8, ColumnType::Binary, ColumnType::UInt8, ColumnType::Int16,
                                ColumnType::Int32, ColumnType::Int64, ColumnType::Float64, ColumnType::Decimal128,
                                ColumnType::Date32, ColumnType::Time32Seconds}) {
    // Each field gets precision 10 and scale 3, which Decimal128 needs to be valid. The number in
    // the name is the column's index, as the size is taken before the push.
    schema.push_back({"c" + std::to_string(schema.size()), type, 10, 3});
    batch.columns.push_back(column_of(schema.back(), {}));
  }
  Owned<ArrowSchema> exported_schema;
  Owned<ArrowArray> array;
  arrow_export::export_schema(schema, &exported_schema.c);
  arrow_export::export_batch(batch, &array.c);
  // The length of the batch was never set, so this also fixes its default at 0.
  EXPECT_EQ(array.c.length, 0);
  const std::vector<ReadColumn> columns = read_batch(exported_schema.c, array.c);
  ASSERT_EQ(columns.size(), schema.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    EXPECT_EQ(columns[i].format, schema[i].format());
    EXPECT_TRUE(columns[i].cells.empty());
  }

  Owned<ArrowSchema> no_fields;
  Owned<ArrowArray> no_columns;
  // A schema without fields and a batch without columns are valid and export as a struct with no
  // children.
  arrow_export::export_schema({}, &no_fields.c);
  arrow_export::export_batch(Batch{{}, 0}, &no_columns.c);
  EXPECT_EQ(no_fields.c.n_children, 0);
  EXPECT_EQ(no_columns.c.n_children, 0);
  EXPECT_TRUE(read_batch(no_fields.c, no_columns.c).empty());
}

TEST(ArrowExport, ColumnLengthMustBeTheBatchLength) {
  Owned<ArrowArray> array;
  // A marker value: if the failed export had written to the structure, -7 would be gone.
  array.c.length = -7;
  // The column has two rows and the batch claims three.
  const Batch batch{{column_of({"i", ColumnType::Int32}, {integer(1), integer(2)})}, 3};
  EXPECT_THROW(arrow_export::export_batch(batch, &array.c), std::invalid_argument);
  EXPECT_EQ(array.c.length, -7);
  EXPECT_EQ(array.c.release, nullptr);
}

// Both arrays point into the column's memory, so that memory has to live until the last of them is
// released. The inner block destroys the batch and its columns before anything is read back.
TEST(ArrowExport, ArraysShareTheColumnsBuffersAndOutliveThem) {
  Owned<ArrowSchema> schema;
  Owned<ArrowArray> first;
  Owned<ArrowArray> second;
  {
    const Batch batch{{column_of({"s", ColumnType::Utf8}, {bytes("kept"), null})}, 2};
    arrow_export::export_schema({batch.columns[0].field()}, &schema.c);
    arrow_export::export_batch(batch, &first.c);
    arrow_export::export_batch(batch, &second.c);
    // bytes_at gives a view into the column's own buffer, so equal pointers prove that the export
    // made no copy.
    EXPECT_EQ(first.c.children[0]->buffers[2], batch.columns[0].bytes_at(0).data()) << "copied, not shared";
    EXPECT_EQ(first.c.children[0]->buffers[2], second.c.children[0]->buffers[2]);
  }
  // Releasing one array must not free the buffers that the other still uses; the reads below would
  // hit freed memory otherwise.
  first.c.release(&first.c);
  const std::vector<ReadColumn> columns = read_batch(schema.c, second.c);
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_EQ(columns[0].cells, (std::vector<Cell>{"kept", std::nullopt}));
}

// Consumers may move children out of a struct and release them apart from it, before or after it.
TEST(ArrowExport, ChildrenMovedOutAreReleasedOnTheirOwn) {
  // Three children are needed: one to release before the parent, one to leave inside it, and one
  // to release after it.
  const Schema schema{{"I", ColumnType::Int32}, {"S", ColumnType::Utf8}, {"D", ColumnType::Decimal128, 5, 1}};
  const Batch batch{{column_of(schema[0], {integer(1), null}), column_of(schema[1], {bytes("x"), bytes("yz")}),
                     column_of(schema[2], {null, decimal(-12345)})},
                    2};
  Owned<ArrowSchema> parent_schema;
  Owned<ArrowArray> parent_array;
  arrow_export::export_schema(schema, &parent_schema.c);
  arrow_export::export_batch(batch, &parent_array.c);

  Owned<ArrowSchema> first_schema;
  Owned<ArrowArray> first_array;
  Owned<ArrowSchema> last_schema;
  Owned<ArrowArray> last_array;
  // A move in the C data interface is a plain copy of the structure followed by setting the
  // release of the source to null. The null tells the parent to skip that child; without it,
  // parent and new owner would both release it.
  const auto move_out = [&](int i, Owned<ArrowSchema>& schema_out, Owned<ArrowArray>& array_out) {
    schema_out.c = *parent_schema.c.children[i];
    parent_schema.c.children[i]->release = nullptr;
    array_out.c = *parent_array.c.children[i];
    parent_array.c.children[i]->release = nullptr;
  };
  move_out(0, first_schema, first_array);
  move_out(2, last_schema, last_array);

  // The first child goes while the parent is still alive. Afterwards its release must read null,
  // and the middle child must be unharmed.
  first_schema.c.release(&first_schema.c);
  first_array.c.release(&first_array.c);
  EXPECT_EQ(first_schema.c.release, nullptr);
  EXPECT_EQ(first_array.c.release, nullptr);
  const ReadColumn middle = read_column(*parent_schema.c.children[1], *parent_array.c.children[1]);
  EXPECT_EQ(middle.cells, (std::vector<Cell>{"x", "yz"}));

  // The parent now releases the middle child, which was left in place, and must pass over the two
  // that were moved.
  parent_schema.c.release(&parent_schema.c);
  parent_array.c.release(&parent_array.c);
  EXPECT_EQ(parent_schema.c.release, nullptr);
  EXPECT_EQ(parent_array.c.release, nullptr);
  // Read after the parent is gone, so name, format and buffers of a moved child cannot belong to
  // the parent. Owned releases this child at the end of the test.
  const ReadColumn last = read_column(last_schema.c, last_array.c);
  EXPECT_EQ(last.name, "D");
  EXPECT_EQ(last.cells, (std::vector<Cell>{std::nullopt, "-12345"}));
}

// The source of a stream: batch k holds k % 7 rows of (ID, TEXT), ids counting up across
// batches, every fourth text null; `batches` batches, then the end.
std::function<bool(Batch&)> counting_source(const Schema& schema, int batches, std::shared_ptr<int> calls) {
  // The id lives in the mutable lambda and runs on across batches. The call counter is shared,
  // because std::function stores its own copy of the lambda and the test could not see a plain int
  // inside it. Batch 1 holds id 0, batch 2 ids 1 and 2, batch 3 ids 3 to 5.
  return [schema, batches, calls = std::move(calls), id = std::int64_t{0}](Batch& batch) mutable {
    const int k = (*calls)++;
    // The end is reported for exactly one call. A further call would go past this number and
    // deliver rows again, so a stream that asks once more after the end is noticed.
    if (k == batches) return false;
    ColumnBuilder ids(schema[0]);
    ColumnBuilder texts(schema[1]);
    for (int row = 0; row < k % 7; ++row, ++id) {
      ids.append_int(id);
      // Ids 3, 7, 11 and so on get a null text, whichever batch they fall into.
      if (id % 4 == 3)
        texts.append_null();
      else
        texts.append_bytes("row " + std::to_string(id));
    }
    batch.columns = {ids.finish(), texts.finish()};
    batch.length = k % 7;
    return true;
  };
}

Schema id_text() {
  return {{"ID", ColumnType::Int64}, {"TEXT", ColumnType::Utf8}};
}

// Batches 0, 7, 14 and so on have no rows. They must arrive as batches and not be taken for the
// end, which is told by a null release and not by the length.
TEST(ArrowStream, DeliversEveryBatchThenKeepsSignallingTheEnd) {
  constexpr int kBatches = 60;
  auto calls = std::make_shared<int>(0);
  Owned<ArrowArrayStream> stream;
  arrow_export::export_stream(id_text(), counting_source(id_text(), kBatches, calls), &stream.c);
  Owned<ArrowSchema> schema;
  ASSERT_EQ(stream.c.get_schema(&stream.c, &schema.c), 0);

  int batches = 0;
  std::vector<Cell> ids;
  std::vector<Cell> texts;
  for (;;) {
    Owned<ArrowArray> array;
    // get_next returns 0 both for a batch and for the end, so the return code alone does not stop
    // the loop.
    ASSERT_EQ(stream.c.get_next(&stream.c, &array.c), 0);
    EXPECT_EQ(stream.c.get_last_error(&stream.c), nullptr);
    // At the end nothing was handed over, and Owned has nothing to release.
    if (array.c.release == nullptr) break;
    ++batches;
    const std::vector<ReadColumn> columns = read_batch(schema.c, array.c);
    ASSERT_EQ(columns.size(), 2u);
    ids.insert(ids.end(), columns[0].cells.begin(), columns[0].cells.end());
    texts.insert(texts.end(), columns[1].cells.begin(), columns[1].cells.end());
  }
  EXPECT_EQ(batches, kBatches);
  std::vector<Cell> expected_ids;
  std::vector<Cell> expected_texts;
  // Rebuilds the expected rows by the same rule as the source: eight rounds of 0 to 6 rows make
  // 168, and the last four batches add 0 + 1 + 2 + 3, so 174 in all.
  for (int k = 0, id = 0; k < kBatches; ++k) {
    for (int row = 0; row < k % 7; ++row, ++id) {
      expected_ids.emplace_back(std::to_string(id));
      expected_texts.push_back(id % 4 == 3 ? Cell() : Cell("row " + std::to_string(id)));
    }
  }
  EXPECT_EQ(ids, expected_ids);
  EXPECT_EQ(texts, expected_texts);

  for (int i = 0; i < 3; ++i) {
    Owned<ArrowArray> array;
    // Leaves a stray value in the structure; what counts as the end is that release is null after
    // the call.
    array.c.length = -7;
    EXPECT_EQ(stream.c.get_next(&stream.c, &array.c), 0);
    EXPECT_EQ(array.c.release, nullptr);
  }
  // Sixty batches and the one call that returned false. The three reads after the end must be
  // answered by the stream alone.
  EXPECT_EQ(*calls, kBatches + 1) << "the source is not asked again after the end";
}

TEST(ArrowStream, EachGetSchemaIsAnIndependentCopy) {
  Owned<ArrowArrayStream> stream;
  // No batch is needed here, since the schema comes from the argument of export_stream and not
  // from the source.
  arrow_export::export_stream(id_text(), counting_source(id_text(), 0, std::make_shared<int>(0)), &stream.c);
  Owned<ArrowSchema> first;
  Owned<ArrowSchema> second;
  ASSERT_EQ(stream.c.get_schema(&stream.c, &first.c), 0);
  ASSERT_EQ(stream.c.get_schema(&stream.c, &second.c), 0);
  // If the two shared their strings or children, the checks on the second would read freed memory.
  first.c.release(&first.c);
  EXPECT_STREQ(second.c.format, "+s");
  ASSERT_EQ(second.c.n_children, 2);
  EXPECT_STREQ(second.c.children[0]->format, "l");
  EXPECT_STREQ(second.c.children[0]->name, "ID");
  EXPECT_STREQ(second.c.children[1]->format, "u");
  EXPECT_STREQ(second.c.children[1]->name, "TEXT");
  EXPECT_EQ(second.c.children[1]->flags, ARROW_FLAG_NULLABLE);
}

TEST(ArrowStream, ReleaseDestroysTheSourceOnce) {
  auto token = std::make_shared<int>(0);
  // Watches the counter without owning it. The token is moved into the source, so once the stream
  // holds the source, nothing else keeps it alive.
  const std::weak_ptr<int> alive = token;
  Owned<ArrowArrayStream> stream;
  arrow_export::export_stream(id_text(), counting_source(id_text(), 1, std::move(token)), &stream.c);
  // The source has one batch, so the calls give that batch, the end, and the end again.
  for (int i = 0; i < 3; ++i) {
    Owned<ArrowArray> array;
    ASSERT_EQ(stream.c.get_next(&stream.c, &array.c), 0);
  }
  // Reaching the end does not free the source; only the release of the stream does.
  EXPECT_FALSE(alive.expired()) << "the source lives as long as the stream";
  stream.c.release(&stream.c);
  EXPECT_TRUE(alive.expired());
  EXPECT_EQ(stream.c.release, nullptr);
}

// One way for the second batch to go wrong, with the errno value and the message that the stream
// must report for it.
struct StreamErrorCase {
  std::string label;
  std::function<void(Batch&)> second_batch;
  int error;
  std::string text;
};

Field amount() {
  return {"AMOUNT", ColumnType::Decimal128, 15, 2};
}

void PrintTo(const StreamErrorCase& c, std::ostream* out) {
  *out << c.label;
}

class ArrowStreamError : public ::testing::TestWithParam<StreamErrorCase> {};

// The first batch is good, so the stream is already running when the failure comes.
TEST_P(ArrowStreamError, SurfacesThroughGetLastErrorAndStays) {
  auto calls = std::make_shared<int>(0);
  auto source = [calls, second_batch = GetParam().second_batch](Batch& batch) {
    if ((*calls)++ == 0) {
      batch.columns = {column_of(amount(), {decimal(100)})};
      batch.length = 1;
    } else {
      // The batch handed to the source must start out empty: the too_few_columns case sets just
      // the length and expects a report of 0 columns.
      second_batch(batch);
    }
    return true;
  };
  Owned<ArrowArrayStream> stream;
  arrow_export::export_stream({amount()}, source, &stream.c);
  {
    Owned<ArrowArray> array;
    ASSERT_EQ(stream.c.get_next(&stream.c, &array.c), 0);
    EXPECT_EQ(array.c.length, 1);
  }
  // The second attempt must repeat the code and the message of the first, although the source is
  // not called again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Owned<ArrowArray> array;
    EXPECT_EQ(stream.c.get_next(&stream.c, &array.c), GetParam().error);
    const char* text = stream.c.get_last_error(&stream.c);
    // Checked before the text is used, because building a std::string from a null pointer is
    // undefined.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), GetParam().text);
    EXPECT_EQ(array.c.release, nullptr);
  }
  EXPECT_EQ(*calls, 2) << "a failed stream does not ask its source again";
  Owned<ArrowSchema> schema;
  // The schema stays available after a failure, and this successful call clears the last error.
  EXPECT_EQ(stream.c.get_schema(&stream.c, &schema.c), 0);
  EXPECT_EQ(stream.c.get_last_error(&stream.c), nullptr);
}

// What the source throws becomes EIO, except for bad_alloc, which becomes ENOMEM. A batch that
// does not match the schema or its own length gives EINVAL. The two type cases use columns of no
// rows, so the type is compared even when there is no data.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArrowStreamError,
    ::testing::Values(
        StreamErrorCase{"source_throws", [](Batch&) { throw std::runtime_error("connection lost"); }, EIO,
                        "connection lost"},
        StreamErrorCase{"source_out_of_memory", [](Batch&) { throw std::bad_alloc(); }, ENOMEM, "std::bad_alloc"},
        StreamErrorCase{"source_throws_no_std_exception",
                        // NOLINTNEXTLINE(bugprone-std-exception-baseclass): whatever the source throws is caught
                        [](Batch&) { throw 42; }, EIO, "an exception that is not a std::exception"},
        StreamErrorCase{"too_few_columns", [](Batch& batch) { batch.length = 0; }, EINVAL,
                        "batch of 0 columns for a schema of 1"},
        StreamErrorCase{
            "other_scale",
            [](Batch& batch) { batch.columns = {column_of({"AMOUNT", ColumnType::Decimal128, 15, 3}, {})}; }, EINVAL,
            "batch column 0 ('AMOUNT') is decimal128(15, 3), the schema's 'AMOUNT' is decimal128(15, 2)"},
        StreamErrorCase{"other_type", [](Batch& batch) { batch.columns = {column_of({"N", ColumnType::Int64}, {})}; },
                        EINVAL, "batch column 0 ('N') is int64, the schema's 'AMOUNT' is decimal128(15, 2)"},
        StreamErrorCase{"length_not_the_batch_length",
                        [](Batch& batch) {
                          // The column matches the schema and has one row, so just the length of 2
                          // is wrong. The message starts with export_batch because it comes from
                          // the same check that a direct export makes.
                          batch.columns = {column_of(amount(), {null})};
                          batch.length = 2;
                        },
                        EINVAL, "export_batch: column 0 ('AMOUNT') has 1 rows, the batch 2"}),
    [](const auto& info) { return info.param.label; });

TEST(ArrowStream, NeedsASource) {
  Owned<ArrowArrayStream> stream;
  // nullptr makes an empty std::function. It is refused at once, before a consumer could call into
  // it.
  EXPECT_THROW(arrow_export::export_stream(id_text(), nullptr, &stream.c), std::invalid_argument);
  EXPECT_EQ(stream.c.release, nullptr);
}

}  // namespace

// A column's values gathered in another order, into a new column or where they lie,
// each type's, nulls kept as nulls; a wrong type or an index past the end changes nothing.
TEST(ArrowBuilder, ValuesGatheredInAnotherOrder) {
  // Each case has four rows with one null at a different place, and together they cover text,
  // integer, decimal and floating-point storage.
  const std::vector<std::pair<Field, std::vector<Input>>> cases = {
      {{"s", ColumnType::Utf8}, {bytes("a"), null, bytes(""), bytes("longer text")}},
      {{"i", ColumnType::Int16}, {integer(-3), integer(7), null, integer(32767)}},
      {{"d", ColumnType::Decimal128, 15, 2}, {decimal(-12345), null, decimal(0), decimal(99)}},
      {{"f", ColumnType::Float64}, {real(0.5), real(-2.25), real(1e300), null}},
  };
  // Row 1 is taken twice, and the order neither rises nor falls. For the text column it gives
  // "longer text", null, "a", an empty text and null.
  const std::vector<std::size_t> order = {3, 1, 0, 2, 1};
  std::vector<std::uint8_t> scratch;
  for (const auto& [field, inputs] : cases) {
    ColumnBuilder source_builder(field);
    for (const Input& input : inputs) append(source_builder, input);
    const Column source = source_builder.finish();
    ColumnBuilder gathered(field);
    // The order is passed in two pieces, of 2 and 3 rows, so the second call has to add to what
    // the first one gathered.
    gathered.append_from(source, order.data(), 2);
    gathered.append_from(source, order.data() + 2, order.size() - 2);
    std::vector<Input> expected;
    for (std::size_t i : order) expected.push_back(inputs[i]);
    expect_column_holds(gathered.finish(), expected);
    // In place: some rows only, in another order, the scratch reused from the last column.
    ColumnBuilder in_place(field);
    for (const Input& input : inputs) append(in_place, input);
    const std::vector<std::size_t> kept = {2, 0, 3};
    // Rows 2, 0 and 3 replace the four that were there, and row 1 is dropped. Row 0 is read after
    // the first slot has its new value, so a plain copy from front to back would lose it.
    in_place.keep_rows(kept.data(), kept.size(), scratch);
    std::vector<Input> expected_kept;
    for (std::size_t i : kept) expected_kept.push_back(inputs[i]);
    const Column kept_column = in_place.finish();
    expect_column_holds(kept_column, expected_kept);
    // The null count must follow the rows that are left: the text column loses its only null with
    // row 1, while the integer column keeps the one in row 2.
    EXPECT_EQ(kept_column.null_count(), std::count(expected_kept.begin(), expected_kept.end(), null));
  }
  ColumnBuilder ints({"i", ColumnType::Int32});
  ints.append_int(1);
  const Column one = ints.finish();
  ColumnBuilder other({"i", ColumnType::Int64});
  // Index 0 exists in the column of one row and index 1 does not. The count passed with it decides
  // whether the bad index is used.
  const std::size_t rows[] = {0, 1};
  // One valid index is given, so the difference between Int32 and Int64 is what fails.
  EXPECT_THROW(other.append_from(one, rows, 1), std::logic_error);
  ColumnBuilder same({"i", ColumnType::Int32});
  EXPECT_THROW(same.append_from(one, rows, 2), std::out_of_range);
  // Index 0 was good, yet nothing of it may remain: the indexes have to be checked before any row
  // is added.
  EXPECT_EQ(same.size(), 0u);
  same.append_int(5);
  // The same holds in place. The builder must still have its 5 after the failure.
  EXPECT_THROW(same.keep_rows(rows, 2, scratch), std::out_of_range);
  expect_column_holds(same.finish(), {integer(5)});
}

// Buffers of a batch's size, grown geometrically from a small one: growing through several sizes
// keeps every value, reordering in place keeps them, and the exported buffers stay aligned to 64
// bytes.
TEST(ArrowLargeBuffers, GrowReorderAndExportKeepTheValues) {
  constexpr std::size_t kRows = 200000;  // 1.6 MB of Int64 values, 1.4 MB of text
  ColumnBuilder ints({"I", ColumnType::Int64});
  ColumnBuilder texts({"T", ColumnType::Utf8});
  for (std::size_t i = 0; i < kRows; ++i) {
    // The factor and the shift make a value differ from its row number, so a mix-up of index and
    // value would be seen. Row 0 holds -3.
    ints.append_int(static_cast<std::int64_t>(i) * 7 - 3);
    texts.append_bytes(std::to_string(i));
  }
  std::vector<std::size_t> reversed(kRows);
  // Full reversal moves nearly each value far from its place: row 0 gets what was in row 199999.
  for (std::size_t i = 0; i < kRows; ++i) reversed[i] = kRows - 1 - i;
  std::vector<std::uint8_t> scratch;
  // The scratch buffer is shared between two columns of different layout, so what the first call
  // left in it must not reach the second.
  ints.keep_rows(reversed.data(), kRows, scratch);
  texts.keep_rows(reversed.data(), kRows, scratch);
  const Column int_column = ints.finish();
  const Column text_column = texts.finish();
  // Looks at the first, a middle and the last row, enough to show a wrong order or values lost
  // while growing. Row 0 must hold 199999 * 7 - 3 = 1399990.
  for (std::size_t i : {std::size_t{0}, kRows / 2, kRows - 1}) {
    EXPECT_EQ(int_column.int_at(i), static_cast<std::int64_t>(kRows - 1 - i) * 7 - 3);
    EXPECT_EQ(text_column.bytes_at(i), std::to_string(kRows - 1 - i));
  }
  Owned<ArrowArray> array;
  arrow_export::export_batch(Batch{{int_column, text_column}, static_cast<std::int64_t>(kRows)}, &array.c);
  ASSERT_EQ(array.c.n_children, 2);
  const ArrowArray& exported = *array.c.children[1];
  // Starts at buffer 1, as neither column has nulls and the validity buffer is therefore absent.
  for (int b = 1; b < 3; ++b) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(exported.buffers[b]) % 64, 0u);
  const auto* offsets = static_cast<const std::int32_t*>(exported.buffers[1]);
  const auto* bytes = static_cast<const char*>(exported.buffers[2]);
  // The last row spans the last two offsets, and after the reversal it holds the text of row 0.
  EXPECT_EQ(std::string(bytes + offsets[kRows - 1], bytes + offsets[kRows]), "0");
  // Reads the same first value straight from the exported buffer, so the export must show the new
  // order as well.
  EXPECT_EQ(static_cast<const std::int64_t*>(array.c.children[0]->buffers[1])[0],
            static_cast<std::int64_t>(kRows - 1) * 7 - 3);
}
