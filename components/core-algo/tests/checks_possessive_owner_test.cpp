#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core-algo/checks/possessive_owner.hpp"

namespace bv::core_algo {
namespace {

TEST(ChecksPossessiveOwner, Table) {
  struct Case {
    const char* question;
    const char* sentence;
    const char* passage;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"What is Atlas's launch date?", "The launch date is May 4.", "Orion ships in May.", "Atlas"},
      {"  What is Atlas\xE2\x80\x99s launch date?  ", "The Launch Date is May 4.", "Orion ships.", "Atlas"},
      {"Who is Acme Corp's lead?", "Their lead is Sam.", "Sam leads Orion.", "Acme Corp"},
      {"What is Atlas's launch date?", "The launch date is May 4.", "Atlas ships in May.", std::nullopt},
      {"What is Atlas's launch date?", "The release is May 4.", "Orion ships in May.", std::nullopt},
      {"What is It's price?", "The price is 5.", "Nothing here.", std::nullopt},
      {"What is the launch date?", "The launch date is May 4.", "Orion ships.", std::nullopt},
      {"What is Atlas's launch date", "The launch date is May 4.", "Orion ships.", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(possessive_owner_absent(c.question, c.sentence, c.passage), c.want) << c.question;
}

}  // namespace
}  // namespace bv::core_algo
