#pragma once
// The reader window's decisions over the kept-OCR fixture of the retrieval
// tests: the real index store in a temporary folder with its queue, the
// reader's state registered with its own manual clock, and a low battery
// through the shell's probe over a power-supply folder of the test's own.
#include <filesystem>
#include <memory>

#include "desktop/kept_ocr_window.hpp"
#include "desktop/power.hpp"
#include "kept_ocr/kept_ocr_fixture.hpp"
#include "local-retrieval/kept_ocr/queue.hpp"
#include "local-retrieval/store/ocr_rows.hpp"

namespace bv::desktop::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ReaderTest : public retrieval::testing::KeptOcrTest {
 protected:
  ReaderTest() {
    register_reader();
    set_battery(false);
  }

  // Again after the model catalogue changes, which makes a new registry.
  void register_reader() {
    registry().manage(services_);
    registry().manage(RetrievalStateTest::state_);
    registry().manage(reader_);
    auto probes = std::make_shared<KeptOcrReaderProbes>();
    probes->on_low_battery = [this] { return battery_.on_low_battery(); };
    registry().manage(probes);
    count_state_uses();
  }

  webview_shell::StateRegistry& registry() { return *ModelsTest::state_; }
  retrieval::RetrievalState& retrieval_state() { return *RetrievalStateTest::state_; }

  // One discharging battery at 7 % or a charging one at 80 %; the probe's
  // one-minute answer is let run out.
  void set_battery(bool low) {
    write_text(power_root_ / "BAT0" / "type", "Battery\n");
    write_text(power_root_ / "BAT0" / "status", low ? "Discharging\n" : "Charging\n");
    write_text(power_root_ / "BAT0" / "capacity", low ? "7\n" : "80\n");
    battery_clock_.advance(61s);
  }

  void write_marker(std::string_view text) { write_text(reader_->marker, text); }

  // Marks a queued file read, as a finished reading leaves it.
  void mark_read(const records::OcrFileArg& file) {
    auto index = retrieval_state().local_index.lock();
    ASSERT_TRUE(index.has_value());
    local_retrieval::OcrReadResult result;
    result.engine = local_retrieval::ocr_engine_label("engine-a");  // the engine the reader page names
    result.page_texts = {"read text"};
    ASSERT_OK(local_retrieval::store_finish_ocr(**index, {file.source_id, file.relative_path, file.content_hash},
                                                result));
  }

  std::optional<Instant> activity() { return retrieval::reader_last_activity(*reader_); }

  fs::path power_root_ = dir_ / "power_supply";
  ManualClock battery_clock_;
  LowBatteryProbe battery_{power_root_, battery_clock_};
  ManualClock reader_clock_;
  std::shared_ptr<retrieval::OcrWindow> reader_ =
      std::make_shared<retrieval::OcrWindow>(window_.marker, "1.4.2", reader_clock_);
};

}  // namespace bv::desktop::testing
