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
#include <vector>

#include "ArrowExport.h"
#include "PageFetcher.h"
#include "Quillfen.h"
#include "TablePlan.h"

namespace sap_rfc {

// Reads a table through RFC_READ_TABLE, or any function module with its
// interface, a page of `batch_rows` rows at a time (ROWSKIPS and ROWCOUNT),
// each page into one batch of typed columns. Fields that do not fit one line
// of the reader are read in groups that each carry the table's key, and the
// groups' rows are joined on the key. Values are cut out of the work area by
// the OFFSET and LENGTH that the reader returns, in UTF-16 units.
//
// The plan is made when the reader is made: the field list, the widths, the
// groups; fields whose values cannot arrive whole are left out or refused
// then. Pages are read when next() asks for them. With parallel > 1 the
// pages are read by that many connections at once, the caller's and others
// opened with its logon values, a bounded number of pages ahead; batches
// still come in page order. The connection is not owned and must outlive
// the reader; it is used one RFC call at a time, so other operations on it
// may come between pages.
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
  // The next page as a batch; false at the end. A failure of any page
  // stops the read and is thrown here; the read is then over.
  bool next(arrow_export::Batch& batch);
  std::int64_t rows_read() const { return rows_done; }
  // The values that were no value of their type and became nulls, by field,
  // in the batches handed out so far; from any thread.
  InvalidCounts invalid() const;
  // Stops the read from another thread: the calls waiting for the server
  // are cancelled, and next() throws.
  void cancel(const std::string& reason);

 private:
  bool next_sequential(arrow_export::Batch& batch);
  bool next_parallel(arrow_export::Batch& batch);
  bool hand_out(std::unique_ptr<Page> page, arrow_export::Batch& batch);
  void start_workers();
  void work(unsigned worker);
  void stop_workers();
  std::int64_t page_number(std::int64_t sequence) const;
  Selection page_selection(std::int64_t page) const;

  Quillfen* connection;
  ReadOptions options;
  std::shared_ptr<const TablePlan> plan;
  std::unique_ptr<PageFetcher> own_fetcher;  // on the caller's connection
  std::int64_t next_sequence = 0;            // the next page to hand out, counted in this read's pages
  std::int64_t rows_done = 0;
  mutable std::mutex counts_mutex;  // invalid_counts: read by any thread, written by the consumer's
  InvalidCounts invalid_counts;
  bool finished = false;

  // Parallel reads: one fetcher per connection, each on its own thread,
  // taking the sequence numbers worker, worker + parallel, ...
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

}  // namespace sap_rfc
