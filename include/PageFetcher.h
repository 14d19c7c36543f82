#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <sapnwrfc.h>

#include "ArrowExport.h"
#include "Quillfen.h"
#include "TablePlan.h"

namespace sap_rfc {

// What one page selects: OPTIONS lines that narrow the read's condition (they
// are joined to it with AND), the rows of that selection to skip, and the most
// rows to read. `name` says in errors which part of the read it was.
struct Selection {
  std::vector<std::u16string> conditions;
  std::int64_t skip = 0;
  std::int64_t count = 0;
  std::string name;
};

// Fields and the number of their values that were no value of their type
// and became nulls.
using InvalidCounts = std::map<std::string, std::int64_t>;

struct Page {
  arrow_export::Batch batch;
  std::int64_t rows = 0;
  InvalidCounts invalid;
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

  std::unique_ptr<Page> fetch(const Selection& selection);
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
  void read_group(Quillfen::Session& session, std::size_t group, const Selection& selection, KeyedRows& out);

  Quillfen& connection;
  std::shared_ptr<const TablePlan> plan;
  std::unordered_map<std::u16string, unsigned> currencies;  // the plan's, by the text of the key
  // Kept from page to page, so that their memory is reused.
  std::vector<KeyedRows> kept;
  std::vector<SAP_UC> line;  // the first group's current row
};

}  // namespace sap_rfc
