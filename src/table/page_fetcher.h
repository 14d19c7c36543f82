#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sapnwrfc.h>

#include "arrow/arrow_export.h"
#include "client/quillfen.h"
#include "table/cut_values.h"
#include "table/table_plan.h"
#include "table/work_area_values.h"

namespace sap_rfc {

struct RowKeys;  // the keys of a call's rows, as they came

// What one page selects: OPTIONS lines that narrow the read's condition (they
// are joined to it with AND), the rows of that selection to skip, and the most
// rows to read. `name` says in errors which part of the read it was.
//
// A range of the key (`range`, which the conditions select): its rows come
// out in key order, at most `keep` of them (negative: all). When all `count`
// rows come back the range may hold more: the page is then too big and holds
// only their keys.
struct Selection {
  std::vector<std::u16string> conditions;
  std::int64_t skip = 0;
  std::int64_t count = 0;
  std::string name;
  const KeyRange* range = nullptr;
  std::int64_t keep = -1;
  bool keys_wanted = false;  // the page holds the range's keys in key order
  // > 0: rows that share one key (a prefix), read by position: at most this
  // many, in the order they came; more rows than this mean a next page.
  std::int64_t page_rows = 0;
};

// Appends the value of a field's text (trailing blanks removed) to its
// column by the field's typing; NotAValue, appending nothing, when the text
// is no value of the type, Null after appending a null.
Parsed append_field_value(arrow_export::ColumnBuilder& builder, const PlannedField& field, std::u16string_view text);

// Fields and the number of their values that were no value of their type
// and became nulls.
using InvalidCounts = std::map<std::string, std::int64_t>;

struct Page {
  arrow_export::Batch batch;
  std::int64_t rows = 0;
  InvalidCounts invalid;
  // Fields and the number of their values that arrived cut and were found on the server.
  InvalidCounts recovered;
  bool too_big = false;
  bool more = false;  // read by position within a range: rows follow this page
  // A range's keys when too big (a sample of it) or when wanted, and the
  // runs of the key the rows came in (key_runs(); empty for a sample).
  KeySample keys;
  std::vector<std::size_t> runs;
  // Read by position, a table with a key: a fingerprint of each row's
  // first group of fields (the key among them), to find a row read twice.
  std::vector<std::uint64_t> fingerprints;
};

// Reads one selection of a table on one connection: one call of the reader
// per group of fields, the groups' rows joined on the key, and the values
// made into a batch of columns by the plan's types.
class PageFetcher {
 public:
  PageFetcher(Quillfen& connection, std::shared_ptr<const TablePlan> plan);
  ~PageFetcher();
  PageFetcher(const PageFetcher&) = delete;
  PageFetcher& operator=(const PageFetcher&) = delete;

  // A runtime error of the reader is thrown explained (reader_dumps).
  std::unique_ptr<Page> fetch(const Selection& selection);
  // Only the key fields of a range, to learn where its rows lie while it is
  // too big for one call: the page has no batch, only its row count and keys.
  std::unique_ptr<Page> fetch_keys(const Selection& selection);
  // Cancels the call this fetcher waits for, from another thread.
  void cancel(const std::string& reason) { connection.cancel(reason); }

  // The rows of a group after the first, kept for the join: `stride` units a
  // row, the units its fields use.
  struct KeyedRows {
    std::vector<SAP_UC> units;
    std::size_t stride = 0;
    std::size_t rows = 0;
    std::vector<Placement> placements;  // in the group's field order
    std::unordered_map<std::u16string, std::size_t> by_key;
    std::vector<bool> taken;
  };

 private:
  std::unique_ptr<Page> fetch_rows(const Selection& selection);
  bool streams(const Selection& selection) const;
  std::unique_ptr<Page> fetch_streamed(Quillfen::Session& session, const Selection& selection);
  std::vector<std::size_t> streamed_order(const Selection& selection, const RowKeys& keys, Page& page) const;
  SortedRows sort_range(const Selection& selection, std::size_t count, const ValueOf& value) const;
  bool settle_range(const Selection& selection, std::size_t count, const ValueOf& value, const SortedRows& sorted,
                    Page& page) const;
  std::unique_ptr<Page> fetch_key_rows(const Selection& selection);
  KeySample keys_as_came(Quillfen::Session& session, const Selection& selection,
                         std::vector<Placement>& placements) const;
  void read_group(Quillfen::Session& session, std::size_t group, const Selection& selection, KeyedRows& out);
  // The first group's read: where its fields are, the units a line, the rows.
  struct FirstGroup {
    std::vector<Placement> placements;
    std::size_t stride = 0;
    std::size_t count = 0;
  };
  FirstGroup read_first_group(Quillfen::Session& session, const Selection& selection);
  void read_other_groups(Quillfen::Session& session, const Selection& selection, std::size_t count);
  std::vector<std::size_t> row_order(const Selection& selection, const std::vector<Placement>& first,
                                     std::size_t stride, std::size_t count, Page& page) const;
  std::vector<std::size_t> position_order(const Selection& selection, const std::vector<Placement>& first,
                                          std::size_t stride, std::size_t count, Page& page) const;
  std::vector<std::size_t> page_of_shared(const Selection& selection, std::size_t stride, std::size_t count,
                                          Page& page) const;
  void order_shared(SortedRows& sorted, std::size_t stride) const;
  void release_lines();
  void read_other_group(Quillfen::Session& session, const Selection& selection, std::size_t group, std::size_t count);
  std::unique_ptr<Page> build_by_groups(Quillfen::Session& session, const Selection& selection, const FirstGroup& first,
                                        const std::vector<std::size_t>& order);
  std::unique_ptr<Page> build_batch(Quillfen::Session& session, const Selection& selection, const FirstGroup& first,
                                    const std::vector<std::size_t>& order);

  Quillfen& connection;
  std::shared_ptr<const TablePlan> plan;
  std::unordered_map<std::u16string, unsigned> currencies;  // the plan's, by the text of the key
  // Kept from page to page, so that their memory is reused; released
  // while a range is explored.
  std::vector<KeyedRows> kept;
  std::vector<SAP_UC> first_units;           // the first group's rows
  std::vector<std::size_t> range_positions;  // of the range's key fields in the first group
  std::vector<std::size_t> key_positions;    // of the key fields there, the client among them
  CutGuesses cut_guesses;                    // the cut numbers' parts found so far
};

}  // namespace sap_rfc
