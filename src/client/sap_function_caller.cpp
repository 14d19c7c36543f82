/*
 * Fills, invokes and describes SAP function modules through SDK handles, and turns what comes back
 * into rows, outputs or descriptions. The public class forwards to Impl or, for LUWs, takes a
 * session from Impl and hands it to the free functions of sap_rfc. Each remote operation obtains
 * one session, keeps it in a local and passes it to its helpers, because the descriptions and
 * handles are used under it. A call writes its parameters, invokes, and copies the results out
 * before the function handle goes. Without a usable session the LUW operations throw, while the
 * others come back empty-handed. Table values land in TableRows, whose packed blocks depend on
 * exactly one end offset per field and row.
 */
#include "client/sap_function_caller.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <sapnwrfc.h>

#include "client/quillfen.h"
#include "client/table_dictionary.h"
#include "sdk/sap_error_handler.h"
#include "sdk/utils.h"
#include "sdk/values.h"

namespace sap_rfc {

namespace {

// Values written straight into the rows' own memory.
struct RowsSink {
  // room() may move the block's text, so its pointer is good only until the next room(). Each
  // commit() closes one value, so a column has to lead to exactly one commit or every later value
  // of the block shifts by a field.
  char* room(std::size_t size) { return rows.value_room(size); }
  void commit(std::size_t written) { rows.end_value(written); }
  TableRows& rows;
};

// An empty text still records an end offset, equal to the one before it, so the field keeps its
// place in the row.
void append_text(TableRows& rows, std::string_view text) {
  std::memcpy(rows.value_room(text.size()), text.data(), text.size());
  rows.end_value(text.size());
}

// The columns of DDIF_FIELDINFO_GET's DFIES_TAB that get_table_metadata
// returns, with the characters read of each.
constexpr const char* kMetadataKeys[] = {"FIELDNAME", "FIELDTEXT", "DATATYPE", "LENG"};

// Order and count have to match kMetadataKeys, since read_field_info pairs the two by index.
const std::vector<DfiesColumn>& metadata_columns() {
  // Never destroyed: at process exit a daemon thread may still be in a call.
  static const std::vector<DfiesColumn>& columns =
      *new std::vector<DfiesColumn>{{u"FIELDNAME", 30}, {u"FIELDTEXT", 60}, {u"DATATYPE", 4}, {u"LENG", 6}};
  return columns;
}

}  // namespace

// Rounds up to whole blocks: 2049 rows give (2049 + 2047) / 2048 = 2, and 0 rows give 0. Only the
// list of blocks is reserved; a block's text and offsets get their room when its first value is
// written.
void TableRows::reserve(std::size_t rows) {
  blocks.reserve((rows + kRowsPerBlock - 1) / kRowsPerBlock);
}

void TableRows::start_block() {
  // Rows of one table tend to be alike: a block is given the room its
  // predecessor took, so that its text is rarely moved while it grows.
  const std::size_t previous = blocks.empty() ? 0 : blocks.back().used;
  // From here on blocks.back() is the new, empty block, which is why `previous` is read first.
  // Growing the list may also move the blocks, so a Block reference taken earlier must not be used
  // afterwards.
  blocks.emplace_back();
  // The sixteenth is slack for slightly longer rows: 160000 bytes used before give 170000 now. The
  // first block starts with no room and gets it from grow().
  blocks.back().text.resize(previous + previous / 16);
  // One offset for each value of a full block, so that end_value() does not reallocate while the
  // block fills.
  blocks.back().ends.reserve(kRowsPerBlock * field_names.size());
  rows_in_last_block = 0;
}

// Doubling keeps the number of moves small, and the other bound covers a value too large for the
// doubled text. With 90 of 100 bytes used, a value of 20 gives max(110, 200) = 200, and one of 500
// gives max(590, 200) = 590. Values are kept as offsets, so they survive the move; pointers and
// views into the old text do not.
void TableRows::grow(Block& block, std::size_t size) {
  block.text.resize(std::max(block.used + size, 2 * block.text.size()));
}

void TableRows::end_row() {
  // Rows without fields never reach value_room() through a value, so no block would exist for them
  // and drain(), which walks the blocks, would visit none. Asking for zero bytes starts a block
  // when one is due.
  if (field_names.empty()) value_room(0);
  // A full block is noticed only at the next value_room(), so a table of exactly 2048 rows has one
  // block and no empty second one.
  ++rows_in_last_block;
  ++row_count;
}

// A value starts where the one before it in the block ends, and the first starts at 0. With 3
// fields, row 2050 and field 1 are in block 1 at index 2 * 3 + 1 = 7, which spans ends[6] to
// ends[7]. `field` has to be below fields().size(), as a larger one lands in a later row. The view
// lasts only until the block's text is moved or drained.
std::string_view TableRows::value(std::size_t row, std::size_t field) const {
  const Block& block = blocks.at(row / kRowsPerBlock);
  const std::size_t index = (row % kRowsPerBlock) * field_names.size() + field;
  const std::size_t start = index == 0 ? 0 : block.ends.at(index - 1);
  return std::string_view(block.text).substr(start, block.ends.at(index) - start);
}

// Builds a copy of one row, independent of the blocks, so it stays valid after drain(). Were a
// field name to repeat, emplace would keep the first value, the same choice that read_table makes.
Row TableRows::row(std::size_t index) const {
  Row out(field_names.size());
  for (std::size_t f = 0; f < field_names.size(); ++f) {
    out.emplace(field_names[f], std::string(value(index, f)));
  }
  return out;
}

std::u16string StringCache::get_u16string(const std::string& text) const {
  // The limit counts UTF-8 bytes, not characters: a 20-letter text of two-byte letters has 40
  // bytes and bypasses the memo. Such texts are converted without taking the lock.
  if (text.size() > kMaxTextLength) return utils::to_u16string(text);
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = cache.find(text);
  // The copy is made while the lock is held, and callers get no reference into the map.
  if (found != cache.end()) return found->second;
  std::u16string converted = utils::to_u16string(text);
  // Once full, the memo evicts nothing: known texts are still found, and a new one is converted at
  // each request.
  if (cache.size() < kMaxEntries) cache.emplace(text, converted);
  return converted;
}

std::size_t StringCache::size() const {
  std::lock_guard<std::mutex> lock(mutex);
  return cache.size();
}

// The methods are const and keep nothing between operations except string_cache, which does its
// own locking. Helpers that need a session take the caller's instead of asking the connector for
// another.
class SapFunctionCaller::Impl {
 public:
  explicit Impl(Quillfen* connector) : connector(connector) {}
  Quillfen* connection() const { return connector; }

  RowList get_table_metadata(const std::string& table_name) const;
  RowList get_function_description(const std::string& function_name) const;
  CallResult call(const std::string& function_name, const ScalarParams& scalars, const TableParams& tables) const;
  void require_table(const std::string& function_name, const std::string& table_name) const;
  Outputs invoke(const std::string& function_name, const Input::Fields& parameters, TableTaker* tables) const;
  std::vector<ParameterDescription> describe_function(const std::string& function_name, IfMissing if_missing) const;
  // A session of the connection for a LUW; throws without one.
  Quillfen::Session luw_session() const;
  void write_luw_call(const FunctionCall& function, const LuwCall& call) const;

 private:
  // The description, or null when the function module does not exist and
  // that is allowed.
  RFC_FUNCTION_DESC_HANDLE find_description(Quillfen::Session& session, const std::string& function_name,
                                            IfMissing if_missing) const;
  // describe(session, description) of the function module; empty without a
  // connection or when the function module does not exist and that is allowed.
  template <class Result, class Describe>
  Result described(const std::string& function_name, Describe describe, IfMissing if_missing = IfMissing::Empty) const {
    if (connector == nullptr) return {};
    // Has to outlive the describe() call below, which receives both the session and the
    // description found through it.
    Quillfen::Session session = connector->session();
    if (session.handle() == nullptr) return {};
    RFC_FUNCTION_DESC_HANDLE description = find_description(session, function_name, if_missing);
    // Reached with null only under IfMissing::Empty, as find_description raises in the other
    // cases. The caller then gets an empty Result, the same as without a connection.
    if (description == nullptr) return {};
    return describe(session, description);
  }
  // fill
  void set_scalar_params(DATA_CONTAINER_HANDLE function, const ScalarParams& scalars) const;
  void set_table_params(DATA_CONTAINER_HANDLE function, const TableParams& tables) const;
  RFC_TABLE_HANDLE table_parameter(DATA_CONTAINER_HANDLE function, const std::string& table_name) const;
  void set_table_rows(RFC_TABLE_HANDLE table, const std::string& table_name, const RowList& rows) const;
  // read
  CallResult read_tables(const FunctionCall& function) const;
  TableRows read_table(RFC_TABLE_HANDLE table) const;
  // Every parameter of the function module, in its order.
  std::vector<RFC_PARAMETER_DESC> parameters_of(RFC_FUNCTION_DESC_HANDLE description) const;
  std::vector<FieldInfo> outputs_of(RFC_FUNCTION_DESC_HANDLE description) const;
  static Row describe_parameter(const RFC_PARAMETER_DESC& param);
  RowList read_field_info(Quillfen::Session& session, const std::string& table_name) const;
  FieldInfo parameter(RFC_FUNCTION_DESC_HANDLE description, const std::string& function_name,
                      const std::string& name) const;
  RFC_PARAMETER_DESC parameter_desc(RFC_FUNCTION_DESC_HANDLE description, const std::string& function_name,
                                    const std::string& name) const;
  std::vector<FieldDescription> describe_fields(Quillfen::Session& session, RFC_TYPE_DESC_HANDLE type,
                                                LineTypes& types) const;
  std::unordered_map<std::string, std::string> field_texts(Quillfen::Session& session, RFC_TYPE_DESC_HANDLE type) const;

  // The UTF-16 form of a name; a name cannot hold U+0000, which would end it early.
  std::u16string utf16_name(const std::string& name, const char* what) const;

  // May be null, so each operation tests it before asking for a session.
  Quillfen* const connector;
  // Shared by names and by the short text values that call() sends, so both count towards its
  // limit.
  StringCache string_cache;
};

SapFunctionCaller::SapFunctionCaller(Quillfen* connector) : impl(std::make_unique<Impl>(connector)) {}
// Defined here and not in the header because unique_ptr needs the complete Impl to delete it.
SapFunctionCaller::~SapFunctionCaller() = default;

Quillfen* SapFunctionCaller::connection() const {
  return impl->connection();
}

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

void SapFunctionCaller::require_table(const std::string& function_name, const std::string& table_name) const {
  impl->require_table(function_name, table_name);
}

Outputs SapFunctionCaller::invoke(const std::string& function_name, const Input::Fields& parameters,
                                  TableTaker* tables) const {
  return impl->invoke(function_name, parameters, tables);
}

std::string SapFunctionCaller::new_luw_id(bool unit) const {
  Quillfen::Session session = impl->luw_session();
  // The qualification is needed: inside the class the plain name finds this member function, not
  // the free function. The same holds for the other LUW operations below.
  return sap_rfc::new_luw_id(session, unit);
}

void SapFunctionCaller::check_luw_call(const LuwCall& call) const {
  Quillfen::Session session = impl->luw_session();
  // The function name does not pass through utf16_name, which is private to Impl, so U+0000 is
  // refused here before the conversion.
  if (call.function.find('\0') != std::string::npos) throw std::invalid_argument("function name contains U+0000");
  const FunctionCall function(session, utils::to_u16string(call.function));
  // The same routine fills the calls of submit_luw, so both refuse the same parameters with the
  // same errors. The handle is a local that is dropped without being invoked.
  impl->write_luw_call(function, call);
}

void SapFunctionCaller::submit_luw(const Luw& luw) const {
  Quillfen::Session session = impl->luw_session();
  // The callback supplies the parameter values for a function handle it is given. An exception
  // from write_luw_call leaves through the free function's code.
  sap_rfc::submit_luw(session, luw, [this](const FunctionCall& function, const LuwCall& call) {
    impl->write_luw_call(function, call);
  });
}

void SapFunctionCaller::confirm_luw(const Luw& luw) const {
  Quillfen::Session session = impl->luw_session();
  sap_rfc::confirm_luw(session, luw);
}

std::string SapFunctionCaller::unit_state(const std::string& unit_id, char unit_type) const {
  Quillfen::Session session = impl->luw_session();
  return sap_rfc::unit_state(session, unit_id, unit_type);
}

std::vector<ParameterDescription> SapFunctionCaller::describe_function(const std::string& function_name,
                                                                       IfMissing if_missing) const {
  return impl->describe_function(function_name, if_missing);
}

// `what` only names the kind of text in the message, as in "table name contains U+0000". This
// refusal is a std::invalid_argument, not the ParameterError used when the SDK rejects a name.
std::u16string SapFunctionCaller::Impl::utf16_name(const std::string& name, const char* what) const {
  if (name.find('\0') != std::string::npos) throw std::invalid_argument(std::string(what) + " contains U+0000");
  return string_cache.get_u16string(name);
}

RFC_FUNCTION_DESC_HANDLE SapFunctionCaller::Impl::find_description(Quillfen::Session& session,
                                                                   const std::string& function_name,
                                                                   IfMissing if_missing) const {
  const std::u16string name = utf16_name(function_name, "function name");
  const SdkCall<RFC_FUNCTION_DESC_HANDLE> described = session.function_desc(utils::sapuc(name));
  // Only a not-found error under IfMissing::Empty is tolerated. Any other failure raises in both
  // modes, so an empty description does not hide, say, a broken connection.
  const bool missing_allowed = if_missing == IfMissing::Empty && FunctionCall::not_found(described.error);
  if (!described.ok() && !missing_allowed) described.raise();
  return described.result;
}

// ---- call ----

CallResult SapFunctionCaller::Impl::call(const std::string& function_name, const ScalarParams& scalars,
                                         const TableParams& tables) const {
  // An empty CallResult can therefore mean that there was no connection as well as that the module
  // has no table parameters.
  if (connector == nullptr) return {};
  Quillfen::Session session = connector->session();
  if (session.handle() == nullptr) return {};
  FunctionCall function(session, utf16_name(function_name, "function name"));
  set_scalar_params(function.handle(), scalars);
  set_table_params(function.handle(), tables);
  function.invoke();
  // The rows are copied out while `function` still holds the tables; the result contains strings
  // and offsets only, and no SDK handles.
  return read_tables(function);
}

void SapFunctionCaller::Impl::require_table(const std::string& function_name, const std::string& table_name) const {
  if (connector == nullptr) return;
  Quillfen::Session session = connector->session();
  if (session.handle() == nullptr) return;
  // Goes through the same steps as call(), creating the function handle and then looking up the
  // table, so that the errors match.
  FunctionCall function(session, utf16_name(function_name, "function name"));
  table_parameter(function.handle(), table_name);
}

// Every value goes in as text, whatever the parameter's type. The map has no fixed order, so with
// several bad parameters it is not determined which one is reported.
void SapFunctionCaller::Impl::set_scalar_params(DATA_CONTAINER_HANDLE function, const ScalarParams& scalars) const {
  for (const auto& [name, value] : scalars) {
    const std::u16string name_16 = utf16_name(name, "parameter name");
    // Values use the memo directly and are not checked for U+0000 as names are.
    const std::u16string value_16 = string_cache.get_u16string(value);
    const SdkCall<RFC_RC> written = write_text(function, utils::sapuc(name_16), value_16);
    if (!written.ok()) throw ParameterError("Failed to set scalar parameter: " + name, written.reason(), name);
  }
}

void SapFunctionCaller::Impl::set_table_params(DATA_CONTAINER_HANDLE function, const TableParams& tables) const {
  // The table is looked up even when its row list is empty, so an unknown table name raises
  // without any rows to send.
  for (const auto& [table_name, rows] : tables) set_table_rows(table_parameter(function, table_name), table_name, rows);
}

RFC_TABLE_HANDLE SapFunctionCaller::Impl::table_parameter(DATA_CONTAINER_HANDLE function,
                                                          const std::string& table_name) const {
  const std::u16string table_16 = utf16_name(table_name, "table name");
  RFC_TABLE_HANDLE table = nullptr;
  const SdkCall<RFC_RC> got = SDK_CALL(RfcGetTable, function, utils::sapuc(table_16), &table);
  // A null handle counts as a failure even if the SDK reported success, since the rows would be
  // appended to it.
  if (!got.ok() || table == nullptr) {
    // The name is passed twice, first as the parameter at fault and then as the table, so that
    // handlers of either kind of error find it.
    throw ParameterError("Failed to set table parameter: " + table_name, got.reason(), table_name, table_name);
  }
  return table;
}

// Appends the rows in list order and fills each through the structure handle that the append
// returned. Fields a row does not mention stay as the SDK created them. An error part way leaves
// earlier rows in the table, but call() is then left before it invokes anything.
void SapFunctionCaller::Impl::set_table_rows(RFC_TABLE_HANDLE table, const std::string& table_name,
                                             const RowList& rows) const {
  for (const Row& row : rows) {
    const SdkCall<RFC_STRUCTURE_HANDLE> appended = SDK_CALL(RfcAppendNewRow, table);
    if (!appended.ok()) {
      throw ParameterError("Failed to set table parameter: " + table_name, appended.reason(), table_name, table_name);
    }
    for (const auto& [field, value] : row) {
      const std::u16string field_16 = utf16_name(field, "field name");
      const std::u16string value_16 = string_cache.get_u16string(value);
      const SdkCall<RFC_RC> written = write_text(appended.result, utils::sapuc(field_16), value_16);
      if (!written.ok()) {
        throw ParameterError("Failed to set table field '" + field + "' in table '" + table_name + "'",
                             written.reason(), table_name, table_name, field);
      }
    }
  }
}

CallResult SapFunctionCaller::Impl::read_tables(const FunctionCall& function) const {
  CallResult result;
  for (const RFC_PARAMETER_DESC& param : parameters_of(function.description())) {
    // The test is on the type, not the direction, so tables among the IMPORT, EXPORT and CHANGING
    // parameters are read back along with TABLES.
    if (param.type != RFCTYPE_TABLE) continue;
    RFC_TABLE_HANDLE table = table_of(function.handle(), param.name);
    std::string key = utils::rtrim_sapstring(param.name);
    // The first parameter with a given trimmed name is kept. Testing before the emplace avoids
    // reading a whole table only to discard it.
    if (result.count(key) != 0) continue;
    result.emplace(std::move(key), read_table(table));
  }
  return result;
}

// Settles the columns once and then reads cell by cell into the packed blocks. `names` and
// `columns` are filled together and stay parallel, because TableRows matches a value to its field
// by position alone.
TableRows SapFunctionCaller::Impl::read_table(RFC_TABLE_HANDLE table) const {
  RFC_TYPE_DESC_HANDLE line_type = SDK_CHECK(RfcGetRowType, table);
  const unsigned rows = row_count(table);
  std::vector<FieldInfo> fields = LineTypes().fields(line_type);

  // A field whose name repeats an earlier one is not read: the first value
  // of a name is the one kept.
  std::vector<std::string> names;
  std::vector<FieldInfo> columns;
  for (FieldInfo& field : fields) {
    std::string name = field.utf8_name();
    // With line fields A, B, A the third is skipped, leaving the columns A and B.
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(std::move(name));
    // The field is moved from only after its name has been taken.
    columns.push_back(std::move(field));
  }

  TableRows out(std::move(names));
  out.reserve(rows);
  ValueReader reader;
  RowsSink sink{out};
  for (unsigned r = 0; r < rows; ++r) {
    RFC_STRUCTURE_HANDLE row = row_at(table, r);
    for (FieldInfo& field : columns) {
      RawValue value;
      // A nested structure or table, or a scalar the reader cannot deliver, becomes a marker text
      // instead of being skipped. Leaving it out would put the row's later values under the wrong
      // field names.
      if (field.is_scalar() && reader.read(row, field, Ending::Trimmed, value)) {
        write_utf8(value, sink);
      } else {
        append_text(out, unreadable_marker(field.type));
      }
    }
    out.end_row();
  }
  return out;
}

// ---- get_function_description ----

RowList SapFunctionCaller::Impl::get_function_description(const std::string& function_name) const {
  // Uses the default IfMissing::Empty, so an unknown function module gives an empty list, as does
  // a module without parameters.
  return described<RowList>(function_name, [this](Quillfen::Session&, RFC_FUNCTION_DESC_HANDLE description) {
    RowList result;
    for (const RFC_PARAMETER_DESC& param : parameters_of(description)) result.push_back(describe_parameter(param));
    return result;
  });
}

std::vector<RFC_PARAMETER_DESC> SapFunctionCaller::Impl::parameters_of(RFC_FUNCTION_DESC_HANDLE description) const {
  unsigned count = 0;
  SDK_CHECK(RfcGetParameterCount, description, &count);
  // Sized up front because the SDK writes each description into its element. Index order is what
  // gives every caller here the function module's own parameter order.
  std::vector<RFC_PARAMETER_DESC> params(count);
  for (unsigned i = 0; i < count; ++i) SDK_CHECK(RfcGetParameterDescByIndex, description, i, &params[i]);
  return params;
}

Row SapFunctionCaller::Impl::describe_parameter(const RFC_PARAMETER_DESC& param) {
  // Room for the eight keys below. All values are text, numbers and the optional flag included,
  // because Row maps strings to strings.
  Row row(8);
  row.emplace("name", utils::fromSAPUC(param.name));
  row.emplace("parameter_type", utils::rfcTypeToString(param.type));
  row.emplace("direction", utils::rfcDirectionToString(param.direction));
  row.emplace("nucLength", std::to_string(param.nucLength));
  row.emplace("ucLength", std::to_string(param.ucLength));
  row.emplace("optional", param.optional == 1 ? "True" : "False");
  row.emplace("parameter_text", utils::fromSAPUC(param.parameterText));
  row.emplace("default_value", utils::fromSAPUC(param.defaultValue));
  return row;
}

// ---- get_table_metadata ----

RowList SapFunctionCaller::Impl::get_table_metadata(const std::string& table_name) const {
  if (connector == nullptr) return {};
  Quillfen::Session session = connector->session();
  if (session.handle() == nullptr) return {};
  return read_field_info(session, table_name);
}

// Works on the caller's session so that field_texts can use it in the middle of a description. An
// RfcError from the read passes through: get_table_metadata lets it reach its caller, while
// field_texts absorbs the key NOT_FOUND.
RowList SapFunctionCaller::Impl::read_field_info(Quillfen::Session& session, const std::string& table_name) const {
  // No DDIF_FIELDINFO_GET on the system: no metadata to read.
  DfiesRows rows =
      sap_rfc::read_dfies(session, utf16_name(table_name, "table name"), metadata_columns(), IfMissing::Empty);
  RowList result;
  result.reserve(rows.size());
  for (std::vector<std::string>& values : rows) {
    Row row(values.size());
    // The position of a value decides its key, so a row must not hold more values than
    // kMetadataKeys has entries.
    for (std::size_t c = 0; c < values.size(); ++c) row.emplace(kMetadataKeys[c], std::move(values[c]));
    result.push_back(std::move(row));
  }
  return result;
}

// ---- invoke ----

// The parameters that invoke returns, in the function module's order.
std::vector<FieldInfo> SapFunctionCaller::Impl::outputs_of(RFC_FUNCTION_DESC_HANDLE description) const {
  std::vector<FieldInfo> out;
  for (const RFC_PARAMETER_DESC& param : parameters_of(description)) {
    // Directions are seen from the function module: IMPORT parameters are what the caller sends,
    // so EXPORT, CHANGING and TABLES remain as outputs.
    if (param.direction != RFC_IMPORT) out.push_back(FieldInfo::from(param));
  }
  return out;
}

Outputs SapFunctionCaller::Impl::invoke(const std::string& function_name, const Input::Fields& parameters,
                                        TableTaker* tables) const {
  if (connector == nullptr) return {};
  Quillfen::Session session = connector->session();
  if (session.handle() == nullptr) return {};
  FunctionCall function(session, utf16_name(function_name, "function name"));
  std::vector<FieldInfo> outputs = outputs_of(function.description());
  // One predicate decides for prepare(), take() and the placeholder, so a parameter is taken
  // exactly when it was prepared.
  const auto taken = [tables](const FieldInfo& field) { return tables != nullptr && field.type == RFCTYPE_TABLE; };
  for (const FieldInfo& field : outputs) {
    // Runs before any input is written, so a refusal costs no conversion work.
    if (taken(field)) tables->prepare(field);
  }
  InputWriter writer;
  for (const auto& [name, value] : parameters) {
    // A Default value writes nothing and leaves the parameter as it is in the new handle. It is
    // skipped before the lookup, so its name is not checked either.
    if (value.kind == Input::Kind::Default) continue;
    writer.write(function.handle(), parameter(function.description(), function_name, name), value, name);
  }
  function.invoke();

  OutputReader reader;
  Outputs result;
  for (FieldInfo& field : outputs) {
    if (taken(field)) {
      // The table belongs to `function`, a local of this method, so the taker has to finish with
      // the rows inside take().
      tables->take(field, table_of(function.handle(), field.sap_name()));
      // Keeps the positions in step with the function module. If table T is taken and N is a
      // number, the result is T with an empty Output, followed by N with its value.
      result.emplace_back(field.utf8_name(), Output{});
    } else {
      result.emplace_back(field.utf8_name(), reader.read(function.handle(), field));
    }
  }
  return result;
}

// ---- LUWs ----

Quillfen::Session SapFunctionCaller::Impl::luw_session() const {
  if (connector == nullptr) throw std::runtime_error("The caller has no connection: the LUW was not sent");
  Quillfen::Session session = connector->session();
  if (session.handle() == nullptr) throw std::runtime_error("The connection is not open: the LUW was not sent");
  // The session passes to the caller, which holds it for its whole operation.
  return session;
}

void SapFunctionCaller::Impl::write_luw_call(const FunctionCall& function, const LuwCall& call) const {
  InputWriter writer;
  for (const auto& [name, value] : call.parameters) {
    if (value.kind == Input::Kind::Default) continue;
    // The full SDK description is fetched, where invoke makes do with FieldInfo, because the
    // direction is tested next.
    const RFC_PARAMETER_DESC param = parameter_desc(function.description(), call.function, name);
    // CHANGING and TABLES parameters are accepted, since they carry input too, but nothing is read
    // back from them.
    if (param.direction == RFC_EXPORT) {
      throw ParameterError("Parameter " + name + " of " + call.function +
                               " is an EXPORT parameter: a transactional call sends it nothing and gets nothing back",
                           RfcErrorInfo{}, name);
    }
    writer.write(function.handle(), FieldInfo::from(param), value, name);
  }
}

FieldInfo SapFunctionCaller::Impl::parameter(RFC_FUNCTION_DESC_HANDLE description, const std::string& function_name,
                                             const std::string& name) const {
  return FieldInfo::from(parameter_desc(description, function_name, name));
}

RFC_PARAMETER_DESC SapFunctionCaller::Impl::parameter_desc(RFC_FUNCTION_DESC_HANDLE description,
                                                           const std::string& function_name,
                                                           const std::string& name) const {
  const std::u16string name_16 = utf16_name(name, "parameter name");
  RFC_PARAMETER_DESC param{};
  const SdkCall<RFC_RC> found = SDK_CALL(RfcGetParameterDescByName, description, utils::sapuc(name_16), &param);
  // Turns a failed lookup into an error that names both the function module and the parameter, and
  // keeps the SDK's reason.
  if (!found.ok()) {
    throw ParameterError("Function module " + function_name + " has no parameter " + name, found.reason(), name);
  }
  return param;
}

// ---- describe_function ----

std::vector<ParameterDescription> SapFunctionCaller::Impl::describe_function(const std::string& function_name,
                                                                             IfMissing if_missing) const {
  using Result = std::vector<ParameterDescription>;
  const auto describe = [this](Quillfen::Session& session, RFC_FUNCTION_DESC_HANDLE description) {
    // One LineTypes serves all parameters and is handed down through the recursion of
    // describe_fields.
    LineTypes types;
    Result result;
    for (const RFC_PARAMETER_DESC& param : parameters_of(description)) {
      ParameterDescription parameter{describe_parameter(param), {}};
      // Only these two types have a line type to describe; for the others `fields` stays empty.
      if (param.type == RFCTYPE_STRUCTURE || param.type == RFCTYPE_TABLE) {
        parameter.fields = describe_fields(session, param.typeDescHandle, types);
      }
      result.push_back(std::move(parameter));
    }
    return result;
  };
  return described<Result>(function_name, describe, if_missing);
}

// Merges two sources: types, lengths and decimals come from the SDK's line type, and texts from
// the dictionary, matched by field name. The texts are fetched anew for each type visited, nested
// ones included, so deep structures cost further remote reads.
std::vector<FieldDescription> SapFunctionCaller::Impl::describe_fields(Quillfen::Session& session,
                                                                       RFC_TYPE_DESC_HANDLE type,
                                                                       LineTypes& types) const {
  const std::unordered_map<std::string, std::string> texts = field_texts(session, type);
  std::vector<FieldDescription> out;
  for (const FieldInfo& field : types.fields(type)) {
    FieldDescription described;
    described.name = field.utf8_name();
    described.type = utils::rfcTypeToString(field.type);
    described.length = std::to_string(field.nuc_length);
    described.decimals = std::to_string(field.decimals);
    const auto text = texts.find(described.name);
    if (text != texts.end()) described.text = text->second;
    // Descends into nested structures and tables and ends at a type whose fields are all scalar.
    // For a line with a scalar A and a structure S of X and Y, S is listed once with X and Y in
    // its own `fields`.
    if (!field.is_scalar()) described.fields = describe_fields(session, field.type_desc, types);
    out.push_back(std::move(described));
  }
  return out;
}

// Field texts live in the dictionary, not in the SDK's type descriptions:
// DDIF_FIELDINFO_GET of the type's name gives them. A type that the
// dictionary does not know has none.
std::unordered_map<std::string, std::string> SapFunctionCaller::Impl::field_texts(Quillfen::Session& session,
                                                                                  RFC_TYPE_DESC_HANDLE type) const {
  RFC_ABAP_NAME name{};
  SDK_CHECK(RfcGetTypeName, type, name);
  std::unordered_map<std::string, std::string> texts;
  RowList fields;
  try {
    // The name comes in a fixed-size buffer and is trimmed before it is used as a table name.
    // `fields` is declared outside the try block, so after a tolerated NOT_FOUND it is simply
    // empty.
    fields = read_field_info(session, utils::rtrim_sapstring(name));
  } catch (const RfcError& e) {
    // Other errors are rethrown, so a failed read is not mistaken for a type without texts.
    if (e.info().key != "NOT_FOUND") throw;
  }
  // The strings are moved out of rows that are discarded afterwards. If a field name occurs twice,
  // emplace keeps the first text.
  for (Row& row : fields) texts.emplace(std::move(row["FIELDNAME"]), std::move(row["FIELDTEXT"]));
  return texts;
}

}  // namespace sap_rfc
