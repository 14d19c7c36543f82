#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/quillfen.h"
#include "client/transaction.h"
#include "sdk/sap_error_handler.h"
#include "sdk/values.h"

namespace sap_rfc {

// One record: field name to value text, all UTF-8.
using Row = std::unordered_map<std::string, std::string>;
using RowList = std::vector<Row>;
using ScalarParams = std::unordered_map<std::string, std::string>;
using TableParams = std::unordered_map<std::string, RowList>;

// The rows of one table parameter as read back from a call. The field names
// are kept once, and the values of each block of rows are packed into one
// text: a table of a million rows costs a few thousand allocations, not
// millions, and a reader can release each block as soon as it has used it.
class TableRows {
 public:
  static constexpr std::size_t kRowsPerBlock = 2048;

  TableRows() = default;
  explicit TableRows(std::vector<std::string> fields) : field_names(std::move(fields)) {}

  const std::vector<std::string>& fields() const { return field_names; }
  std::size_t size() const { return row_count; }
  bool empty() const { return row_count == 0; }

  // Writing a row: for each field in the order of fields(), write the value's
  // bytes to value_room(n), which has room for n bytes, and call end_value()
  // with the number written; then end_row().
  void reserve(std::size_t rows);
  char* value_room(std::size_t size) {
    if (blocks.empty() || rows_in_last_block == kRowsPerBlock) start_block();
    Block& block = blocks.back();
    if (block.text.size() - block.used < size) grow(block, size);
    return &block.text[block.used];
  }
  void end_value(std::size_t written) {
    Block& block = blocks.back();
    block.used += written;
    block.ends.push_back(block.used);
  }
  void end_row();

  std::string_view value(std::size_t row, std::size_t field) const;
  Row row(std::size_t index) const;

  // Calls visit(values) for every row in order, values pointing at one
  // std::string_view per field, and frees each block of rows once visited.
  // Afterwards the object is empty.
  template <class Visit>
  void drain(Visit&& visit);

 private:
  struct Block {
    std::string text;               // values, then room for more
    std::size_t used = 0;           // bytes of text holding values
    std::vector<std::size_t> ends;  // end offset in text of each value
  };

  void start_block();
  static void grow(Block& block, std::size_t size);

  std::vector<std::string> field_names;
  std::vector<Block> blocks;
  std::size_t row_count = 0;
  std::size_t rows_in_last_block = 0;
};

// Table parameter name (as the function module describes it) to its rows.
using CallResult = std::unordered_map<std::string, TableRows>;

// The parameters returned by invoke, in the function module's order.
using Outputs = std::vector<std::pair<std::string, Output>>;

// A field of a structure or table parameter as describe_function gives it.
struct FieldDescription {
  std::string name;
  std::string type;  // RFCTYPE_...
  std::string length;
  std::string decimals;
  std::string text;  // from the dictionary; empty when it has none
  std::vector<FieldDescription> fields;
};

// A parameter: the eight keys of get_function_description, and for
// structures and tables their fields.
struct ParameterDescription {
  Row basics;
  std::vector<FieldDescription> fields;
};

// Takes over the table parameters of an invoke (TABLES, and the tables among
// EXPORT and CHANGING) from the SDK's handles, in place of reading them into
// Outputs, where each stays as an empty Text placeholder in its place.
class TableTaker {
 public:
  virtual ~TableTaker() = default;
  // Before the call, for each such parameter: throwing refuses it, and
  // then nothing is invoked.
  virtual void prepare(const FieldInfo& parameter) = 0;
  // After the call, its rows as the SDK holds them.
  virtual void take(const FieldInfo& parameter, RFC_TABLE_HANDLE table) = 0;
};

// Thread-safe memo of UTF-8 to UTF-16 conversions of names and values sent to
// the SDK. Entries are never changed or removed. The memo is bounded: texts
// longer than an ABAP name, and new texts once it is full, are converted
// without being kept.
class StringCache {
 public:
  // Function, parameter and field names are ABAP names of at most 30
  // characters; longer texts are values, rarely repeated. 4096 entries hold
  // the names of some hundred function modules' interfaces with room for
  // repeated short values, in well under a megabyte; a caller that sends
  // ever new values fills it once and then converts them as they come.
  static constexpr std::size_t kMaxTextLength = 30;
  static constexpr std::size_t kMaxEntries = 4096;

  std::u16string get_u16string(const std::string& text) const;
  std::size_t size() const;

 private:
  mutable std::unordered_map<std::string, std::u16string> cache;
  mutable std::mutex mutex;
};

// Calls function modules over a Quillfen connection that it does not own.
// Without a connection every operation returns an empty result.
class SapFunctionCaller {
 public:
  explicit SapFunctionCaller(Quillfen* connector);
  ~SapFunctionCaller();
  SapFunctionCaller(const SapFunctionCaller&) = delete;
  SapFunctionCaller& operator=(const SapFunctionCaller&) = delete;

  Quillfen* connection() const;

  RowList get_table_metadata(const std::string& table_name) const;
  RowList get_function_description(const std::string& function_name) const;
  CallResult call(const std::string& function_name, const ScalarParams& scalars, const TableParams& tables) const;
  // Raises what call() raises when `table_name` names no table parameter of
  // the function module (or the module does not exist); returns otherwise,
  // also without a connection. Invokes nothing.
  void require_table(const std::string& function_name, const std::string& table_name) const;

  // Calls a function module with values of any type, by parameter name, and
  // returns every EXPORT, CHANGING and TABLES parameter; `tables`, when
  // given, takes over the table parameters.
  Outputs invoke(const std::string& function_name, const Input::Fields& parameters, TableTaker* tables = nullptr) const;
  // IfMissing::Raise: a function module that does not exist raises the SDK's
  // error (FU_NOT_FOUND) instead of giving no parameters.
  using IfMissing = FunctionCall::IfMissing;
  std::vector<ParameterDescription> describe_function(const std::string& function_name,
                                                      IfMissing if_missing = IfMissing::Empty) const;

  // Transactional RFC (client/transaction.h) with invoke's conversions. A
  // LUW's calls send no EXPORT parameter (a transactional call returns
  // nothing); check_luw_call writes a call's parameters into a function
  // handle, with their refusals, and sends nothing. Without a connection
  // these throw: a LUW must never seem sent.
  std::string new_luw_id(bool unit) const;
  void check_luw_call(const LuwCall& call) const;
  void submit_luw(const Luw& luw) const;
  void confirm_luw(const Luw& luw) const;
  std::string unit_state(const std::string& unit_id, char unit_type) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl;
};

template <class Visit>
void TableRows::drain(Visit&& visit) {
  std::vector<std::string_view> values(field_names.size());
  const std::size_t width = field_names.size();
  std::size_t remaining = row_count;
  for (Block& block : blocks) {
    const std::size_t rows = std::min(remaining, kRowsPerBlock);
    std::size_t start = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t f = 0; f < width; ++f) {
        const std::size_t end = block.ends[r * width + f];
        values[f] = std::string_view(block.text).substr(start, end - start);
        start = end;
      }
      visit(static_cast<const std::string_view*>(values.data()));
    }
    remaining -= rows;
    block = Block{};
  }
  blocks.clear();
  row_count = 0;
  rows_in_last_block = 0;
}

}  // namespace sap_rfc
