#include "table/cut_values.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "sdk/utils.h"
#include "table/option_lines.h"
#include "table/reader_function.h"

namespace sap_rfc {

namespace {

bool is_packed(const std::string& t) {
  return t == "DEC" || t == "CURR" || t == "QUAN";
}

Int128 ten_to(std::size_t power) {
  Int128 out = 1;
  for (std::size_t i = 0; i < power; ++i) out *= 10;
  return out;
}

// The largest magnitude of a value of the field, of a negative one or of a
// positive one, in units of its last decimal place; 0 when it has none of that sign.
Int128 largest(const DictionaryField& field, bool negative) {
  const std::string& t = field.datatype;
  if (is_packed(t)) return ten_to(field.leng) - 1;
  if (t == "INT1") return negative ? 0 : 255;
  if (t == "INT2") return negative ? 32768 : 32767;
  if (t == "INT4") return negative ? Int128{2147483648LL} : Int128{2147483647LL};
  const Int128 int8 = Int128{1} << 63;
  return negative ? int8 : int8 - 1;
}

// A number as Open SQL reads it, quoted, onto `out`: the sign first, a
// point before the decimals. Written digit by digit from the last, in 64
// bits once the rest fits them (every integer type's and most amounts' do).
void append_number_literal(std::string& out, Int128 value, unsigned decimals) {
  __extension__ using Unsigned = unsigned __int128;
  Unsigned magnitude = value < 0 ? Unsigned(0) - static_cast<Unsigned>(value) : static_cast<Unsigned>(value);
  char digits[48];  // from the last: at most 39 digits, and zeros up to the point
  std::size_t n = 0;
  for (; magnitude > UINT64_MAX; magnitude /= 10)
    digits[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
  for (auto rest = static_cast<std::uint64_t>(magnitude); (rest > 0 || n <= decimals) && n < sizeof digits;
       rest /= 10) {
    digits[n++] = static_cast<char>('0' + static_cast<int>(rest % 10));
  }
  out += '\'';
  if (value < 0) out += '-';
  for (std::size_t i = n; i-- > 0;) {
    if (decimals > 0 && i + 1 == decimals) out += '.';
    out += digits[i];
  }
  out += '\'';
}

std::string number_literal(Int128 value, unsigned decimals) {
  std::string out;
  append_number_literal(out, value, decimals);
  return out;
}

std::string utf8_of(std::u16string_view text) {
  return utils::fromSAPUC(utils::sapuc(std::u16string(text)));
}

// A key value as a literal: a number by its value, a text quoted, its quotes
// doubled, a blank one as a blank. Empty for a number that is none.
std::string key_literal(const KeyField& field, const std::u16string& value) {
  if (field.kind == KeyKind::Number) {
    Int128 number = 0;
    if (parse_decimal(value, 38, field.decimals, number) != Parsed::Value) return {};
    return number_literal(number, field.decimals);
  }
  std::string out = "'";
  for (char c : utf8_of(value.empty() ? u" " : value)) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// A value's units in a line, without the blanks that pad it on the right.
std::u16string_view value_in(const SAP_UC* line, std::size_t width, const Placement& placement) {
  const std::size_t begin = std::min<std::size_t>(placement.offset, width);
  std::size_t end = std::min<std::size_t>(begin + placement.length, width);
  while (end > begin && line[end - 1] == SAP_UC(' ')) --end;
  return {reinterpret_cast<const char16_t*>(line) + begin, end - begin};
}

}  // namespace

bool may_arrive_cut(const DictionaryField& field) {
  const std::string& t = field.datatype;
  return is_packed(t) || t == "INT1" || t == "INT2" || t == "INT4" || t == "INT8";
}

// `*` and then the last places of the number as ABAP writes it: digits, the
// point unless it was lost too, and the sign last when negative.
std::optional<CutNumber> cut_number(std::u16string_view text, const DictionaryField& field) {
  if (!may_arrive_cut(field) || !is_overflow(text)) return std::nullopt;
  std::u16string_view rest = without_leading_blanks(text).substr(1);
  while (!rest.empty() && rest.back() == u' ') rest.remove_suffix(1);
  CutNumber cut;
  if (!rest.empty() && rest.back() == u'-') {
    cut.negative = true;
    rest.remove_suffix(1);
  }
  std::size_t digits = 0;
  std::size_t after_point = 0;
  bool point = false;
  for (char16_t c : rest) {
    if (c == u'.' && !point) {
      point = true;
      continue;
    }
    if (c < u'0' || c > u'9') return std::nullopt;
    cut.tail = cut.tail * 10 + (c - u'0');
    ++digits;
    after_point += point ? 1 : 0;
  }
  // With its point, the tail holds every decimal; without, only decimals.
  if (point ? after_point != field.decimals : digits > field.decimals && field.decimals > 0) return std::nullopt;
  if (digits > 38) return std::nullopt;
  cut.weight = ten_to(digits);
  const Int128 most = largest(field, cut.negative);
  cut.most = most < cut.tail ? 0 : (most - cut.tail) / cut.weight;
  return cut;
}

std::optional<Int128> CutGuesses::guess(std::size_t index, const CutNumber& cut) const {
  const Kind kind{index, cut.negative, cut.weight};
  for (const Known& known : parts) {
    if (known.kind == kind && known.part <= cut.most && known.hits * 8 >= known.tries) return known.part;
  }
  return std::nullopt;
}

void CutGuesses::found(std::size_t index, const CutNumber& cut, Int128 part) {
  constexpr std::size_t kMemory = 256;  // the counts halve then, so that they follow the table
  const Kind kind{index, cut.negative, cut.weight};
  for (Known& known : parts) {
    if (!(known.kind == kind)) continue;
    if (known.tries == kMemory) {
      known.tries /= 2;
      known.hits /= 2;
    }
    ++known.tries;
    known.hits += known.part == part ? 1 : 0;
    known.part = part;
    return;
  }
  parts.push_back({kind, part, 0, 0});
}

namespace {

// A value among a batch's: its row's key text and the field's index.
std::u16string value_id(const std::u16string& key_text, std::size_t index) {
  std::u16string out;
  out.reserve(key_text.size() + 8);
  out.append(key_text);
  out.push_back(u'\x02');
  do {
    out.push_back(static_cast<char16_t>(u'0' + index % 10));
    index /= 10;
  } while (index > 0);
  return out;
}

}  // namespace

CutSearch::CutSearch(const KeyOrder& key, CutGuesses* guesses) : key(key), guesses(guesses) {}

std::u16string CutSearch::key_text(const std::vector<std::u16string_view>& values) {
  std::u16string out;
  for (std::u16string_view value : values) {
    out.append(value);
    out.push_back(u'\x01');
  }
  return out;
}

void CutSearch::add(const std::vector<std::u16string_view>& key_values, const DictionaryField& field, std::size_t index,
                    std::u16string_view text) {
  Value value;
  value.key.assign(key_values.begin(), key_values.end());
  value.key_text = key_text(key_values);
  value.field = field.name;
  value.decimals = field.decimals;
  value.index = index;
  std::u16string id = value_id(value.key_text, index);
  if (by_value.count(id) != 0) return;
  const std::optional<CutNumber> cut = cut_number(text, field);
  if (!cut || cut->most < 1) {
    value.step = Step::Done;
    value.result.why = "no value of " + field.type_text() + " ends in the places that arrived";
  } else {
    value.cut = *cut;
    value.high = cut->most;
    std::vector<std::u16string> texts(value.key.begin(), value.key.end());
    if (!key.can_bound(key.key(std::move(texts)))) {
      value.step = Step::Done;
      value.result.why = "its row's key has no literal that selects it in OPTIONS";
    } else {
      value.key_condition = key_condition(value.key);
      // With one part possible the check is the whole search: no guess.
      const std::optional<Int128> guess = guesses && cut->most > 1 ? guesses->guess(index, *cut) : std::nullopt;
      if (guess) {
        value.guess = *guess;
        value.step = Step::Guessing;
      }
    }
  }
  if (value.step == Step::Searching) settle(value);
  by_value.emplace(std::move(id), values.size());
  values.push_back(std::move(value));
}

// Once one lost part is left, the value is checked with an equality.
void CutSearch::settle(Value& value) {
  if (value.step == Step::Searching && value.low == value.high) value.step = Step::Checking;
}

bool CutSearch::searching() const {
  return std::any_of(values.begin(), values.end(), [](const Value& v) { return v.step != Step::Done; });
}

std::vector<std::string> CutSearch::key_condition(const std::vector<std::u16string>& values) const {
  const std::vector<KeyField>& fields = key.fields();
  std::vector<std::string> out;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (f > 0) out.emplace_back("AND");
    out.push_back(fields[f].name + " = " + key_literal(fields[f], values[f]));
  }
  return out;
}

// Of two parts left, the upper one is asked for by an equality: a yes settles
// the value and its check at once, a no leaves the lower one to check.
bool CutSearch::last_two(const Value& value) {
  return value.step == Step::Searching && value.high - value.low == 1;
}

// The row by its key, and the field at the threshold: the middle of what is
// left (is the lost part at least that?), or the one value left (is it that?).
// A guess asks for one value in the same way.
CutSearch::Term CutSearch::term(const Value& value) const {
  const bool equal = value.step != Step::Searching || last_two(value);
  const Int128 part = value.step == Step::Guessing   ? value.guess
                      : value.step == Step::Checking ? value.low
                                                     : value.low + (value.high - value.low + 1) / 2;
  const Int128 magnitude = part * value.cut.weight + value.cut.tail;
  const Int128 signed_value = value.cut.negative ? -magnitude : magnitude;
  const char* op = equal ? " = " : (value.cut.negative ? " <= " : " >= ");
  Term out{&value.key_condition, {}};
  out.comparison.reserve(value.field.size() + 48);
  out.comparison.append(value.field).append(op);
  append_number_literal(out.comparison, signed_value, value.decimals);
  return out;
}

std::vector<std::vector<CutSearch::Term>> CutSearch::round(std::size_t max_terms) {
  // By key, so that each call's rows lie close together in the key's index;
  // sorted once, when the values are all added.
  if (by_key.size() != values.size()) {
    by_key.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) by_key[i] = i;
    std::stable_sort(by_key.begin(), by_key.end(),
                     [&](std::size_t a, std::size_t b) { return values[a].key_text < values[b].key_text; });
  }
  std::vector<std::size_t> open;
  open.reserve(values.size());
  for (std::size_t i : by_key) {
    if (values[i].step != Step::Done) open.push_back(i);
  }
  // The n-th open value of a row goes into the n-th set of calls.
  std::vector<std::vector<std::size_t>> sets;
  for (std::size_t i = 0, repeat = 0; i < open.size(); ++i) {
    repeat = i > 0 && values[open[i]].key_text == values[open[i - 1]].key_text ? repeat + 1 : 0;
    if (sets.size() <= repeat) sets.emplace_back();
    sets[repeat].push_back(open[i]);
  }
  asked.clear();
  // A set in as few calls as `max_terms` allows, of about one size.
  std::vector<std::vector<Term>> calls;
  for (const std::vector<std::size_t>& set : sets) {
    const std::size_t per_call = std::max<std::size_t>(max_terms, 1);
    const std::size_t parts = (set.size() + per_call - 1) / per_call;
    for (std::size_t p = 0; p < parts; ++p) {
      asked.emplace_back();
      calls.emplace_back();
      for (std::size_t i = set.size() * p / parts; i < set.size() * (p + 1) / parts; ++i) {
        asked.back().push_back(set[i]);
        calls.back().push_back(term(values[set[i]]));
      }
    }
  }
  return calls;
}

void CutSearch::answer(const std::vector<std::vector<std::u16string>>& matched) {
  if (matched.size() != asked.size()) throw std::logic_error("read_table: a round of the search went unanswered");
  for (std::size_t c = 0; c < asked.size(); ++c) {
    std::vector<std::u16string> sorted = matched[c];
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i : asked[c]) {
      Value& value = values[i];
      const bool yes = std::binary_search(sorted.begin(), sorted.end(), value.key_text);
      if (value.step == Step::Guessing) {
        // A wrong guess says little: the search goes on over the whole range.
        if (yes) {
          found(value, value.guess, true);
        } else {
          value.step = Step::Searching;
          settle(value);
        }
        continue;
      }
      if (value.step == Step::Checking) {
        found(value, value.low, yes);
        continue;
      }
      if (last_two(value) && yes) {
        found(value, value.high, true);
        continue;
      }
      const Int128 middle = value.low + (value.high - value.low + 1) / 2;
      if (yes) {
        value.low = middle;
      } else {
        value.high = middle - 1;
      }
      settle(value);
    }
  }
  asked.clear();
  ++rounds_done;
}

void CutSearch::found(Value& value, Int128 part, bool yes) {
  value.step = Step::Done;
  value.result.found = yes;
  const Int128 magnitude = part * value.cut.weight + value.cut.tail;
  value.result.value = value.cut.negative ? -magnitude : magnitude;
  if (!yes) {
    value.result.why = "its row no longer holds it: the table changed while it was read";
  } else if (guesses != nullptr) {
    guesses->found(value.index, value.cut, part);
  }
}

const CutSearch::Result* CutSearch::result(const std::u16string& key_text, std::size_t index) const {
  const auto found = by_value.find(value_id(key_text, index));
  if (found == by_value.end() || values[found->second].step != Step::Done) return nullptr;
  return &values[found->second].result;
}

namespace {

// Characters in the SDK's units: a character outside the BMP takes two.
std::size_t units_of(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) units += (c & 0xC0) != 0x80 ? (c >= 0xF0 ? 2 : 1) : 0;
  return units;
}

// Pieces onto lines of at most 72 characters, a blank between two on a line;
// a piece longer than a line is cut at its tokens.
void append_pieces(std::vector<std::u16string>& lines, const std::vector<std::string_view>& pieces) {
  constexpr std::size_t kWidth = 72;
  std::string line;
  line.reserve(kWidth * 4);
  std::size_t units = 0;
  const auto flush = [&] {
    if (!line.empty()) lines.push_back(utils::to_u16string(line));
    line.clear();
    units = 0;
  };
  for (std::string_view piece : pieces) {
    const std::size_t size = units_of(piece);
    if (size > kWidth) {
      flush();
      for (const std::string& cut : option_lines(std::string(piece))) lines.push_back(utils::to_u16string(cut));
      continue;
    }
    if (units > 0 && units + 1 + size > kWidth) flush();
    if (units > 0) {
      line += ' ';
      ++units;
    }
    line += piece;
    units += size;
  }
  flush();
}

// The terms of a call by their comparison, in the order each first appears:
// the values that a round asks the same question share it.
std::vector<std::vector<const CutSearch::Term*>> by_comparison(const CutSearch::Term* terms, std::size_t count) {
  std::vector<std::vector<const CutSearch::Term*>> groups;
  std::unordered_map<std::string_view, std::size_t> group_of;
  for (const CutSearch::Term* term = terms; term != terms + count; ++term) {
    const auto [at, added] = group_of.emplace(term->comparison, groups.size());
    if (added) groups.emplace_back();
    groups[at->second].push_back(term);
  }
  return groups;
}

// A group's pieces: the comparison once, ANDed with the OR of its rows' keys.
// AND binds more strongly than OR, so a key needs no parentheses of its own.
void append_group(std::vector<std::string_view>& pieces, const std::vector<const CutSearch::Term*>& group) {
  pieces.emplace_back(group.front()->comparison);
  pieces.emplace_back("AND");
  if (group.size() > 1) pieces.emplace_back("(");
  for (std::size_t k = 0; k < group.size(); ++k) {
    if (k > 0) pieces.emplace_back("OR");
    pieces.insert(pieces.end(), group[k]->key->begin(), group[k]->key->end());
  }
  if (group.size() > 1) pieces.emplace_back(")");
}

// The OPTIONS lines of a call: ( where ) AND ( group OR group ... ). The
// batch's range is not repeated: every condition names a whole key of a row
// that the batch's call returned, which lies in that range.
std::vector<std::u16string> call_options(const TablePlan& plan, const CutSearch::Term* terms, std::size_t count) {
  std::vector<std::u16string> lines;
  if (!plan.where.empty()) {
    lines.push_back(u"(");
    lines.insert(lines.end(), plan.where.begin(), plan.where.end());
    lines.insert(lines.end(), {u")", u"AND"});
  }
  const std::vector<std::vector<const CutSearch::Term*>> groups = by_comparison(terms, count);
  std::vector<std::string_view> pieces{"("};
  pieces.reserve(count * (count == 0 ? 0 : terms[0].key->size() + 1) + 4 * groups.size() + 2);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g > 0) pieces.emplace_back("OR");
    append_group(pieces, groups[g]);
  }
  pieces.emplace_back(")");
  append_pieces(lines, pieces);
  return lines;
}

// The keys of the rows that one call selects: only the key fields are read.
std::vector<std::u16string> matched_keys(Quillfen::Session& session, const TablePlan& plan,
                                         std::vector<std::u16string> options) {
  FunctionCall call(session, plan.reader16);
  Request request{&plan.table16, {}, std::move(options), 0, 0};
  for (std::size_t k : plan.range_keys) request.fields.push_back(plan.fields[k].dict.name16);
  invoke_reader(call, request);
  const std::vector<Placement> returned = returned_placements(call.handle());
  std::vector<Placement> placements;
  std::size_t stride = 1;
  for (std::size_t k : plan.range_keys) {
    const std::string& name = plan.fields[k].dict.name;
    const auto found =
        std::find_if(returned.begin(), returned.end(), [&](const Placement& p) { return p.name == name; });
    if (found == returned.end()) throw std::runtime_error(plan.reader + " did not return field " + name);
    if (found->offset + found->length > plan.line_width) {
      throw std::runtime_error(plan.reader + " placed field " + name + " beyond its line");
    }
    placements.push_back(*found);
    stride = std::max<std::size_t>(stride, found->offset + found->length);
  }
  DataRows data(call.handle(), plan.data_field, stride, plan.line_width);
  std::vector<SAP_UC> line(stride);
  std::vector<std::u16string_view> key(placements.size());
  std::vector<std::u16string> out;
  out.reserve(data.size());
  for (std::size_t r = 0; r < data.size(); ++r) {
    data.read(r, line.data());
    for (std::size_t k = 0; k < placements.size(); ++k) key[k] = value_in(line.data(), stride, placements[k]);
    out.push_back(CutSearch::key_text(key));
  }
  return out;
}

}  // namespace

namespace {

// The keys of the rows that one call of a round selects. Its OPTIONS hold
// at most kCutLinesPerCall lines: longer ones go out as two calls of half
// its terms each, whose rows together are the call's (a row has one term in it).
std::vector<std::u16string> ask(Quillfen::Session& session, const TablePlan& plan, const CutSearch::Term* terms,
                                std::size_t count) {
  std::vector<std::u16string> lines = call_options(plan, terms, count);
  if (lines.size() <= kCutLinesPerCall || count < 2) return matched_keys(session, plan, std::move(lines));
  std::vector<std::u16string> out = ask(session, plan, terms, count / 2);
  std::vector<std::u16string> more = ask(session, plan, terms + count / 2, count - count / 2);
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return out;
}

}  // namespace

void recover_cut_values(Quillfen::Session& session, const TablePlan& plan, CutSearch& search) {
  while (search.searching()) {
    const std::vector<std::vector<CutSearch::Term>> calls = search.round(kCutTermsPerCall);
    std::vector<std::vector<std::u16string>> matched;
    for (const std::vector<CutSearch::Term>& terms : calls)
      matched.push_back(ask(session, plan, terms.data(), terms.size()));
    search.answer(matched);
  }
}

}  // namespace sap_rfc
