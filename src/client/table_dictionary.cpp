/*
 * Asks the SAP system to describe a table through DDIF_FIELDINFO_GET and turns the answer into C++
 * rows. read_dfies makes the call and reads the chosen columns as UTF-8 text; read_dictionary runs
 * it with a fixed column list and builds a DictionaryField from each row. That list and the Column
 * enum are tied by position, so a change to one needs the same change in the other.
 */
#include "client/table_dictionary.h"

#include "sdk/sap_error_handler.h"
#include "sdk/utils.h"
#include "sdk/values.h"

namespace sap_rfc {

namespace {

// The DFIES columns a table reader needs, in the order of the row they give.
enum Column : std::size_t { kFieldName, kDataType, kLeng, kDecimals, kKeyFlag, kRefTable, kRefField };

const std::vector<DfiesColumn>& reader_columns() {
  // Never destroyed: at process exit a daemon thread may still be in a call.
  static const std::vector<DfiesColumn>& columns = *new std::vector<DfiesColumn>{
      {u"FIELDNAME", 30},      {u"DATATYPE", 4},        {u"LENG", 6}, {u"DECIMALS", 6}, {u"KEYFLAG", 1},
      {u"REFTABLE", 30, true}, {u"REFFIELD", 30, true},
  };
  return columns;
}

// Whether the line type of DFIES_TAB has a field of that name.
bool has_column(RFC_TABLE_HANDLE table, const char16_t* name) {
  // The line type is asked rather than a row, so the answer holds for a table without rows too.
  RFC_TYPE_DESC_HANDLE line = SDK_CHECK(RfcGetRowType, table);
  return LineTypes().field(line, utils::fromSAPUC(utils::sapuc(name))) != nullptr;
}

}  // namespace

DfiesRows read_dfies(Quillfen::Session& session, const std::u16string& table, const std::vector<DfiesColumn>& columns,
                     FunctionCall::IfMissing if_missing) {
  FunctionCall function(session, u"DDIF_FIELDINFO_GET", if_missing);
  if (!function) return {};
  write_text(function.handle(), utils::sapuc(u"TABNAME"), table).checked();
  function.invoke();

  RFC_TABLE_HANDLE dfies = table_of(function.handle(), utils::sapuc(u"DFIES_TAB"));
  std::vector<FieldInfo> fields;
  std::vector<bool> present;
  for (const DfiesColumn& column : columns) {
    fields.push_back(FieldInfo::character(column.name, column.characters));
    // Looked up once per column, not per row. A required column counts as present unasked, so it
    // is read below and a failed read raises.
    present.push_back(!column.optional || has_column(dfies, column.name));
  }
  const unsigned count = row_count(dfies);
  ValueReader reader;
  DfiesRows rows;
  rows.reserve(count);
  for (unsigned r = 0; r < count; ++r) {
    RFC_STRUCTURE_HANDLE line = row_at(dfies, r);
    // Starts as empty strings, one per column, so a skipped optional column keeps its place and
    // later indexes stay right.
    std::vector<std::string>& row = rows.emplace_back(fields.size());
    for (std::size_t c = 0; c < fields.size(); ++c) {
      if (!present[c]) continue;
      RawValue value;
      if (!reader.read(line, fields[c], Ending::Trimmed, value)) reader.failure().raise();
      row[c] = to_utf8(value);
    }
  }
  return rows;
}

bool DictionaryField::is_string() const {
  return datatype == "STRG" || datatype == "RSTR" || datatype == "SSTR";
}

std::string DictionaryField::type_text() const {
  // Decimals are written even when zero: DEC with leng 5 and decimals 0 gives "DEC 5,0".
  if (datatype == "DEC" || datatype == "CURR" || datatype == "QUAN") {
    return datatype + " " + std::to_string(leng) + "," + std::to_string(decimals);
  }
  return datatype;
}

std::vector<DictionaryField> read_dictionary(Quillfen::Session& session, const std::string& table) {
  std::vector<DictionaryField> fields;
  for (std::vector<std::string>& row : read_dfies(session, utils::to_u16string(table), reader_columns())) {
    DictionaryField field;
    field.name = std::move(row[kFieldName]);
    // Converted from field.name, because the row's own text has just been moved away.
    field.name16 = utils::to_u16string(field.name);
    field.datatype = std::move(row[kDataType]);
    field.leng = utils::number_of(row[kLeng]);
    field.decimals = utils::number_of(row[kDecimals]);
    field.key = row[kKeyFlag] == "X";
    field.reftable = std::move(row[kRefTable]);
    field.reffield = std::move(row[kRefField]);
    fields.push_back(std::move(field));
  }
  return fields;
}

}  // namespace sap_rfc
