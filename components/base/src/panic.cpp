#include "base/panic.hpp"

#include <cstdio>
#include <mutex>

namespace bv {

Panic::Panic(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}

void panic(std::string message, std::source_location where) { throw Panic(std::move(message), where); }

namespace {
std::mutex& recorder_mutex() {
  static std::mutex m;
  return m;
}
CrashRecorder& recorder_slot() {
  static CrashRecorder r;
  return r;
}
}  // namespace

CrashRecorder set_crash_recorder(CrashRecorder recorder) {
  std::lock_guard lock(recorder_mutex());
  return std::exchange(recorder_slot(), std::move(recorder));
}

void record_panic(const PanicInfo& info) {
  CrashRecorder r;
  {
    std::lock_guard lock(recorder_mutex());
    r = recorder_slot();
  }
  if (r) {
    try {
      r(info);
      return;
    } catch (...) {
      // A failing recorder must not take the boundary down with it.
    }
  }
  std::fprintf(stderr, "panic in %s: %s%s%s\n", info.unit.c_str(), info.message.c_str(),
               info.file.empty() ? "" : " at ", info.file.c_str());
}

namespace detail {
PanicInfo panic_info_from_current(std::string_view unit) {
  PanicInfo info;
  info.unit = std::string(unit);
  try {
    throw;
  } catch (const Panic& p) {
    info.message = p.message();
    info.file = p.where().file_name();
    info.line = p.where().line();
  } catch (const std::exception& e) {
    info.message = e.what();
  } catch (...) {
    info.message = "unknown panic";
  }
  return info;
}
}  // namespace detail

}  // namespace bv
