// Data containers: lines of one line type, tables with a cursor, function handles.
#ifndef RFCSIM_STORE_H
#define RFCSIM_STORE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "values.h"

namespace rfcsim {

struct FunctionDesc;

// Rows computed on demand (builtin results): they cost no memory until written to.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual std::size_t rows() const = 0;
  // The line arrives initialised (only zero-filled if writes_every_field());
  // the pool is the line's own.
  virtual void fill(std::size_t row, const TypeDesc& type, LineRef line) const = 0;
  virtual bool writes_every_field() const { return false; }
};

// Fixed-width lines and the side storage of their strings, bytes and nested tables.
struct LineBlock {
  std::vector<unsigned char> lines;
  std::size_t count = 0;
  Pool pool;
};

// One fixed-width line per row. The rows are the store's own, computed by a
// RowSource, or a block shared with other stores (prepared at load); the
// last two become the store's own on the first write.
class LineStore {
 public:
  explicit LineStore(const TypeDesc& type);
  // A copy shares the rows of a shared block or a source and copies its own rows.
  LineStore(const LineStore& other);
  LineStore& operator=(const LineStore& other);

  const TypeDesc& type() const { return *type_; }
  std::size_t rows() const { return shared_ ? shared_->count : source_ ? source_->rows() : own_.count; }
  ConstLine read(std::size_t row) {
    if (shared_) return {shared_->lines.data() + row * type_->ucLength, &shared_->pool};
    if (source_) return read_source(row);
    return {own_.lines.data() + row * type_->ucLength, &own_.pool};
  }
  LineRef write(std::size_t row);
  LineRef append();
  void clear();
  void set_source(std::shared_ptr<const RowSource> source);
  // Turns the rows into a block that copies of this store share; nested
  // tables are frozen first, so a copy of any depth costs a pointer.
  std::shared_ptr<const LineBlock> freeze();

 private:
  ConstLine read_source(std::size_t row);
  void own();

  const TypeDesc* type_;
  LineBlock own_;
  std::shared_ptr<const LineBlock> shared_;
  std::shared_ptr<const RowSource> source_;
  std::vector<unsigned char> scratch_;
  Pool scratch_pool_;
  std::size_t scratch_row_ = SIZE_MAX;
};

constexpr std::size_t kRowHandleRing = 64;
constexpr std::size_t kNoRow = SIZE_MAX;

// A row handle, or a structure handle inside a row: the row, and where the
// structure starts in its line (offset 0 and the table's line type for the row itself).
struct RowSlot {
  std::uint32_t sequence = 0;  // 0: unused
  std::size_t row = 0;
  unsigned offset = 0;
  const TypeDesc* type = nullptr;
};

// Where table handles are registered; a table leaves it when it is destroyed,
// whichever line or function held it.
class TableRegistry {
 public:
  virtual void forget_table(std::uint64_t id) = 0;

 protected:
  ~TableRegistry() = default;
};

// A table: a parameter of a function, or a TABLE field of a line (of the
// function's parameters, a structure or a row). It lives in the pool of
// the line that holds it and dies with it.
struct TableData {
  explicit TableData(const TypeDesc& line_type);
  // The same rows (shared until one side writes), no handle, cursor on the first row.
  TableData(const TableData& other);
  TableData& operator=(const TableData&) = delete;
  ~TableData();

  LineStore store;
  std::uint64_t id = 0;  // 0: no handle given yet
  TableRegistry* registry = nullptr;
  std::uint64_t owner = 0;  // the id of the function handle it belongs to, once it has a handle
  std::size_t current = kNoRow;
  std::array<RowSlot, kRowHandleRing> ring{};
  std::uint32_t next_sequence = 1;
  std::size_t next_field = 0;  // the field after the one last named in a row

  // Rows replaced as a whole: the cursor goes to the first row, row handles go stale.
  void reset_cursor();
};

// The table of a TABLE field of the line, made (empty) on first use.
TableData& nested_table(LineRef line, const FieldDef& field);
// The same without making it: null while the table was never used.
const TableData* nested_table(ConstLine line, const FieldDef& field);

// Copies a field's value from one line into another: strings and bytes into
// the destination's pool, nested tables as shared rows (the destination's
// table keeps its handle, its cursor goes to the first row). Source and
// destination may be parts of the same line.
void copy_field(const FieldDef& field, ConstLine from, LineRef to);
// The same for every field of a line of the type.
void copy_line(const TypeDesc& type, ConstLine from, LineRef to);

struct FunctionData;

// A structure handle of a function: a STRUCTURE parameter, or a structure
// inside one (not inside a table row: those are RowSlots of the table).
struct StructData {
  FunctionData* function;
  unsigned offset;
  const TypeDesc* type;
  std::uint64_t id;
};

// A function handle: one line with every parameter (param_line of the
// description), so that tables and structures of parameters are nested
// values of that line.
struct FunctionData {
  FunctionData(const FunctionDesc& desc, std::uint64_t id);

  const FunctionDesc* desc;
  std::uint64_t id;
  LineStore params;
  std::vector<std::u16string> raw_texts;  // by parameter: what RfcSetChars received
  std::vector<unsigned char> was_set;
  std::vector<std::unique_ptr<StructData>> structures;
  bool dispatched = false;  // handed to a server function: the library's, not the program's
};

}  // namespace rfcsim

#endif
