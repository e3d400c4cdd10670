// Screenshots end to end on an X server of the benchmark's own: a 3840 ×
// 2160 monitor captured and scaled to a 2048 × 1152 JPEG, and a 1920 × 1080
// monitor to a PNG, each including the listing, capture, encoding and base64.
#include <benchmark/benchmark.h>

#include <vector>

#include "../tests/own_x_server.hpp"
#include "desktop/screen_capture.hpp"

// Xlib last: it defines None, Bool and Status as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace bv::desktop {
namespace {

struct Desktop {
  testing::OwnXServer server{3840, 2160};
  std::shared_ptr<ScreenCaptureService> service;
  std::uint32_t big = 0, hd = 0;

  Desktop() {
    if (!server.ready() || !server.run({"xrandr", "--setmonitor", "Hd", "1920/508x1080/286+0+0", "none"}) ||
        !server.run({"xrandr", "--setmonitor", "Big", "3840/1016x2160/571+0+0", "screen"}))
      return;
    draw();
    service = make_x11_capture_service(server.name());
    for (const auto& m : service->monitors().value_or(std::vector<CaptureMonitor>{}))
      (m.name == "Big" ? big : hd) = m.id;
  }

  // Something like a desktop: flat areas, gradients and text-like detail.
  void draw() {
    Display* d = XOpenDisplay(server.name().c_str());
    if (!d) return;
    int s = DefaultScreen(d);
    std::vector<std::uint32_t> px(3840u * 2160u);
    for (std::uint32_t y = 0; y < 2160; ++y)
      for (std::uint32_t x = 0; x < 3840; ++x) {
        bool text = (y % 24 < 12) && ((x * 7 + y * 3) % 11 < 4) && x % 960 < 700;
        std::uint32_t shade = (x / 3840.0) * 200 + 30;
        px[std::size_t{y} * 3840 + x] = text ? 0x202020u : (shade << 16 | (y % 256) << 8 | 0xE0u);
      }
    XImage* image = XCreateImage(d, DefaultVisual(d, s), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()), 3840,
                                 2160, 32, 0);
    XPutImage(d, RootWindow(d, s), DefaultGC(d, s), image, 0, 0, 0, 0, 3840, 2160);
    XSync(d, False);
    image->data = nullptr;
    XDestroyImage(image);
    XCloseDisplay(d);
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

void run_capture(benchmark::State& state, std::uint32_t id) {
  auto& d = desktop();
  if (!d.service) {
    state.SkipWithError("needs Xvfb and xrandr");
    return;
  }
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto shot = capture_display(*d.service, id, std::nullopt);
    if (!shot) {
      state.SkipWithError(shot.error().c_str());
      return;
    }
    bytes = shot->bytes;
    benchmark::DoNotOptimize(shot->image.data());
  }
  state.counters["encoded_bytes"] = static_cast<double>(bytes);
}

void BM_Capture3840x2160ToJpeg2048x1152(benchmark::State& state) { run_capture(state, desktop().big); }
void BM_Capture1920x1080ToPng(benchmark::State& state) { run_capture(state, desktop().hd); }

void BM_LanczosResize3840x2160To2048x1152(benchmark::State& state) {
  RgbaImage image{3840, 2160, std::vector<std::uint8_t>(3840u * 2160u * 4, 0)};
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 31 >> 5);
  for (auto _ : state) benchmark::DoNotOptimize(lanczos_resize(image, 2048, 1152).pixels.data());
}

// The steps alone: the grab of the 3840 × 2160 monitor, the PNG of a
// 1920 × 1080 capture and the JPEG of a 2048 × 1152 picture.
void BM_Grab3840x2160(benchmark::State& state) {
  auto& d = desktop();
  if (!d.service) return state.SkipWithError("needs Xvfb and xrandr");
  auto monitors = d.service->monitors().value();
  const CaptureMonitor* big = nullptr;
  for (const auto& m : monitors)
    if (m.id == d.big) big = &m;
  for (auto _ : state) benchmark::DoNotOptimize(d.service->capture(*big)->pixels.data());
}
void BM_EncodePng1920x1080(benchmark::State& state) {
  auto& d = desktop();
  if (!d.service) return state.SkipWithError("needs Xvfb and xrandr");
  auto monitors = d.service->monitors().value();
  RgbaImage shot;
  for (const auto& m : monitors)
    if (m.id == d.hd) shot = d.service->capture(m).value();
  for (auto _ : state) benchmark::DoNotOptimize(encode_png(shot)->data());
}
void BM_EncodeJpeg2048x1152(benchmark::State& state) {
  auto& d = desktop();
  if (!d.service) return state.SkipWithError("needs Xvfb and xrandr");
  auto monitors = d.service->monitors().value();
  RgbaImage scaled;
  for (const auto& m : monitors)
    if (m.id == d.big) scaled = lanczos_resize(d.service->capture(m).value(), 2048, 1152);
  for (auto _ : state) benchmark::DoNotOptimize(encode_jpeg(scaled)->data());
}

BENCHMARK(BM_Grab3840x2160)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EncodePng1920x1080)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeJpeg2048x1152)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Capture3840x2160ToJpeg2048x1152)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Capture1920x1080ToPng)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LanczosResize3840x2160To2048x1152)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bv::desktop
