#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core-algo/checks/derived_values.hpp"

namespace bv::core_algo {

void PrintTo(const DerivedValue& v, std::ostream* os) {
  *os << v.text << "/" << static_cast<int>(v.kind.tag) << (v.kind.key.empty() ? "" : ":") << v.kind.key;
}

namespace {
namespace BV_UNITY_ID {

DerivedValue span_of(const char* t) { return {t, DerivedKind::year_span()}; }
DerivedValue count_of(const char* t) { return {t, DerivedKind::count()}; }
DerivedValue unit_of(const char* t, const char* key) { return {t, DerivedKind::unit(key)}; }
DerivedValue percent_of(const char* t) { return {t, DerivedKind::percent()}; }

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t sp = text.find(' ', i);
    if (sp == std::string_view::npos) sp = text.size();
    if (sp > i) out.push_back(text.substr(i, sp - i));
    i = sp + 1;
  }
  return out;
}

TEST(ChecksDerivedValues, UnitKeyAndPlainYear) {
  struct Case {
    const char* word;
    const char* key;
  };
  const Case keys[] = {{"Users", "user"}, {"hours,", "hour"}, {"classes", "classe"}, {"bus", "bus"},
                       {"yrs", "yrs"},    {"(kg)", "kg"},     {"boss", "bo"},        {"42", ""}};
  for (const Case& c : keys) EXPECT_EQ(unit_key(c.word), c.key) << c.word;
  for (const char* y : {"1950", "2021", "2100"}) EXPECT_TRUE(is_plain_year(y)) << y;
  for (const char* y : {"1949", "2101", "202", "20210", "20a1", ""}) EXPECT_FALSE(is_plain_year(y)) << y;
}

TEST(ChecksDerivedValues, Derive) {
  struct Case {
    std::string text;
    DerivedValues want;
  };
  const Case cases[] = {
      // Year spans.
      {"Worked there 2018 \xE2\x80\x93 2021.", {span_of("3")}},
      {"Worked there 2018-2021.", {span_of("3")}},
      {"2021 to 2018", {}},
      {"2019-2019", {}},
      {"2016 - 2018 - 2021", {span_of("2"), span_of("3")}},
      {"Jan 2019 to Mar 2021", {span_of("2")}},
      {"Jan 2020 \xE2\x80\x94 Dec 2020", {span_of("1")}},
      {"Jan 2020 \xE2\x80\x93 Nov 2020", {}},
      {"jan 2019 to mar 2021", {}},
      {"Jan 2019 \xE2\x80\x93 2021", {}},
      {"1949 - 1955", {}},
      {"2015 until 2020", {span_of("5")}},
      {"2015 To 2020", {}},
      // List runs.
      {"Steps:\n- one\n- two\n* three", {count_of("3")}},
      {"- one\n- two", {}},
      {"1. a\r\n2. b\r\n3) c\r\n", {count_of("3")}},
      {"100. a\n101. b\n102. c", {}},
      {"- one\n-two\n- three\n- four", {}},
      {"- one\n- \n- three\n- four", {}},
      {"\xE2\x80\xA2 a\n\xE2\x80\xA2 b\n\xE2\x80\xA2 c\n\xE2\x80\xA2 d\n\nnext", {count_of("4")}},
      {"- a\n- b\n\n- c\n- d", {}},
      // Inline lists.
      {"red, green, blue", {count_of("3")}},
      {"red, green", {}},
      {"red, , blue", {}},
      {"Skills: design, testing, hiring and sales.", {count_of("4")}},
      {"Visited Berlin, Paris, and Rome.", {count_of("3")}},
      {"We met in Berlin, Paris, and Rome.", {}},
      {"design, testing and sales", {}},
      {"tea, coffee, or juice? yes", {count_of("3")}},
      // Quantities.
      {"It grew from 1,200 users to 1,800 users.", {unit_of("3000", "user"), percent_of("50")}},
      {"20 users \xE2\x80\xA6 30 users", {unit_of("50", "user"), percent_of("50")}},
      {"40 users \xE2\x80\xA6 30 users", {unit_of("70", "user"), percent_of("25")}},
      {"5 people and 7 people", {unit_of("12", "people"), percent_of("40")}},
      {"5 of them and 7 of them", {}},
      {"Costs rose 10% and then 5%", {percent_of("15")}},
      {"up 10 % and 20 %", {percent_of("30")}},
      {"3.5 hours and 1.5 hours", {unit_of("5", "hour"), percent_of("57")}},
      {"0.3 kg and 0.4 kg", {percent_of("33")}},
      {"The year 2020 and the year 2021", {}},
      {"0 users and 5 users", {unit_of("5", "user")}},
      {"5 users, then 5 users", {unit_of("10", "user")}},  // no change of 0
      {"5 users joined and 7 users", {}},  // a later unit word replaces "users"
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(derive_values(c.text), c.want) << c.text;
}

TEST(ChecksDerivedValues, QuantityCap) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "1 apple ";
  text += "1000 apple";  // the 201st quantity is never read
  DerivedValues got = derive_values(text);
  EXPECT_TRUE(got.contains(unit_of("200", "apple")));
  EXPECT_FALSE(got.contains(unit_of("1200", "apple")));
}

TEST(ChecksDerivedValues, Collect) {
  std::vector<std::string_view> texts = {"2018 - 2021", "red, green, blue", "2019 - 2022"};
  EXPECT_EQ(collect_derived_values(texts), (DerivedValues{span_of("3"), count_of("3")}));
  EXPECT_TRUE(collect_derived_values({}).empty());
}

TEST(ChecksDerivedValues, Supports) {
  struct Case {
    DerivedValue value;
    const char* answer;
    std::size_t at;
    bool want;
  };
  const Case cases[] = {
      {span_of("3"), "for 3 years", 1, true},
      {span_of("3"), "for 3 yrs", 1, true},
      {span_of("3"), "a 3-year plan", 1, true},
      {span_of("3"), "3 people", 0, false},
      {count_of("3"), "3 people", 0, true},
      {unit_of("3000", "user"), "3,000 users joined", 0, true},
      {unit_of("3000", "user"), "3000 new users", 0, true},
      {unit_of("3000", "user"), "3000 very new users", 0, false},  // only two pieces are read
      {percent_of("50"), "grew 50%", 1, true},
      {percent_of("50"), "grew 50 %", 1, true},
      {percent_of("50"), "grew 50 percent", 1, true},
      {percent_of("50"), "grew 50 per cent", 1, true},
      {percent_of("50"), "grew 50 users", 1, false},
      {percent_of("50"), "grew by 50", 2, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> words = words_of(c.answer);
    EXPECT_EQ(derived_value_supports(c.value, words, c.at), c.want) << c.answer;
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
