#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "arrow/arrow_export.h"
#include "client/quillfen.h"
#include "table/key_ranges.h"
#include "table/page_fetcher.h"
#include "table/table_plan.h"

namespace sap_rfc {

// The plan of a read, asked of the system: the dictionary (DDIF_FIELDINFO_GET),
// the reader's line, where the reader puts the fields (calls without data)
// and, for amounts in their currency, the decimals of the currencies (TCURX,
// read through the same reader). The condition is checked first, before any call.
std::shared_ptr<const TablePlan> plan_table(Quillfen& connection, const ReadOptions& options);

// Reads a table through RFC_READ_TABLE, or any function module with its
// interface, into batches of typed columns. Fields that do not fit one line
// of the reader are read in groups that each carry the table's key, and the
// groups' rows are joined on the key. Values are cut out of the work area by
// the OFFSET and LENGTH that the reader returns, in UTF-16 units.
//
// The database may return rows in a different order on every call, so a
// table is read by ranges of its key (RangeQueue): each call selects one
// range, whose rows arrive whole whatever their order, sorted here by the
// key; ranges follow each other in key order, and every group of fields of a
// range reads the same range. A table whose key cannot be compared in
// OPTIONS (none, a key field cut by the reader, a float) is read by position
// instead, ROWSKIPS and ROWCOUNT, a page of `batch_rows` at a time: a row
// read twice then raises, and a table without a key gets a warning.
//
// The plan is made when the reader is made: the field list, the widths, the
// groups; fields whose values cannot arrive whole are left out or refused
// then. Ranges are read when next() asks for them. With parallel > 1 they
// are read by that many connections at once, the caller's and others opened
// with its logon values, taking ranges from one queue a bounded number
// ahead; batches still come in key order. The connection is not owned and
// must outlive the reader; it is used one RFC call at a time, so other
// operations on it may come between batches.
class TableReader {
 public:
  TableReader(Quillfen* connection, ReadOptions options);
  ~TableReader();
  TableReader(const TableReader&) = delete;
  TableReader& operator=(const TableReader&) = delete;

  const arrow_export::Schema& schema() const;
  const std::string& table() const { return options.table; }
  // The fields the read leaves out, with the reason: strings, and fields
  // that cannot arrive whole through the reader.
  const std::vector<LeftOut>& left_out() const;
  // The next batch; false at the end. A failure of any call stops the read
  // and is thrown here; the read is then over.
  bool next(arrow_export::Batch& batch);
  std::int64_t rows_read() const { return rows_done; }
  // The values that were no value of their type and became nulls, by field,
  // in the batches handed out so far; from any thread.
  InvalidCounts invalid() const;
  // The values that arrived cut and were found on the server, by field, in
  // the batches handed out so far; from any thread.
  InvalidCounts recovered() const;
  // What the caller should be warned of, once: taken by the consumer's thread.
  std::vector<std::string> take_warnings();
  // Stops the read from another thread: the calls waiting for the server
  // are cancelled, and next() throws.
  void cancel(const std::string& reason);

 private:
  bool by_ranges() const { return queue != nullptr; }
  void check_repeated_in_range(const Page& page, const KeyRange& range);
  std::unique_ptr<Page> read_task(PageFetcher& fetcher, const RangeQueue::Task& task, std::int64_t keep) const;
  bool settle(const RangeQueue::Task& task, Page& page);
  bool hand_out_read(arrow_export::Batch& batch);
  bool next_range(arrow_export::Batch& batch);
  bool next_range_parallel(arrow_export::Batch& batch);
  void work_ranges(unsigned worker);
  bool next_sequential(arrow_export::Batch& batch);
  bool next_parallel(arrow_export::Batch& batch);
  bool hand_out(std::unique_ptr<Page> page, arrow_export::Batch& batch);
  void start_workers();
  void start_workers_once();
  void work(unsigned worker);
  void fail_read(std::exception_ptr error, const PageFetcher& failed);
  bool finish_read();
  void stop_workers();
  Selection page_selection(std::int64_t page) const;
  void check_repeated(const Page& page, const std::string& name);
  void warn_position();

  Quillfen* connection;
  ReadOptions options;
  std::shared_ptr<const TablePlan> plan;
  std::unique_ptr<PageFetcher> own_fetcher;  // on the caller's connection
  std::int64_t next_sequence = 0;            // the next page to hand out
  std::int64_t rows_done = 0;
  std::int64_t next_trim = 0;       // rows_done at which malloc's free heap is next given back
  mutable std::mutex counts_mutex;  // invalid_counts: read by any thread, written by the consumer's
  InvalidCounts invalid_counts;
  InvalidCounts recovered_counts;
  bool finished = false;
  std::vector<std::string> warnings;
  // Reading by position: fingerprints of the rows handed out.
  std::unordered_set<std::uint64_t> seen;

  // Reading by ranges: the ranges in key order, and those read, by id.
  std::unique_ptr<RangeQueue> queue;
  std::map<std::uint64_t, std::unique_ptr<Page>> read_ranges;

  // Parallel reads: one fetcher per connection, each on its own thread.
  // Reading by position, worker w takes pages w, w + parallel, ...
  std::vector<std::unique_ptr<Quillfen>> siblings;
  std::vector<std::unique_ptr<PageFetcher>> fetchers;
  std::vector<std::thread> workers;
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::int64_t, std::unique_ptr<Page>> ready;
  std::int64_t end_sequence = -1;  // the first sequence number past the end, once known
  std::exception_ptr failure;
  bool stopping = false;
  std::atomic<bool> cancelled{false};
};

// Plans `parts` parts of a read from a sample of the selection's keys (one
// call of the reader): disjoint ranges of the key that together cover it.
// Throws std::invalid_argument for a table that cannot be read by ranges.
std::vector<TablePart> plan_read(Quillfen& connection, const ReadOptions& options, std::size_t parts);

}  // namespace sap_rfc
