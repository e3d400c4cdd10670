#pragma once
// A move the capture refused, which the sound server was asked to undo: the
// stream stays held (delivering nothing) until it is back on the device it
// left. A server may answer the request and never carry it out (PipeWire
// does at times); such a stream would stay held and silent for good, so the
// wait is bounded and the stream then fails, for its owner to open it again
// on the device it left.
#include <chrono>
#include <optional>
#include <string_view>

namespace bv::audio_device {

class MoveBack {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kLimit{3};

  enum class Step { None, Waiting, Back, GaveUp };

  void asked(Time now) { asked_at_ = now; }
  void clear() { asked_at_.reset(); }

  // Where a move back stands: none asked, still on its way, carried out (the
  // stream records the device it left) or given up after the limit.
  Step step(Time now, std::string_view device_now, std::string_view device_left) const {
    if (!asked_at_) return Step::None;
    if (device_now == device_left) return Step::Back;
    return now - *asked_at_ >= kLimit ? Step::GaveUp : Step::Waiting;
  }

 private:
  std::optional<Time> asked_at_;
};

}  // namespace bv::audio_device
