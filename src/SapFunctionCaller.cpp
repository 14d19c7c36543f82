/*
 * Calls ABAP function modules over a Quillfen's connection and copies the tables they hold
 * afterwards into memory of its own. call looks up the function's description, creates a container
 * from it, fills in scalars and table rows, invokes it and lets read_tables build TableRows before
 * the container is destroyed. TableRows keeps the text of many rows in blocks, with an end offset
 * for each value, and makes a Row map on request. Two further methods describe a function's
 * parameters and a table's fields. Names and values to send are converted through one StringCache,
 * which a mutex guards.
 */
#include "SapFunctionCaller.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <sapnwrfc.h>

#include "Quillfen.h"
#include "SapErrorHandler.h"
#include "utils.h"

namespace sap_rfc {

namespace {

// Destroys a function handle on every way out of the scope that created it.
class FunctionGuard {
 public:
  // Takes over the handle, which may be null: callers build the guard straight from
  // RfcCreateFunction and test get() afterwards.
  explicit FunctionGuard(RFC_FUNCTION_HANDLE handle) : handle(handle) {}
  ~FunctionGuard() {
    if (handle != nullptr) RfcDestroyFunction(handle, nullptr);
  }
  // Not copyable, as two guards with the same handle would destroy it twice.
  FunctionGuard(const FunctionGuard&) = delete;
  FunctionGuard& operator=(const FunctionGuard&) = delete;
  RFC_FUNCTION_HANDLE get() const { return handle; }

 private:
  RFC_FUNCTION_HANDLE handle;
};

// Characters that the text form of a field can take. The SDK's ucLength is
// a byte size in its own layout; for non-character types the text is longer
// (INT 12345 needs five characters, the field four bytes).
unsigned text_capacity(const RFC_FIELD_DESC& field) {
  const unsigned uc_length = field.ucLength;
  unsigned text = 0;
  switch (field.type) {
    // One SAP_UC per character: the buffer is padded to its full size with
    // blanks, so a larger one would cost a copy and a trim on every read.
    case RFCTYPE_CHAR:
    case RFCTYPE_NUM:
    case RFCTYPE_DATE:
    // These types return here, past the max below, which would give them their byte size: a CHAR
    // field of 5 has ucLength 10 and gets 5 units.
    case RFCTYPE_TIME: return uc_length / sizeof(SAP_UC);
    case RFCTYPE_INT1: text = 4; break;
    case RFCTYPE_INT2: text = 6; break;
    // The longest integer texts set these sizes: -2147483648 has 11 characters, -32768 has 6 and
    // -9223372036854775808 has 20.
    case RFCTYPE_INT: text = 11; break;
    case RFCTYPE_INT8: text = 20; break;
    case RFCTYPE_FLOAT: text = 32; break;
    case RFCTYPE_DECF16: text = 32; break;
    case RFCTYPE_DECF34: text = 48; break;
    // Packed numbers hold two digits a byte, less one half byte for the sign. Eight bytes give up
    // to 15 digits, which with sign and point make 17 characters, within the 18 reserved. The test
    // against UINT_MAX keeps the doubling from wrapping around.
    case RFCTYPE_BCD: text = uc_length > UINT_MAX / 2 - 2 ? uc_length : 2 * uc_length + 2; break;
    // Hex text takes two characters a byte, so 4 bytes need 8.
    case RFCTYPE_BYTE: text = uc_length > UINT_MAX / 2 ? uc_length : 2 * uc_length; break;
    case RFCTYPE_STRING:
    // Strings have no fixed length, so 64 is a first try that read_table doubles when the value is
    // longer.
    case RFCTYPE_XSTRING: text = 64; break;
    default: break;
  }
  return std::max(uc_length, text);
}

// Values that do not fit their first buffer (strings, anything unforeseen)
// are read again into a doubled buffer, up to this many characters.
constexpr unsigned kMaxReadLength = 1u << 28;

// Returns the index of the first zero unit, or capacity if there is none, and reads nothing beyond
// capacity.
std::size_t zero_terminated_length(const SAP_UC* text, std::size_t capacity) {
  // Four units at a time until a group holds a zero unit (the classic
  // has-zero test, per 16-bit lane), then one at a time.
  constexpr std::uint64_t kOnes = 0x0001000100010001ull;
  constexpr std::uint64_t kHighBits = 0x8000800080008000ull;
  std::size_t i = 0;
  for (; i + 4 <= capacity; i += 4) {
    std::uint64_t units = 0;
    // memcpy, because text is aligned for 16-bit units and not necessarily for a 64-bit load.
    std::memcpy(&units, text + i, sizeof units);
    // A zero lane minus 1 borrows and sets its high bit, while 0x0041 becomes 0x0040 and does not.
    // ~units rules out units such as 0x8041, whose high bit was set before. A borrow can also flag
    // a lane next to a zero one, but then the group does hold a zero, and the loop below finds its
    // exact place.
    if (((units - kOnes) & ~units & kHighBits) != 0) break;
  }
  while (i < capacity && text[i] != SAP_UC(0)) ++i;
  return i;
}

// Stands in for a value that could not be read. It is stored like a value, because a column left
// out would shift the offsets of the values after it.
void append_marker(TableRows& out, RFCTYPE type) {
  const std::string marker = "<unreadable:" + utils::rfcTypeToString(type) + ">";
  std::memcpy(out.value_room(marker.size()), marker.data(), marker.size());
  out.end_value(marker.size());
}

bool is_high_surrogate(SAP_UC unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

// Where the run of blanks that pads a read buffer to its end begins, found
// four units at a time.
std::size_t padding_start(const SAP_UC* text, std::size_t capacity) {
  constexpr std::uint64_t kFourBlanks = 0x0020002000200020ull;
  // For AB followed by eight blanks, end goes from 10 to 6 to 2, and the loop over single units
  // then stops at B. A buffer of nothing but blanks gives 0.
  std::size_t end = capacity;
  while (end >= 4) {
    std::uint64_t units = 0;
    std::memcpy(&units, text + end - 4, sizeof units);
    if (units != kFourBlanks) break;
    end -= 4;
  }
  while (end > 0 && text[end - 1] == SAP_UC(' ')) --end;
  return end;
}

// A value read into a buffer of `capacity` units: what rtrim_sapstring makes of
// the units before the first zero unit (all of them if there is none),
// trimmed, written straight into the rows' own memory. The blanks that pad
// a wide field are skipped once, not scanned for a zero and then trimmed.
void append_value(TableRows& out, const SAP_UC* text, std::size_t capacity) {
  // The order saves work: once the padding is cut off, the search for a zero unit covers the
  // content alone. With AB and eight blanks, content and length are both 2 and no zero is found.
  std::size_t content = padding_start(text, capacity);
  std::size_t length = zero_terminated_length(text, content);
  if (length < content) {
    // A zero unit ends the value, and what follows it in the buffer is ignored.
    content = length;
  } else {
    // No zero in the content means none in the whole buffer, since the rest is blanks, so the
    // untrimmed value runs to capacity.
    length = capacity;
    // A high surrogate that was followed by padding is not the last unit.
    if (content < capacity && content > 0 && is_high_surrogate(text[content - 1])) content = capacity;
  }
  std::size_t written = 0;
  // Room is asked for the worst case: a UTF-16 unit takes at most three bytes in UTF-8, so 10
  // units ask for 30. If this conversion reports failure, the escaped form is written instead,
  // with six bytes a unit and from the untrimmed length. end_value then gets the size really
  // written.
  if (!utils::writeSAPUC(out.value_room(3 * content), text, content, true, written)) {
    written = utils::writeEscapedSAPUC(out.value_room(6 * length), text, length);
  }
  out.end_value(written);
}

}  // namespace

// Rounds up, so that a last block that is partly filled is counted too.
void TableRows::reserve(std::size_t rows) {
  blocks.reserve((rows + kRowsPerBlock - 1) / kRowsPerBlock);
}

void TableRows::start_block() {
  // Rows of one table tend to be alike: a block is given the room its
  // predecessor took, so that its text is rarely moved while it grows.
  const std::size_t previous = blocks.empty() ? 0 : blocks.back().used;
  // The size of the predecessor had to be taken before this line, as blocks.back() is the new,
  // empty block from here on.
  blocks.emplace_back();
  // A sixteenth is added for rows that run slightly longer: after 1600 bytes used, the next block
  // starts with 1700. The first block starts with none and relies on grow.
  blocks.back().text.resize(previous + previous / 16);
  blocks.back().ends.reserve(kRowsPerBlock * field_names.size());
  rows_in_last_block = 0;
}

// Makes room for size more bytes and at least doubles the block, so that many small values cause
// few moves: with 90 of 100 bytes used, a request for 30 gives 200. The text may move, so pointers
// into it from before are no longer valid.
void TableRows::grow(Block& block, std::size_t size) {
  block.text.resize(std::max(block.used + size, 2 * block.text.size()));
}

void TableRows::end_row() {
  // Without columns no value is appended for the row, so this empty request is the one made on its
  // behalf.
  if (field_names.empty()) value_room(0);
  ++rows_in_last_block;
  ++row_count;
}

// Values lie back to back, so one starts where its predecessor ended. With three columns, field 1
// of a block's third row has index 2 * 3 + 1 = 7 and runs from ends[6] to ends[7]. field must be
// below the number of columns, or the index lands in a later row. The view points into the block
// and must not outlive it.
std::string_view TableRows::value(std::size_t row, std::size_t field) const {
  const Block& block = blocks.at(row / kRowsPerBlock);
  const std::size_t index = (row % kRowsPerBlock) * field_names.size() + field;
  const std::size_t start = index == 0 ? 0 : block.ends.at(index - 1);
  return std::string_view(block.text).substr(start, block.ends.at(index) - start);
}

// Copies the values into strings of their own, so the Row stays valid after the blocks are gone.
Row TableRows::row(std::size_t index) const {
  Row out(field_names.size());
  for (std::size_t f = 0; f < field_names.size(); ++f) {
    out.emplace(field_names[f], std::string(value(index, f)));
  }
  return out;
}

std::u16string StringCache::get_u16string(const std::string& text) const {
  // Long texts skip both the cache and the lock, which keeps the memory held by the cache bounded.
  if (text.size() > kMaxTextLength) return utils::to_u16string(text);
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = cache.find(text);
  if (found != cache.end()) return found->second;
  std::u16string converted = utils::to_u16string(text);
  // A full cache evicts nothing: later texts are converted again on every request. The result is
  // returned as a copy, so callers hold no reference into the map once the lock is released.
  if (cache.size() < kMaxEntries) cache.emplace(text, converted);
  return converted;
}

std::size_t StringCache::size() const {
  std::lock_guard<std::mutex> lock(mutex);
  return cache.size();
}

// Does the work behind SapFunctionCaller, whose public methods just forward to it. Its methods are
// const and share the cache, but keep the state of a call in local variables.
class SapFunctionCaller::Impl {
 public:
  explicit Impl(Quillfen* connector) : connector(connector) {}

  RowList get_table_metadata(const std::string& table_name) const;
  RowList get_function_description(const std::string& function_name) const;
  CallResult call(const std::string& function_name, const ScalarParams& scalars, const TableParams& tables) const;

 private:
  // Asks the connector each time, so a reconnect is noticed. Without a connector or an open
  // connection it gives null, which the public methods answer with an empty result.
  RFC_CONNECTION_HANDLE connection() const { return connector == nullptr ? nullptr : connector->con(); }
  void set_scalar_params(DATA_CONTAINER_HANDLE function, const ScalarParams& scalars, RFC_ERROR_INFO& err) const;
  void set_table_params(DATA_CONTAINER_HANDLE function, const TableParams& tables, RFC_ERROR_INFO& err) const;
  void read_tables(RFC_FUNCTION_DESC_HANDLE description, DATA_CONTAINER_HANDLE function, RFC_ERROR_INFO& err,
                   CallResult& result) const;
  TableRows read_table(RFC_TABLE_HANDLE table, RFC_TYPE_DESC_HANDLE line_type, unsigned rows, unsigned fields,
                       RFC_ERROR_INFO& err) const;

  // Not owned: the Quillfen must outlive this object.
  Quillfen* const connector;
  SapErrorHandler error_handler;
  StringCache string_cache;
};

SapFunctionCaller::SapFunctionCaller(Quillfen* connector) : impl(std::make_unique<Impl>(connector)) {}
// Defined here because the unique_ptr can delete Impl only where its definition is known.
SapFunctionCaller::~SapFunctionCaller() = default;

RowList SapFunctionCaller::get_table_metadata(const std::string& table_name) const {
  return impl->get_table_metadata(table_name);
}

RowList SapFunctionCaller::get_function_description(const std::string& function_name) const {
  return impl->get_function_description(function_name);
}

CallResult SapFunctionCaller::call(const std::string& function_name, const ScalarParams& scalars,
                                   const TableParams& tables) const {
  return impl->call(function_name, scalars, tables);
}

CallResult SapFunctionCaller::Impl::call(const std::string& function_name, const ScalarParams& scalars,
                                         const TableParams& tables) const {
  CallResult result;
  if (connection() == nullptr) return result;
  RFC_ERROR_INFO err{};
  const std::u16string name = string_cache.get_u16string(function_name);
  RFC_FUNCTION_DESC_HANDLE description = RfcGetFunctionDesc(connection(), utils::sapuc(name), &err);
  if (description == nullptr) {
    // collect_error throws unless the code is RFC_OK, so the return below is reached only for a
    // null handle without an error code. The later checks work the same way.
    error_handler.collect_error(err, "RfcGetFunctionDesc");
    return result;
  }
  const FunctionGuard function(RfcCreateFunction(description, &err));
  if (function.get() == nullptr) {
    error_handler.collect_error(err, "RfcCreateFunction");
    return result;
  }
  set_scalar_params(function.get(), scalars, err);
  set_table_params(function.get(), tables, err);
  if (RfcInvoke(connection(), function.get(), &err) != RFC_OK) {
    error_handler.collect_error(err, "RfcInvoke");
    return result;
  }
  // Must run while the guard is alive, as the table handles it reads belong to the function
  // container.
  read_tables(description, function.get(), err, result);
  return result;
}

void SapFunctionCaller::Impl::set_scalar_params(DATA_CONTAINER_HANDLE function, const ScalarParams& scalars,
                                                RFC_ERROR_INFO& err) const {
  for (const auto& [name, value] : scalars) {
    const std::u16string name16 = string_cache.get_u16string(name);
    const std::u16string value16 = string_cache.get_u16string(value);
    // Values go in as text, and the library converts them to the parameter's type. The length is
    // passed along, so no terminator is needed. A failure throws before the function is invoked,
    // and the guard in call frees the container.
    if (RfcSetChars(function, utils::sapuc(name16), utils::sapuc(value16), static_cast<unsigned>(value16.size()),
                    &err) != RFC_OK) {
      throw RfcException("Failed to set scalar parameter: " + name);
    }
  }
}

void SapFunctionCaller::Impl::set_table_params(DATA_CONTAINER_HANDLE function, const TableParams& tables,
                                               RFC_ERROR_INFO& err) const {
  for (const auto& [table_name, rows] : tables) {
    const std::u16string table16 = string_cache.get_u16string(table_name);
    RFC_TABLE_HANDLE table = nullptr;
    // A table the function does not offer is passed over, whereas a field that cannot be set in an
    // existing table throws.
    if (RfcGetTable(function, utils::sapuc(table16), &table, &err) != RFC_OK || table == nullptr) continue;
    for (const Row& row : rows) {
      RFC_STRUCTURE_HANDLE line = RfcAppendNewRow(table, &err);
      if (line == nullptr) continue;
      for (const auto& [field, value] : row) {
        const std::u16string field16 = string_cache.get_u16string(field);
        const std::u16string value16 = string_cache.get_u16string(value);
        if (RfcSetChars(line, utils::sapuc(field16), utils::sapuc(value16), static_cast<unsigned>(value16.size()),
                        &err) != RFC_OK) {
          throw RfcException("Failed to set table field '" + field + "' in table '" + table_name + "'");
        }
      }
    }
  }
}

void SapFunctionCaller::Impl::read_tables(RFC_FUNCTION_DESC_HANDLE description, DATA_CONTAINER_HANDLE function,
                                          RFC_ERROR_INFO& err, CallResult& result) const {
  unsigned count = 0;
  if (RfcGetParameterCount(description, &count, &err) != RFC_OK) return;
  result.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    RFC_PARAMETER_DESC param{};
    if (RfcGetParameterDescByIndex(description, i, &param, &err) != RFC_OK) continue;
    // Tables are read whatever their direction, so those sent as input come back as well.
    // Parameters of other types are not part of the result.
    if (param.type != RFCTYPE_TABLE) continue;
    RFC_TABLE_HANDLE table = nullptr;
    if (RfcGetTable(function, param.name, &table, &err) != RFC_OK || table == nullptr) continue;
    RFC_TYPE_DESC_HANDLE line_type = RfcGetRowType(table, &err);
    if (line_type == nullptr) continue;
    unsigned rows = 0;
    unsigned fields = 0;
    if (RfcGetRowCount(table, &rows, &err) != RFC_OK) continue;
    if (RfcGetFieldCount(line_type, &fields, &err) != RFC_OK) continue;
    std::string key = utils::rtrim_sapstring(param.name);
    // Checked before read_table runs, since emplace would first read the whole table and then drop
    // it.
    if (result.count(key) != 0) continue;
    result.emplace(std::move(key), read_table(table, line_type, rows, fields, err));
  }
}

TableRows SapFunctionCaller::Impl::read_table(RFC_TABLE_HANDLE table, RFC_TYPE_DESC_HANDLE line_type, unsigned rows,
                                              unsigned fields, RFC_ERROR_INFO& err) const {
  // A failed fetch leaves its record zero-filled: empty name, CHAR, length 0.
  std::vector<RFC_FIELD_DESC> descs(fields, RFC_FIELD_DESC{});
  for (unsigned j = 0; j < fields; ++j) RfcGetFieldDescByIndex(line_type, j, &descs[j], &err);

  // Columns in field order; a field whose name repeats an earlier one is not
  // read, as the first value of a name is the one kept.
  std::vector<std::string> names;
  // Runs parallel to names and read_length: entry c is the field index of output column c. Fields
  // A, B, A, C give the columns 0, 1, 3.
  std::vector<unsigned> columns;
  std::vector<unsigned> read_length;
  for (unsigned j = 0; j < fields; ++j) {
    std::string name = utils::rtrim_sapstring(descs[j].name);
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(std::move(name));
    columns.push_back(j);
    read_length.push_back(text_capacity(descs[j]));
  }
  const unsigned longest = read_length.empty() ? 0 : *std::max_element(read_length.begin(), read_length.end());
  // One buffer for every field of every row, grown when a value needs more.
  std::vector<SAP_UC> buffer(static_cast<std::size_t>(longest) + 1, SAP_UC(0));

  TableRows out(std::move(names));
  out.reserve(rows);
  for (unsigned r = 0; r < rows; ++r) {
    // A row that cannot be reached is left out entirely, so the result may have fewer rows than
    // the table.
    if (RfcMoveTo(table, r, &err) != RFC_OK) continue;
    RFC_STRUCTURE_HANDLE row = RfcGetCurrentRow(table, &err);
    if (row == nullptr) continue;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const RFC_FIELD_DESC& field = descs[columns[c]];
      // A reference, so that a length grown for one row is kept for the next ones. A string of 500
      // characters takes the column from 64 through 128 and 256 to 512, and later rows start at
      // 512.
      unsigned& length = read_length[c];
      for (;;) {
        const RFC_RC rc = RfcGetChars(row, field.name, buffer.data(), length, &err);
        if (rc == RFC_OK) {
          append_value(out, buffer.data(), length);
          break;
        }
        // Only a buffer that is too small is worth another try. Other errors, or a value still too
        // long at the limit, become a marker, so the rest of the row is kept.
        if (rc != RFC_BUFFER_TOO_SMALL || length >= kMaxReadLength) {
          append_marker(out, field.type);
          break;
        }
        // The 64 gets a length of 0 moving, which doubling alone would not. Doubling cannot
        // overflow, as length is below kMaxReadLength here.
        length = std::min(std::max(2 * length, 64u), kMaxReadLength);
        if (buffer.size() <= length) buffer.resize(static_cast<std::size_t>(length) + 1, SAP_UC(0));
      }
    }
    // By now each column has added one value or marker, which TableRows::value relies on to find a
    // row by arithmetic.
    out.end_row();
  }
  return out;
}

// Needs the description alone, so nothing is created or invoked. If it cannot be fetched the list
// is empty, where call would throw, and a parameter that cannot be read is left out.
RowList SapFunctionCaller::Impl::get_function_description(const std::string& function_name) const {
  RowList result;
  if (connection() == nullptr) return result;
  RFC_ERROR_INFO err{};
  const std::u16string name = string_cache.get_u16string(function_name);
  RFC_FUNCTION_DESC_HANDLE description = RfcGetFunctionDesc(connection(), utils::sapuc(name), &err);
  if (description == nullptr) return result;
  unsigned count = 0;
  if (RfcGetParameterCount(description, &count, &err) != RFC_OK) return result;
  result.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    RFC_PARAMETER_DESC param{};
    if (RfcGetParameterDescByIndex(description, i, &param, &err) != RFC_OK) continue;
    Row row(8);
    row.emplace("name", utils::fromSAPUC(param.name));
    row.emplace("parameter_type", utils::rfcTypeToString(param.type));
    row.emplace("direction", utils::rfcDirectionToString(param.direction));
    row.emplace("nucLength", std::to_string(param.nucLength));
    row.emplace("ucLength", std::to_string(param.ucLength));
    row.emplace("optional", param.optional == 1 ? "True" : "False");
    row.emplace("parameter_text", utils::fromSAPUC(param.parameterText));
    row.emplace("default_value", utils::fromSAPUC(param.defaultValue));
    result.push_back(std::move(row));
  }
  return result;
}

namespace {

// A field to read from each DFIES_TAB line: key serves both as the name to ask for and as the key
// in the Row, and characters is the length read.
struct MetadataColumn {
  const char* key;
  unsigned characters;
};

constexpr MetadataColumn kMetadataColumns[] = {
    {"FIELDNAME", 30},
    {"FIELDTEXT", 60},
    {"DATATYPE", 4},
    {"LENG", 6},
};

}  // namespace

// Invokes DDIF_FIELDINFO_GET for the table and returns a Row for each line of DFIES_TAB that could
// be read. Without a connection or a function handle the list is empty, while errors from the call
// itself are thrown.
RowList SapFunctionCaller::Impl::get_table_metadata(const std::string& table_name) const {
  RowList result;
  if (connection() == nullptr) return result;
  RFC_ERROR_INFO err{};
  const std::u16string function_name = string_cache.get_u16string("DDIF_FIELDINFO_GET");
  RFC_FUNCTION_DESC_HANDLE description = RfcGetFunctionDesc(connection(), utils::sapuc(function_name), &err);
  if (description == nullptr) return result;
  const FunctionGuard function(RfcCreateFunction(description, &err));
  if (function.get() == nullptr) return result;

  const std::u16string table16 = string_cache.get_u16string(table_name);
  const std::u16string tabname = string_cache.get_u16string("TABNAME");
  if (RfcSetChars(function.get(), utils::sapuc(tabname), utils::sapuc(table16), static_cast<unsigned>(table16.size()),
                  &err) != RFC_OK) {
    error_handler.collect_error(err, "RfcSetChars");
    return result;
  }
  if (RfcInvoke(connection(), function.get(), &err) != RFC_OK) {
    error_handler.collect_error(err, "RfcInvoke");
    return result;
  }
  const std::u16string dfies_tab = string_cache.get_u16string("DFIES_TAB");
  RFC_TABLE_HANDLE table = nullptr;
  if (RfcGetTable(function.get(), utils::sapuc(dfies_tab), &table, &err) != RFC_OK || table == nullptr) {
    error_handler.collect_error(err, "RfcGetTable");
    return result;
  }
  unsigned rows = 0;
  if (RfcGetRowCount(table, &rows, &err) != RFC_OK) {
    error_handler.collect_error(err, "RfcGetRowCount");
    return result;
  }

  result.reserve(rows);
  std::vector<std::vector<SAP_UC>> buffers;
  std::vector<std::u16string> column_names;
  for (const MetadataColumn& column : kMetadataColumns) {
    // The extra unit is never offered to RfcGetChars, so it stays zero and ends the text even when
    // a value such as CHAR fills all four places of DATATYPE.
    buffers.emplace_back(column.characters + 1, SAP_UC(0));
    column_names.push_back(string_cache.get_u16string(column.key));
  }
  for (unsigned r = 0; r < rows; ++r) {
    if (RfcMoveTo(table, r, &err) != RFC_OK) continue;
    RFC_STRUCTURE_HANDLE line = RfcGetCurrentRow(table, &err);
    if (line == nullptr) continue;
    bool complete = true;
    for (std::size_t c = 0; c < buffers.size() && complete; ++c) {
      // The buffers are shared by all rows, so they are cleared to keep text of the previous row
      // out of this one.
      std::fill(buffers[c].begin(), buffers[c].end(), SAP_UC(0));
      complete = RfcGetChars(line, utils::sapuc(column_names[c]), buffers[c].data(), kMetadataColumns[c].characters,
                             &err) == RFC_OK;
    }
    // A line is taken whole or not at all, so a returned Row has all four keys.
    if (!complete) continue;
    Row row(4);
    for (std::size_t c = 0; c < buffers.size(); ++c) {
      row.emplace(kMetadataColumns[c].key, utils::rtrim(utils::fromSAPUC(buffers[c].data())));
    }
    result.push_back(std::move(row));
  }
  return result;
}

}  // namespace sap_rfc
