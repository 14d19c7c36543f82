/*
 * Builds columns in the Arrow memory layout and hands them out through the Arrow C data and C
 * stream interfaces without copying the values. A ColumnBuilder collects rows in 64-byte aligned
 * buffers, and finish moves these into a ColumnData that is shared read-only from then on.
 * Exported arrays hold a reference to it as well, so they can outlive the batch and the stream.
 * Every exported structure owns its memory through private_data and frees it in its release
 * callback. A stream pulls batches from a function, checks them against its schema and turns
 * exceptions into errno codes, since none may cross the C interface.
 */
#include "arrow/arrow_export.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <utility>

namespace arrow_export {

namespace detail {

// One finished column. It is shared through pointers to const, so that Columns and exported arrays
// can use the same buffers.
struct ColumnData {
  Field field;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  AlignedBuffer validity;  // empty when there is no null
  AlignedBuffer values;    // the values, or the length + 1 offsets of Utf8 and Binary
  AlignedBuffer data;      // the bytes of Utf8 and Binary
};

namespace {
constexpr std::size_t kAlignment = 64;

// Gives whole blocks of 64 bytes: 1 becomes 64, 64 stays 64, 65 becomes 128, and 0 stays 0.
std::size_t round_up(std::size_t bytes) {
  return (bytes + kAlignment - 1) / kAlignment * kAlignment;
}
}  // namespace

// Moves the contents to a larger block and keeps only the first used bytes. The capacity at least
// doubles, so that appending row by row causes few copies: 64 bytes asked to hold 100 become
// max(100, 128, 64) = 128.
void AlignedBuffer::grow(std::size_t bytes, std::size_t used) {
  if (bytes > std::numeric_limits<std::size_t>::max() / 4) throw std::bad_alloc();
  const std::size_t capacity = round_up(std::max({bytes, 2 * capacity_, kAlignment}));
  // std::aligned_alloc expects a multiple of the alignment, which round_up provides. The old block
  // is freed only after the copy, so a failed allocation leaves the buffer as it was.
  auto* memory = static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, capacity));
  if (memory == nullptr) throw std::bad_alloc();
  if (used != 0) std::memcpy(memory, data_, used);
  std::free(data_);
  data_ = memory;
  capacity_ = capacity;
}

// Clears the rest of the last 64-byte block, so that a consumer reading whole blocks finds zeros
// and not leftover memory: with used = 5, bytes 5 to 63. Nothing beyond that block is touched, and
// used must not exceed the capacity.
void AlignedBuffer::zero_padding(std::size_t used) {
  if (data_ == nullptr) return;
  std::memset(data_ + used, 0, std::min(round_up(used), capacity_) - used);
}

}  // namespace detail

namespace {

[[noreturn]] void throw_unknown_type(ColumnType type) {
  throw std::invalid_argument("arrow_export: unknown column type " + std::to_string(static_cast<int>(type)));
}

bool is_variable_width(ColumnType type) {
  return type == ColumnType::Utf8 || type == ColumnType::Binary;
}

// Bytes per entry of the values buffer: an offset for Utf8 and Binary.
std::size_t value_width(ColumnType type) {
  switch (type) {
    case ColumnType::UInt8: return 1;
    case ColumnType::Int16: return 2;
    case ColumnType::Utf8:
    case ColumnType::Binary:
    case ColumnType::Int32:
    case ColumnType::Date32:
    case ColumnType::Time32Seconds: return 4;
    case ColumnType::Int64:
    case ColumnType::Float64: return 8;
    case ColumnType::Decimal128: return 16;
  }
  // With no default in the switch, compilers can warn about an enumerator that is not handled;
  // this line catches values outside the listed ones.
  throw_unknown_type(type);
}

// 38 is the largest number of digits that always fits a signed 128-bit integer: 10^38 - 1 is below
// 2^127, which is about 1.7 * 10^38.
void check_decimal(const Field& field) {
  if (field.precision < 1 || field.precision > 38) {
    throw std::invalid_argument("arrow_export: decimal128 precision of '" + field.name + "' is " +
                                std::to_string(field.precision) + ", not within 1 to 38");
  }
}

// Names do not count, and precision and scale are compared for decimals only.
bool same_type(const Field& a, const Field& b) {
  if (a.type != b.type) return false;
  return a.type != ColumnType::Decimal128 || (a.precision == b.precision && a.scale == b.scale);
}

// Going through memcpy avoids any demand on the alignment or the declared type of the bytes at
// that address.
template <typename T>
T load(const std::uint8_t* values, std::size_t i) {
  T value;
  std::memcpy(&value, values + i * sizeof(T), sizeof(T));
  return value;
}

}  // namespace

// The codes are those of the Arrow C data interface; a decimal with precision 15 and scale 2 gives
// d:15,2. An invalid decimal throws, which export_stream uses to check its schema in advance.
std::string Field::format() const {
  switch (type) {
    case ColumnType::Utf8: return "u";
    case ColumnType::Binary: return "z";
    case ColumnType::UInt8: return "C";
    case ColumnType::Int16: return "s";
    case ColumnType::Int32: return "i";
    case ColumnType::Int64: return "l";
    case ColumnType::Float64: return "g";
    case ColumnType::Decimal128:
      check_decimal(*this);
      return "d:" + std::to_string(precision) + "," + std::to_string(scale);
    case ColumnType::Date32: return "tdD";
    case ColumnType::Time32Seconds: return "tts";
  }
  throw_unknown_type(type);
}

// Wording for error messages. Decimals show precision and scale, so that two types which differ
// only there can be told apart.
std::string Field::type_text() const {
  switch (type) {
    case ColumnType::Utf8: return "string";
    case ColumnType::Binary: return "binary";
    case ColumnType::UInt8: return "uint8";
    case ColumnType::Int16: return "int16";
    case ColumnType::Int32: return "int32";
    case ColumnType::Int64: return "int64";
    case ColumnType::Float64: return "double";
    case ColumnType::Decimal128:
      check_decimal(*this);
      return "decimal128(" + std::to_string(precision) + ", " + std::to_string(scale) + ")";
    case ColumnType::Date32: return "date32[day]";
    case ColumnType::Time32Seconds: return "time32[s]";
  }
  throw_unknown_type(type);
}

// Width and layout are derived from field_, not from the argument that was moved away, so field_
// has to be declared before them in the class.
ColumnBuilder::ColumnBuilder(Field field)
    : field_(std::move(field)), variable_width_(is_variable_width(field_.type)), width_(value_width(field_.type)) {
  if (field_.type == ColumnType::Decimal128) check_decimal(field_);
  start_buffers();
}

// Every column starts with a values buffer (and, for Utf8 and Binary, offsets[0] = 0 and a data
// buffer), so no exported buffer but the validity is ever NULL, even with no rows.
void ColumnBuilder::start_buffers() {
  // Built as locals and moved in at the end: if an allocation throws, the members still hold what
  // they had.
  detail::AlignedBuffer values;
  detail::AlignedBuffer data;
  values.ensure(1, 0);
  if (variable_width_) {
    const std::int32_t zero = 0;
    std::memcpy(values.data(), &zero, sizeof zero);
    data.ensure(1, 0);
  }
  values_ = std::move(values);
  data_ = std::move(data);
  validity_ = detail::AlignedBuffer();
  length_ = 0;
  null_count_ = 0;
  data_size_ = 0;
  room_ = 0;
  room_open_ = false;
}

// rows is the total to make room for, not a number on top of the present rows. Text and binary
// columns need one offset more than rows. A bitmap is enlarged only when there are nulls;
// start_validity sizes a later one by itself.
void ColumnBuilder::reserve(std::size_t rows, std::size_t data_bytes) {
  // The widest value takes 16 bytes, so under this limit the row sizes computed below stay within
  // half the range of std::size_t.
  if (rows > std::numeric_limits<std::size_t>::max() / 32)
    throw std::length_error("ColumnBuilder::reserve: too many rows");
  if (variable_width_) {
    values_.ensure((rows + 1) * width_, (length_ + 1) * width_);
    data_.ensure(data_bytes, data_size_);
  } else {
    values_.ensure(rows * width_, length_ * width_);
  }
  if (null_count_ != 0) validity_.ensure((rows + 7) / 8, (length_ + 7) / 8);
}

// The first null: every row before it was valid. The bitmap gets room for as many rows as the
// values buffer, so that it grows along with it.
void ColumnBuilder::start_validity() {
  // A values buffer of 64 bytes with 4-byte entries has room for 16 integers, but as offsets only
  // for 15 rows, because the last offset closes the last row.
  const std::size_t rows_room = values_.capacity() / width_ - (variable_width_ ? 1 : 0);
  validity_.ensure(std::max(rows_room, length_ + 1) / 8 + 1, 0);
  // With length_ = 11 the first byte becomes 0xFF and the second 0x07, for eight and three valid
  // rows. Rows from length_ on are not marked valid here.
  std::memset(validity_.data(), 0xFF, length_ / 8);
  if (length_ % 8 != 0) validity_.data()[length_ / 8] = static_cast<std::uint8_t>((1u << (length_ % 8)) - 1);
}

// Copies the listed rows of a finished column in the order given; a row may be listed more than
// once, and nulls stay null.
void ColumnBuilder::append_from(const Column& source, const std::size_t* rows, std::size_t count) {
  const detail::ColumnData& from = source.data();
  if (from.field.type != field_.type) throw_wrong_type("append_from");
  const auto length = static_cast<std::size_t>(from.length);
  // All indexes are checked before the first append, so a bad one leaves the builder unchanged.
  // checked is called only for a row already known to be out of range, to throw its usual message.
  for (std::size_t k = 0; k < count; ++k) {
    if (rows[k] >= length) source.checked(rows[k], "append_from");
  }
  // The count is tested first because a column without nulls has no bitmap to look at.
  const auto valid = [&](std::size_t i) {
    return from.null_count == 0 || (from.validity.data()[i / 8] >> (i % 8) & 1u);
  };
  if (variable_width_) {
    const auto* offsets = reinterpret_cast<const std::int32_t*>(from.values.data());
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = rows[k];
      if (!valid(i)) {
        append_null();
        continue;
      }
      const auto size = static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
      append_bytes({reinterpret_cast<const char*>(from.data.data()) + offsets[i], size});
    }
    return;
  }
  // Makes room for all the rows at once instead of growing step by step within the loop.
  values_.ensure((length_ + count) * width_, length_ * width_);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = rows[k];
    if (!valid(i)) {
      append_null();
      continue;
    }
    std::memcpy(value_slot(width_), from.values.data() + i * width_, width_);
    end_valid_value();
  }
}

// Reduces the builder to the listed rows, in the order given. The result is put together in
// scratch, because writing in place could overwrite a row that is still to be read. The buffers
// are not enlarged, so the result has to fit them, as it does when no row is listed twice. Passing
// the same scratch again saves allocations.
void ColumnBuilder::keep_rows(const std::size_t* rows, std::size_t count, std::vector<std::uint8_t>& scratch) {
  // A bad index throws before any buffer is changed.
  for (std::size_t k = 0; k < count; ++k) {
    if (rows[k] >= length_) {
      throw std::out_of_range("ColumnBuilder::keep_rows: row " + std::to_string(rows[k]) + " of " +
                              std::to_string(length_));
    }
  }
  std::size_t nulls = 0;
  if (null_count_ != 0) {
    scratch.assign((count + 7) / 8, 0);
    for (std::size_t k = 0; k < count; ++k) {
      // Bits count from the lowest: row 10 is bit 2 of byte 1, and a 1 means valid.
      const unsigned bit = validity_.data()[rows[k] / 8] >> (rows[k] % 8) & 1u;
      scratch[k / 8] = static_cast<std::uint8_t>(scratch[k / 8] | bit << (k % 8));
      nulls += bit == 0 ? 1 : 0;
    }
    std::memcpy(validity_.data(), scratch.data(), scratch.size());
  }
  if (variable_width_) {
    keep_bytes(rows, count, scratch);
  } else {
    scratch.resize(count * width_);
    for (std::size_t k = 0; k < count; ++k) {
      std::memcpy(scratch.data() + k * width_, values_.data() + rows[k] * width_, width_);
    }
    if (count != 0) std::memcpy(values_.data(), scratch.data(), count * width_);
  }
  length_ = count;
  // If only valid rows remain, this is 0 and the old bitmap no longer matters: finish leaves it
  // out, and start_validity fills it anew.
  null_count_ = nulls;
}

// The string data and offsets of the rows kept: the data first, then the offsets, in the scratch.
void ColumnBuilder::keep_bytes(const std::size_t* rows, std::size_t count, std::vector<std::uint8_t>& scratch) {
  const auto offset = [&](std::size_t i) {
    std::int32_t value = 0;
    std::memcpy(&value, values_.data() + i * sizeof value, sizeof value);
    return static_cast<std::size_t>(value);
  };
  std::size_t total = 0;
  for (std::size_t k = 0; k < count; ++k) total += offset(rows[k] + 1) - offset(rows[k]);
  // Keeping "ab" and "cde" gives 5 bytes of data, then the offsets 0, 2 and 5 starting at byte 5.
  // That position need not be aligned for 32-bit integers, hence memcpy for each offset.
  scratch.resize(total + (count + 1) * sizeof(std::int32_t));
  std::uint8_t* ends = scratch.data() + total;
  std::size_t at = 0;
  std::memset(ends, 0, sizeof(std::int32_t));
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t begin = offset(rows[k]);
    const std::size_t size = offset(rows[k] + 1) - begin;
    if (size != 0) std::memcpy(scratch.data() + at, data_.data() + begin, size);
    at += size;
    const auto end = static_cast<std::int32_t>(at);
    std::memcpy(ends + (k + 1) * sizeof end, &end, sizeof end);
  }
  // The old data and offsets are overwritten only now, since the loop above reads both.
  if (total != 0) std::memcpy(data_.data(), scratch.data(), total);
  std::memcpy(values_.data(), ends, (count + 1) * sizeof(std::int32_t));
  data_size_ = total;
}

// Hands the buffers to a Column without copying the values and leaves the builder empty, with the
// same field, ready for more rows.
Column ColumnBuilder::finish() {
  auto column = std::make_shared<detail::ColumnData>();
  column->field = field_;
  ColumnBuilder next(field_);  // allocated before anything moves, so a failure leaves this builder whole
  column->length = static_cast<std::int64_t>(length_);
  column->null_count = static_cast<std::int64_t>(null_count_);
  values_.zero_padding(variable_width_ ? (length_ + 1) * width_ : length_ * width_);
  column->values = std::move(values_);
  if (variable_width_) {
    data_.zero_padding(data_size_);
    column->data = std::move(data_);
  }
  // The bitmap goes along only when there are nulls, so whoever reads the column has to test
  // null_count before touching it.
  if (null_count_ != 0) {
    validity_.zero_padding((length_ + 7) / 8);
    column->validity = std::move(validity_);
  }
  *this = std::move(next);
  return Column(std::move(column));
}

void ColumnBuilder::throw_wrong_type(const char* operation) const {
  throw std::logic_error("ColumnBuilder::" + std::string(operation) + ": column '" + field_.name + "' is " +
                         field_.type_text());
}

void ColumnBuilder::throw_out_of_range(std::int64_t value) const {
  throw std::out_of_range("ColumnBuilder::append_int: " + std::to_string(value) + " does not fit column '" +
                          field_.name + "' of " + field_.type_text());
}

void ColumnBuilder::throw_too_much_data(std::size_t size) const {
  throw std::length_error("ColumnBuilder: " + std::to_string(size) + " more bytes would take column '" + field_.name +
                          "' past 2^31 - 1 bytes of data (32-bit offsets)");
}

// room_open_ tells a room of 0 bytes from no room at all; the message gives the number for the
// first and "none" for the second.
void ColumnBuilder::throw_no_room(std::size_t size) const {
  throw std::logic_error("ColumnBuilder::commit_bytes: " + std::to_string(size) + " bytes, but bytes_room gave " +
                         (room_open_ ? std::to_string(room_) : std::string("none")));
}

Column::Column(std::shared_ptr<const detail::ColumnData> data) : data_(std::move(data)) {}

// The accessors reach the shared data through here, so a Column that was moved from throws instead
// of dereferencing null.
const detail::ColumnData& Column::data() const {
  if (!data_) throw std::logic_error("Column: used after being moved from");
  return *data_;
}

// Returns the row, so that the check can stand inside the expression that uses it.
std::size_t Column::checked(std::size_t i, const char* operation) const {
  if (i >= static_cast<std::size_t>(data().length)) {
    throw std::out_of_range("Column::" + std::string(operation) + ": row " + std::to_string(i) + " of " +
                            std::to_string(data().length));
  }
  return i;
}

const Field& Column::field() const {
  return data().field;
}
std::int64_t Column::length() const {
  return data().length;
}
std::int64_t Column::null_count() const {
  return data().null_count;
}

bool Column::is_valid(std::size_t i) const {
  checked(i, "is_valid");
  if (data().null_count == 0) return true;
  return ((data().validity.data()[i / 8] >> (i % 8)) & 1) != 0;
}

// Widens the integer types to 64 bits; dates and times come as the plain number stored. Validity
// is not looked at, so ask is_valid first, as the number found in a null row means nothing. A
// wrong column type is reported before a wrong row.
std::int64_t Column::int_at(std::size_t i) const {
  const std::uint8_t* values = data().values.data();
  switch (field().type) {
    case ColumnType::UInt8: return load<std::uint8_t>(values, checked(i, "int_at"));
    case ColumnType::Int16: return load<std::int16_t>(values, checked(i, "int_at"));
    case ColumnType::Int32:
    case ColumnType::Date32:
    case ColumnType::Time32Seconds: return load<std::int32_t>(values, checked(i, "int_at"));
    case ColumnType::Int64: return load<std::int64_t>(values, checked(i, "int_at"));
    default: throw std::logic_error("Column::int_at: column '" + field().name + "' is " + field().type_text());
  }
}

double Column::double_at(std::size_t i) const {
  if (field().type != ColumnType::Float64) {
    throw std::logic_error("Column::double_at: column '" + field().name + "' is " + field().type_text());
  }
  return load<double>(data().values.data(), checked(i, "double_at"));
}

Int128 Column::decimal_at(std::size_t i) const {
  if (field().type != ColumnType::Decimal128) {
    throw std::logic_error("Column::decimal_at: column '" + field().name + "' is " + field().type_text());
  }
  return load<Int128>(data().values.data(), checked(i, "decimal_at"));
}

// The view points into the column's own data and holds only as long as something keeps that data
// alive. Row i lies between offsets i and i + 1, which works for the last row too, as there are
// length + 1 offsets.
std::string_view Column::bytes_at(std::size_t i) const {
  if (!is_variable_width(field().type)) {
    throw std::logic_error("Column::bytes_at: column '" + field().name + "' is " + field().type_text());
  }
  checked(i, "bytes_at");
  const auto begin = load<std::int32_t>(data().values.data(), i);
  const auto end = load<std::int32_t>(data().values.data(), i + 1);
  return {reinterpret_cast<const char*>(data().data.data()) + begin, static_cast<std::size_t>(end - begin)};
}

// Counts the memory held, including padding and spare room, not the bytes in use.
std::size_t Column::buffer_bytes() const {
  return data().validity.capacity() + data().values.capacity() + data().data.capacity();
}

// Columns that share their data are counted once for each appearance.
std::size_t Batch::buffer_bytes() const {
  std::size_t bytes = 0;
  for (const Column& column : columns) bytes += column.buffer_bytes();
  return bytes;
}

namespace {

// The private data of every exported ArrowSchema. A parent owns the memory of its children's
// structures, each child its own strings; a child moved out by the consumer has release NULL
// here and is skipped.
struct SchemaNode {
  std::string format;
  std::string name;
  std::vector<ArrowSchema> children;  // sized once: the pointers below stay valid
  std::vector<ArrowSchema*> child_pointers;

  SchemaNode() = default;
  // Not copyable, because two nodes with the same children would release them twice.
  SchemaNode(const SchemaNode&) = delete;
  SchemaNode& operator=(const SchemaNode&) = delete;
  ~SchemaNode() {
    for (ArrowSchema& child : children) {
      if (child.release != nullptr) child.release(&child);
    }
  }
};

// Deleting the node frees its strings and, through the destructor, the children that are still
// there. A NULL release pointer marks the structure as released for the consumer.
void release_schema(ArrowSchema* schema) {
  delete static_cast<SchemaNode*>(schema->private_data);
  schema->release = nullptr;
}

// Fills the structure from a finished node and passes the node's ownership to it. Nothing here
// allocates, so it cannot fail halfway. The string pointers stay valid because the node itself
// does not move on the heap.
void publish(std::unique_ptr<SchemaNode> node, std::int64_t flags, ArrowSchema* out) noexcept {
  out->format = node->format.c_str();
  out->name = node->name.c_str();
  out->metadata = nullptr;
  out->flags = flags;
  out->n_children = static_cast<std::int64_t>(node->children.size());
  out->children = node->child_pointers.empty() ? nullptr : node->child_pointers.data();
  out->dictionary = nullptr;
  out->release = &release_schema;
  // Comes last, since the lines above still read through node.
  out->private_data = node.release();
}

// The private data of every exported ArrowArray: the column it shows, kept alive by reference,
// or, for the struct at the top, the children's structures.
struct ArrayNode {
  std::shared_ptr<const detail::ColumnData> column;
  std::array<const void*, 3> buffers{};
  std::vector<ArrowArray> children;  // sized once: the pointers below stay valid
  std::vector<ArrowArray*> child_pointers;

  ArrayNode() = default;
  ArrayNode(const ArrayNode&) = delete;
  ArrayNode& operator=(const ArrayNode&) = delete;
  ~ArrayNode() {
    for (ArrowArray& child : children) {
      if (child.release != nullptr) child.release(&child);
    }
  }
};

// Gives up this array's reference to its column; the buffers are freed when the last Column or
// array that uses them is gone.
void release_array(ArrowArray* array) {
  delete static_cast<ArrayNode*>(array->private_data);
  array->release = nullptr;
}

// The number of buffers depends on the layout: 1 for the struct at the top, 2 for fixed-width
// columns, 3 for text and binary. The node has three slots in any case, and those not needed stay
// null.
void publish(std::unique_ptr<ArrayNode> node, std::int64_t length, std::int64_t null_count, std::int64_t n_buffers,
             ArrowArray* out) noexcept {
  out->length = length;
  out->null_count = null_count;
  out->offset = 0;
  out->n_buffers = n_buffers;
  out->n_children = static_cast<std::int64_t>(node->children.size());
  out->buffers = node->buffers.data();
  out->children = node->child_pointers.empty() ? nullptr : node->child_pointers.data();
  out->dictionary = nullptr;
  out->release = &release_array;
  out->private_data = node.release();
}

void export_column(std::shared_ptr<const detail::ColumnData> column, ArrowArray* out) {
  auto node = std::make_unique<ArrayNode>();
  const bool variable_width = is_variable_width(column->field.type);
  // A null validity pointer together with a null count of 0 tells the consumer that all rows are
  // valid.
  node->buffers = {column->null_count != 0 ? column->validity.data() : nullptr, column->values.data(),
                   variable_width ? column->data.data() : nullptr};
  // Read before the move below, after which column is null.
  const std::int64_t length = column->length;
  const std::int64_t null_count = column->null_count;
  node->column = std::move(column);
  publish(std::move(node), length, null_count, variable_width ? 3 : 2, out);
}

}  // namespace

// Describes the columns as children of one struct. Only the last call writes to out, so an
// exception leaves it unchanged; the root's destructor then releases the children published so far
// and skips the others, whose release is still NULL.
void export_schema(const Schema& schema, ArrowSchema* out) {
  auto root = std::make_unique<SchemaNode>();
  root->format = "+s";
  root->children.resize(schema.size(), ArrowSchema{});
  root->child_pointers.reserve(schema.size());
  for (std::size_t i = 0; i < schema.size(); ++i) {
    auto child = std::make_unique<SchemaNode>();
    child->format = schema[i].format();
    child->name = schema[i].name;
    // Flagged nullable for every column, because the schema is exported without a look at the
    // data.
    publish(std::move(child), ARROW_FLAG_NULLABLE, &root->children[i]);
    root->child_pointers.push_back(&root->children[i]);
  }
  publish(std::move(root), 0, out);
}

// The lengths are compared before anything is built. The arrays take their own references to the
// columns, so the batch may be destroyed or exported again afterwards.
void export_batch(const Batch& batch, ArrowArray* out) {
  for (std::size_t i = 0; i < batch.columns.size(); ++i) {
    if (batch.columns[i].length() != batch.length) {
      throw std::invalid_argument("export_batch: column " + std::to_string(i) + " ('" + batch.columns[i].field().name +
                                  "') has " + std::to_string(batch.columns[i].length()) + " rows, the batch " +
                                  std::to_string(batch.length));
    }
  }
  auto root = std::make_unique<ArrayNode>();
  root->children.resize(batch.columns.size(), ArrowArray{});
  root->child_pointers.reserve(batch.columns.size());
  for (std::size_t i = 0; i < batch.columns.size(); ++i) {
    export_column(batch.columns[i].data_, &root->children[i]);
    root->child_pointers.push_back(&root->children[i]);
  }
  // The struct itself has no nulls; its single buffer is the validity pointer, left null.
  publish(std::move(root), batch.length, 0, 1, out);
}

namespace {

// Columns are matched by position and type; a different name is accepted.
void check_matches(const Schema& schema, const Batch& batch) {
  if (batch.columns.size() != schema.size()) {
    throw std::invalid_argument("batch of " + std::to_string(batch.columns.size()) + " columns for a schema of " +
                                std::to_string(schema.size()));
  }
  for (std::size_t i = 0; i < schema.size(); ++i) {
    const Field& field = batch.columns[i].field();
    if (!same_type(field, schema[i])) {
      throw std::invalid_argument("batch column " + std::to_string(i) + " ('" + field.name + "') is " +
                                  field.type_text() + ", the schema's '" + schema[i].name + "' is " +
                                  schema[i].type_text());
    }
  }
}

// The producer behind one ArrowArrayStream. get_next is either running, ended or failed and does
// not leave the last two states, so the batch source is not called again once it has returned
// false or thrown.
class StreamState {
 public:
  StreamState(Schema schema, std::function<bool(Batch&)> next) : schema_(std::move(schema)), next_(std::move(next)) {}

  // A failure here is not kept in failure_: the consumer may ask again, and get_next is not
  // affected.
  int get_schema(ArrowSchema* out) noexcept {
    error_ = nullptr;
    try {
      export_schema(schema_, out);
      return 0;
    } catch (...) {
      return fail(EINVAL);
    }
  }

  int get_next(ArrowArray* out) noexcept {
    error_ = nullptr;
    // After a failure a batch may be missing, so going on would silently skip rows; the same error
    // is returned instead.
    if (failure_ != 0) {
      error_ = error_text_.c_str();
      return failure_;
    }
    if (ended_) return end(out);
    Batch batch;
    try {
      if (!next_(batch)) return end(out);
    } catch (...) {
      failure_ = fail(EIO);
      return failure_;
    }
    try {
      // From here on the batch itself is at fault, so the default code is EINVAL, not EIO. As
      // export_batch fills out last, a failure leaves it unwritten.
      check_matches(schema_, batch);
      export_batch(batch, out);
      return 0;
    } catch (...) {
      failure_ = fail(EINVAL);
      return failure_;
    }
  }

  // The pointer usually leads into error_text_, so use the text before the next call on the
  // stream.
  const char* last_error() const noexcept { return error_; }

 private:
  int end(ArrowArray* out) noexcept {
    // Returning 0 with a released array is how the Arrow C stream interface signals the end. A
    // batch without rows is therefore not the end.
    ended_ = true;
    *out = ArrowArray{};
    return 0;
  }

  // Records the exception in flight; std::bad_alloc is ENOMEM, a value that
  // is not valid (the exceptions that Python calls ValueError) EINVAL, any
  // other `code`.
  int fail(int code) noexcept {
    // Rethrows the current exception to sort it by type, so this may be called only inside a catch
    // block; a bare throw elsewhere terminates the program. std::out_of_range is not among the
    // types listed and keeps the caller's code, EIO when it comes from the batch source.
    try {
      throw;
    } catch (const std::bad_alloc& e) {
      code = ENOMEM;
      keep_error(e.what());
    } catch (const std::invalid_argument& e) {
      code = EINVAL;
      keep_error(e.what());
    } catch (const std::domain_error& e) {
      code = EINVAL;
      keep_error(e.what());
    } catch (const std::length_error& e) {
      code = EINVAL;
      keep_error(e.what());
    } catch (const std::range_error& e) {
      code = EINVAL;
      keep_error(e.what());
    } catch (const std::exception& e) {
      keep_error(e.what());
    } catch (...) {
      keep_error("an exception that is not a std::exception");
    }
    return code;
  }

  // The text is copied because what() does not outlive the exception. If the copy fails, a literal
  // serves instead, as it needs no memory.
  void keep_error(const char* text) noexcept {
    try {
      error_text_ = text;
      error_ = error_text_.c_str();
    } catch (...) {
      error_ = "out of memory while keeping the error text";
    }
  }

  Schema schema_;
  std::function<bool(Batch&)> next_;
  std::string error_text_;
  const char* error_ = nullptr;  // the last call's error, NULL after a success
  int failure_ = 0;              // the errno of a failed get_next, repeated from then on
  bool ended_ = false;
};

StreamState& state_of(ArrowArrayStream* stream) {
  return *static_cast<StreamState*>(stream->private_data);
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  return state_of(stream).get_schema(out);
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  return state_of(stream).get_next(out);
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
  return state_of(stream).last_error();
}

// Destroys the schema and the batch source. Schemas and arrays handed out before have nodes of
// their own and stay usable.
void stream_release(ArrowArrayStream* stream) {
  delete static_cast<StreamState*>(stream->private_data);
  stream->release = nullptr;
}

}  // namespace

// Checks first, then allocates the state and only then fills out, so an exception leaves out
// untouched. The state takes over schema and batch source because the consumer calls back after
// this function has returned.
void export_stream(Schema schema, std::function<bool(Batch&)> next, ArrowArrayStream* out) {
  if (!next) throw std::invalid_argument("export_stream: no batch source");
  for (const Field& field : schema) field.format();  // an invalid field fails here, not in get_schema
  auto state = std::make_unique<StreamState>(std::move(schema), std::move(next));
  out->get_schema = &stream_get_schema;
  out->get_next = &stream_get_next;
  out->get_last_error = &stream_get_last_error;
  out->release = &stream_release;
  out->private_data = state.release();
}

}  // namespace arrow_export
