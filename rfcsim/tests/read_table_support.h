// Calling RFC_READ_TABLE (or a reader with its interface) from the tests, and
// systems of test tables for it.
#ifndef RFCSIM_READ_TABLE_SUPPORT_H
#define RFCSIM_READ_TABLE_SUPPORT_H

#include <string>
#include <vector>

#include "sdk_test_support.h"

namespace rfcsim_test {

// A system with RFC_READ_TABLE (DATA line of 512), ZQF_READ_TABLE_WHOLE (its
// interface, a line of 8,000, each field with room for its whole text) and
// the given "tables" object.
inline std::string system_with_tables(const std::string& tables) {
  // Ends in the middle of the JSON, right after the "length" of WA, so that the two functions can
  // share the interface and differ in the width of their DATA line.
  const std::string parameters = R"([
      {"name": "QUERY_TABLE", "type": "CHAR", "length": 30},
      {"name": "DELIMITER", "type": "CHAR", "length": 1},
      {"name": "NO_DATA", "type": "CHAR", "length": 1},
      {"name": "ROWSKIPS", "type": "INT"},
      {"name": "ROWCOUNT", "type": "INT"},
      {"name": "OPTIONS", "type": "TABLE", "fields": [{"name": "TEXT", "type": "CHAR", "length": 72}]},
      {"name": "FIELDS", "type": "TABLE", "fields": [
        {"name": "FIELDNAME", "type": "CHAR", "length": 30}, {"name": "OFFSET", "type": "NUM", "length": 6},
        {"name": "LENGTH", "type": "NUM", "length": 6}, {"name": "TYPE", "type": "CHAR", "length": 1}]},
      {"name": "DATA", "type": "TABLE", "fields": [{"name": "WA", "type": "CHAR", "length": )";
  // The text after each width closes what `parameters` left open: in `512}]}]}` the WA field, its
  // field list, DATA, the parameter list and the function. `tables` is inserted as it is, so it
  // must be a complete JSON object.
  return R"({
    "logon": {"hosts": ["localhost"], "sysnr": "00", "users": {"DEVELOPER": "developer", "OTHER": "other"}},
    "functions": {
      "RFC_READ_TABLE": {"builtin": "RFC_READ_TABLE", "parameters": )" +
         parameters + R"(512}]}]},
      "ZQF_READ_TABLE_WHOLE": {"builtin": "RFC_READ_TABLE", "work_area": "whole", "string_tables": "read",
        "parameters": )" +
         parameters + R"(8000}]}]}},
    "tables": )" +
         tables + "}";
}

// The tests fill this by position, so the order of the members matters: swapping `skips` and
// `count` would still compile. A `count` of 0 sets no limit, and empty `fields` ask for every
// field.
struct ReadRequest {
  std::string table;
  std::vector<std::string> fields;
  std::vector<std::string> options;
  std::string delimiter;
  int skips = 0;
  int count = 0;
  bool no_data = false;
  std::string function = "RFC_READ_TABLE";
};

// Offset and length count UTF-16 units in the work area, and read_table fills the members by
// position.
struct Column {
  std::string name;
  std::size_t offset = 0;
  std::size_t length = 0;
  std::string type;
};

// After a failed call only rc, key and message are set; columns and data stay empty.
struct ReadResult {
  RFC_RC rc = RFC_OK;
  std::string key;
  std::string message;
  std::vector<Column> columns;
  std::vector<std::u16string> data;  // each WA as wide as the selected fields, blanks included

  // The value of column k in row r, cut by OFFSET and LENGTH (UTF-16 units), blanks kept.
  std::string cut(std::size_t r, std::size_t k) const {
    // Nothing is checked here: r and k must be valid indexes, and the column must end within the
    // row's text.
    return utf8(data[r].data() + columns[k].offset, columns[k].length);
  }
};

// Fills the request's parameters, invokes the reader, then takes the layout from the returned
// FIELDS before it fetches DATA, since the layout tells how many units of WA to get.
inline ReadResult read_table(RFC_CONNECTION_HANDLE connection, const ReadRequest& request) {
  Function read(connection, request.function);
  set_chars(read.get(), "QUERY_TABLE", request.table);
  set_chars(read.get(), "DELIMITER", request.delimiter);
  set_chars(read.get(), "ROWSKIPS", std::to_string(request.skips));
  set_chars(read.get(), "ROWCOUNT", std::to_string(request.count));
  set_chars(read.get(), "NO_DATA", request.no_data ? "X" : "");
  for (const std::string& field : request.fields) append_row(table_of(read.get(), "FIELDS"), {{"FIELDNAME", field}});
  for (const std::string& line : request.options) append_row(table_of(read.get(), "OPTIONS"), {{"TEXT", line}});
  ReadResult result;
  RFC_ERROR_INFO info{};
  result.rc = RfcInvoke(connection, read.get(), &info);
  result.key = key_of(info);
  result.message = message_of(info);
  // Callers that expect a refusal look at rc and key, so a failure is returned and not reported as
  // a test failure.
  if (result.rc != RFC_OK) return result;
  std::size_t width = 0;
  for (const Row& row : read_rows(table_of(read.get(), "FIELDS"))) {
    result.columns.push_back(
        {row.at("FIELDNAME"), std::stoul(row.at("OFFSET")), std::stoul(row.at("LENGTH")), row.at("TYPE")});
    // Overwritten by each column, so the last one's end remains. Columns of 3, 4 and 8 with a
    // one-character delimiter start at 0, 4 and 9, which gives 17.
    width = result.columns.back().offset + result.columns.back().length;
  }
  RFC_TABLE_HANDLE data = table_of(read.get(), "DATA");
  for (unsigned r = 0; r < row_count(data); ++r) {
    // The row has to be made current first, as RfcGetCurrentRow below returns whichever row the
    // table stands on.
    EXPECT_EQ(RfcMoveTo(data, r, nullptr), RFC_OK);
    // The filler is not a blank, so that units the call leaves unwritten would show up in a
    // comparison.
    std::u16string area(width, u'#');
    EXPECT_EQ(RfcGetChars(RfcGetCurrentRow(data, nullptr), sap_text(u"WA"), sap_text(area.data()),
                          static_cast<unsigned>(width), nullptr),
              RFC_OK);
    result.data.push_back(std::move(area));
  }
  return result;
}

}  // namespace rfcsim_test

#endif
