/*
 * Makes the calls of a table reader and takes its answers apart. describe_line() learns the width
 * and field of the DATA line, place_fields() asks without data where the fields will lie, and
 * invoke_reader() makes the data call. After that call returned_placements() reads the FIELDS
 * table and DataRows the rows, both from the same function handle, which must therefore still be
 * open. The placements tell the caller where in a row's units each field begins and how long it
 * is.
 */
#include "table/reader_function.h"

#include <algorithm>

#include "sdk/sap_error_handler.h"
#include "sdk/utils.h"
#include "sdk/values.h"

namespace sap_rfc {

namespace {

constexpr const char16_t kQueryTable[] = u"QUERY_TABLE";
constexpr const char16_t kNoData[] = u"NO_DATA";
constexpr const char16_t kRowSkips[] = u"ROWSKIPS";
constexpr const char16_t kRowCount[] = u"ROWCOUNT";
constexpr const char16_t kFieldsTable[] = u"FIELDS";
constexpr const char16_t kOptionsTable[] = u"OPTIONS";
constexpr const char16_t kDataTable[] = u"DATA";
constexpr const char16_t kFieldName[] = u"FIELDNAME";
constexpr const char16_t kText[] = u"TEXT";

void set_text(DATA_CONTAINER_HANDLE container, const char16_t* name, std::u16string_view value) {
  const SdkCall<RFC_RC> written = write_text(container, utils::sapuc(name), value);
  if (!written.ok()) {
    const std::string parameter = utils::fromSAPUC(utils::sapuc(name));
    throw ParameterError("Failed to set scalar parameter: " + parameter, written.reason(), parameter);
  }
}

// Appends one row per value and fills one field of it. An empty list appends nothing, so for
// OPTIONS the reader gets no condition.
void set_rows(DATA_CONTAINER_HANDLE container, const char16_t* table_name, const char16_t* field,
              const std::vector<std::u16string>& values) {
  RFC_TABLE_HANDLE table = table_of(container, utils::sapuc(table_name));
  for (const std::u16string& value : values) {
    RFC_STRUCTURE_HANDLE row = SDK_CHECK(RfcAppendNewRow, table);
    write_text(row, utils::sapuc(field), value).checked();
  }
}

std::u16string number_text(std::int64_t value) {
  return utils::to_u16string(std::to_string(value));
}

bool buffer_exceeded(const RfcError& error) {
  return error.info().key == "DATA_BUFFER_EXCEEDED";
}

std::vector<Placement> placed_without_data(Quillfen::Session& session, const std::u16string& reader,
                                           const std::u16string& table, const std::vector<std::u16string>& names) {
  FunctionCall function(session, reader);
  set_text(function.handle(), kQueryTable, table);
  set_text(function.handle(), kNoData, u"X");
  set_rows(function.handle(), kFieldsTable, kFieldName, names);
  function.invoke();
  return returned_placements(function.handle());
}

}  // namespace

ReaderLine describe_line(Quillfen::Session& session, const std::u16string& reader) {
  RFC_FUNCTION_DESC_HANDLE description = session.function_desc(utils::sapuc(reader)).checked();
  RFC_PARAMETER_DESC data{};
  SDK_CHECK(RfcGetParameterDescByName, description, utils::sapuc(kDataTable), &data);
  RFC_FIELD_DESC line{};
  // Index 0 is the first field of the DATA line. Its nucLength counts one byte a character, so for
  // a character field it is the width in characters.
  SDK_CHECK(RfcGetFieldDescByIndex, data.typeDescHandle, 0, &line);
  return {FieldInfo::from(line).name, line.nucLength};
}

std::vector<Placement> place_fields(Quillfen::Session& session, const std::u16string& reader,
                                    const std::u16string& table, const std::vector<std::u16string>& names) {
  try {
    return placed_without_data(session, reader, table, names);
  } catch (const RfcError& e) {
    // A single field that is too wide cannot be split further, so its error goes to the caller.
    // Without the size test the recursion would go on with an empty half and the same one field.
    if (!buffer_exceeded(e) || names.size() == 1) throw;
  }
  // Halves the list and asks for each part: 5 names become 2 and 3. The parts are joined in the
  // order of the names, but the offsets start again in each call, so after a split they do not
  // describe one common line; the lengths hold either way.
  const auto middle = names.begin() + static_cast<std::ptrdiff_t>(names.size() / 2);
  std::vector<Placement> first = place_fields(session, reader, table, {names.begin(), middle});
  const std::vector<Placement> second = place_fields(session, reader, table, {middle, names.end()});
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// NO_DATA is left unset here, unlike in placed_without_data(), so that the reader returns rows.
void invoke_reader(FunctionCall& call, const Request& request) {
  set_text(call.handle(), kQueryTable, *request.table);
  set_text(call.handle(), kRowSkips, number_text(request.skip));
  set_text(call.handle(), kRowCount, number_text(request.count));
  set_rows(call.handle(), kFieldsTable, kFieldName, request.fields);
  set_rows(call.handle(), kOptionsTable, kText, request.options);
  call.invoke();
}

std::vector<Placement> returned_placements(RFC_FUNCTION_HANDLE function) {
  RFC_TABLE_HANDLE table = table_of(function, utils::sapuc(kFieldsTable));
  const unsigned rows = row_count(table);
  // These descriptions are made by hand to read the three columns by name; offset and length are
  // then marked as NUM fields.
  FieldInfo name = FieldInfo::character(u"FIELDNAME", 30);
  FieldInfo offset = FieldInfo::character(u"OFFSET", 6);
  FieldInfo length = FieldInfo::character(u"LENGTH", 6);
  offset.type = length.type = RFCTYPE_NUM;
  ValueReader reader;
  std::vector<Placement> placements;
  for (unsigned r = 0; r < rows; ++r) {
    RFC_STRUCTURE_HANDLE row = row_at(table, r);
    const auto text = [&](FieldInfo& field) {
      // Names are read without trailing blanks, because the plan finds a placement by comparing
      // its name with the dictionary's.
      RawValue value;
      if (!reader.read(row, field, Ending::Trimmed, value)) reader.failure().raise();
      return to_utf8(value);
    };
    Placement placement;
    placement.name = text(name);
    placement.offset = utils::number_of(text(offset));
    placement.length = utils::number_of(text(length));
    placements.push_back(std::move(placement));
  }
  return placements;
}

DataRows::DataRows(RFC_FUNCTION_HANDLE function, const std::u16string& field, std::size_t stride,
                   std::size_t line_width)
    : field(field), stride(stride), line_width(line_width) {
  // The table handle belongs to the function's container, so the rows can be read only while that
  // function handle lives.
  table = table_of(function, utils::sapuc(kDataTable));
  rows = row_count(table);
}

// A table handle reads the field of its current row: the row needs no handle
// of its own, one SDK call less for each row of the read.
void DataRows::read(std::size_t r, SAP_UC* out) {
  SDK_CHECK(RfcMoveTo, table, static_cast<unsigned>(r));
  if (!whole) {
    // Asks for just the units in use. RFC_BUFFER_TOO_SMALL alone leads to the whole-line way
    // below; any other failure is thrown by checked().
    const SdkCall<RFC_RC> read = SDK_CALL(RfcGetChars, table, utils::sapuc(field), out, static_cast<unsigned>(stride));
    if (read.result != RFC_BUFFER_TOO_SMALL) {
      read.checked();
      return;
    }
    // Stays set for the rows that follow, so the refused attempt is paid for once a call and not
    // once a row.
    whole = true;
    scratch.resize(line_width);
  }
  SDK_CHECK(RfcGetChars, table, utils::sapuc(field), scratch.data(), static_cast<unsigned>(line_width));
  // Keeps the first `stride` units of the line, so `stride` must not exceed `line_width`.
  std::copy_n(scratch.data(), stride, out);
}

}  // namespace sap_rfc
