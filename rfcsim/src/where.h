// The WHERE condition that RFC_READ_TABLE takes in OPTIONS: a subset of Open
// SQL, checked against a dictionary table and evaluated on its rows.
#ifndef RFCSIM_WHERE_H
#define RFCSIM_WHERE_H

#include <cstddef>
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

  std::vector<Node> nodes_;
  std::size_t root_ = 0;
  // A literal is a whole row of the table with the literal in its field, so
  // that it compares with the rows by the field's type.
  std::vector<std::vector<unsigned char>> literals_;
  Pool literal_pool_;
};

}  // namespace rfcsim

#endif
