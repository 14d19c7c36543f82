#include "store.h"

#include <cstring>

#include "system.h"

namespace rfcsim {

LineStore::LineStore(const TypeDesc& type) : type_(&type), scratch_(type.ucLength) {}

ConstLine LineStore::read(std::size_t row) {
  if (!source_) {
    return {lines_.data() + row * type_->ucLength, &pool_};
  }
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
  materialize();
  return {lines_.data() + row * type_->ucLength, &pool_};
}

LineRef LineStore::append() {
  materialize();
  const std::size_t width = type_->ucLength;
  lines_.resize((count_ + 1) * width);
  unsigned char* line = lines_.data() + count_ * width;
  init_line(*type_, line);
  ++count_;
  return {line, &pool_};
}

void LineStore::clear() {
  source_.reset();
  lines_.clear();
  lines_.shrink_to_fit();
  count_ = 0;
  pool_.clear();
  scratch_row_ = SIZE_MAX;
}

void LineStore::set_source(std::shared_ptr<const RowSource> source) {
  clear();
  source_ = std::move(source);
}

void LineStore::materialize() {
  if (!source_) {
    return;
  }
  const std::shared_ptr<const RowSource> source = std::move(source_);
  source_.reset();
  const std::size_t rows = source->rows();
  const std::size_t width = type_->ucLength;
  lines_.assign(rows * width, 0);
  pool_.clear();
  for (std::size_t row = 0; row < rows; ++row) {
    unsigned char* line = lines_.data() + row * width;
    init_line(*type_, line);
    source->fill(row, *type_, {line, &pool_});
  }
  count_ = rows;
  scratch_row_ = SIZE_MAX;
}

TableData::TableData(FunctionData& owner_data, const ParamDef& param_def, std::uint64_t table_id)
    : owner(&owner_data), param(&param_def), id(table_id), store(*param_def.field.typeDesc) {}

void TableData::reset_cursor() {
  current = store.rows() > 0 ? 0 : kNoRow;
  ring.fill(RowSlot{});
}

FunctionData::FunctionData(const FunctionDesc& function_desc, std::uint64_t function_id)
    : desc(&function_desc),
      id(function_id),
      scalars(function_desc.scalar_line),
      tables(function_desc.table_count),
      raw_texts(function_desc.scalar_line.fields.size()),
      was_set(function_desc.scalar_line.fields.size(), 0) {
  LineRef line = scalars.append();
  for (const ParamDef& param : function_desc.params) {
    if (param.scalar >= 0 && !param.default_value.empty()) {
      write_text(function_desc.scalar_line.fields[static_cast<std::size_t>(param.scalar)], line, param.default_value);
    }
  }
}

}  // namespace rfcsim
