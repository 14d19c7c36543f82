#include "where.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <iterator>
#include <stdexcept>

#include "text.h"

namespace rfcsim {
namespace {

// Literal and Number stay apart only for error messages; literal_text() accepts either, so 12 and
// '12' give a field the same text.
enum class Token { Word, Literal, Number, Symbol, End };

struct Lexeme {
  Token token = Token::End;
  u16view text;  // words in upper case, literals without their quotes: in the line, or in the lexer's store
  std::size_t line = 0;
  std::size_t column = 0;
};

// Thrown by the lexer and the parser and caught in Where::parse, which returns its message. Other
// exceptions, such as a failed allocation, pass through to the caller.
struct SyntaxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The slash admits namespace names such as /ABC/FIELD. Digits are left out because run() takes a
// leading digit as a number; word() accepts them after the first character.
bool is_letter(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' || c == u'/';
}

bool is_digit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

char16_t upper(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

std::string where_in(std::size_t line, std::size_t column) {
  return "line " + std::to_string(line + 1) + ", column " + std::to_string(column + 1);
}

std::string describe(const Lexeme& lexeme) {
  if (lexeme.token == Token::End) return "the end of the condition";
  const std::string text = utf16_to_utf8(lexeme.text);
  const std::string shown = lexeme.token == Token::Literal ? "'" + text + "'" : text;
  return "'" + shown + "' at " + where_in(lexeme.line, lexeme.column);
}

// Splits one OPTIONS line into tokens. A token's text is a view of the
// line, or of `store` for a word in lower case or a literal with a doubled
// quote (a deque: its texts stay where they are).
class LineLexer {
 public:
  LineLexer(u16view text, std::size_t line, std::vector<Lexeme>& out, std::deque<std::u16string>& store)
      : text_(text), line_(line), out_(out), store_(store) {}

  // Every branch must consume at least one character or throw, or the loop would not end. A sign
  // or point starts a number only with a digit right behind it; otherwise it reaches symbol(),
  // which knows neither and throws.
  void run() {
    while (true) {
      while (pos_ < text_.size() && (text_[pos_] == u' ' || text_[pos_] == u'\t')) ++pos_;
      if (pos_ == text_.size()) return;
      const char16_t c = text_[pos_];
      if (c == u'\'') {
        literal();
      } else if (is_digit(c) || ((c == u'+' || c == u'-' || c == u'.') && next_is_digit())) {
        number();
      } else if (is_letter(c)) {
        word();
      } else {
        symbol();
      }
    }
  }

 private:
  bool next_is_digit() const { return pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1]); }

  void push(Token token, u16view text, std::size_t start) { out_.push_back({token, text, line_, start}); }

  void literal() {
    const std::size_t start = pos_++;
    bool doubled = false;
    while (pos_ < text_.size()) {
      if (text_[pos_] == u'\'') {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == u'\'') {
          doubled = true;
          pos_ += 2;
          continue;
        }
        const u16view inside = text_.substr(start + 1, pos_ - start - 1);
        ++pos_;
        push(Token::Literal, doubled ? undoubled(inside) : inside, start);
        return;
      }
      ++pos_;
    }
    throw SyntaxError("the literal that starts at " + where_in(line_, start) +
                      " is not closed on its line (a literal cannot continue on the next line)");
  }

  void number() {
    const std::size_t start = pos_;
    if (text_[pos_] == u'+' || text_[pos_] == u'-') ++pos_;
    while (pos_ < text_.size() && (is_digit(text_[pos_]) || text_[pos_] == u'.')) ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == u'E' || text_[pos_] == u'e')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == u'+' || text_[pos_] == u'-')) ++pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    push(Token::Number, text_.substr(start, pos_ - start), start);
  }

  void word() {
    const std::size_t start = pos_;
    bool lower = false;
    while (pos_ < text_.size() && (is_letter(text_[pos_]) || is_digit(text_[pos_]))) {
      lower = lower || upper(text_[pos_]) != text_[pos_];
      ++pos_;
    }
    const u16view value = text_.substr(start, pos_ - start);
    if (!lower) return push(Token::Word, value, start);
    std::u16string& upper_case = store_.emplace_back(value);
    for (char16_t& c : upper_case) c = upper(c);
    push(Token::Word, upper_case, start);
  }

  // A literal's text with each doubled quote single.
  u16view undoubled(u16view inside) {
    std::u16string& out = store_.emplace_back();
    for (std::size_t i = 0; i < inside.size(); ++i) {
      out.push_back(inside[i]);
      if (inside[i] == u'\'') ++i;
    }
    return out;
  }

  void symbol() {
    static const char16_t* const kSymbols[] = {u"<>", u"<=", u">=", u"=", u"<", u">", u"(", u")", u","};
    for (const char16_t* symbol : kSymbols) {
      const u16view candidate(symbol);
      if (text_.substr(pos_, candidate.size()) == candidate) {
        push(Token::Symbol, candidate, pos_);
        pos_ += candidate.size();
        return;
      }
    }
    throw SyntaxError("unexpected character '" + utf16_to_utf8(text_.substr(pos_, 1)) + "' at " +
                      where_in(line_, pos_));
  }

  u16view text_;
  std::size_t line_;
  std::vector<Lexeme>& out_;
  std::deque<std::u16string>& store_;
  std::size_t pos_ = 0;
};

struct OperatorName {
  const char16_t* name;
  Where::Op op;
};

constexpr OperatorName kOperators[] = {
    {u"=", Where::Op::Eq},  {u"EQ", Where::Op::Eq}, {u"<>", Where::Op::Ne}, {u"NE", Where::Op::Ne},
    {u"<", Where::Op::Lt},  {u"LT", Where::Op::Lt}, {u">", Where::Op::Gt},  {u"GT", Where::Op::Gt},
    {u"<=", Where::Op::Le}, {u"LE", Where::Op::Le}, {u">=", Where::Op::Ge}, {u"GE", Where::Op::Ge},
};

// Words that field() refuses as field names. A new word operator in kOperators belongs here too,
// or it would be reported as an unknown field when it stands where a field name is expected.
constexpr const char16_t* kKeywords[] = {u"AND",  u"OR", u"NOT", u"BETWEEN", u"IN", u"LIKE", u"IS",
                                         u"NULL", u"EQ", u"NE",  u"LT",      u"GT", u"LE",   u"GE"};

bool is_keyword(u16view word) {
  return std::any_of(std::begin(kKeywords), std::end(kKeywords), [word](const char16_t* k) { return word == k; });
}

bool character_like(const DictField& field) {
  return field.inttype == 'C' || field.inttype == 'N' || field.inttype == 'D' || field.inttype == 'T' ||
         field.inttype == 'g';
}

// % matches any run of characters, _ one UTF-16 unit.
bool like_match(u16view text, u16view pattern) {
  std::size_t t = 0;
  std::size_t p = 0;
  // star is the place of the latest % in the pattern, resume the text position up to which it has
  // swallowed. On a mismatch that % takes one more unit and matching restarts behind it; earlier
  // ones need no retry. For AAB against %AB, the first A matches, B fails on the second A, resume
  // moves to 1, and AB then fits.
  std::size_t star = u16view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    // Tested before the plain comparison, so that a % in the text itself does not use up the
    // wildcard as an ordinary character. There is no escape: 100% also matches 1000.
    if (p < pattern.size() && pattern[p] == u'%') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == u'_' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (star != u16view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'%') ++p;
  // Once the text is used up, only % may be left in the pattern, as it matches nothing too. AB_
  // against AB ends here with the _ left over and fails.
  return p == pattern.size();
}

}  // namespace

// Recursive descent over the tokens; OR binds weaker than AND, AND than NOT.
class WhereParser {
 public:
  // The tokens must end with an End token: peek() reads without a bounds check and relies on it.
  WhereParser(const DictTable& table, Where& where, std::vector<Lexeme> tokens)
      : table_(table), where_(where), tokens_(std::move(tokens)) {}

  void run() {
    if (tokens_.size() == 1) return;  // only the end: no condition
    where_.root_ = disjunction();
    // Catches what the grammar leaves over, such as a surplus closing parenthesis or a second
    // comparison without AND or OR before it.
    if (peek().token != Token::End) throw SyntaxError("expected AND, OR or the end, found " + describe(peek()));
  }

 private:
  const Lexeme& peek() const { return tokens_[pos_]; }
  // Stays on the final End token instead of stepping past it. The accept functions need no such
  // check, because they advance only over a matching Word or Symbol.
  const Lexeme& take() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
  bool accept_word(const char16_t* word) {
    if (peek().token != Token::Word || peek().text != word) return false;
    ++pos_;
    return true;
  }
  bool accept_symbol(const char16_t* symbol) {
    if (peek().token != Token::Symbol || peek().text != symbol) return false;
    ++pos_;
    return true;
  }
  void expect_symbol(const char16_t* symbol) {
    if (!accept_symbol(symbol)) {
      throw SyntaxError("expected '" + utf16_to_utf8(symbol) + "', found " + describe(peek()));
    }
  }

  // Nodes are linked by index because nodes_ may move its elements as it grows. Children are added
  // before their parent, so the root comes last.
  std::size_t add(Where::Node node) {
    where_.nodes_.push_back(std::move(node));
    return where_.nodes_.size() - 1;
  }

  // Collects operands of one precedence level into a single flat node; a lone operand is returned
  // as it is, without a wrapper. The caller has already parsed the first one. For a OR b AND c,
  // the comparisons become nodes 0, 1 and 2, the And node 3 holds {1, 2} and the Or node 4 holds
  // {0, 3}.
  std::size_t group(Where::Kind kind, std::size_t first, const char16_t* joiner, std::size_t (WhereParser::*next)()) {
    Where::Node node;
    node.kind = kind;
    node.children.push_back(first);
    while (accept_word(joiner)) node.children.push_back((this->*next)());
    return node.children.size() == 1 ? first : add(std::move(node));
  }

  std::size_t disjunction() { return group(Where::Kind::Or, conjunction(), u"OR", &WhereParser::conjunction); }
  std::size_t conjunction() { return group(Where::Kind::And, negation(), u"AND", &WhereParser::negation); }

  // Handles a NOT in front of a predicate or parenthesis, which gets a node of its own. The NOT in
  // NOT IN, NOT BETWEEN and NOT LIKE follows the field name and ends up in the node's negated
  // flag.
  std::size_t negation() {
    if (accept_word(u"NOT")) {
      Where::Node node;
      node.kind = Where::Kind::Not;
      node.children.push_back(negation());
      return add(std::move(node));
    }
    if (accept_symbol(u"(")) {
      const std::size_t inner = disjunction();
      expect_symbol(u")");
      return inner;
    }
    return predicate();
  }

  std::size_t predicate() {
    Where::Node node;
    node.field = &field();
    const Lexeme& next = peek();
    for (const OperatorName& entry : kOperators) {
      // The token kind has to be checked as well: a quoted 'EQ' has the same text as the operator
      // but is a literal.
      if ((next.token == Token::Symbol || next.token == Token::Word) && next.text == entry.name) {
        take();
        node.kind = Where::Kind::Compare;
        node.op = entry.op;
        node.literals.push_back(literal(*node.field));
        return add(std::move(node));
      }
    }
    if (accept_word(u"IS")) {
      node.kind = Where::Kind::Constant;
      node.value = accept_word(u"NOT");  // no value is ever null
      if (!accept_word(u"NULL")) throw SyntaxError("expected NULL or NOT NULL after IS, found " + describe(peek()));
      return add(std::move(node));
    }
    node.negated = accept_word(u"NOT");
    if (accept_word(u"BETWEEN")) return between(std::move(node));
    if (accept_word(u"IN")) return in(std::move(node));
    if (accept_word(u"LIKE")) return like(std::move(node));
    throw SyntaxError("expected a comparison after " + node.field->name + ", found " + describe(peek()));
  }

  const DictField& field() {
    const Lexeme& name = peek();
    if (name.token != Token::Word || is_keyword(name.text)) {
      throw SyntaxError("expected a field name, found " + describe(name));
    }
    take();
    const auto hit = std::find_if(table_.fields.begin(), table_.fields.end(),
                                  [&](const DictField& f) { return f.name16 == name.text; });
    if (hit == table_.fields.end()) {
      throw SyntaxError("unknown field " + utf16_to_utf8(name.text) + " of table " + table_.name + " at " +
                        where_in(name.line, name.column));
    }
    if (hit->whole_width == 0)
      throw SyntaxError("field " + hit->name + " of type " + hit->datatype + " cannot be compared");
    if (!hit->key) where_.key_fields_only_ = false;
    return *hit;
  }

  std::size_t between(Where::Node node) {
    node.kind = Where::Kind::Between;
    node.literals.push_back(literal(*node.field));
    // This AND belongs to BETWEEN and is consumed here, before conjunction() could take it as a
    // joiner.
    if (!accept_word(u"AND")) throw SyntaxError("expected AND in BETWEEN, found " + describe(peek()));
    node.literals.push_back(literal(*node.field));
    return add(std::move(node));
  }

  std::size_t in(Where::Node node) {
    node.kind = Where::Kind::In;
    expect_symbol(u"(");
    // At least one literal is required, so IN () is refused.
    do {
      node.literals.push_back(literal(*node.field));
    } while (accept_symbol(u","));
    expect_symbol(u")");
    return add(std::move(node));
  }

  std::size_t like(Where::Node node) {
    node.kind = Where::Kind::Like;
    if (!character_like(*node.field)) {
      throw SyntaxError("LIKE needs a character-like field; " + node.field->name + " has type " + node.field->datatype);
    }
    // The pattern stays text and is not converted to the field's type. Its trailing blanks go
    // because like() also trims the row's value; a _ therefore cannot match a padding blank.
    node.pattern = std::u16string(rtrim_blanks(literal_text()));
    return add(std::move(node));
  }

  u16view literal_text() {
    const Lexeme& value = peek();
    if (value.token != Token::Literal && value.token != Token::Number) {
      throw SyntaxError("expected a literal, found " + describe(value));
    }
    take();
    return value.text;
  }

  // The literal converted to the field's type, as a row of the table.
  std::size_t literal(const DictField& field) {
    const u16view text = literal_text();
    const bool characters = field.rfc->type == RFCTYPE_CHAR || field.datatype == "SSTR";
    if (characters && rtrim_blanks(text).size() > field.length) {
      throw SyntaxError("literal '" + utf16_to_utf8(text) + "' is longer than the " + std::to_string(field.length) +
                        " characters of field " + field.name);
    }
    const std::size_t at = where_.literal_count_;
    where_.literal_rows_.resize((at + 1) * where_.literal_width_);
    unsigned char* row = where_.literal_rows_.data() + at * where_.literal_width_;
    init_line(table_.line, row);
    if (!write_dict_text(field, {row, &where_.literal_pool_}, text)) {
      throw SyntaxError("literal '" + utf16_to_utf8(text) + "' does not convert to field " + field.name + " (" +
                        field.datatype + ")");
    }
    return where_.literal_count_++;
  }

  const DictTable& table_;
  Where& where_;
  std::vector<Lexeme> tokens_;
  std::size_t pos_ = 0;
};

std::string Where::parse(const DictTable& table, const std::vector<std::u16string>& lines) {
  nodes_.clear();
  literal_rows_.clear();
  literal_count_ = 0;
  constexpr std::size_t kAlign = alignof(std::max_align_t);
  literal_width_ = (table.line.ucLength + kAlign - 1) / kAlign * kAlign;
  literal_pool_.clear();
  key_fields_only_ = true;
  try {
    std::vector<Lexeme> tokens;
    std::deque<std::u16string> store;
    std::size_t characters = 0;
    for (const std::u16string& line : lines) characters += line.size();
    tokens.reserve(characters / 4 + 1);  // about a token in four characters, blanks included
    for (std::size_t i = 0; i < lines.size(); ++i) LineLexer(rtrim_blanks(lines[i]), i, tokens, store).run();
    tokens.push_back({Token::End, {}, lines.size(), 0});
    WhereParser(table, *this, std::move(tokens)).run();
  } catch (const SyntaxError& error) {
    nodes_.clear();
    literal_rows_.clear();
    literal_count_ = 0;
    return error.what();
  }
  return {};
}

bool Where::matches(ConstLine row) const {
  return nodes_.empty() || evaluate(root_, row);
}

bool Where::evaluate(std::size_t index, ConstLine row) const {
  const Node& node = nodes_[index];
  switch (node.kind) {
    case Kind::Or: {
      const auto keyed = keyed_ors_.find(index);
      if (keyed != keyed_ors_.end()) return keyed_match(keyed->second, row);
      return std::any_of(node.children.begin(), node.children.end(), [&](std::size_t c) { return evaluate(c, row); });
    }
    case Kind::And:
      return std::all_of(node.children.begin(), node.children.end(), [&](std::size_t c) { return evaluate(c, row); });
    case Kind::Not: return !evaluate(node.children[0], row);
    case Kind::Compare: return compare(node, row);
    case Kind::Between:
      return (order(node, node.literals[0], row) >= 0 && order(node, node.literals[1], row) <= 0) != node.negated;
    case Kind::In:
      return std::any_of(node.literals.begin(), node.literals.end(),
                         [&](std::size_t literal) { return order(node, literal, row) == 0; }) != node.negated;
    case Kind::Like: return like(node, row);
    case Kind::Constant: return node.value;
  }
  return false;
}

bool Where::compare(const Node& node, ConstLine row) const {
  const int result = order(node, node.literals[0], row);
  switch (node.op) {
    case Op::Eq: return result == 0;
    case Op::Ne: return result != 0;
    case Op::Lt: return result < 0;
    case Op::Gt: return result > 0;
    case Op::Le: return result <= 0;
    case Op::Ge: return result >= 0;
  }
  return false;
}

// Trims the blanks that pad a stored value, as was done to the pattern; otherwise a pattern ending
// in a letter would miss shorter values.
bool Where::like(const Node& node, ConstLine row) const {
  const std::u16string value = dict_text(*node.field, row);
  return like_match(rtrim_blanks(value), node.pattern) != node.negated;
}

// The row's value against a literal: <0, 0 or >0.
int Where::order(const Node& node, std::size_t literal, ConstLine row) const {
  return compare_dict_values(*node.field, row, literal_row(literal));
}

// ---- the primary index ----

Where::KeyInterval Where::key_interval(const std::vector<const DictField*>& index) const {
  if (nodes_.empty()) return {};
  return interval_of(root_, index, {});
}

namespace {
constexpr std::size_t kMostIntervals = 1000;
}  // namespace

std::vector<Where::KeyInterval> Where::key_intervals(const std::vector<const DictField*>& index) const {
  if (nodes_.empty()) return {KeyInterval{}};
  return intervals_of(root_, index);
}

// An OR: the intervals of its parts; an AND: its interval cut into the
// pieces that a part with several intervals leaves; anything else: one.
std::vector<Where::KeyInterval> Where::intervals_of(std::size_t at, const std::vector<const DictField*>& index) const {
  const Node& node = nodes_[at];
  std::vector<KeyInterval> parts;
  if (node.kind == Kind::Or) {
    key_or(at, index);
    const auto keyed = keyed_ors_.find(at);
    if (keyed != keyed_ors_.end() && its_points(keyed->second)) return key_points(keyed->second, at);
    for (std::size_t child : node.children) {
      std::vector<KeyInterval> more = intervals_of(child, index);
      parts.insert(parts.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      if (parts.size() > kMostIntervals) return {interval_of(at, index, {})};
    }
  } else if (node.kind == Kind::And) {
    std::vector<std::vector<KeyInterval>> lists;
    bool several = false;
    for (std::size_t child : node.children) {
      lists.push_back(intervals_of(child, index));
      several = several || lists.back().size() > 1;
    }
    // One interval each: the AND's own, which equalities on the leading fields narrow further.
    if (!several) return {interval_of(at, index, {})};
    parts = {KeyInterval{}};
    for (const std::vector<KeyInterval>& theirs : lists) {
      std::vector<KeyInterval> pieces;
      for (const KeyInterval& mine : parts) {
        for (const KeyInterval& other : theirs) {
          KeyInterval piece = intersect(index, mine, other);
          if (!empty_interval(index, piece)) pieces.push_back(std::move(piece));
        }
        if (pieces.size() > kMostIntervals) return {interval_of(at, index, {})};
      }
      parts = std::move(pieces);
    }
  } else {
    return {interval_of(at, index, {})};
  }
  return merged(index, std::move(parts));
}

// The literals of the equalities of an AND on every index field; empty when it has none for one.
std::vector<std::size_t> Where::fixed_key(std::size_t at, const std::vector<const DictField*>& index) const {
  const Node& node = nodes_[at];
  if (node.kind != Kind::And) return {};
  std::vector<std::size_t> key;
  for (const DictField* field : index) {
    const auto equality = std::find_if(node.children.begin(), node.children.end(), [&](std::size_t c) {
      const Node& child = nodes_[c];
      return child.kind == Kind::Compare && child.op == Op::Eq && child.field == field;
    });
    if (equality == node.children.end()) return {};
    key.push_back(nodes_[*equality].literals[0]);
  }
  return key;
}

// The keys a part of an OR picks its rows by: its own, when it fixes every
// index field by an equality; or, for an AND with one OR of such parts (a
// comparison shared by the rows of several keys), theirs. False for a part
// that can select rows of other keys.
bool Where::part_keys(std::size_t part, const std::vector<const DictField*>& index,
                      std::vector<std::vector<std::size_t>>& keys, std::vector<std::size_t>& fixing) const {
  std::vector<std::size_t> key = fixed_key(part, index);
  if (!key.empty()) {
    keys.push_back(std::move(key));
    fixing.push_back(part);
    return true;
  }
  const Node& node = nodes_[part];
  if (node.kind != Kind::And) return false;
  const auto is_or = [&](std::size_t c) { return nodes_[c].kind == Kind::Or; };
  if (std::count_if(node.children.begin(), node.children.end(), is_or) != 1) return false;
  const Node& inner = nodes_[*std::find_if(node.children.begin(), node.children.end(), is_or)];
  for (std::size_t c : inner.children) {
    key = fixed_key(c, index);
    if (key.empty()) return false;
    keys.push_back(std::move(key));
    fixing.push_back(c);
  }
  return true;
}

void Where::key_or(std::size_t at, const std::vector<const DictField*>& index) const {
  constexpr std::size_t kFewest = 8;  // fewer parts are checked one after the other
  const Node& node = nodes_[at];
  if (index.empty() || node.children.size() < kFewest || keyed_ors_.count(at) != 0) return;
  KeyedOr keyed{index, {}, {}, {}};
  std::vector<std::size_t> order;
  std::vector<std::size_t> part_of;  // of each key
  std::vector<std::size_t> fixing;   // the AND that fixes each key
  for (std::size_t child : node.children) {
    if (!part_keys(child, index, keyed.keys, fixing)) return;
    part_of.resize(keyed.keys.size(), child);
  }
  for (std::size_t k = 0; k < keyed.keys.size(); ++k) order.push_back(k);
  const auto key_order = [&](const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
    for (std::size_t i = 0; i < index.size(); ++i) {
      const int c = compare_dict_values(*index[i], literal_row(a[i]), literal_row(b[i]));
      if (c != 0) return c < 0;
    }
    return false;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key_order(keyed.keys[a], keyed.keys[b]); });
  std::vector<std::vector<std::size_t>> keys;
  for (std::size_t i : order) {
    keyed.parts.push_back(part_of[i]);
    keyed.fixing.push_back(fixing[i]);
    keys.push_back(std::move(keyed.keys[i]));
  }
  keyed.keys = std::move(keys);
  keyed_ors_.emplace(at, std::move(keyed));
}

// The intervals of an OR of rows picked by their keys, from its keys in
// order, when its_points(): each key's, exact when the AND that fixes it
// holds nothing but its equalities and the part nothing else that narrows
// (whatever else they hold looks at the rows of that key only); the parts
// of one key joined. The same as intervals_of finds part by part.
std::vector<Where::KeyInterval> Where::key_points(const KeyedOr& keyed, std::size_t at) const {
  if (keyed.parts.size() > kMostIntervals) return {interval_of(at, keyed.index, {})};
  std::vector<KeyInterval> out;
  out.reserve(keyed.parts.size());
  const std::vector<std::size_t>* last = nullptr;
  for (std::size_t p = 0; p < keyed.parts.size(); ++p) {
    const std::vector<std::size_t>& key = keyed.keys[p];
    bool exact = nodes_[keyed.fixing[p]].children.size() == keyed.index.size();
    if (keyed.parts[p] != keyed.fixing[p]) {
      for (std::size_t c : nodes_[keyed.parts[p]].children) {
        if (nodes_[c].kind != Kind::Or) exact = exact && interval_of(c, keyed.index, {}).exact;
      }
    }
    if (last != nullptr && same_key(keyed, *last, key)) {
      out.back().exact = out.back().exact && exact;
      continue;
    }
    out.push_back({{key, false}, {key, true}, exact});
    last = &key;
  }
  return out;
}

// Whether each key's interval is its own: the ANDs that fix the keys hold no
// AND or OR, and what a part ANDs with an OR of keys is no AND or OR either
// and bounds no index field.
bool Where::its_points(const KeyedOr& keyed) const {
  const auto flat = [&](std::size_t node) {
    const std::vector<std::size_t>& children = nodes_[node].children;
    return std::none_of(children.begin(), children.end(),
                        [&](std::size_t c) { return nodes_[c].kind == Kind::And || nodes_[c].kind == Kind::Or; });
  };
  for (std::size_t p = 0; p < keyed.parts.size(); ++p) {
    if (!flat(keyed.fixing[p])) return false;
    if (keyed.parts[p] == keyed.fixing[p] || (p > 0 && keyed.parts[p] == keyed.parts[p - 1])) continue;
    for (std::size_t c : nodes_[keyed.parts[p]].children) {
      if (nodes_[c].kind == Kind::Or) continue;
      if (nodes_[c].kind == Kind::And) return false;
      const KeyInterval others = interval_of(c, keyed.index, {});
      if (others.bounded() || others.lower.above || !others.upper.above) return false;
    }
  }
  return true;
}

bool Where::same_key(const KeyedOr& keyed, const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) const {
  for (std::size_t i = 0; i < keyed.index.size(); ++i) {
    if (compare_dict_values(*keyed.index[i], literal_row(a[i]), literal_row(b[i])) != 0) return false;
  }
  return true;
}

// The part's key against the row's: <0, 0 or >0.
int Where::compare_key(const KeyedOr& keyed, const std::vector<std::size_t>& key, ConstLine row) const {
  for (std::size_t i = 0; i < keyed.index.size(); ++i) {
    const int c = compare_dict_values(*keyed.index[i], literal_row(key[i]), row);
    if (c != 0) return c;
  }
  return 0;
}

bool Where::keyed_match(const KeyedOr& keyed, ConstLine row) const {
  std::size_t low = 0;
  std::size_t high = keyed.parts.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (compare_key(keyed, keyed.keys[middle], row) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  for (std::size_t p = low; p < keyed.parts.size() && compare_key(keyed, keyed.keys[p], row) == 0; ++p) {
    if (evaluate(keyed.parts[p], row)) return true;
  }
  return false;
}

// In key order, empty ones dropped, those that overlap or touch joined.
std::vector<Where::KeyInterval> Where::merged(const std::vector<const DictField*>& index,
                                              std::vector<KeyInterval> parts) const {
  parts.erase(
      std::remove_if(parts.begin(), parts.end(), [&](const KeyInterval& part) { return empty_interval(index, part); }),
      parts.end());
  // Parts of an OR of keys come in key order already.
  const auto below = [&](const KeyInterval& a, const KeyInterval& b) {
    return compare_bounds(index, a.lower, b.lower) < 0;
  };
  if (!std::is_sorted(parts.begin(), parts.end(), below)) std::sort(parts.begin(), parts.end(), below);
  std::vector<KeyInterval> out;
  for (KeyInterval& part : parts) {
    if (!out.empty() && compare_bounds(index, part.lower, out.back().upper) <= 0) {
      out.back() = hull(index, std::move(out.back()), part);
    } else {
      out.push_back(std::move(part));
    }
  }
  return out;
}

int Where::compare_row(const std::vector<const DictField*>& index, ConstLine row, const KeyBound& bound) const {
  for (std::size_t i = 0; i < bound.literals.size(); ++i) {
    const int order = compare_dict_values(*index[i], row, literal_row(bound.literals[i]));
    if (order != 0) return order;
  }
  return bound.above ? -1 : 1;
}

int Where::compare_bounds(const std::vector<const DictField*>& index, const KeyBound& a, const KeyBound& b) const {
  const std::size_t common = std::min(a.literals.size(), b.literals.size());
  for (std::size_t i = 0; i < common; ++i) {
    const int order = compare_dict_values(*index[i], literal_row(a.literals[i]), literal_row(b.literals[i]));
    if (order != 0) return order;
  }
  if (a.literals.size() == b.literals.size()) return a.above == b.above ? 0 : (a.above ? 1 : -1);
  // The shorter bound lies below or above every key that continues it.
  if (a.literals.size() < b.literals.size()) return a.above ? 1 : -1;
  return b.above ? -1 : 1;
}

bool Where::empty_interval(const std::vector<const DictField*>& index, const KeyInterval& interval) const {
  return compare_bounds(index, interval.lower, interval.upper) >= 0;
}

Where::KeyInterval Where::intersect(const std::vector<const DictField*>& index, KeyInterval a,
                                    const KeyInterval& b) const {
  // An open one (a condition on no index field) narrows nothing.
  if (!b.bounded() && !b.lower.above && b.upper.above) {
    a.exact = a.exact && b.exact;
    return a;
  }
  if (compare_bounds(index, b.lower, a.lower) > 0) a.lower = b.lower;
  if (compare_bounds(index, b.upper, a.upper) < 0) a.upper = b.upper;
  a.exact = a.exact && b.exact;
  return a;
}

// The interval around both; exact when both are and nothing lies between them.
Where::KeyInterval Where::hull(const std::vector<const DictField*>& index, KeyInterval a, const KeyInterval& b) const {
  if (empty_interval(index, b)) return a;
  if (empty_interval(index, a)) return b;
  const bool joined = compare_bounds(index, a.lower, b.upper) <= 0 && compare_bounds(index, b.lower, a.upper) <= 0;
  if (compare_bounds(index, b.lower, a.lower) < 0) a.lower = b.lower;
  if (compare_bounds(index, b.upper, a.upper) > 0) a.upper = b.upper;
  a.exact = a.exact && b.exact && joined;
  return a;
}

// The rows that the node lets through among those whose first index fields
// equal `prefix` (the caller sees to that).
Where::KeyInterval Where::interval_of(std::size_t at, const std::vector<const DictField*>& index,
                                      const std::vector<std::size_t>& prefix) const {
  const Node& node = nodes_[at];
  const KeyBound below{prefix, false};
  const KeyBound above{prefix, true};
  const KeyInterval open{below, above, false};
  const auto bound = [&](std::size_t literal, bool past) {
    KeyBound out{prefix, past};
    out.literals.push_back(literal);
    return out;
  };
  const bool on_next = prefix.size() < index.size() && node.field == index[prefix.size()] && !node.negated;
  switch (node.kind) {
    case Kind::Compare: {
      if (!on_next) return open;
      const std::size_t literal = node.literals[0];
      switch (node.op) {
        case Op::Eq: return {bound(literal, false), bound(literal, true), true};
        case Op::Gt: return {bound(literal, true), above, true};
        case Op::Ge: return {bound(literal, false), above, true};
        case Op::Lt: return {below, bound(literal, false), true};
        case Op::Le: return {below, bound(literal, true), true};
        case Op::Ne: return open;
      }
      return open;
    }
    case Kind::Between:
      if (!on_next) return open;
      return {bound(node.literals[0], false), bound(node.literals[1], true), true};
    case Kind::In: {
      if (!on_next) return open;
      KeyInterval out{above, below, true};  // empty
      for (std::size_t literal : node.literals) {
        out = hull(index, out, {bound(literal, false), bound(literal, true), true});
      }
      return out;
    }
    case Kind::Or: {
      KeyInterval out{above, below, true};
      for (std::size_t child : node.children) out = hull(index, out, interval_of(child, index, prefix));
      return out;
    }
    case Kind::And: return and_interval(node, index, prefix);
    default: return open;
  }
}

// Equalities on the next index fields fix a longer prefix, within which the
// other parts of the AND narrow the interval further.
Where::KeyInterval Where::and_interval(const Node& node, const std::vector<const DictField*>& index,
                                       const std::vector<std::size_t>& prefix) const {
  std::vector<std::size_t> fixed = prefix;
  std::vector<bool> used(node.children.size(), false);
  for (bool grew = true; grew && fixed.size() < index.size();) {
    grew = false;
    for (std::size_t c = 0; c < node.children.size() && !grew; ++c) {
      const Node& child = nodes_[node.children[c]];
      if (!used[c] && child.kind == Kind::Compare && child.op == Op::Eq && child.field == index[fixed.size()]) {
        fixed.push_back(child.literals[0]);
        used[c] = grew = true;
      }
    }
  }
  KeyInterval out{{fixed, false}, {fixed, true}, true};
  for (std::size_t c = 0; c < node.children.size(); ++c) {
    if (!used[c]) out = intersect(index, out, interval_of(node.children[c], index, fixed));
  }
  return out;
}

}  // namespace rfcsim
