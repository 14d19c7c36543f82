#include "TableReader.h"

#include <algorithm>
#include <stdexcept>

namespace sap_rfc {

using arrow_export::Batch;

TableReader::TableReader(Quillfen* connection, ReadOptions read_options)
    : connection(connection), options(std::move(read_options)) {
  if (connection == nullptr) throw std::runtime_error("read_table: no connection");
  if (options.batch_rows <= 0) throw std::invalid_argument("batch_rows must be positive");
  if (options.part_count == 0 || options.part_index >= options.part_count) {
    throw std::invalid_argument("part must be (k, n) with 0 <= k < n");
  }
  if (options.parallel == 0) throw std::invalid_argument("parallel must be at least 1");
  if (options.table.find('\0') != std::string::npos) throw std::invalid_argument("table name contains U+0000");
  plan = plan_table(*connection, options);
  own_fetcher = std::make_unique<PageFetcher>(*connection, plan);
}

TableReader::~TableReader() {
  stop_workers();
}

const arrow_export::Schema& TableReader::schema() const {
  return plan->schema;
}

const std::vector<LeftOut>& TableReader::left_out() const {
  return plan->left_out;
}

InvalidCounts TableReader::invalid() const {
  const std::lock_guard<std::mutex> lock(counts_mutex);
  return invalid_counts;
}

// ---- pages ----

std::int64_t TableReader::page_number(std::int64_t sequence) const {
  return options.part_index + sequence * options.part_count;
}

// The rows of a page: batch_rows after those of the pages before it, fewer
// on the last page of a read limited by max_rows, none past it.
Selection TableReader::page_selection(std::int64_t page) const {
  Selection selection;
  selection.skip = page * options.batch_rows;
  selection.count = options.batch_rows;
  if (options.max_rows >= 0) {
    selection.count = std::max<std::int64_t>(0, std::min(options.max_rows - selection.skip, options.batch_rows));
  }
  selection.name = "page " + std::to_string(page + 1);
  return selection;
}

bool TableReader::next(Batch& batch) {
  if (finished) return false;
  if (cancelled) throw std::runtime_error("read_table: the read was cancelled");
  return options.parallel > 1 ? next_parallel(batch) : next_sequential(batch);
}

// Takes a page's batch and its counts; false for an empty page.
bool TableReader::hand_out(std::unique_ptr<Page> page, Batch& batch) {
  if (page->rows == 0) return false;
  rows_done += page->rows;
  {
    const std::lock_guard<std::mutex> lock(counts_mutex);
    for (const auto& [field, count] : page->invalid) invalid_counts[field] += count;
  }
  batch = std::move(page->batch);
  return true;
}

bool TableReader::next_sequential(Batch& batch) {
  const Selection selection = page_selection(page_number(next_sequence));
  if (selection.count == 0) {
    finished = true;
    return false;
  }
  std::unique_ptr<Page> fetched;
  try {
    fetched = own_fetcher->fetch(selection);
  } catch (...) {
    finished = true;
    throw;
  }
  ++next_sequence;
  // A short page is the table's last.
  if (fetched->rows < selection.count) finished = true;
  return hand_out(std::move(fetched), batch);
}

// ---- parallel reads ----

void TableReader::start_workers() {
  // The other connections open before any thread starts: a failed logon
  // ends the read here, with nothing left open.
  try {
    for (unsigned i = 1; i < options.parallel; ++i) {
      siblings.push_back(connection->open_sibling());
      siblings.back()->set_timeout(connection->timeout());
    }
  } catch (...) {
    siblings.clear();
    throw;
  }
  {
    // cancel() may look at them from another thread meanwhile.
    const std::lock_guard<std::mutex> lock(mutex);
    fetchers.push_back(std::move(own_fetcher));
    for (const auto& sibling : siblings) fetchers.push_back(std::make_unique<PageFetcher>(*sibling, plan));
  }
  for (unsigned i = 0; i < options.parallel; ++i) workers.emplace_back([this, i] { work(i); });
}

// Worker w reads the pages of sequence numbers w, w + parallel, ..., at most
// parallel + 1 pages ahead of the consumer.
void TableReader::work(unsigned worker) {
  PageFetcher& fetcher = *fetchers[worker];
  const auto step = static_cast<std::int64_t>(options.parallel);
  for (std::int64_t sequence = worker;; sequence += step) {
    Selection selection;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return stopping || sequence <= next_sequence + step; });
      if (stopping || (end_sequence >= 0 && sequence >= end_sequence)) return;
      selection = page_selection(page_number(sequence));
      if (selection.count == 0) {
        end_sequence = end_sequence < 0 ? sequence : std::min(end_sequence, sequence);
        changed.notify_all();
        return;
      }
    }
    std::unique_ptr<Page> fetched;
    std::exception_ptr error;
    try {
      fetched = fetcher.fetch(selection);
    } catch (...) {
      error = std::current_exception();
    }
    const std::lock_guard<std::mutex> lock(mutex);
    if (error) {
      // The first failure stops the read; the calls on the other connections
      // of the read are cancelled. The caller's own connection (fetchers[0])
      // is waited for instead: a cancel would close it.
      if (!failure && !stopping) {
        failure = error;
        for (std::size_t i = 1; i < fetchers.size(); ++i) {
          if (fetchers[i].get() != &fetcher) fetchers[i]->cancel("another page of the read failed");
        }
      }
      stopping = true;
      changed.notify_all();
      return;
    }
    if (fetched->rows < selection.count) {
      end_sequence = end_sequence < 0 ? sequence + 1 : std::min(end_sequence, sequence + 1);
    }
    ready[sequence] = std::move(fetched);
    changed.notify_all();
  }
}

bool TableReader::next_parallel(Batch& batch) {
  if (workers.empty()) {
    try {
      start_workers();
    } catch (...) {
      finished = true;
      throw;
    }
  }
  std::unique_ptr<Page> page;
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] {
      return failure || cancelled || ready.count(next_sequence) != 0 ||
             (end_sequence >= 0 && next_sequence >= end_sequence);
    });
    if (!failure && !cancelled && ready.count(next_sequence) != 0) {
      page = std::move(ready[next_sequence]);
      ready.erase(next_sequence);
      ++next_sequence;
      changed.notify_all();
    }
  }
  if (page == nullptr || page->rows == 0) {
    finished = true;
    const std::exception_ptr error = failure;
    stop_workers();
    if (error) std::rethrow_exception(error);
    if (cancelled) throw std::runtime_error("read_table: the read was cancelled");
    return false;
  }
  return hand_out(std::move(page), batch);
}

// Waits for the pages being read (one each at most) rather than cancelling
// them: a cancel would close the caller's connection. Then the other
// connections are closed.
void TableReader::stop_workers() {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  for (std::thread& worker : workers) worker.join();
  workers.clear();
  ready.clear();
  const std::lock_guard<std::mutex> lock(mutex);
  fetchers.clear();
  siblings.clear();
}

void TableReader::cancel(const std::string& reason) {
  cancelled = true;
  const std::lock_guard<std::mutex> lock(mutex);
  stopping = true;
  if (own_fetcher) own_fetcher->cancel(reason);
  for (const auto& fetcher : fetchers) fetcher->cancel(reason);
  changed.notify_all();
}

}  // namespace sap_rfc
