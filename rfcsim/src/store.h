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
struct ParamDef;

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

// One fixed-width line per row, STRING/XSTRING values in side storage.
class LineStore {
 public:
  explicit LineStore(const TypeDesc& type);

  const TypeDesc& type() const { return *type_; }
  std::size_t rows() const { return source_ ? source_->rows() : count_; }
  ConstLine read(std::size_t row);
  LineRef write(std::size_t row);
  LineRef append();
  void clear();
  void set_source(std::shared_ptr<const RowSource> source);

 private:
  void materialize();

  const TypeDesc* type_;
  std::vector<unsigned char> lines_;
  std::size_t count_ = 0;
  Pool pool_;
  std::shared_ptr<const RowSource> source_;
  std::vector<unsigned char> scratch_;
  Pool scratch_pool_;
  std::size_t scratch_row_ = SIZE_MAX;
};

constexpr std::size_t kRowHandleRing = 64;
constexpr std::size_t kNoRow = SIZE_MAX;

struct RowSlot {
  std::uint32_t sequence = 0;  // 0: unused
  std::size_t row = 0;
};

struct FunctionData;

struct TableData {
  TableData(FunctionData& owner, const ParamDef& param, std::uint64_t id);

  FunctionData* owner;
  const ParamDef* param;
  std::uint64_t id;
  LineStore store;
  std::size_t current = kNoRow;
  std::array<RowSlot, kRowHandleRing> ring{};
  std::uint32_t next_sequence = 1;
  std::size_t next_field = 0;  // the field after the one last named in a row

  // Rows replaced as a whole: the cursor goes to the first row, row handles go stale.
  void reset_cursor();
};

struct FunctionData {
  FunctionData(const FunctionDesc& desc, std::uint64_t id);

  const FunctionDesc* desc;
  std::uint64_t id;
  LineStore scalars;
  std::vector<std::unique_ptr<TableData>> tables;  // by table index; null until first use
  std::vector<std::u16string> raw_texts;           // by scalar index: what RfcSetChars received
  std::vector<unsigned char> was_set;
};

}  // namespace rfcsim

#endif
