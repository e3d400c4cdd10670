#include "egress/ledger_writer.hpp"

#include <limits>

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

void egress_ledger_writer(Receiver<EgressEvent> receiver, const EgressRowStore& store) {
  for (;;) {
    auto event = receiver.recv();
    if (!event) return;
    (void)store(egress_row(*event));  // a row that cannot be stored is dropped
  }
}

std::thread spawn_egress_ledger_writer(Receiver<EgressEvent> receiver, EgressRowStore store) {
  auto rx = std::make_shared<Receiver<EgressEvent>>(std::move(receiver));
  return spawn_named("egress-ledger", [rx, store = std::move(store)] { egress_ledger_writer(std::move(*rx), store); });
}

}  // namespace bv::egress
