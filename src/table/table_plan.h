#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arrow/arrow_export.h"
#include "client/table_dictionary.h"
#include "table/key_ranges.h"
#include "table/reader_dumps.h"

namespace sap_rfc {

// What to read of a dictionary table, and how.
struct ReadOptions {
  // A field whose values cannot arrive whole through the reader: refused
  // (left out, or an error when named), or taken as the text that arrives.
  enum class Lossy { Refuse, Text };
  // A stored value that is no value of its type: an error, or a null that is counted.
  enum class Invalid { Raise, Null };
  // Amounts (CURR): as stored, or in their currency's decimals (TCURX).
  enum class Currency { Internal, External };

  std::string table;
  std::vector<std::string> fields;  // empty: every field the reader can deliver
  std::string where;                // an Open SQL condition; empty: every row
  std::int64_t max_rows = -1;       // negative: no limit
  std::int64_t batch_rows = 50000;  // rows per page: per RFC call, and per batch
  bool typed = true;                // typed columns by the dictionary type, else text
  std::string reader = "RFC_READ_TABLE";
  unsigned parallel = 1;                         // connections reading ranges (or pages) at once
  std::shared_ptr<const struct TablePart> part;  // read only this part; none: the whole selection
  Lossy lossy = Lossy::Refuse;
  Invalid invalid = Invalid::Raise;
  Currency currency = Currency::Internal;
};

// Where a reader put a field in its work area: FIELDNAME, OFFSET and LENGTH
// of its FIELDS table after a call.
struct Placement {
  std::string name;
  unsigned offset = 0;
  unsigned length = 0;
};

// How the text of a field in the work area becomes a column value. Text
// keeps its leading blanks; Number is the text of a number, right-aligned,
// whose leading blanks go.
enum class Parse { Text, Number, Numc, UInt8, Int16, Int32, Int64, Decimal, Float, Date, Time, Raw };

struct Typing {
  Parse parse;
  arrow_export::ColumnType column;
};

// The typed column and parse of a dictionary field, as read_table types it.
Typing dictionary_typing(const DictionaryField& field);

struct PlannedField {
  DictionaryField dict;
  Typing typing;
  unsigned length = 0;  // characters the reader gives it in the work area
};

struct FieldGroup {
  std::vector<std::size_t> fields;  // into TablePlan::fields; the key first when there are several groups
};

// A place in the lines of a page: a group, and a field's position among the group's fields.
struct GroupPosition {
  std::size_t group = 0;
  std::size_t position = 0;
};

struct OutputColumn {
  std::size_t field = 0;  // into TablePlan::fields
  GroupPosition source;
  // An amount in its currency: where the row's currency is; the currency
  // field itself need not be a column.
  bool in_currency = false;
  GroupPosition currency;
};

// A field that the read leaves out, its type ("RAW 16") and why.
struct LeftOut {
  std::string field;
  std::string type;
  std::string reason;
};

// The decimals of the currencies that do not have two (TCURX: CURRKEY → CURRDEC).
using CurrencyDecimals = std::map<std::string, unsigned>;

// How a table is read: its fields with their dictionary types and their
// places in the reader's work area, the groups of fields that each fit the
// reader's line, and the columns of the result.
// One of the parts of a read that plan_read() planned: a range of the key,
// disjoint from the others, which together cover every key. `index` of `count`.
struct TablePart {
  std::string table;
  std::vector<KeyField> key;
  KeyRange range;
  std::size_t index = 0;
  std::size_t count = 1;
};

struct TablePlan {
  std::string table;
  std::u16string table16;
  std::string reader;
  std::u16string reader16;
  std::vector<std::u16string> where;  // OPTIONS lines
  unsigned line_width = 0;
  std::u16string data_field;  // the one field of DATA's line: WA
  std::vector<PlannedField> fields;
  std::vector<std::size_t> keys;  // into fields
  std::vector<FieldGroup> groups;
  std::vector<OutputColumn> output;
  arrow_export::Schema schema;
  std::vector<LeftOut> left_out;
  bool null_invalid = false;  // an invalid value becomes a null, counted
  CurrencyDecimals currencies;
  // Reading by ranges of the key fields after the client (into fields, all
  // in the first group); null when the key cannot be compared in OPTIONS,
  // and the read pages by ROWSKIPS for the reason given.
  std::vector<std::size_t> range_keys;
  std::shared_ptr<const KeyOrder> key_order;
  std::string paging_reason;
  // The table's fields that may make the reader end in a runtime error.
  DumpFields dumps;
};

// The reader's DATA line: its field and its width in characters.
struct ReaderLine {
  std::u16string field;
  unsigned width = 0;
};

// The dictionary fields (indices) that the reader must place before the plan
// is made: those asked for, or all but the strings; the key; and, for amounts
// in their currency, the currency fields. Throws std::invalid_argument for a
// field the table does not have, a string field, a field named twice, and an
// amount whose currency is in another table.
std::vector<std::size_t> fields_to_place(const std::vector<DictionaryField>& dictionary, const ReadOptions& options);

// Whether the plan needs the decimals of the currencies (TCURX).
bool needs_currencies(const std::vector<DictionaryField>& dictionary, const ReadOptions& options);

// The plan, from the dictionary, the placements of the fields that
// fields_to_place() named, and the reader's line. Throws
// std::invalid_argument for what cannot be read exactly: a lossy field asked
// for by name, a lossy key of a table whose fields need several groups, a
// field or key wider than the line.
TablePlan make_plan(const ReadOptions& options, const std::vector<DictionaryField>& dictionary,
                    const std::vector<Placement>& placements, const ReaderLine& line,
                    const CurrencyDecimals& currencies = {});

}  // namespace sap_rfc
