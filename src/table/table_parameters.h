// Table parameters of a function module's call as Arrow columns, typed as
// read_table types the dictionary fields that the RFC types come from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sapnwrfc.h>

#include "arrow/arrow_export.h"
#include "client/sap_function_caller.h"
#include "sdk/values.h"
#include "table/page_fetcher.h"
#include "table/table_plan.h"

namespace sap_rfc {

// The rows of one table parameter, in batches of columns.
struct ArrowTable {
  std::string name;
  std::shared_ptr<const arrow_export::Schema> schema;
  std::vector<arrow_export::Batch> batches;
  std::int64_t rows = 0;
  // Fields whose values were no value of their type, and how many: those
  // became nulls, as the call has happened and its other values are good.
  InvalidCounts invalid;
};

// The dictionary field that a field of a line type stands for: CHAR as CHAR,
// NUM as NUMC, DATE as DATS, TIME as TIMS, BCD of n bytes as DEC of 2n - 1
// digits, FLOAT as FLTP, INT, INT2, INT1, INT8 as INT4, INT2, INT1, INT8,
// BYTE as RAW, STRING as STRG, XSTRING as RSTR, DECF16 and DECF34 as D16D
// and D34D; a type that the dictionary has no counterpart for, as CHAR.
DictionaryField dictionary_field(const FieldInfo& field);

// How a field of a table parameter becomes a column: as read_table types
// its dictionary field, and BYTE and XSTRING as binary. A structure or table
// field throws std::invalid_argument naming it: Arrow tables here are flat.
PlannedField parameter_column(const FieldInfo& field, const std::string& parameter);

// Takes the table parameters of an invoke as Arrow tables, in the order of
// the function module's parameters. Each row is read value by value
// (RfcGetChars, RfcGetString, RfcGetBytes) straight into its columns.
class ArrowTables : public TableTaker {
 public:
  // Rows per batch: the 32-bit offsets of a text column hold 2 GiB per batch.
  static constexpr std::size_t kRowsPerBatch = 65536;

  void prepare(const FieldInfo& parameter) override;
  void take(const FieldInfo& parameter, RFC_TABLE_HANDLE table) override;
  std::vector<ArrowTable>& tables() { return taken; }

 private:
  struct Layout {
    std::vector<FieldInfo> fields;  // a field whose name repeats an earlier one is left out
    std::vector<PlannedField> columns;
    std::shared_ptr<const arrow_export::Schema> schema;
  };
  void append_row(RFC_STRUCTURE_HANDLE row, Layout& layout, std::vector<arrow_export::ColumnBuilder>& builders,
                  InvalidCounts& invalid);

  std::map<std::string, Layout> layouts;  // by parameter name
  std::vector<ArrowTable> taken;
  LineTypes types;
  ValueReader values;
};

}  // namespace sap_rfc
