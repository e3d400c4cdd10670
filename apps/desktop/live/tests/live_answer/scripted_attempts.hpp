#pragma once
// Answer attempts scripted by the question they are asked, for the keep
// rules of the live answer and the cascade's branches, beside an
// application handle that no scripted attempt reaches through.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/live_answer_run.hpp"
#include "webview-shell/state.hpp"
#include "webview-shell/tasks.hpp"

namespace bv::live::testing {

struct ScriptedAttempts {
  // Attempts by asked question; any other question has no answer and no passages.
  std::map<std::string, AnswerAttempt, std::less<>> by_question;
  std::string failing_question;  // this question's attempt fails
  std::vector<std::pair<std::string, std::string>> calls;  // (search text, question text)

  AnswerAttemptFn as_attempt() {
    return [this](const LiveAnswerContext&, std::string_view search,
                  std::string_view question) -> Result<AnswerAttempt> {
      calls.emplace_back(std::string(search), std::string(question));
      if (!failing_question.empty() && question == failing_question) return fail("the store is busy");
      AnswerAttempt attempt;
      if (auto found = by_question.find(question); found != by_question.end()) attempt = found->second;
      if (attempt.normalized_question.empty()) attempt.normalized_question = std::string(question);
      return attempt;
    };
  }
  std::vector<std::string> questions_asked() const {
    std::vector<std::string> asked;
    for (const auto& call : calls) asked.push_back(call.second);
    return asked;
  }
};

// An attempt with an answer of the given score over the given main passages.
inline AnswerAttempt answered(double score, std::vector<records::PassageHit> passages = {}) {
  AnswerAttempt attempt;
  attempt.answer_present = true;
  attempt.score = score;
  attempt.flags = {};
  attempt.main_count = passages.size();
  attempt.passages = std::move(passages);
  return attempt;
}

// The application handle of a live answer context that scripted attempts ignore.
struct UnusedApp {
  webview_shell::StateRegistry registry;
  webview_shell::TaskRuntime runtime{{.workers = 1}};
  LiveAnswerContext context() { return {AppHandle(registry, runtime), {}}; }
};

}  // namespace bv::live::testing
