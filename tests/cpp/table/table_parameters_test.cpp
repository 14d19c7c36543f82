/*
 * Checks how a field of a table parameter, described by its RFC type, becomes a column with a
 * dictionary type, an Arrow type and a way to parse it. `field_of` builds the description,
 * `kCases` pairs it with the expected result, and `parameter_column` does the conversion under
 * test. Nested fields have no column and are refused with a message that names the field and its
 * parameter.
 */
#include "table/table_parameters.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using arrow_export::ColumnType;
using sap_rfc::FieldInfo;
using sap_rfc::Parse;

// Starts from a character field and overwrites its type and decimals, so `nuc_length` is passed on
// as given and is read in the unit of the new type, such as bytes for a BCD. The fixed name F is
// what the tests look for in columns and messages.
FieldInfo field_of(RFCTYPE type, unsigned nuc_length, unsigned decimals = 0) {
  FieldInfo field = FieldInfo::character(u"F", nuc_length);
  field.type = type;
  field.decimals = decimals;
  return field;
}

struct Case {
  RFCTYPE type;
  unsigned nuc_length;
  unsigned decimals;
  std::string datatype;  // the dictionary type it stands for
  // Length in the dictionary's terms, which differs from `nuc_length` for packed numbers: 8 bytes
  // give 2 * 8 - 1 = 15 digits, and 16 bytes give 31.
  unsigned leng;
  ColumnType column;
  Parse parse;
};

// Each RFC type as read_table types the dictionary type it comes from; BYTE and XSTRING
// arrive as bytes, and become binary.
const std::vector<Case> kCases = {
    {RFCTYPE_CHAR, 10, 0, "CHAR", 10, ColumnType::Utf8, Parse::Text},
    {RFCTYPE_STRING, 8, 0, "STRG", 8, ColumnType::Utf8, Parse::Text},
    {RFCTYPE_NUM, 4, 0, "NUMC", 4, ColumnType::Utf8, Parse::Numc},
    {RFCTYPE_DATE, 8, 0, "DATS", 8, ColumnType::Date32, Parse::Date},
    {RFCTYPE_TIME, 6, 0, "TIMS", 6, ColumnType::Time32Seconds, Parse::Time},
    // A BCD of n bytes holds 2n - 1 digits: CURR 15,2 is 8 bytes.
    {RFCTYPE_BCD, 8, 2, "DEC", 15, ColumnType::Decimal128, Parse::Decimal},
    {RFCTYPE_BCD, 16, 0, "DEC", 31, ColumnType::Decimal128, Parse::Decimal},
    {RFCTYPE_FLOAT, 8, 0, "FLTP", 8, ColumnType::Float64, Parse::Float},
    {RFCTYPE_INT, 4, 0, "INT4", 4, ColumnType::Int32, Parse::Int32},
    {RFCTYPE_INT2, 2, 0, "INT2", 2, ColumnType::Int16, Parse::Int16},
    {RFCTYPE_INT1, 1, 0, "INT1", 1, ColumnType::UInt8, Parse::UInt8},
    {RFCTYPE_INT8, 8, 0, "INT8", 8, ColumnType::Int64, Parse::Int64},
    {RFCTYPE_BYTE, 3, 0, "RAW", 3, ColumnType::Binary, Parse::Raw},
    {RFCTYPE_XSTRING, 8, 0, "RSTR", 8, ColumnType::Binary, Parse::Raw},
    {RFCTYPE_DECF16, 8, 0, "D16D", 8, ColumnType::Utf8, Parse::Number},
    {RFCTYPE_DECF34, 16, 0, "D34D", 16, ColumnType::Utf8, Parse::Number},
    // A type the dictionary has no counterpart for: its text.
    {RFCTYPE_UTCLONG, 8, 0, "CHAR", 8, ColumnType::Utf8, Parse::Text},
};

TEST(TableParameters, EachRfcTypeIsTypedAsItsDictionaryType) {
  for (const Case& c : kCases) {
    // The length is part of the trace because a datatype can occur twice: DEC is tried with 8 and
    // with 16 bytes.
    SCOPED_TRACE(c.datatype + " of " + std::to_string(c.nuc_length));
    const sap_rfc::PlannedField column = sap_rfc::parameter_column(field_of(c.type, c.nuc_length, c.decimals), "T");
    EXPECT_EQ(column.dict.name, "F");
    EXPECT_EQ(column.dict.datatype, c.datatype);
    EXPECT_EQ(column.dict.leng, c.leng);
    EXPECT_EQ(column.dict.decimals, c.decimals);
    EXPECT_EQ(column.typing.column, c.column);
    EXPECT_EQ(column.typing.parse, c.parse);
  }
}

TEST(TableParameters, AStructureOrTableFieldIsRefusedByName) {
  for (const RFCTYPE type : {RFCTYPE_STRUCTURE, RFCTYPE_TABLE}) {
    try {
      sap_rfc::parameter_column(field_of(type, 8), "ITEMS");
      FAIL() << "a nested field was typed";
    } catch (const std::invalid_argument& refused) {
      const std::string kind = type == RFCTYPE_TABLE ? "table" : "structure";
      // `rfind` with position 0 matches at the start alone, so the result 0 means the message
      // begins with this text; what follows it is left open.
      EXPECT_EQ(std::string(refused.what()).rfind("tables=\"arrow\": field F of table parameter ITEMS is a " + kind, 0),
                0u)
          << refused.what();
    }
  }
}

}  // namespace
