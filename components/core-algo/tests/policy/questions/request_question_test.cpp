#include <gtest/gtest.h>

#include <string_view>

#include "core-algo/policy/questions/request_question.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

struct RequestCase {
  std::string_view text;
  bool flagged;
};

// Statements, answer fragments and topic moves are flagged; anything asked
// of the listener, and every text with a question mark, is not.
TEST(QuestionsRequest, FlagsWhatIsNoQuestionToTheListener) {
  const RequestCase cases[] = {
      {"the project is great", true},
      {"so the project was done", true},
      {"the system can you", true},  // the determiner wins over the inversion
      {"about five years", true},
      {"in 2019", true},
      {"2019", true},
      {"next question", true},
      {"let's move on", true},
      {"is this correct?", false},
      {"the project is great?", false},
      {"what is it", false},
      {"if it works", false},
      {"whether it works", false},
      {"tell me about yourself", false},
      {"explain the deploy pipeline", false},
      {"about five years can you see", false},
      {"you can do it", false},
      {"", false},
  };
  for (const RequestCase& c : cases) EXPECT_EQ(detect_request_question(c.text), c.flagged) << c.text;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
