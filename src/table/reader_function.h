#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sapnwrfc.h>

#include "client/quillfen.h"
#include "table/table_plan.h"

namespace sap_rfc {

// The calls of a table reader: RFC_READ_TABLE, or any function module with
// its interface (QUERY_TABLE, NO_DATA, ROWSKIPS, ROWCOUNT; OPTIONS, FIELDS,
// DATA), whose line width is taken from its DATA line.

// The field and width of the reader's DATA line.
ReaderLine describe_line(Quillfen::Session& session, const std::u16string& reader);

// Where the reader puts the fields, asked without data (NO_DATA): in one
// call if it allows that for all of them, else in parts that each fit its
// line (DATA_BUFFER_EXCEEDED).
std::vector<Placement> place_fields(Quillfen::Session& session, const std::u16string& reader,
                                    const std::u16string& table, const std::vector<std::u16string>& names);

// What one data call selects: the fields, the OPTIONS lines, the rows to
// skip and the most rows to return (0: all).
struct Request {
  const std::u16string* table;
  std::vector<std::u16string> fields;
  std::vector<std::u16string> options;
  std::int64_t skip = 0;
  std::int64_t count = 0;
};

// Sets the request's parameters and invokes the reader.
void invoke_reader(FunctionCall& call, const Request& request);

// FIELDNAME, OFFSET and LENGTH of the reader's FIELDS table after a call.
std::vector<Placement> returned_placements(RFC_FUNCTION_HANDLE function);

// The DATA rows of a reader call, each read into the units its fields use
// rather than the whole line: for a narrow field list a page then takes a
// fraction of the memory. Should the SDK want room for the blanks after the
// fields too (RFC_BUFFER_TOO_SMALL), the rows are read whole and cut.
class DataRows {
 public:
  DataRows(RFC_FUNCTION_HANDLE function, const std::u16string& field, std::size_t stride, std::size_t line_width);

  std::size_t size() const { return rows; }
  // Row r into `stride` units at out.
  void read(std::size_t r, SAP_UC* out);

 private:
  std::u16string field;  // a copy: the name given may be a temporary
  std::size_t stride;
  std::size_t line_width;
  RFC_TABLE_HANDLE table = nullptr;
  std::size_t rows = 0;
  bool whole = false;
  std::vector<SAP_UC> scratch;
};

}  // namespace sap_rfc
