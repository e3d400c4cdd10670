#pragma once
// The process-wide account of every transfer the back end makes to the
// outside: labels and byte counts, never content. Events recorded before the
// application installs its sink wait in a pending list.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace bv::egress {

enum class EgressCategory : std::uint8_t { Content = 0, Account = 1, Model = 2, Encrypted = 3 };
enum class EgressDirection : std::uint8_t { Outbound = 0, Inbound = 1 };

// "content", "account", "model", "encrypted": the names the stored ledger uses.
std::string_view egress_category_name(EgressCategory category);
// Exact, case-sensitive inverse of egress_category_name; any other text gives none.
std::optional<EgressCategory> egress_category_from_name(std::string_view name);
// "outbound" or "inbound".
std::string_view egress_direction_name(EgressDirection direction);

// Why an outbound request's bytes never left (the stored ledger keeps the
// number): no connection was made, or one was made but no secure connection
// over it (a refused certificate, a handshake or a proxy that failed), so
// the request itself was never sent.
enum class NotSent : std::uint8_t { No = 0, NoConnection = 1, NoSecureConnection = 2 };

// One transfer. destination and purpose are fixed texts of the program that
// live as long as the process; the event refers to them without copying.
struct EgressEvent {
  std::string_view destination;
  std::string_view purpose;
  std::uint64_t byte_count = 0;
  EgressCategory category = EgressCategory::Content;
  EgressDirection direction = EgressDirection::Outbound;
  // Set on the second event of an outbound request that never left: the
  // ledger marks the row its request's first event was stored as.
  NotSent not_sent = NotSent::No;
  // The id the events of one request share (the gate's, unique in the
  // process); 0 for a transfer recorded alone.
  std::uint64_t request = 0;
  // Set on the last event of each of the gate's requests, which ends it: the
  // ledger writer forgets the request and stores no row for this event.
  bool settled = false;

  bool operator==(const EgressEvent&) const = default;
};

// Called on the recording thread, possibly on several threads at once; it may
// record further events.
using EgressSink = std::shared_ptr<const std::function<void(const EgressEvent&)>>;

class EgressLedger {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;

   private:
    friend class EgressLedger;
    explicit Guard(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
    std::unique_lock<std::mutex> lock_;
  };

  EgressLedger() = default;
  EgressLedger(const EgressLedger&) = delete;
  EgressLedger& operator=(const EgressLedger&) = delete;

  // The one ledger of the process: ready before any code runs, never destroyed.
  static EgressLedger& global();

  // Hands the event to the sink (outside the lock) or keeps it pending. Never fails.
  void record(const EgressEvent& event);

  Guard lock();
  // Installs the sink in place of any earlier one and answers the pending
  // events, oldest first, leaving the list empty.
  std::vector<EgressEvent> set_sink(Guard& guard, EgressSink sink);

  // The start-up step: installs the sink and delivers the pending events
  // oldest first. Events recorded while that delivery runs queue behind it, so
  // every thread's events reach the sink in the order it recorded them.
  void install_sink(EgressSink sink);

  std::size_t pending_count();

 private:
  std::mutex mutex_;
  std::vector<EgressEvent> pending_;
  EgressSink sink_;
  bool handing_over_ = false;
};

EgressSink make_egress_sink(std::function<void(const EgressEvent&)> fn);

}  // namespace bv::egress
