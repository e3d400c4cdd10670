#include "egress/ledger_writer.hpp"

#include <limits>
#include <map>

#include "base/thread.hpp"

namespace bv::egress {

EgressRow egress_row(const EgressEvent& event) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return EgressRow{
      .destination = event.destination,
      .direction = egress_direction_name(event.direction),
      .byte_count = static_cast<std::int64_t>(event.byte_count > kMax ? kMax : event.byte_count),
      .purpose = event.purpose,
      .category = egress_category_name(event.category),
      .not_sent = event.not_sent,
  };
}

void install_egress_ledger_sink(Sender<EgressEvent> sender, EgressLedger& ledger) {
  ledger.install_sink(make_egress_sink([sender = std::move(sender)](const EgressEvent& event) {
    (void)sender.send(event);  // the writer has ended: the event is lost
  }));
}

namespace {
// Requests whose end is not yet known, at most: the gate ends every request
// with a settled event, so only requests still under way stay here, and an
// older one past this many is one whose end was lost.
constexpr std::size_t kOpenRequests = 256;
}  // namespace

void egress_ledger_writer(Receiver<EgressEvent> receiver, const EgressRowStore& store) {
  // The row each request's outbound event was stored as, by request id: a
  // request that never left marks its own row, not another alike in labels
  // and size recorded while it tried.
  std::map<std::uint64_t, std::int64_t> open;
  for (;;) {
    auto event = receiver.recv();
    if (!event) return;
    EgressRow row = egress_row(*event);
    const auto at = event->request != 0 ? open.find(event->request) : open.end();
    if (event->settled) {  // the request's end: nothing to store
      if (at != open.end()) open.erase(at);
      continue;
    }
    if (event->not_sent != NotSent::No) {
      // Its row was never stored (or is too old to know): nothing to mark.
      if (at == open.end()) continue;
      row.marks = at->second;
      open.erase(at);
      (void)store(row);
      continue;
    }
    auto stored = store(row);  // a row that cannot be stored is dropped
    if (event->request == 0) continue;
    if (at != open.end()) open.erase(at);  // its answer came: the request left
    if (event->direction == EgressDirection::Outbound && stored) {
      open[event->request] = *stored;
      if (open.size() > kOpenRequests) open.erase(open.begin());  // ids rise: the oldest
    }
  }
}

std::thread spawn_egress_ledger_writer(Receiver<EgressEvent> receiver, EgressRowStore store) {
  auto rx = std::make_shared<Receiver<EgressEvent>>(std::move(receiver));
  return spawn_named("egress-ledger", [rx, store = std::move(store)] { egress_ledger_writer(std::move(*rx), store); });
}

}  // namespace bv::egress
