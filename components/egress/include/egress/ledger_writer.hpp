#pragma once
// The "egress-ledger" writer: the application's sink sends each event over a
// channel, and one thread stores a row per event through the store it is given.
#include <cstdint>
#include <functional>
#include <thread>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "egress/ledger.hpp"

namespace bv::egress {

// One stored row: byte counts are capped at the largest signed 64-bit value.
struct EgressRow {
  std::string_view destination;
  std::string_view direction;  // "outbound" / "inbound"
  std::int64_t byte_count = 0;
  std::string_view purpose;
  std::string_view category;  // "content", "account", "model", "encrypted"
  NotSent not_sent = NotSent::No;  // with marks: why that row's request never left
  std::int64_t marks = 0;          // the stored row this one marks as never sent; 0: a row of its own

  bool operator==(const EgressRow&) const = default;
};

// Stores a row, or with marks set marks that row; answers the id of the row
// stored or marked.
using EgressRowStore = std::function<Result<std::int64_t>(const EgressRow&)>;

EgressRow egress_row(const EgressEvent& event);

// Installs a sink that sends a copy of each event on `sender` (a send that
// fails because the writer is gone is ignored) and delivers the pending events.
void install_egress_ledger_sink(Sender<EgressEvent> sender, EgressLedger& ledger = EgressLedger::global());

// Thread body: stores each received event; a failed store is dropped. An
// event that says a request never left marks the row that request's outbound
// event was stored as, and no other. Returns when every sender is gone.
void egress_ledger_writer(Receiver<EgressEvent> receiver, const EgressRowStore& store);

// Starts egress_ledger_writer on the thread "egress-ledger".
std::thread spawn_egress_ledger_writer(Receiver<EgressEvent> receiver, EgressRowStore store);

}  // namespace bv::egress
