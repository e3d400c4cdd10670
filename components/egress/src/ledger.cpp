#include "egress/ledger.hpp"

#include <array>
#include <utility>

namespace bv::egress {

namespace {
constexpr std::array<std::string_view, 4> kCategoryNames = {"content", "account", "model", "encrypted"};
}  // namespace

std::string_view egress_category_name(EgressCategory category) {
  return kCategoryNames[static_cast<std::size_t>(category) & 3];
}

std::optional<EgressCategory> egress_category_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kCategoryNames.size(); ++i) {
    if (kCategoryNames[i] == name) return static_cast<EgressCategory>(i);
  }
  return std::nullopt;
}

std::string_view egress_direction_name(EgressDirection direction) {
  return direction == EgressDirection::Outbound ? "outbound" : "inbound";
}

EgressSink make_egress_sink(std::function<void(const EgressEvent&)> fn) {
  return std::make_shared<const std::function<void(const EgressEvent&)>>(std::move(fn));
}

EgressLedger& EgressLedger::global() {
  // Never destroyed: threads may still record while the process exits.
  static EgressLedger* ledger = new EgressLedger();
  return *ledger;
}

void EgressLedger::record(const EgressEvent& event) {
  // std::mutex is released while a panic unwinds, so a prior panic never
  // keeps a recorder out; the list stays as it was.
  EgressSink sink;
  {
    std::lock_guard l(mutex_);
    if (!sink_ || handing_over_) {
      pending_.push_back(event);
      return;
    }
    sink = sink_;
  }
  (*sink)(event);
}

EgressLedger::Guard EgressLedger::lock() { return Guard(std::unique_lock(mutex_)); }

std::vector<EgressEvent> EgressLedger::set_sink(Guard& /*held*/, EgressSink sink) {
  sink_ = std::move(sink);
  return std::exchange(pending_, {});
}

void EgressLedger::install_sink(EgressSink sink) {
  std::vector<EgressEvent> batch;
  {
    Guard g = lock();
    handing_over_ = true;
    batch = set_sink(g, sink);
  }
  for (;;) {
    for (const EgressEvent& e : batch) (*sink)(e);
    std::lock_guard l(mutex_);
    if (pending_.empty()) {
      handing_over_ = false;
      return;
    }
    batch = std::exchange(pending_, {});
  }
}

std::size_t EgressLedger::pending_count() {
  std::lock_guard l(mutex_);
  return pending_.size();
}

}  // namespace bv::egress
