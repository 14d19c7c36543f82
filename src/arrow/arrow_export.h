#pragma once

#include <stdint.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The Arrow C data interface: a stable ABI that pyarrow, polars and DuckDB import without any
// Arrow library on our side. Guarded as Arrow's own definitions are, so both can meet in one unit.
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

extern "C" {

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

}  // extern "C"

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

extern "C" {

struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

}  // extern "C"

#endif  // ARROW_C_STREAM_INTERFACE

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "values are stored in native order, which Arrow's decimal128 wants little-endian");

namespace arrow_export {

// The unscaled value of a Decimal128: value x 10^scale, two's complement.
__extension__ using Int128 = __int128;

enum class ColumnType { Utf8, Binary, UInt8, Int16, Int32, Int64, Float64, Decimal128, Date32, Time32Seconds };

struct Field {
  std::string name;
  ColumnType type;
  int precision = 0;  // Decimal128 only: 1 to 38 digits
  int scale = 0;      // Decimal128 only

  // The Arrow format string ("u", "z", "C", "s", "i", "l", "g", "d:15,2", "tdD", "tts") and the
  // type as pyarrow prints it ("string", "binary", "uint8", "int16", "int32", "int64", "double",
  // "decimal128(15, 2)", "date32[day]", "time32[s]"). A decimal precision outside 1 to 38, or a
  // type outside the enumeration, throws std::invalid_argument.
  std::string format() const;
  std::string type_text() const;
};

using Schema = std::vector<Field>;

class Column;
struct Batch;

namespace detail {

struct ColumnData;

// Memory aligned to 64 bytes, grown geometrically; its owner keeps track of how much is used.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  AlignedBuffer(AlignedBuffer&& other) noexcept : data_(other.data_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.capacity_ = 0;
  }
  AlignedBuffer& operator=(AlignedBuffer&& other) noexcept {
    AlignedBuffer moved(std::move(other));
    std::swap(data_, moved.data_);
    std::swap(capacity_, moved.capacity_);
    return *this;
  }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  ~AlignedBuffer() { std::free(data_); }

  std::uint8_t* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

  // Makes room for `bytes` in all, keeping the first `used` bytes.
  void ensure(std::size_t bytes, std::size_t used) {
    if (bytes > capacity_) grow(bytes, used);
  }
  // Zeroes [used, next multiple of 64): the padding a consumer's vectorised code may read.
  void zero_padding(std::size_t used);

 private:
  void grow(std::size_t bytes, std::size_t used);

  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace detail

// One column being filled row by row. Appends are inline and allocate nothing per value: the
// buffers grow geometrically. The validity bitmap is made only when the first null arrives.
//
// An append that throws appends nothing and leaves the builder as it was: one of the wrong kind
// for the column's type throws std::logic_error, an integer outside the column's width
// std::out_of_range, a failed allocation std::bad_alloc. append_int takes
// the value of UInt8, Int16, Int32 and Int64 columns, the days since 1970-01-01 of Date32 and the
// seconds of the day of Time32Seconds. append_bytes is for Utf8 (the caller guarantees valid
// UTF-8) and Binary. String data beyond 2^31 - 1 bytes in one column (its 32-bit offsets) throws
// std::length_error.
class ColumnBuilder {
 public:
  explicit ColumnBuilder(Field field);
  ColumnBuilder(ColumnBuilder&&) noexcept = default;
  ColumnBuilder& operator=(ColumnBuilder&&) noexcept = default;
  ColumnBuilder(const ColumnBuilder&) = delete;
  ColumnBuilder& operator=(const ColumnBuilder&) = delete;
  ~ColumnBuilder() = default;

  const Field& field() const { return field_; }
  std::size_t size() const { return length_; }

  // Room for `rows` values in all and, for Utf8 and Binary, `data_bytes` bytes of string data.
  void reserve(std::size_t rows, std::size_t data_bytes = 0);

  void append_null();
  void append_int(std::int64_t value);
  void append_double(double value);
  void append_decimal(Int128 unscaled);
  void append_bytes(std::string_view bytes);

  // The next value written in place: up to max_size bytes at the returned address, then
  // commit_bytes with the number written. The address is good until the next call on the builder.
  // A commit of more than the room, or without one, throws std::logic_error.
  char* bytes_room(std::size_t max_size);
  void commit_bytes(std::size_t size);
  // Values rows[0], ..., rows[count - 1] of a finished column of the same type, nulls as nulls: a
  // column's values gathered in another order. Another type throws std::logic_error, an index
  // past its end std::out_of_range, in both cases before anything is appended.
  void append_from(const Column& source, const std::size_t* rows, std::size_t count);
  // Keeps values rows[0], ..., rows[count - 1] of those appended, in that order, each once: the
  // values put in another order where they lie, through `scratch`, which a caller reuses from
  // column to column so that no buffer is made anew. An index past the end throws
  // std::out_of_range before anything changes.
  void keep_rows(const std::size_t* rows, std::size_t count, std::vector<std::uint8_t>& scratch);

  // Moves the buffers into an immutable column; the builder starts again empty.
  Column finish();

 private:
  static constexpr std::size_t kMaxDataBytes = std::numeric_limits<std::int32_t>::max();

  template <typename T>
  void put_int(std::int64_t value);
  template <typename T>
  void put_value(const T& value);
  void keep_bytes(const std::size_t* rows, std::size_t count, std::vector<std::uint8_t>& scratch);
  void validity_room();
  std::uint8_t* value_slot(std::size_t width);
  std::uint8_t* end_offset_slot();  // offsets[length + 1], the end of the next value
  void end_valid_value();
  void push_validity(bool valid);
  void start_validity();
  void start_buffers();
  [[noreturn]] void throw_wrong_type(const char* operation) const;
  [[noreturn]] void throw_out_of_range(std::int64_t value) const;
  [[noreturn]] void throw_too_much_data(std::size_t size) const;
  [[noreturn]] void throw_no_room(std::size_t size) const;

  Field field_;
  bool variable_width_;  // Utf8 and Binary: values_ holds length + 1 offsets, data_ the bytes
  std::size_t width_;    // bytes per value (per offset) in values_
  detail::AlignedBuffer values_;
  detail::AlignedBuffer validity_;  // used only once null_count_ > 0
  detail::AlignedBuffer data_;
  std::size_t length_ = 0;
  std::size_t null_count_ = 0;
  std::size_t data_size_ = 0;
  std::size_t room_ = 0;
  bool room_open_ = false;
};

// A finished column: immutable, its buffers shared by every Batch and every exported ArrowArray
// that holds it; the memory goes when the last holder lets go. The accessors check the index
// (std::out_of_range) and the kind (std::logic_error); a null reads as 0 or as empty bytes.
class Column {
 public:
  const Field& field() const;
  std::int64_t length() const;
  std::int64_t null_count() const;
  bool is_valid(std::size_t i) const;
  std::int64_t int_at(std::size_t i) const;
  double double_at(std::size_t i) const;
  Int128 decimal_at(std::size_t i) const;
  std::string_view bytes_at(std::size_t i) const;
  // Bytes held by its buffers, reserved room included (for memory accounting).
  std::size_t buffer_bytes() const;

 private:
  friend class ColumnBuilder;
  friend void export_batch(const Batch& batch, ArrowArray* out);
  explicit Column(std::shared_ptr<const detail::ColumnData> data);
  const detail::ColumnData& data() const;
  std::size_t checked(std::size_t i, const char* operation) const;

  std::shared_ptr<const detail::ColumnData> data_;
};

struct Batch {
  std::vector<Column> columns;
  std::int64_t length = 0;
  std::size_t buffer_bytes() const;
};

// The exports hand ownership to the consumer through the release callbacks. Nothing is copied:
// the arrays hold references to the columns' buffers. Every child ArrowSchema and ArrowArray is
// self-contained, with its own release, so a consumer may move children out and release them
// apart from their parent.

// A struct "+s" named "" with one nullable child per field. Throws std::invalid_argument for a
// field whose format() throws; `out` is then untouched.
void export_schema(const Schema& schema, ArrowSchema* out);

// A struct array of batch.length rows, null_count 0, no validity buffer, one child per column.
// A column whose length is not batch.length throws std::invalid_argument; `out` is then untouched.
void export_batch(const Batch& batch, ArrowArray* out);

// A stream of the batches that `next` fills: next(batch) fills an empty batch and returns true,
// or returns false at the end. An exception from it fails get_next with its what() as
// get_last_error: ENOMEM for std::bad_alloc, EINVAL for a value that is not valid
// (std::invalid_argument, std::domain_error, std::length_error, std::range_error: what Python
// calls ValueError, and pyarrow ArrowInvalid), EIO otherwise; a batch whose columns do not match
// the schema fails it with EINVAL. A failure is final: later get_next calls repeat it without
// calling `next` again. After the end, get_next keeps returning the end marker. Releasing the
// stream destroys `next`. One call at a time, from any thread. An empty `next`, or a field whose
// format() throws, throws std::invalid_argument here; `out` is then untouched.
void export_stream(Schema schema, std::function<bool(Batch&)> next, ArrowArrayStream* out);

inline void ColumnBuilder::validity_room() {
  if (null_count_ != 0) validity_.ensure(length_ / 8 + 1, (length_ + 7) / 8);
}

inline std::uint8_t* ColumnBuilder::value_slot(std::size_t width) {
  values_.ensure((length_ + 1) * width, length_ * width);
  validity_room();
  return values_.data() + length_ * width;
}

inline std::uint8_t* ColumnBuilder::end_offset_slot() {
  constexpr std::size_t kOffset = sizeof(std::int32_t);
  values_.ensure((length_ + 2) * kOffset, (length_ + 1) * kOffset);
  validity_room();
  return values_.data() + (length_ + 1) * kOffset;
}

inline void ColumnBuilder::push_validity(bool valid) {
  std::uint8_t& byte = validity_.data()[length_ / 8];
  const unsigned bit = length_ % 8;
  // A new byte starts at bit 0, so its stale upper bits are cleared on the way.
  byte = static_cast<std::uint8_t>((bit == 0 ? 0u : byte) | (static_cast<unsigned>(valid) << bit));
}

inline void ColumnBuilder::end_valid_value() {
  if (null_count_ != 0) push_validity(true);
  ++length_;
}

template <typename T>
inline void ColumnBuilder::put_value(const T& value) {
  std::memcpy(value_slot(sizeof(T)), &value, sizeof(T));
  end_valid_value();
}

template <typename T>
inline void ColumnBuilder::put_int(std::int64_t value) {
  if constexpr (sizeof(T) < sizeof(std::int64_t)) {
    if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) throw_out_of_range(value);
  }
  put_value(static_cast<T>(value));
}

inline void ColumnBuilder::append_int(std::int64_t value) {
  switch (field_.type) {
    case ColumnType::UInt8: put_int<std::uint8_t>(value); break;
    case ColumnType::Int16: put_int<std::int16_t>(value); break;
    case ColumnType::Int32:
    case ColumnType::Date32:
    case ColumnType::Time32Seconds: put_int<std::int32_t>(value); break;
    case ColumnType::Int64: put_int<std::int64_t>(value); break;
    default: throw_wrong_type("append_int");
  }
}

inline void ColumnBuilder::append_double(double value) {
  if (field_.type != ColumnType::Float64) throw_wrong_type("append_double");
  put_value(value);
}

inline void ColumnBuilder::append_decimal(Int128 unscaled) {
  if (field_.type != ColumnType::Decimal128) throw_wrong_type("append_decimal");
  put_value(unscaled);
}

inline char* ColumnBuilder::bytes_room(std::size_t max_size) {
  if (!variable_width_) throw_wrong_type("bytes_room");
  if (max_size > kMaxDataBytes) throw_too_much_data(max_size);
  end_offset_slot();
  data_.ensure(data_size_ + max_size, data_size_);
  room_ = max_size;
  room_open_ = true;
  return reinterpret_cast<char*>(data_.data() + data_size_);
}

inline void ColumnBuilder::commit_bytes(std::size_t size) {
  if (!room_open_ || size > room_) throw_no_room(size);
  if (size > kMaxDataBytes - data_size_) throw_too_much_data(size);
  room_open_ = false;
  data_size_ += size;
  const auto end = static_cast<std::int32_t>(data_size_);
  std::memcpy(values_.data() + (length_ + 1) * sizeof end, &end, sizeof end);
  end_valid_value();
}

inline void ColumnBuilder::append_bytes(std::string_view bytes) {
  char* room = bytes_room(bytes.size());
  if (!bytes.empty()) std::memcpy(room, bytes.data(), bytes.size());
  commit_bytes(bytes.size());
}

inline void ColumnBuilder::append_null() {
  if (null_count_ == 0) start_validity();
  if (variable_width_) {
    const auto end = static_cast<std::int32_t>(data_size_);
    std::memcpy(end_offset_slot(), &end, sizeof end);
  } else {
    std::memset(value_slot(width_), 0, width_);
  }
  push_validity(false);
  ++null_count_;
  ++length_;
}

}  // namespace arrow_export
