#pragma once
// Where the live session's events go: an event name and its JSON payload
// text. The application hands in the shell's emit to every window; tests hand
// in a recorder. Emitters are called from the session's threads, so an
// implementation must be safe to call from several threads at once.
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace bv::live {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // The error text, when the event could not be sent.
  virtual Result<void> emit(std::string_view event, std::string json) = 0;
};

using EmitterPtr = std::shared_ptr<EventEmitter>;

}  // namespace bv::live
