/*
 * Holds container rows as fixed-width lines, with their strings, bytes and nested tables kept
 * beside them in a pool. A LineStore reads from one of three places, in the order shared block,
 * row source, own lines, and own() turns the first two into the third before anything is changed.
 * A reference into a line should be treated as good only until its store grows, is cleared or
 * reads another source row, so fetch it again after such a step.
 */
#include "store.h"

#include <cstring>

#include "system.h"

namespace rfcsim {

Pool::Pool() = default;
Pool::Pool(Pool&& other) noexcept = default;
Pool& Pool::operator=(Pool&& other) noexcept = default;
Pool::~Pool() = default;

Pool::Pool(const Pool& other) : strings(other.strings), bytes(other.bytes) {
  tables.reserve(other.tables.size());
  // The tables keep their order, because a line refers to a nested table by its position in this
  // list.
  for (const auto& table : other.tables) tables.push_back(std::make_unique<TableData>(*table));
}

Pool& Pool::operator=(const Pool& other) {
  // The full copy is made before the old content goes, so other may sit in a table of this very
  // pool.
  if (this != &other) *this = Pool(other);
  return *this;
}

void Pool::clear() {
  strings.clear();
  bytes.clear();
  tables.clear();
}

LineStore::LineStore(const TypeDesc& type) : type_(&type), scratch_(type.ucLength) {}

LineStore::LineStore(const LineStore& other)
    : type_(other.type_),
      own_(other.own_),
      shared_(other.shared_),
      source_(other.source_),
      scratch_(other.type_->ucLength) {}

LineStore& LineStore::operator=(const LineStore& other) {
  if (this == &other) return *this;
  // Copied before this store is cleared: other may be nested in it.
  LineBlock own = other.own_;
  std::shared_ptr<const LineBlock> shared = other.shared_;
  std::shared_ptr<const RowSource> source = other.source_;
  const TypeDesc* type = other.type_;
  clear();
  type_ = type;
  scratch_.resize(type_->ucLength);
  own_ = std::move(own);
  shared_ = std::move(shared);
  source_ = std::move(source);
  return *this;
}

ConstLine LineStore::read_source(std::size_t row) {
  // One computed row is kept, so reading a row field by field fills it once; reading another row
  // overwrites the line and pool returned before.
  if (scratch_row_ != row) {
    scratch_pool_.clear();
    if (!source_->writes_every_field()) {
      init_line(*type_, scratch_.data());
    } else if (type_->ucLength > 0) {
      std::memset(scratch_.data(), 0, type_->ucLength);
    }
    source_->fill(row, *type_, {scratch_.data(), &scratch_pool_});
    scratch_row_ = row;
  }
  return {scratch_.data(), &scratch_pool_};
}

LineRef LineStore::write(std::size_t row) {
  own();
  return {own_.lines.data() + row * type_->ucLength, &own_.pool};
}

LineRef LineStore::append() {
  own();
  const std::size_t width = type_->ucLength;
  // Growing may move the lines, so a line pointer taken earlier from this store must not be used
  // after an append.
  own_.lines.resize((own_.count + 1) * width);
  unsigned char* line = own_.lines.data() + own_.count * width;
  init_line(*type_, line);
  ++own_.count;
  return {line, &own_.pool};
}

void LineStore::clear() {
  source_.reset();
  shared_.reset();
  own_.lines.clear();
  own_.lines.shrink_to_fit();
  own_.count = 0;
  own_.pool.clear();
  scratch_pool_.clear();
  scratch_row_ = SIZE_MAX;
}

void LineStore::set_source(std::shared_ptr<const RowSource> source) {
  clear();
  source_ = std::move(source);
}

std::shared_ptr<const LineBlock> LineStore::freeze() {
  own();
  // This has to happen before the block becomes const: copies of it then copy these tables by
  // sharing their rows.
  for (const auto& table : own_.pool.tables) table->store.freeze();
  shared_ = std::make_shared<const LineBlock>(std::move(own_));
  own_ = LineBlock{};
  return shared_;
}

// Makes the rows the store's own and does nothing if they already are. A shared block is copied
// and let go; a source is run once for each row and then dropped.
void LineStore::own() {
  if (shared_) {
    // Nested tables of the copy share their rows in turn.
    own_ = *shared_;
    shared_.reset();
    return;
  }
  if (!source_) {
    return;
  }
  const std::shared_ptr<const RowSource> source = std::move(source_);
  source_.reset();
  const std::size_t rows = source->rows();
  const std::size_t width = type_->ucLength;
  own_.lines.assign(rows * width, 0);
  own_.pool.clear();
  for (std::size_t row = 0; row < rows; ++row) {
    unsigned char* line = own_.lines.data() + row * width;
    init_line(*type_, line);
    source->fill(row, *type_, {line, &own_.pool});
  }
  own_.count = rows;
  scratch_pool_.clear();
  scratch_row_ = SIZE_MAX;
}

TableData::TableData(const TypeDesc& line_type) : store(line_type) {}

TableData::TableData(const TableData& other) : store(other.store) {
  reset_cursor();
}

TableData::~TableData() {
  if (registry != nullptr && id != 0) registry->forget_table(id);
}

void TableData::reset_cursor() {
  current = store.rows() > 0 ? 0 : kNoRow;
  ring.fill(RowSlot{});
}

TableData& nested_table(LineRef line, const FieldDef& field) {
  // Slots count from 1, so that 0 can mean that no table was made yet: the first table gets slot 1
  // and is tables[0].
  std::size_t slot = pool_slot(field, line.data);
  if (slot == 0) {
    line.pool->tables.push_back(std::make_unique<TableData>(*field.typeDesc));
    slot = line.pool->tables.size();
    set_pool_slot(field, line.data, slot);
  }
  return *line.pool->tables[slot - 1];
}

const TableData* nested_table(ConstLine line, const FieldDef& field) {
  const std::size_t slot = pool_slot(field, line.data);
  return slot == 0 ? nullptr : line.pool->tables[slot - 1].get();
}

void copy_field(const FieldDef& field, ConstLine from, LineRef to) {
  switch (field.type) {
    case RFCTYPE_STRING: {
      // A copy first: writing may grow the pool that the source is in.
      const std::u16string value(string_value(field, from));
      write_text(field, to, value);
      return;
    }
    case RFCTYPE_XSTRING: {
      const ByteView view = byte_value(field, from);
      const std::string value(reinterpret_cast<const char*>(view.data), view.size);
      write_bytes(field, to, reinterpret_cast<const unsigned char*>(value.data()), value.size());
      return;
    }
    case RFCTYPE_STRUCTURE:
      copy_line(*field.typeDesc, {from.data + field.ucOffset, from.pool}, {to.data + field.ucOffset, to.pool});
      return;
    case RFCTYPE_TABLE: {
      const TableData* source = nested_table(from, field);
      // With no table on either side both already count as empty, so none is made.
      if (source == nullptr && pool_slot(field, to.data) == 0) return;
      TableData& target = nested_table(to, field);
      // A table copied onto itself keeps its cursor and its row handles.
      if (source == &target) return;
      if (source != nullptr) {
        target.store = source->store;
      } else {
        target.store.clear();
      }
      target.reset_cursor();
      return;
    }
    default: std::memmove(to.data + field.ucOffset, from.data + field.ucOffset, field.ucLength); return;
  }
}

void copy_line(const TypeDesc& type, ConstLine from, LineRef to) {
  for (const FieldDef& field : type.fields) copy_field(field, from, to);
}

FunctionData::FunctionData(const FunctionDesc& function_desc, std::uint64_t function_id)
    : desc(&function_desc),
      id(function_id),
      params(function_desc.param_line),
      raw_texts(function_desc.params.size()),
      was_set(function_desc.params.size(), 0) {
  // params and param_line.fields run in parallel, so the index of a parameter is also that of its
  // field in this one line.
  LineRef line = params.append();
  for (std::size_t i = 0; i < function_desc.params.size(); ++i) {
    const ParamDef& param = function_desc.params[i];
    if (!param.default_value.empty()) write_text(function_desc.param_line.fields[i], line, param.default_value);
  }
}

}  // namespace rfcsim
