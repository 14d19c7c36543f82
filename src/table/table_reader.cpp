#include "table/table_reader.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <list>
#include <optional>
#include <stdexcept>
#include <utility>

#include "sdk/utils.h"
#include "table/option_lines.h"
#include "table/reader_dumps.h"
#include "table/reader_function.h"

namespace sap_rfc {

using arrow_export::Batch;

namespace {

std::string shown_key(const Key& key) {
  std::string out;
  for (const std::u16string& value : key.values)
    out += (out.empty() ? "" : " / ") + utils::fromSAPUC(utils::sapuc(value));
  return out;
}

// One range: the rows of the key from low to high, at most `count` of them
// (batch_rows + 1, so that a range that comes back with fewer is known to be
// whole).
Selection range_selection(const TablePlan& plan, const KeyRange& range, std::int64_t count, std::int64_t keep) {
  Selection selection;
  for (const std::string& line : option_lines(plan.key_order->condition(range))) {
    selection.conditions.push_back(utils::to_u16string(line));
  }
  selection.count = count;
  selection.keep = keep;
  selection.range = &range;
  selection.name = "the range from " + (range.low ? "key " + shown_key(*range.low) : "the first key") + " to " +
                   (range.high ? "before key " + shown_key(*range.high) : "the last key");
  return selection;
}

// The part's range, when it was planned for this table and key.
KeyRange part_range(const TablePlan& plan, const TablePart& part) {
  if (part.table != plan.table) {
    throw std::invalid_argument("read_table: the part was planned for table " + part.table + ", not " + plan.table);
  }
  if (plan.key_order == nullptr) {
    throw std::invalid_argument("read_table: " + plan.table + " cannot be read in parts: " + plan.paging_reason);
  }
  const std::vector<KeyField>& key = plan.key_order->fields();
  const bool same = part.key.size() == key.size() &&
                    std::equal(key.begin(), key.end(), part.key.begin(), [](const KeyField& a, const KeyField& b) {
                      return a.name == b.name && a.kind == b.kind && a.decimals == b.decimals && a.digits == b.digits;
                    });
  if (!same) throw std::invalid_argument("read_table: the part was planned for another key of " + plan.table);
  return part.range;
}

// Keys that a call of key fields only may bring, in UTF-16 units: a few MB.
constexpr std::size_t kExploreUnits = std::size_t{4} << 20;

// Batches' worth of keys that a call of key fields reads at most: a sample
// that fine cuts pieces within a few percent of their size.
constexpr std::int64_t kSampleBatches = 64;

// The most keys that fit kExploreUnits.
std::int64_t most_keys(const TablePlan& plan) {
  std::size_t width = 1;
  for (std::size_t key : plan.range_keys) width += plan.fields[key].length;
  return static_cast<std::int64_t>(kExploreUnits / width);
}

// How many batches' worth of keys a call that explores a range reads: as
// many as the ranges a read holds at once (parallel + 1), and 3 for one
// connection (a third of a call more a batch), within kExploreUnits. The SDK
// holds each row of DATA at the line's whole width, whatever fields it
// carries: more would cost the client more than the ranges being read.
std::size_t explore_batches(const TablePlan& plan, std::int64_t batch_rows, std::size_t window) {
  const auto fitting = static_cast<std::size_t>(most_keys(plan) / std::max<std::int64_t>(batch_rows, 1));
  return std::clamp<std::size_t>(fitting, 1, std::max<std::size_t>(3, window));
}

}  // namespace

TableReader::TableReader(Quillfen* connection, ReadOptions read_options)
    : connection(connection), options(std::move(read_options)) {
  if (connection == nullptr) throw std::runtime_error("read_table: no connection");
  if (options.batch_rows <= 0) throw std::invalid_argument("batch_rows must be positive");
  if (options.parallel == 0) throw std::invalid_argument("parallel must be at least 1");
  if (options.table.find('\0') != std::string::npos) throw std::invalid_argument("table name contains U+0000");
  plan = plan_table(*connection, options);
  own_fetcher = std::make_unique<PageFetcher>(*connection, plan);
  const KeyRange whole = options.part ? part_range(*plan, *options.part) : KeyRange{};
  // max_rows takes the first rows in key order: one range after the other.
  if (options.max_rows >= 0) options.parallel = 1;
  if (plan->key_order != nullptr) {
    // A read of at most max_rows asks for no more than it needs.
    const std::int64_t batch = options.max_rows >= 0
                                   ? std::max<std::int64_t>(1, std::min(options.batch_rows, options.max_rows))
                                   : options.batch_rows;
    const std::size_t window = options.parallel + 1;
    queue = std::make_unique<RangeQueue>(*plan->key_order, whole, batch, window, explore_batches(*plan, batch, window),
                                         std::min(most_keys(*plan), kSampleBatches * batch));
  }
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

InvalidCounts TableReader::recovered() const {
  const std::lock_guard<std::mutex> lock(counts_mutex);
  return recovered_counts;
}

std::vector<std::string> TableReader::take_warnings() {
  return std::exchange(warnings, {});
}

// ---- ranges ----

// A range's call: its rows, or only its keys while it is explored.
std::unique_ptr<Page> TableReader::read_task(PageFetcher& fetcher, const RangeQueue::Task& task,
                                             std::int64_t keep) const {
  if (plan->key_order->is_empty(task.range)) return std::make_unique<Page>();
  Selection selection = range_selection(*plan, task.range, task.count, keep);
  if (task.skip >= 0) {
    // Rows of one prefix, by position: a batch of them, the first after `skip`.
    selection.skip = task.skip;
    selection.page_rows = task.count - 1;
    selection.keep = keep < 0 ? selection.page_rows : std::min(keep, selection.page_rows);
    selection.name = "rows " + std::to_string(task.skip + 1) + " on of " + selection.name;
  }
  return task.keys_only ? fetcher.fetch_keys(selection) : fetcher.fetch(selection);
}

// Tells the queue what a range's call found; true when the page holds the
// range's rows (none, for an empty range explored).
bool TableReader::settle(const RangeQueue::Task& task, Page& page) {
  if (task.keys_only) {
    const bool empty = !page.too_big && page.rows == 0;
    queue->keys_read(task.id, std::move(page.keys), !page.too_big, page.runs);
    return empty;
  }
  if (task.skip >= 0) {
    check_repeated_in_range(page, task.range);
    queue->page_read(task.id, page.rows, page.more);
    return true;
  }
  if (page.too_big) {
    queue->too_big(task.id, std::move(page.keys), page.runs);
    return false;
  }
  queue->read_whole(task.id, page.rows);
  return true;
}

// The ranges read whole, in key order, as far as they follow each other.
bool TableReader::hand_out_read(Batch& batch) {
  while (std::optional<std::uint64_t> id = queue->pop_read()) {
    std::unique_ptr<Page> page = std::move(read_ranges.at(*id));
    read_ranges.erase(*id);
    if (hand_out(std::move(page), batch)) return true;
  }
  return false;
}

bool TableReader::next_range(Batch& batch) {
  while (true) {
    if (hand_out_read(batch)) return true;
    const std::int64_t keep = options.max_rows < 0 ? -1 : options.max_rows - rows_done;
    std::optional<RangeQueue::Task> task = keep == 0 ? std::nullopt : queue->take();
    if (!task) {
      finished = true;
      return false;
    }
    try {
      std::unique_ptr<Page> page = read_task(*own_fetcher, *task, keep);
      if (settle(*task, *page)) read_ranges[task->id] = std::move(page);
    } catch (...) {
      finished = true;
      throw;
    }
  }
}

// Worker w takes the next range of the queue until none is left.
void TableReader::work_ranges(unsigned worker) {
  PageFetcher& fetcher = *fetchers[worker];
  while (true) {
    RangeQueue::Task task;
    {
      std::unique_lock<std::mutex> lock(mutex);
      std::optional<RangeQueue::Task> taken;
      changed.wait(lock, [&] { return stopping || queue->finished() || (taken = queue->take()).has_value(); });
      if (!taken) return;
      task = std::move(*taken);
    }
    std::unique_ptr<Page> page;
    std::exception_ptr error;
    try {
      page = read_task(fetcher, task, -1);
    } catch (...) {
      error = std::current_exception();
    }
    const std::lock_guard<std::mutex> lock(mutex);
    try {
      if (error) std::rethrow_exception(error);
      if (settle(task, *page)) read_ranges[task.id] = std::move(page);
    } catch (...) {
      fail_read(std::current_exception(), fetcher);
      return;
    }
    changed.notify_all();
  }
}

bool TableReader::next_range_parallel(Batch& batch) {
  start_workers_once();
  while (true) {
    std::unique_ptr<Page> page;
    {
      std::unique_lock<std::mutex> lock(mutex);
      std::optional<std::uint64_t> id;
      changed.wait(lock, [&] { return failure || cancelled || queue->finished() || (id = queue->pop_read()); });
      if (id && !failure && !cancelled) {
        page = std::move(read_ranges[*id]);
        read_ranges.erase(*id);
      }
      changed.notify_all();
    }
    if (page == nullptr) return finish_read();
    if (hand_out(std::move(page), batch)) return true;
  }
}

// ---- pages by position ----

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

namespace {

// Gives the free pages of malloc's heap back to the system. Once a large block glibc had mapped is
// freed (a range's keys and sort scratch), glibc raises its mapping threshold, and the buffers of
// later batches come from the heap, where the holes that batches and the consumer's freed batches
// leave stay resident: the peak grew with the rows read (17 MB at 2,000,000 rows against 12 MB at
// 1,000,000 under key order). A trim costs the pages it gives back, which the next batches fault in
// again (a tenth of a read's time when done before every batch), so it is done every so many rows.
constexpr std::int64_t kTrimEveryRows = 250000;

void give_back_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

bool TableReader::next(Batch& batch) {
  if (finished) return false;
  if (rows_done >= next_trim) {
    give_back_free_memory();
    next_trim = rows_done + kTrimEveryRows;
  }
  if (cancelled) throw std::runtime_error("read_table: the read was cancelled");
  if (by_ranges()) return options.parallel > 1 ? next_range_parallel(batch) : next_range(batch);
  return options.parallel > 1 ? next_parallel(batch) : next_sequential(batch);
}

// Read by position, a row that comes back on a later page means that the
// system changed the order of the rows between calls: pages then overlap and
// miss rows.
void TableReader::check_repeated(const Page& page, const std::string& name) {
  for (std::uint64_t fingerprint : page.fingerprints) {
    if (seen.insert(fingerprint).second) continue;
    finished = true;
    throw std::runtime_error(
        "read_table: the SAP system returned rows in a different order between pages of " + plan->table +
        ": a row of " + name + " came back twice. " + plan->table + " is read by position (ROWSKIPS) because " +
        plan->paging_reason + ", and that needs the same order on every call. Read it with a `where` that selects " +
        "a range of it small enough for one batch (batch_rows), or with a reader that sorts the rows (a copy of " +
        plan->reader + " with an ORDER BY)");
  }
}

// Rows that share one prefix of a RAW key field are read by position, and a
// row that comes back on a later page means that the system changed their
// order between calls. `seen` is shared with the reader's other threads' pages
// under the lock.
void TableReader::check_repeated_in_range(const Page& page, const KeyRange& range) {
  for (std::uint64_t fingerprint : page.fingerprints) {
    if (seen.insert(fingerprint).second) continue;
    const KeyOrder& order = *plan->key_order;
    const KeyField& prefix = order.fields().back();
    throw std::runtime_error(
        "read_table: the SAP system returned rows in a different order between pages of " + plan->table +
        ": more than batch_rows (" + std::to_string(options.batch_rows) + ") rows share the key " +
        (range.low ? shown_key(*range.low) : std::string("(the first)")) + ", of which " + plan->reader +
        " gives only the first bytes of " + prefix.name + ", so they are read by position (ROWSKIPS), and a row " +
        "came back twice. Read them with a larger batch_rows, or with a reader that gives " + prefix.name + " whole");
  }
}

// Takes a page's batch and its counts; false for an empty page.
bool TableReader::hand_out(std::unique_ptr<Page> page, Batch& batch) {
  if (page->rows == 0) return false;
  rows_done += page->rows;
  {
    const std::lock_guard<std::mutex> lock(counts_mutex);
    for (const auto& [field, count] : page->invalid) invalid_counts[field] += count;
    for (const auto& [field, count] : page->recovered) recovered_counts[field] += count;
  }
  batch = std::move(page->batch);
  return true;
}

bool TableReader::next_sequential(Batch& batch) {
  const Selection selection = page_selection(next_sequence);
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
  if (!finished && plan->keys.empty() && next_sequence == 1) warn_position();
  check_repeated(*fetched, selection.name);
  return hand_out(std::move(fetched), batch);
}

// ---- parallel reads ----

void TableReader::start_workers_once() {
  if (!workers.empty()) return;
  try {
    start_workers();
  } catch (...) {
    finished = true;
    throw;
  }
}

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
  if (!by_ranges() && plan->keys.empty()) warn_position();
  for (unsigned i = 0; i < options.parallel; ++i) {
    workers.emplace_back([this, i] { by_ranges() ? work_ranges(i) : work(i); });
  }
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
      selection = page_selection(sequence);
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
      fail_read(error, fetcher);
      return;
    }
    if (fetched->rows < selection.count) {
      end_sequence = end_sequence < 0 ? sequence + 1 : std::min(end_sequence, sequence + 1);
    }
    ready[sequence] = std::move(fetched);
    changed.notify_all();
  }
}

// The first failure stops the read; the calls on the other connections of
// the read are cancelled. The caller's own connection (fetchers[0]) is waited
// for instead: a cancel would close it. With the lock held.
void TableReader::fail_read(std::exception_ptr error, const PageFetcher& failed) {
  if (!failure && !stopping) {
    failure = error;
    for (std::size_t i = 1; i < fetchers.size(); ++i) {
      if (fetchers[i].get() != &failed) fetchers[i]->cancel("another part of the read failed");
    }
  }
  stopping = true;
  changed.notify_all();
}

bool TableReader::next_parallel(Batch& batch) {
  start_workers_once();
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
  if (page != nullptr) check_repeated(*page, "page " + std::to_string(next_sequence));
  if (page == nullptr || page->rows == 0) return finish_read();
  return hand_out(std::move(page), batch);
}

// The end of a parallel read, by ranges or by position: the workers are
// stopped, then the first failure or the cancel is thrown; false otherwise.
bool TableReader::finish_read() {
  finished = true;
  const std::exception_ptr error = failure;
  stop_workers();
  if (error) std::rethrow_exception(error);
  if (cancelled) throw std::runtime_error("read_table: the read was cancelled");
  return false;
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
  read_ranges.clear();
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

void TableReader::warn_position() {
  warnings.push_back("read_table: " + plan->table + " has no key, so it is read by position (ROWSKIPS), a page of " +
                     std::to_string(options.batch_rows) + " rows at a time: if the SAP system returns its rows in " +
                     "a different order on each call, pages overlap and miss rows, and nothing can tell. Read it " +
                     "in one batch (batch_rows larger than the table), or with a reader that sorts the rows");
}

namespace {

// What plan_read knows of the selection, in key order: keys that are all of
// the rows between the first and the last, or a range not yet explored.
struct Stretch {
  KeySample keys;
  std::optional<KeyRange> unexplored;
};

// Keys that came in runs of the key: each run's keys to before its last are
// all the rows there; around the runs, stretches to explore. When a run's
// first or last key cannot bound a range, the keys are only a sample.
std::vector<Stretch> stretches_of(const KeyOrder& order, const KeyRange& range, const KeySample& keys,
                                  const std::vector<std::size_t>& runs) {
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const std::size_t end = r + 1 < runs.size() ? runs[r + 1] : keys.size();
    if (!order.can_bound(keys.key(order, runs[r])) || !order.can_bound(keys.key(order, end - 1))) {
      return {{keys, std::nullopt}};
    }
  }
  std::vector<Stretch> out;
  std::optional<Key> bound = range.low;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const std::size_t end = r + 1 < runs.size() ? runs[r + 1] : keys.size();
    const Key first = keys.key(order, runs[r]);
    if (!order.is_empty({bound, first})) out.push_back({{}, KeyRange{bound, first}});
    out.push_back({keys.slice(runs[r], end - 1), std::nullopt});
    bound = keys.key(order, end - 1);
  }
  out.push_back({{}, KeyRange{bound, range.high}});
  return out;
}

// A stretch explored by a call of key fields only: all its keys, or runs of
// them with stretches around them still to explore, or a sample (rows in no
// key order), whose keys stand for an unknown number of rows.
std::vector<Stretch> explore_stretch(PageFetcher& fetcher, const TablePlan& plan, const KeyRange& range,
                                     std::int64_t count) {
  const std::unique_ptr<Page> page = fetcher.fetch_keys(range_selection(plan, range, count, 0));
  if (!page->too_big || page->runs.empty()) return {{std::move(page->keys), std::nullopt}};
  std::vector<Stretch> out = stretches_of(*plan.key_order, range, page->keys, page->runs);
  // A stretch that comes back as it went learns nothing more.
  if (out.size() == 1) out.front().unexplored.reset();
  return out;
}

// The keys to cut parts at. A sample in no key order stands for the whole
// selection evenly. Keys that came in runs of the key (a row store's first
// rows, the partitions of a partitioned table) say nothing of the rest:
// the rest is explored, key fields only, `explore` batches' worth a call,
// until every key is known or 4 calls a part are spent; what is left
// unexplored counts for nothing in the cuts.
KeySample planning_keys(PageFetcher& fetcher, const TablePlan& plan, Page& sample, std::int64_t batch_rows,
                        std::size_t parts) {
  if (!sample.too_big || sample.runs.empty()) return std::move(sample.keys);
  const std::int64_t count = static_cast<std::int64_t>(explore_batches(plan, batch_rows, parts)) * batch_rows + 1;
  std::list<Stretch> stretches;
  for (Stretch& stretch : stretches_of(*plan.key_order, KeyRange{}, sample.keys, sample.runs)) {
    stretches.push_back(std::move(stretch));
  }
  for (std::size_t calls = 0; calls < 4 * parts;) {
    const auto open = std::find_if(stretches.begin(), stretches.end(), [](const Stretch& s) { return s.unexplored; });
    if (open == stretches.end()) break;
    const KeyRange range = *open->unexplored;
    std::vector<Stretch> found = explore_stretch(fetcher, plan, range, count);
    ++calls;
    for (Stretch& stretch : found) stretches.insert(open, std::move(stretch));
    stretches.erase(open);
  }
  KeySample keys;
  for (const Stretch& stretch : stretches) keys.append(stretch.keys);
  return keys;
}

}  // namespace

std::vector<TablePart> plan_read(Quillfen& connection, const ReadOptions& options, std::size_t parts) {
  if (parts == 0) throw std::invalid_argument("plan_read: the number of parts must be at least 1");
  if (options.batch_rows <= 0) throw std::invalid_argument("batch_rows must be positive");
  const std::shared_ptr<const TablePlan> plan = plan_table(connection, options);
  if (plan->key_order == nullptr) {
    throw std::invalid_argument("plan_read: " + plan->table + " cannot be read in parts: " + plan->paging_reason +
                                "; read it whole");
  }
  const KeyRange whole;
  PageFetcher fetcher(connection, plan);
  // The keys of the selection, or a sample of them: the parts hold about as many each.
  Selection selection = range_selection(*plan, whole, options.batch_rows + 1, 0);
  selection.keys_wanted = true;
  std::unique_ptr<Page> sample = fetcher.fetch(selection);
  const KeySample keys = planning_keys(fetcher, *plan, *sample, options.batch_rows, parts);
  std::vector<TablePart> out;
  for (KeyRange& range : cut_by_sample(*plan->key_order, whole, keys, parts)) {
    out.push_back({plan->table, plan->key_order->fields(), std::move(range), out.size(), parts});
  }
  return out;
}

namespace {

// The decimals of the currencies that TCURX lists, read through the same
// reader in one call: the table has a few dozen rows.
CurrencyDecimals currency_decimals(Quillfen& connection, const ReadOptions& options) {
  ReadOptions tcurx;
  tcurx.table = "TCURX";
  tcurx.fields = {"CURRKEY", "CURRDEC"};
  tcurx.reader = options.reader;
  PageFetcher fetcher(connection, plan_table(connection, tcurx));
  const std::unique_ptr<Page> page = fetcher.fetch({{}, 0, 0, "the read"});
  CurrencyDecimals decimals;
  for (std::size_t r = 0; r < static_cast<std::size_t>(page->rows); ++r) {
    decimals[std::string(page->batch.columns[0].bytes_at(r))] = static_cast<unsigned>(page->batch.columns[1].int_at(r));
  }
  return decimals;
}

}  // namespace

std::shared_ptr<const TablePlan> plan_table(Quillfen& connection, const ReadOptions& options) {
  // The condition is checked before anything is asked of the system.
  option_lines(options.where);
  std::vector<DictionaryField> dictionary;
  ReaderLine line;
  std::vector<Placement> placements;
  DumpFields dumps;
  {
    Quillfen::Session session = connection.session();
    if (session.handle() == nullptr) throw std::runtime_error("read_table: the connection is not open");
    dictionary = read_dictionary(session, options.table);
    std::vector<std::u16string> names;
    for (std::size_t i : fields_to_place(dictionary, options)) names.push_back(dictionary[i].name16);
    // A table the reader would dump on is refused before the reader is called.
    dumps = dump_fields(options.table, options.reader, dictionary);
    refuse_dumping_table(dumps);
    try {
      line = describe_line(session, utils::to_u16string(options.reader));
      placements =
          place_fields(session, utils::to_u16string(options.reader), utils::to_u16string(options.table), names);
    } catch (const RfcError& error) {
      rethrow_explained(error, dumps);
    }
  }
  const CurrencyDecimals currencies =
      needs_currencies(dictionary, options) ? currency_decimals(connection, options) : CurrencyDecimals{};
  TablePlan plan = make_plan(options, dictionary, placements, line, currencies);
  plan.dumps = std::move(dumps);
  return std::make_shared<const TablePlan>(std::move(plan));
}

}  // namespace sap_rfc
