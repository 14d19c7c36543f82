#include "table/key_domain.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sap_rfc {
namespace {

std::u16string u16(const std::string& ascii) {
  return {ascii.begin(), ascii.end()};
}

std::string ascii(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// One field: two values seen, how far apart the model puts them, the key one
// step after the smaller, and a position past the field's values.
struct FieldCase {
  const char* name;
  KeyField field;
  std::string low;
  std::string high;
  long double distance;
  std::string after_low;
  long double beyond;  // from the smaller value's position: no key there
};

KeyField digits(std::size_t count, KeyCalendar calendar = KeyCalendar::None) {
  KeyField field{"F", KeyKind::Text, 0, count};
  field.calendar = calendar;
  return field;
}

KeyField number(unsigned decimals, long double lowest, long double highest) {
  KeyField field{"F", KeyKind::Number, decimals};
  field.lowest = lowest;
  field.highest = highest;
  return field;
}

class FieldPositions : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldPositions, MeasureTheDomainAndGoBack) {
  const FieldCase& c = GetParam();
  const KeyOrder order({c.field});
  KeyDomain domain(order);
  const Key low = order.key({u16(c.low)});
  const Key high = order.key({u16(c.high)});
  domain.see(low);
  domain.see(high);
  const std::optional<long double> at_low = domain.position(low);
  const std::optional<long double> at_high = domain.position(high);
  ASSERT_TRUE(at_low && at_high);
  EXPECT_EQ(*at_high - *at_low, c.distance);
  // Each value seen is where its position leads back, and the next position is the next value.
  EXPECT_EQ(ascii(domain.key_at(*at_low)->values[0]), c.low);
  EXPECT_EQ(ascii(domain.key_at(*at_high)->values[0]), c.high);
  const std::optional<Key> next = domain.key_at(*at_low + 1);
  ASSERT_TRUE(next);
  EXPECT_EQ(ascii(next->values[0]), c.after_low);
  EXPECT_FALSE(domain.key_at(*at_low + c.beyond)) << "a key beyond the field";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FieldPositions,
    ::testing::Values(
        FieldCase{"numc", digits(4), "0005", "0123", 118, "0006", 9995},
        // 2000 is a leap year: January's 31 days and February's 29.
        FieldCase{"dats_by_calendar_days", digits(8, KeyCalendar::Date), "20000101", "20000301", 60, "20000102",
                  3000000},
        FieldCase{"dats_across_a_month", digits(8, KeyCalendar::Date), "19991231", "20000228", 59, "20000101", 3000000},
        FieldCase{"tims_by_seconds", digits(6, KeyCalendar::Time), "000059", "010000", 3541, "000100", 86341},
        FieldCase{"int4_by_value", number(0, -2147483648.0L, 2147483647.0L), "-3", "5", 8, "-2", 2147483651.0L},
        FieldCase{"curr_scaled_by_its_decimals", number(2, -1e15L, 1e15L), "1.50", "2.25", 75, "1.51", 2e15L},
        // Units after the shared prefix, in base of the units seen there (C to Z).
        FieldCase{"char_after_its_prefix", {"F", KeyKind::Text, 0}, "ABC", "ABZ", 23, "ABD", 24},
        FieldCase{"char_of_digits_as_a_number", {"F", KeyKind::Text, 0}, "000100", "000999", 899, "000101", 9900},
        // A RAW prefix by its hex digits after the shared ones: D, E and F.
        FieldCase{"raw_prefix_by_hex_digits",
                  {"F", KeyKind::Text, 0, 0, 32},
                  "00112233AABBCCDD",
                  "00112233AABBCCFF",
                  8,
                  "00112233AABBCCDE",
                  9}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

// An invalid date counts by its month and day taken into their ranges, so
// that positions keep the key's order; a blank NUMC has no position.
TEST(KeyDomain, InvalidDatesKeepTheirPlaceAndValuesThatAreNoneHaveNone) {
  const KeyOrder dates({digits(8, KeyCalendar::Date)});
  KeyDomain domain(dates);
  domain.see(dates.key({u"20001201"}));
  domain.see(dates.key({u"20010101"}));
  const std::optional<long double> december = domain.position(dates.key({u"20001201"}));
  const std::optional<long double> bad_month = domain.position(dates.key({u"20001340"}));
  ASSERT_TRUE(december && bad_month);
  EXPECT_EQ(*bad_month - *december, 30) << "2000-13-40 as 2000-12-31";
  const KeyOrder numc({digits(4)});
  KeyDomain blank(numc);
  blank.see(numc.key({u"0001"}));
  EXPECT_FALSE(blank.position(numc.key({u""})));
}

// A text whose values seen span units that are no characters (surrogates
// between 'a' and U+E000) has no key where such a unit would stand.
TEST(KeyDomain, NoKeyWhereATextUnitWouldBeNoCharacter) {
  const KeyOrder order({{"F", KeyKind::Text, 0}});
  KeyDomain domain(order);
  domain.see(order.key({u"a"}));
  domain.see(order.key({u"\uE000"}));
  const std::optional<long double> low = domain.position(order.key({u"a"}));
  ASSERT_TRUE(low);
  EXPECT_TRUE(domain.key_at(*low + 1));
  EXPECT_FALSE(domain.key_at(*low + (0xD800 - u'a')));
  // A number field whose range is not known goes no further than the values seen.
  const KeyOrder numbers({{"N", KeyKind::Number, 0}});
  KeyDomain unknown(numbers);
  unknown.see(numbers.key({u"10"}));
  unknown.see(numbers.key({u"20"}));
  EXPECT_TRUE(unknown.key_at(10));
  EXPECT_FALSE(unknown.key_at(11));
}

// A flight's key: CARRID (one value), CONNID NUMC 4, FLDATE; row n has
// CONNID n div 36,500 and FLDATE 2000-01-01 + n mod 36,500 days, as the
// stand-in generates them.
class FlightKeys : public ::testing::Test {
 protected:
  FlightKeys() : order({{"CARRID", KeyKind::Text, 0}, digits(4), digits(8, KeyCalendar::Date)}), domain(order) {}

  Key row(long long n) const {
    const long long day = n % 36500;
    // 2000-01-01 is day 10,957 after 1970-01-01.
    const long long days = 10957 + day + 719468;
    const long long era = days / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    const std::string date = std::to_string(y * 10000 + m * 100 + d);
    std::string connid = std::to_string(n / 36500);
    connid.insert(0, 4 - connid.size(), '0');
    return order.key({u"AA", u16(connid), u16(date)});
  }

  KeyOrder order;
  KeyDomain domain;
};

TEST_F(FlightKeys, APositionIsTheRowNumberAndLeadsBackToTheKey) {
  // A run of the first 50,001 rows: CONNID 0 and 1, FLDATE's whole span.
  KeySample run;
  for (long long n = 0; n <= 50000; ++n) {
    const Key key = row(n);
    std::vector<std::u16string_view> values(key.values.begin(), key.values.end());
    run.append(values.data(), values.size());
  }
  domain.see(run);
  const long double origin = *domain.position(row(0));
  for (long long n : {1LL, 36499LL, 36500LL, 50000LL, 123456LL, 999999LL}) {
    const std::optional<long double> at = domain.position(row(n));
    ASSERT_TRUE(at) << n;
    EXPECT_EQ(*at - origin, n);
    const std::optional<Key> back = domain.key_at(*at);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(back->order, row(n).order) << n;
  }
  // Another carrier than the one seen: the leading field cannot reach it.
  EXPECT_FALSE(domain.position(order.key({u"LH", u"0001", u"20000101"})));
  // The run's density guesses the cut exactly.
  domain.measure(row(0), row(50000), 50000);
  const std::optional<Key> cut = domain.cut_after(row(50000), 40000);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->order, row(90000).order);
  // Nothing measured: no guess.
  KeyDomain unmeasured(order);
  unmeasured.see(run);
  EXPECT_FALSE(unmeasured.cut_after(row(50000), 40000));
}

// A run within one CONNID makes FLDATE the leading field; a guess past its
// last date goes on at the next CONNID's first date seen. A leading field
// that is the key's first has nothing to carry into.
TEST_F(FlightKeys, ACarryGoesOnAtTheNextValueOfTheFieldBefore) {
  domain.see(row(100));
  domain.see(row(10000));
  EXPECT_EQ(domain.position(row(10000)).value() - domain.position(row(100)).value(), 9900);
  const std::optional<Key> next = domain.carry(row(30000));
  ASSERT_TRUE(next);
  EXPECT_EQ(ascii(next->values[1]) + "/" + ascii(next->values[2]), "0001/" + ascii(row(100).values[2]));
  const KeyOrder single({digits(4)});
  KeyDomain alone(single);
  alone.see(single.key({u"0001"}));
  alone.see(single.key({u"0009"}));
  EXPECT_FALSE(alone.carry(single.key({u"0005"})));
}

}  // namespace
}  // namespace sap_rfc
