// Dictionary tables: fields with their ABAP dictionary types, stored rows kept
// in key order, and generated rows placed among them by their keys.
#ifndef RFCSIM_DICTIONARY_H
#define RFCSIM_DICTIONARY_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "layout.h"
#include "text.h"
#include "values.h"

namespace rfcsim {

struct DictType {
  const char* name;
  RFCTYPE rfc;
  char inttype;
  unsigned fixed_length;  // 0: the JSON gives the length
  unsigned max_length;    // 0 (with no fixed length): a length is optional
};

const DictType* find_dict_type(std::string_view name);
std::string dict_type_names();

// How RFC_READ_TABLE's work area holds each field: in its dictionary length,
// as the standard function module gives it, or with room for its whole text,
// as copies of it that customers install do.
enum class WorkAreaLayout { Dictionary, Whole };

struct DictField {
  std::string name;
  std::u16string name16;
  std::string datatype;
  unsigned length = 0;
  unsigned decimals = 0;
  bool key = false;
  std::u16string text;
  char inttype = 'C';
  unsigned intlen = 0;
  unsigned outputlen = 0;
  unsigned whole_width = 0;       // characters of its whole text (WorkAreaLayout::Whole)
  const FieldDef* rfc = nullptr;  // the field in DictTable::line
  // The currency or unit field of a CURR or QUAN field: its table and name; empty: none.
  std::string reftable;
  std::string reffield;
  // Generated rows of CLNT, LANG, CUKY and UNIT cycle through these texts.
  const char16_t* const* cycle = nullptr;
  std::size_t cycle_length = 0;

  // STRG, RSTR, SSTR: RFC_READ_TABLE's work area cannot hold them.
  bool is_string() const { return inttype == 'g' || inttype == 'y'; }
  // CHAR, NUMC, DATS, TIMS and the other types stored as characters.
  bool is_character_like() const;
};

// Completes a field whose name, datatype, length, decimals and key are set:
// its type letter, output length, work-area width and RFC field. Empty, or why
// the field is not possible.
std::string define_dict_field(DictField& field, const DictType& type, FieldDef& rfc);
// The width of the whole text of a field and its OUTPUTLEN, by its type letter.
void size_work_area(DictField& field);
// LENGTH in RFC_READ_TABLE's FIELDS: characters of the field in the work area.
unsigned work_area_width(const DictField& field, WorkAreaLayout layout);

// Stores text in a field of a dictionary row, as the field's type holds it;
// false if it does not convert (the field's content is then unspecified).
bool write_dict_text(const DictField& field, LineRef line, u16view text);
// The text form of a field's value (CHAR without trailing blanks).
std::u16string dict_text(const DictField& field, ConstLine line);
// <0, 0 or >0 as a's value sorts before, with or after b's: numbers by value,
// characters by UTF-16 unit with trailing blanks not counting.
int compare_dict_values(const DictField& field, ConstLine a, ConstLine b);

// The order in which RFC_READ_TABLE's selection meets a table's rows, as
// databases without an ORDER BY return them: a new order on every call
// (column stores), key order (a row store's index range scan), one fixed
// order unrelated to the key (the order the rows were stored in), or the
// key range in partitions, one after another in a new order on every call,
// each partition's rows in key order.
enum class RowOrder { Key, Shuffled, Stored, Partitioned };

// Room for a row that is computed when read.
struct RowScratch {
  std::vector<unsigned char> line;
  Pool pool;
};

class DictTable {
 public:
  std::string name;
  std::u16string text;
  std::vector<DictField> fields;
  TypeDesc line;  // one stored row, in the SDK's Unicode layout

  // After the fields are defined: lays out the line and links each field to it.
  void finish_fields();
  void reserve_rows(std::size_t rows) { stored_lines_.reserve(rows * line.ucLength); }
  // Stores a row of texts, one per field; false with the index of the text that does not convert.
  // A raw row keeps the texts of character-like fields as they are, unchecked
  // (a date 20230231, a blank NUMC), as real tables may hold them.
  bool add_row(const std::vector<std::u16string>& values, std::size_t& bad, bool raw = false);
  // Puts the stored rows in key order and places `generated` rows among them.
  // Empty, or why not (a duplicate key, a key too narrow for the rows).
  std::string arrange(std::size_t generated);

  std::size_t row_count() const { return stored_ + generated_; }
  // Users (upper case) allowed to read the table through RFC_READ_TABLE; others get NOT_AUTHORIZED.
  bool authorization_checked = false;
  std::vector<std::string> authorized_users;
  bool authorizes(const std::string& user) const;
  // Rows that another user deletes before each read with data: the table's
  // first (lowest-key) rows go, so a later read sees the rest shifted up.
  std::size_t deletes_per_read = 0;
  // How many rows are gone before this read; counts the read's own deletions.
  std::size_t rows_gone_before_read() const;
  // The row at a position in key order; a generated row is made in scratch.
  ConstLine row(std::size_t position, RowScratch& scratch) const;
  // The same row with only its key fields filled when it is generated; the
  // others are initial.
  ConstLine key_row(std::size_t position, RowScratch& scratch) const;
  // Indices into `fields` of the key fields, in key order.
  std::vector<std::size_t> key_fields() const;
  // Shuffled by default when the table has a key.
  RowOrder row_order = RowOrder::Key;
  std::size_t partitions = 4;  // of a partitioned table

 private:
  // How a generated row fills a field: by the rules of its type, or as part of the key.
  enum class Fill : unsigned char;
  enum class KeyFill : unsigned char;
  struct KeyPart {
    std::size_t field;
    KeyFill fill;
    std::uint64_t capacity;  // distinct generated values, each above the one before
    std::uint64_t divisor;   // row number n → this part's value (n / divisor) % capacity; 0: always 0
  };

  ConstLine stored_line(std::size_t index) const;
  ConstLine row_at(std::size_t position, RowScratch& scratch, bool key_only) const;
  // Shared, so a table can move while it is loaded; reads on many connections count into it.
  std::shared_ptr<std::atomic<std::size_t>> gone_ = std::make_shared<std::atomic<std::size_t>>(0);
  ConstLine generated_line(std::size_t index, RowScratch& scratch, bool key_only) const;
  void write_generated_value(std::size_t field, std::uint64_t number, LineRef line) const;
  void write_key_value(const KeyPart& part, std::uint64_t value, LineRef line) const;
  int compare_keys(ConstLine a, ConstLine b) const;
  std::string key_text(ConstLine row) const;
  std::string plan_generated_keys();
  std::string sort_stored();
  std::string place_generated();

  std::vector<unsigned char> stored_lines_;
  Pool stored_pool_;
  std::size_t stored_ = 0;
  std::size_t generated_ = 0;
  std::vector<Fill> fills_;  // by field
  std::vector<KeyPart> key_;
  // Generated rows whose key is below stored row k's: k sits at k + generated_before_[k].
  // Empty when nothing is interleaved (no key, no stored or no generated rows).
  std::vector<std::size_t> generated_before_;
};

}  // namespace rfcsim

#endif
