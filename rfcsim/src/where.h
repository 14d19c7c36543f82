// The WHERE condition that RFC_READ_TABLE takes in OPTIONS: a subset of Open
// SQL, checked against a dictionary table and evaluated on its rows.
#ifndef RFCSIM_WHERE_H
#define RFCSIM_WHERE_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "dictionary.h"

namespace rfcsim {

class Where {
 public:
  // Parses the OPTIONS lines. Each line is read on its own, so no token, a
  // quoted literal included, may continue on the next line. Empty, or what
  // is wrong with the condition.
  std::string parse(const DictTable& table, const std::vector<std::u16string>& lines);

  // No condition: every row matches.
  bool empty() const { return nodes_.empty(); }
  bool matches(ConstLine row) const;
  // Whether the condition looks at key fields only: a row with only its key
  // filled is then enough to evaluate it.
  bool key_fields_only() const { return key_fields_only_; }

  // A place in the order of the index fields (the key fields after the
  // client): the values of the first few, then a place just below (`above`
  // false) or just above every key that starts with them. No values: below
  // or above every key.
  // A bound's literals, one per index field it fixes: few, so kept in place
  // (an interval is copied often while an OR of keys is planned).
  class BoundLiterals {
   public:
    BoundLiterals() = default;
    BoundLiterals(const std::vector<std::size_t>& values) {  // NOLINT(google-explicit-constructor): a prefix is one
      for (std::size_t value : values) push_back(value);
    }
    void push_back(std::size_t value) {
      if (size_ < kInPlace) {
        in_place_[size_] = value;
      } else {
        more_.push_back(value);
      }
      ++size_;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t operator[](std::size_t i) const { return i < kInPlace ? in_place_[i] : more_[i - kInPlace]; }

   private:
    static constexpr std::size_t kInPlace = 6;
    std::size_t in_place_[kInPlace] = {};
    std::vector<std::size_t> more_;
    std::size_t size_ = 0;
  };
  struct KeyBound {
    BoundLiterals literals;
    bool above = false;
  };
  // The keys between two bounds. Exact: every row between them matches the
  // condition; otherwise the rows between them still need to be checked.
  struct KeyInterval {
    KeyBound lower;
    KeyBound upper{{}, true};
    bool exact = true;
    bool bounded() const { return !lower.literals.empty() || !upper.literals.empty(); }
  };
  // Where the condition confines the rows in the order of `index` (fields
  // of the table, the key's after the client): what a database finds through
  // the primary index. Comparisons on the leading index fields, equalities on
  // them that fix a prefix, ANDs, and ORs (the interval around both) narrow
  // it; anything else leaves it open.
  KeyInterval key_interval(const std::vector<const DictField*>& index) const;
  // The same as intervals that do not overlap, in key order: an OR of
  // conditions on the key (rows picked by their keys) is several, as a
  // database reads each through the index. Past a thousand, their hull.
  std::vector<KeyInterval> key_intervals(const std::vector<const DictField*>& index) const;
  // <0 or >0 as the row's key sorts below or above the bound (never 0).
  int compare_row(const std::vector<const DictField*>& index, ConstLine row, const KeyBound& bound) const;

  enum class Kind { Or, And, Not, Compare, Between, In, Like, Constant };
  enum class Op { Eq, Ne, Lt, Gt, Le, Ge };

  struct Node {
    Kind kind = Kind::Constant;
    std::vector<std::size_t> children;  // Or, And, Not
    std::vector<std::size_t> literals;  // Compare, Between, In
    const DictField* field = nullptr;
    Op op = Op::Eq;
    bool negated = false;  // NOT BETWEEN, NOT IN, NOT LIKE
    bool value = false;    // Constant
    std::u16string pattern;
  };

 private:
  friend class WhereParser;

  bool evaluate(std::size_t node, ConstLine row) const;
  bool compare(const Node& node, ConstLine row) const;
  bool like(const Node& node, ConstLine row) const;
  int order(const Node& node, std::size_t literal, ConstLine row) const;
  KeyInterval interval_of(std::size_t node, const std::vector<const DictField*>& index,
                          const std::vector<std::size_t>& prefix) const;
  KeyInterval and_interval(const Node& node, const std::vector<const DictField*>& index,
                           const std::vector<std::size_t>& prefix) const;
  int compare_bounds(const std::vector<const DictField*>& index, const KeyBound& a, const KeyBound& b) const;
  KeyInterval intersect(const std::vector<const DictField*>& index, KeyInterval a, const KeyInterval& b) const;
  std::vector<KeyInterval> intervals_of(std::size_t node, const std::vector<const DictField*>& index) const;
  std::vector<KeyInterval> merged(const std::vector<const DictField*>& index, std::vector<KeyInterval> parts) const;
  KeyInterval hull(const std::vector<const DictField*>& index, KeyInterval a, const KeyInterval& b) const;
  bool empty_interval(const std::vector<const DictField*>& index, const KeyInterval& interval) const;
  ConstLine literal_row(std::size_t literal) const {
    return {literal_rows_.data() + literal * literal_width_, &literal_pool_};
  }

  // An OR of parts that each fix every index field by an equality (rows
  // picked by their keys), or AND a condition with an OR of such parts, by
  // key: a row is checked only against the parts of its own key, as a
  // database probes its index. A part of several keys is listed with each.
  struct KeyedOr {
    std::vector<const DictField*> index;
    std::vector<std::size_t> parts;
    std::vector<std::vector<std::size_t>> keys;  // each entry's literals, one per index field
    std::vector<std::size_t> fixing;             // each entry's AND of equalities: its part, or in it
  };
  void key_or(std::size_t node, const std::vector<const DictField*>& index) const;
  bool part_keys(std::size_t part, const std::vector<const DictField*>& index,
                 std::vector<std::vector<std::size_t>>& keys, std::vector<std::size_t>& fixing) const;
  std::vector<std::size_t> fixed_key(std::size_t node, const std::vector<const DictField*>& index) const;
  int compare_key(const KeyedOr& keyed, const std::vector<std::size_t>& key, ConstLine row) const;
  bool its_points(const KeyedOr& keyed) const;
  std::vector<KeyInterval> key_points(const KeyedOr& keyed, std::size_t at) const;
  bool same_key(const KeyedOr& keyed, const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) const;
  bool keyed_match(const KeyedOr& keyed, ConstLine row) const;

  std::vector<Node> nodes_;
  std::size_t root_ = 0;
  bool key_fields_only_ = true;
  // A literal is a whole row of the table with the literal in its field, so
  // that it compares with the rows by the field's type: the rows one after
  // the other, `literal_width_` bytes apart (the line's width, aligned).
  std::vector<unsigned char> literal_rows_;
  std::size_t literal_width_ = 0;
  std::size_t literal_count_ = 0;
  Pool literal_pool_;
  mutable std::map<std::size_t, KeyedOr> keyed_ors_;  // by node, made by key_intervals
};

}  // namespace rfcsim

#endif
