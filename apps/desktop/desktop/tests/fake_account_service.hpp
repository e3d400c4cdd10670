#pragma once
// The front end's fake account service run as a program for real-program
// tests: its address comes first, then one JSON line per event it reports
// (tokens handed out, relay hellos checked or refused, error reports taken).
// Needs BV_NODE and BV_FAKE_ACCOUNT_SERVER (the page harness wiring sets them).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "samplers/program_run.hpp"

namespace bv::desktop::testing {

class FakeAccountService {
 public:
  explicit FakeAccountService(const std::filesystem::path& home)
      : run_(BV_NODE, home, {}, {BV_FAKE_ACCOUNT_SERVER}) {
    if (auto line = run_.next_line(std::chrono::seconds(30)); line && line->starts_with("http://127.0.0.1:")) url_ = *line;
  }
  const std::string& url() const { return url_; }

  // The next event of this kind, waiting up to the limit; events of other
  // kinds on the way are kept (refusals in refused()).
  std::optional<records::Json> next(const std::string& event, std::chrono::milliseconds limit) {
    for (auto it = seen_.begin(); it != seen_.end(); ++it)
      if (it->value("event", "") == event) {
        records::Json v = std::move(*it);
        seen_.erase(it);
        return v;
      }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = run_.next_line(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) continue;
      auto v = records::Json::parse(*line, nullptr, false);
      if (!v.is_object()) continue;
      if (v.value("event", "") == event) return v;
      if (v.value("event", "") == "refused") refused_.push_back(v);
      else seen_.push_back(std::move(v));
    }
    return std::nullopt;
  }
  const std::vector<records::Json>& refused() const { return refused_; }

 private:
  ProgramRun run_;
  std::string url_;
  std::vector<records::Json> refused_;
  std::vector<records::Json> seen_;
};

}  // namespace bv::desktop::testing
