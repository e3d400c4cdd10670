// Screen capture on an X server of the test's own: a 3840 × 2160 screen
// with three monitors made by xrandr, known pixels drawn on the root window,
// the pictures read back and compared; the resize against ImageMagick's
// three-lobe Lanczos; the portal service over fakes.
#include "page_calls.hpp"
#include "desktop/screen_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/base64.hpp"
#include "internal.hpp"
#include "own_x_server.hpp"
#include "temp_dir.hpp"
#include "test-support/bus_stand_in.hpp"
#include "test-support/poll.hpp"

// Xlib last: it defines None, Bool and Status as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using testing::OwnXServer;

// The colour drawn at (x, y) of the screen.
std::array<std::uint8_t, 3> drawn(std::uint32_t x, std::uint32_t y) {
  // Each channel keeps the low 8 bits of its sum. At (300, 10) red is 2110 mod 256 = 62, green 30
  // and blue 294 mod 256 = 38. No two points of a 256 × 256 block share a colour, so a capture
  // shifted by a few pixels or with swapped channels shows up in a comparison.
  return {static_cast<std::uint8_t>(x * 7 + y), static_cast<std::uint8_t>(y * 3), static_cast<std::uint8_t>(x ^ y)};
}

RgbaImage filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
  // The width is widened to size_t before the multiplication, so the byte count is not first
  // worked out in 32 bits.
  RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    std::memcpy(&image.pixels[i * 4], rgb.data(), 3);
    image.pixels[i * 4 + 3] = 255;
  }
  return image;
}

std::vector<std::uint8_t> from_base64(const std::string& text) { return base64_decode(text).value(); }

// PNG chunks with their CRCs, for pictures that declare what they like.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Highest byte first, the order PNG uses for its numbers: 1920 is 0x780 and goes out as 00 00 07
  // 80.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // One bit of the reflected CRC-32 at a time. 0u - (c & 1u) is all ones when the low bit is set
    // and zero otherwise, so the polynomial is mixed in only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}
void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  // The length counts the data alone, while the CRC covers type and data. That is why start is
  // taken after the length has been written.
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::size_t start = out.size();
  // Exactly four characters of the type are copied, without the terminator, so type must point at
  // four or more.
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_u32(out, crc32(out.data() + start, out.size() - start));
}
// A PNG of a few dozen bytes that declares width × height.
std::vector<std::uint8_t> png_declaring(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  // The five bytes after the size are bit depth 8, colour type 6 (RGBA), and zero for compression,
  // filter and interlace.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  put_chunk(out, "IHDR", ihdr);
  // The data chunk is empty: a reader of the header finds a well-formed size, but there are no
  // pixels to decode behind it.
  put_chunk(out, "IDAT", {});
  put_chunk(out, "IEND", {});
  return out;
}

// The X server, its monitors and the drawn pattern are made once for the suite and shared by its
// tests, which only read the screen. Each test gets a capture service of its own, connected by the
// server's name.
class ScreenCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<OwnXServer>(3840, 2160);
    // Returning here leaves ok_ false, and SetUp then skips each test instead of failing it.
    if (!server_->ready()) return;
    // The primary is the HD monitor; the whole screen is the last.
    ok_ = server_->run({"xrandr", "--setmonitor", "Wide", "2560/677x1600/423+0+0", "none"}) &&
          server_->run({"xrandr", "--setmonitor", "*Hd", "1920/508x1080/286+0+0", "none"}) &&
          server_->run({"xrandr", "--setmonitor", "Big", "3840/1016x2160/571+0+0", "screen"}) && draw();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // A skip in SetUp keeps the test's body from running, so no test meets the service_ that is
    // still null at this point.
    if (!ok_) GTEST_SKIP() << "needs Xvfb and xrandr";
    service_ = make_x11_capture_service(server_->name());
  }

  // The pattern over the whole screen, row band by row band.
  static bool draw() {
    // The display is opened by the server's name, not by the DISPLAY variable, so the pattern
    // never lands on the screen of whoever runs the tests.
    Display* d = XOpenDisplay(server_->name().c_str());
    if (!d) return false;
    int screen = DefaultScreen(d);
    constexpr int kW = 3840, kBand = 120;
    // One band of 120 rows, used again for each of the 18 bands. 2160 is a multiple of 120, so the
    // last band ends exactly at the bottom edge; another band height must divide 2160 too.
    std::vector<std::uint32_t> pixels(std::size_t{kW} * kBand);
    // The image only points at the vector's memory. Depth 24 with 32-bit padding gives four bytes
    // a pixel, matching the uint32_t elements, and the final 0 lets Xlib work out the row length.
    XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                                 kW, kBand, 32, 0);
    for (int top = 0; top < 2160; top += kBand) {
      for (int y = 0; y < kBand; ++y)
        for (int x = 0; x < kW; ++x) {
          auto c = drawn(x, top + y);
          // Packed as 0x00RRGGBB, which fits a visual whose red mask is 0xFF0000.
          pixels[std::size_t(y) * kW + x] = std::uint32_t{c[0]} << 16 | std::uint32_t{c[1]} << 8 | c[2];
        }
      // Xlib has copied the band out of the buffer when this returns, so the next round may
      // overwrite the pixels.
      XPutImage(d, RootWindow(d, screen), DefaultGC(d, screen), image, 0, 0, 0, top, kW, kBand);
    }
    // Waits until the server has carried out the drawing, so a capture made after draw() returns
    // sees the whole pattern.
    XSync(d, False);
    // XDestroyImage frees the image's data along with the structure; with the pointer left in
    // place the vector's memory would be freed twice.
    image->data = nullptr;  // the vector owns the pixels
    XDestroyImage(image);
    XCloseDisplay(d);
    return true;
  }

  // The reference points into a static list that the next call replaces, so take what you need
  // from it before calling again. The callers here read the id at once. An unknown name records a
  // failure but does not stop the test, which goes on with the first monitor.
  const CaptureMonitor& monitor(std::string_view name) {
    static std::vector<CaptureMonitor> list;
    list = service_->monitors().value();
    for (const auto& m : list)
      if (m.name == name) return m;
    ADD_FAILURE() << "no monitor " << name;
    return list.front();
  }

  static inline std::unique_ptr<OwnXServer> server_;
  // Becomes true only when the server is ready, all three xrandr calls succeed and the pattern is
  // drawn; the && chain stops at the first step that fails.
  static inline bool ok_ = false;
  std::shared_ptr<ScreenCaptureService> service_;
};

TEST_F(ScreenCapture, ListsTheMonitorsWithNamesSizesAndThePrimaryFlag) {
  auto displays = enumerate_displays(*service_);
  ASSERT_TRUE(displays.has_value()) << displays.error();
  // An assertion that ends the test, because the checks below index the first three entries.
  ASSERT_EQ(displays->size(), 3u);
  std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t, bool>> seen;
  for (const auto& d : *displays) seen.emplace_back(d.name, d.width, d.height, d.primary);
  // The server lists the primary first.
  EXPECT_EQ(seen, (decltype(seen){{"Hd", 1920, 1080, true}, {"Wide", 2560, 1600, false}, {"Big", 3840, 2160, false}}));
  // Ids tell the monitors apart and are what a capture takes.
  EXPECT_NE((*displays)[0].id, (*displays)[1].id);
  EXPECT_NE((*displays)[1].id, (*displays)[2].id);
}

TEST_F(ScreenCapture, AnHdMonitorGivesAPngOfTheDrawnPixels) {
  // Hd sits at +0+0, so pixel (x, y) of the picture is (x, y) of the screen and can be compared
  // with drawn(x, y) without an offset.
  auto shot = capture_display(*service_, monitor("Hd").id, std::nullopt);
  ASSERT_TRUE(shot.has_value()) << shot.error();
  EXPECT_EQ(shot->mime, "image/png");
  EXPECT_EQ(std::pair(shot->width, shot->height), std::pair(1920u, 1080u));
  auto bytes = from_base64(shot->image);
  // The reported size is that of the encoded file, not of its longer base64 text.
  EXPECT_EQ(shot->bytes, bytes.size());
  auto picture = decode_picture(bytes).value();
  ASSERT_EQ(std::pair(picture.width, picture.height), std::pair(1920u, 1080u));
  // Mismatches are counted and checked once, so a broken capture gives one failure and not up to
  // 2,073,600 of them.
  std::size_t wrong = 0;
  for (std::uint32_t y = 0; y < 1080; ++y)
    for (std::uint32_t x = 0; x < 1920; ++x) {
      const std::uint8_t* p = &picture.pixels[(std::size_t{y} * 1920 + x) * 4];
      auto c = drawn(x, y);
      wrong += p[0] != c[0] || p[1] != c[1] || p[2] != c[2] || p[3] != 255;
    }
  EXPECT_EQ(wrong, 0u);
}

TEST_F(ScreenCapture, LargeMonitorsGiveJpegsScaledToTheLongerSide) {
  struct Case {
    std::string_view name;
    std::uint32_t width, height;
  };
  // The longer side comes down to 2048 and the other follows in proportion: 3840 × 2160 gives 2160
  // · 2048 / 3840 = 1152, and 2560 × 1600 gives 1600 · 0.8 = 1280.
  for (auto c : {Case{"Big", 2048, 1152}, Case{"Wide", 2048, 1280}}) {
    SCOPED_TRACE(c.name);
    auto shot = capture_display(*service_, monitor(c.name).id, std::nullopt);
    ASSERT_TRUE(shot.has_value()) << shot.error();
    EXPECT_EQ(shot->mime, "image/jpeg");
    EXPECT_EQ(std::pair(shot->width, shot->height), std::pair(c.width, c.height));
    auto bytes = from_base64(shot->image);
    EXPECT_EQ(shot->bytes, bytes.size());
    // Reads the size out of the JPEG itself, so the reported width and height cannot be right
    // while the picture differs.
    EXPECT_EQ(picture_size(bytes).value(), (PictureSize{c.width, c.height}));
  }
}

TEST_F(ScreenCapture, AnUnknownOrAbsentIdCapturesThePrimary) {
  for (std::optional<std::uint32_t> id : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{4294967295u},
                                          std::optional<std::uint32_t>{12345u}}) {
    auto shot = capture_display(*service_, id, std::nullopt);
    ASSERT_TRUE(shot.has_value()) << shot.error();
    // No other monitor of the suite is 1920 × 1080, so the size alone tells that the primary was
    // taken.
    EXPECT_EQ(std::pair(shot->width, shot->height), std::pair(1920u, 1080u));
  }
}

TEST_F(ScreenCapture, JoiningScalesTheCaptureToTheEarlierWidthBelowIt) {
  // The capture of 1920 × 1080 is scaled to this picture's width of 1280, which makes it 720 high;
  // with the 720 rows above it the joined picture has 1440.
  auto earlier = base64_encode(encode_png(filled(1280, 720, {200, 10, 10})).value());
  auto shot = capture_display(*service_, monitor("Hd").id, earlier);
  ASSERT_TRUE(shot.has_value()) << shot.error();
  EXPECT_EQ(shot->mime, "image/jpeg");
  EXPECT_EQ(std::pair(shot->width, shot->height), std::pair(1280u, 1440u));
  auto joined = decode_picture(from_base64(shot->image)).value();
  auto at = [&](std::uint32_t x, std::uint32_t y) { return &joined.pixels[(std::size_t{y} * 1280 + x) * 4]; };
  // The earlier picture on top; below it the capture's top-left, whose
  // pattern is dark in green there.
  EXPECT_NEAR(at(640, 360)[0], 200, 4);
  // The tolerance allows for the JPEG's loss; the middle of a plain area lies far from the seam.
  EXPECT_NEAR(at(640, 360)[1], 10, 4);
  // Row 725 is row 5 of the scaled capture, about row 7 or 8 of the screen. Green there is three
  // times the row, some 22, well under 40, while the blend of a wrong offset would read higher
  // further down.
  EXPECT_LT(at(5, 725)[1], 40);
}

TEST_F(ScreenCapture, AJoinPastTheLimitsIsRefusedBeforeDecoding) {
  struct Case {
    std::vector<std::uint8_t> earlier;
    std::string error;
  };
  // The expected heights add the scaled capture to the earlier picture: 9500 + 720 = 10220 at
  // width 1280, 100000 + 100000 · 1080 / 1920 = 156250, and 10 + 33750 = 33760 at width 60000. The
  // last case is low but too wide once the capture is scaled to it.
  Case cases[] = {
      {encode_png(filled(1280, 9500, {1, 2, 3})).value(), "joined image too large: 1280x10220"},
      // Declares a picture of 40 GB in a few dozen bytes.
      {png_declaring(100000, 100000), "joined image too large: 100000x156250"},
      {png_declaring(60000, 10), "joined image too large: 60000x33760"},
  };
  for (const auto& c : cases) {
    // The two declared pictures hold no pixel data, so decoding them first would end in a reading
    // error. Getting the size text instead shows that the header alone decides.
    auto shot = capture_display(*service_, monitor("Hd").id, base64_encode(c.earlier));
    ASSERT_FALSE(shot.has_value());
    EXPECT_EQ(shot.error(), c.error);
  }
}

TEST_F(ScreenCapture, AJoinOntoWhatIsNoPictureAnswersTheReadersText) {
  auto bad_base64 = capture_display(*service_, std::nullopt, std::string("not base64!"));
  ASSERT_FALSE(bad_base64.has_value());
  // Compared with the decoder's own error, so the test asks that the text is passed on unchanged,
  // whatever its wording.
  EXPECT_EQ(bad_base64.error(), base64_decode("not base64!").error());
  auto no_picture = capture_display(*service_, std::nullopt, base64_encode(std::string_view("just some text")));
  ASSERT_FALSE(no_picture.has_value());
  EXPECT_EQ(no_picture.error(), "the picture is neither a PNG nor a JPEG image");
  auto truncated = encode_png(filled(64, 64, {9, 9, 9})).value();
  // The front half still begins with the PNG signature, so the data is taken for a PNG and fails
  // only while being read, unlike the plain text above.
  truncated.resize(truncated.size() / 2);
  auto cut = capture_display(*service_, std::nullopt, base64_encode(truncated));
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().starts_with("the picture could not be read: ")) << cut.error();
}

TEST_F(ScreenCapture, CommandsListAndCaptureThroughTheDispatcher) {
  // Makes the dispatcher's commands use the service on the test's X server; the reset at the end
  // of the test keeps it from reaching later tests.
  use_screen_capture_service(service_);
  webview_shell::StateRegistry state;
  webview_shell::TaskRuntime runtime;
  // The state and the runtime are declared first, so they outlive the handle built on them.
  dispatch::AppHandle app(state, runtime);
  auto table = detail::app_commands();
  auto call = [&](std::string command, std::string args) {
    return dispatch::testing::call_command(*table, app, std::move(command), std::move(args));
  };
  auto listed = records::Json::parse(call("list_displays", "{}"));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["name"], "Hd");
  EXPECT_EQ(listed[0]["primary"], true);
  // An id that no monitor has falls back to the primary, and a null joinOnto means no join, hence
  // the PNG of the HD monitor. Arguments are named in camel case, the result's timings with
  // underscores.
  auto shot = records::Json::parse(call("capture_screenshot", R"({"displayId":4294967295,"joinOnto":null})"));
  EXPECT_EQ(shot["mime"], "image/png");
  EXPECT_EQ(shot["width"], 1920);
  EXPECT_TRUE(shot.contains("capture_ms") && shot.contains("encode_ms"));
  // A value of the wrong type must not fall back to the primary as an unknown number does; it
  // comes back as an error.
  EXPECT_EQ(call("capture_screenshot", R"({"displayId":"one"})").substr(0, 6), "error ");
  use_screen_capture_service(nullptr);
}

// ---- the resize, against an independent Lanczos --------------------------------

// A picture with smooth gradients, hard edges and fine stripes.
RgbaImage test_picture(std::uint32_t w, std::uint32_t h) {
  RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &image.pixels[(std::size_t{y} * w + x) * 4];
      // Red climbs from 0 to just under 255 across the width, whatever the width is.
      p[0] = static_cast<std::uint8_t>(255.0 * x / w);
      // Squares of 37 × 23 pixels give hard edges in both directions, where a resize filter rings
      // most.
      p[1] = ((x / 37 + y / 23) % 2) ? 230 : 20;
      // Stripes of two columns in a period of four; between the bright ones the value swings from
      // 1 to 255 down the rows, so the contrast of the stripes changes as well.
      p[2] = (x % 4 < 2) ? 255 : static_cast<std::uint8_t>(128 + 127 * std::sin(y * 0.05));
      p[3] = 255;
    }
  return image;
}

TEST(LanczosResize, MatchesImageMagicksThreeLobeLanczos) {
  testing::TempDir dir;
  struct Case {
    std::uint32_t w, h, to_w, to_h;
  };
  // Two reductions, by 1.875 and by about 2.4, and one enlargement by about 2.13, so the filter is
  // tested both widened to cover more source pixels and at its plain width.
  for (auto c : {Case{3840, 2160, 2048, 1152}, Case{1000, 700, 417, 291}, Case{300, 200, 640, 427}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to " + std::to_string(c.to_w));
    RgbaImage source = test_picture(c.w, c.h);
    auto in = dir / "in.png", out = dir / "out.png";
    {
      auto png = encode_png(source).value();
      // The stream is a temporary that closes at the end of this statement, so the file is
      // complete before convert opens it.
      std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
    }
    // The exclamation mark makes ImageMagick take the size exactly. Otherwise it keeps the
    // proportions: 1000 × 700 fitted into 417 × 291 is bound by the height and comes out about 416
    // wide, and the size check below would fail.
    std::string size = std::to_string(c.to_w) + "x" + std::to_string(c.to_h) + "!";
    ASSERT_EQ(testing::run_program({"convert", in.string(), "-filter", "Lanczos", "-resize", size, "-depth", "8",
                                    "PNG32:" + out.string()}),
              0);
    std::ifstream file(out, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto peer = decode_picture(bytes, 100000, 100'000'000).value();
    RgbaImage ours = lanczos_resize(source, c.to_w, c.to_h);
    // Must hold before the loop, which indexes both pixel buffers by the length of ours.
    ASSERT_EQ(std::pair(ours.width, ours.height), std::pair(peer.width, peer.height));
    double total = 0;
    for (std::size_t i = 0; i < ours.pixels.size(); ++i) total += std::abs(int(ours.pixels[i]) - int(peer.pixels[i]));
    // The mean runs over all four channels. Where alpha agrees it adds nothing, so a mean under
    // 1.0 allows the three colours an average difference of up to 4/3.
    EXPECT_LT(total / ours.pixels.size(), 1.0);
  }
}

TEST(Pictures, SizesComeFromHeadersAndOtherFormatsAreRefused) {
  RgbaImage image = test_picture(33, 17);
  EXPECT_EQ(picture_size(encode_png(image).value()).value(), (PictureSize{33, 17}));
  EXPECT_EQ(picture_size(encode_jpeg(image).value()).value(), (PictureSize{33, 17}));
  // The data chunk is empty, so this size can only come from the header; decode_picture refuses
  // the same bytes by their size just below.
  EXPECT_EQ(picture_size(png_declaring(100000, 100000)).value(), (PictureSize{100000, 100000}));
  auto huge = decode_picture(png_declaring(100000, 100000));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), "the picture is too large to read: 100000x100000");
  const std::uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
  EXPECT_EQ(picture_size(gif).error(), "the picture is neither a PNG nor a JPEG image");
  EXPECT_FALSE(decode_picture({}).has_value());
  // JPEG drops alpha and keeps colour near what it was.
  auto back = decode_picture(encode_jpeg(filled(16, 16, {10, 200, 90})).value()).value();
  EXPECT_NEAR(back.pixels[0], 10, 3);
  EXPECT_NEAR(back.pixels[1], 200, 3);
  EXPECT_EQ(back.pixels[3], 255);
}

TEST(Edid, TheFriendlyNameComesFromTheDisplayNameDescriptor) {
  // The size of an EDID base block. Its four descriptors of 18 bytes start at 54, so the second is
  // at 72 and the third at 90. The block's header and checksum stay zero here, and the name is
  // still expected.
  std::vector<std::uint8_t> edid(128, 0);
  // Descriptor 2 holds a serial number (0xFF), descriptor 3 the name.
  const std::uint8_t serial[] = {0, 0, 0, 0xFF, 0, 'S', 'N', '1', '2', 0x0A, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  // The fourth byte tells the kind of descriptor and the text starts at the sixth. It ends at the
  // line feed, so neither that nor the padding space belongs to the expected name.
  const std::uint8_t name[] = {0, 0, 0, 0xFC, 0, 'D', 'E', 'L', 'L', ' ', 'U', '2', '7', '2', '0', 'Q', 0x0A, ' '};
  std::memcpy(&edid[72], serial, 18);
  std::memcpy(&edid[90], name, 18);
  EXPECT_EQ(edid_monitor_name(edid), "DELL U2720Q");
  std::vector<std::uint8_t> unnamed(128, 0);
  std::memcpy(&unnamed[72], serial, 18);
  // Without a name descriptor the answer is empty; the serial number is not used in its place.
  EXPECT_EQ(edid_monitor_name(unnamed), "");
  // The name descriptor starts at 90 and would run to 108, past these 100 bytes, so a cut block
  // must give an empty name and not a partial one.
  EXPECT_EQ(edid_monitor_name(std::span<const std::uint8_t>(edid.data(), 100)), "");
}

// ---- the portal service, over fakes ----------------------------------------------

class FakePortal final : public PortalScreenshots {
 public:
  Result<std::vector<std::uint8_t>> take_png() override {
    if (!answer) return fail("the screenshot was cancelled");
    return *answer;
  }
  // The PNG of the whole desktop; left unset, take_png fails as if the user had cancelled.
  std::optional<std::vector<std::uint8_t>> answer;
};
class FakeMonitors final : public MonitorSource {
 public:
  Result<std::vector<CaptureMonitor>> monitors() override { return list; }
  std::vector<CaptureMonitor> list;
};

TEST(PortalCapture, TheDesktopPictureIsCroppedToTheMonitor) {
  // The test keeps its own pointers to both fakes, so it can change their answers after the
  // service has been made.
  auto portal = std::make_shared<FakePortal>();
  auto monitors = std::make_shared<FakeMonitors>();
  // Two monitors side by side, the left one placed lower.
  monitors->list = {{1, "Left", -300, 40, 300, 200, false}, {2, "Right", 0, 0, 400, 240, true}};
  // The picture spans both monitors: x from -300 to 400 is 700 wide, y from 0 to 240 is 240 high.
  // Its pixel (0, 0) is the desktop's (-300, 0), so Left is cut from (0, 40) and Right from (300,
  // 0).
  RgbaImage desktop = test_picture(700, 240);
  portal->answer = encode_png(desktop).value();
  auto service = make_portal_capture_service(portal, monitors);

  auto shot = capture_display(*service, 1, std::nullopt);
  ASSERT_TRUE(shot.has_value()) << shot.error();
  auto left = decode_picture(from_base64(shot->image)).value();
  ASSERT_EQ(std::pair(left.width, left.height), std::pair(300u, 200u));
  // The corners and the middle of the top and bottom rows are enough to catch a crop that is off
  // by one. The bytes can be compared exactly because the capture is small enough to stay a PNG.
  for (std::uint32_t y : {0u, 199u})
    for (std::uint32_t x : {0u, 150u, 299u})
      EXPECT_EQ(std::memcmp(&left.pixels[(std::size_t{y} * 300 + x) * 4],
                            &desktop.pixels[(std::size_t{y + 40} * 700 + x) * 4], 4),
                0);
  // No id picks the primary, Right, whose first pixel is column 300 of the desktop picture.
  auto right = capture_display(*service, std::nullopt, std::nullopt);
  ASSERT_TRUE(right.has_value());
  auto r = decode_picture(from_base64(right->image)).value();
  EXPECT_EQ(std::pair(r.width, r.height), std::pair(400u, 240u));
  EXPECT_EQ(std::memcmp(&r.pixels[0], &desktop.pixels[300 * 4], 4), 0);

  portal->answer.reset();
  EXPECT_EQ(capture_display(*service, 2, std::nullopt).error(), "the screenshot was cancelled");
  monitors->list.clear();
  // The portal's answer is still unset, so this text also shows that a missing monitor is reported
  // ahead of the portal's own failure.
  EXPECT_EQ(capture_display(*service, 2, std::nullopt).error(), "no monitor available to capture");
}

// A desktop portal of the test's own on the session bus: it answers the
// Screenshot call with its request path, writes the picture and sends the
// Response signal on that path, as the real portal does. Without
// screenshots it serves the portal's object with another interface only,
// as a portal whose back ends take no screenshots does.
class BusPortal final : public bv::testing::BusStandIn {
 public:
  explicit BusPortal(std::filesystem::path picture, guint32 code, bool screenshots = true)
      : picture_(std::move(picture)), code_(code) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const std::string bus = address ? address : "";
    g_free(address);
    GDBusNodeInfo* node = screenshots ? screenshot_node() : other_node();
    // Called last, when the picture, the code and the counter are set, because on_call reads them
    // through this from the moment calls can arrive.
    start(bus, "org.freedesktop.portal.Desktop", {{"/org/freedesktop/portal/desktop", node->interfaces[0], &kCalls}},
          this);
  }
  // Serving has to end while the members still exist, since on_call uses them.
  ~BusPortal() { stop(); }
  int calls() const { return calls_; }

 private:
  static GDBusNodeInfo* screenshot_node() {
    // Parsed once and kept for the whole run, so the interface pointer handed to start() stays
    // valid for each portal made.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.portal.Screenshot'><method name='Screenshot'>"
        "<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/>"
        "</method></interface></node>",
        nullptr);
    return node;
  }
  static GDBusNodeInfo* other_node() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.portal.Settings'><method name='ReadAll'>"
        "<arg type='as' direction='in'/><arg type='a{sa{sv}}' direction='out'/></method></interface></node>",
        nullptr);
    return node;
  }
  static void on_call(GDBusConnection* c, const gchar* sender, const gchar*, const gchar*, const gchar*,
                      GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<BusPortal*>(data);
    ++self->calls_;
    GVariant* options = nullptr;
    const gchar* parent = nullptr;
    // The parent string is borrowed from params, while the options come as a reference of our own
    // that has to be released.
    g_variant_get(params, "(&s@a{sv})", &parent, &options);
    // Stays in use when the caller sends no handle_token, as a failed lookup leaves the variable
    // alone.
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    // Follows the portal's rule for request paths: the unique name loses its colon and its dots
    // become underscores. Sender :1.42 with token t gets .../request/1_42/t.
    std::string who = sender + 1;
    std::replace(who.begin(), who.end(), '.', '_');
    std::string path = "/org/freedesktop/portal/desktop/request/" + who + "/" + token;
    // Only now, because token may point into the options and was needed for the path.
    g_variant_unref(options);
    // The reply goes out before the signal, so the caller is told the request's path before the
    // Response arrives on it.
    g_dbus_method_invocation_return_value(call, g_variant_new("(o)", path.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    gchar* uri = g_filename_to_uri(self->picture_.c_str(), nullptr, nullptr);
    g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(uri));
    g_free(uri);
    // Addressed to the caller alone. The response code comes from the constructor, and the uri is
    // sent along even with a code that means failure. Building the tuple uses up the results
    // builder.
    g_dbus_connection_emit_signal(c, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", self->code_, &results), nullptr);
  }
  static constexpr GDBusInterfaceVTable kCalls = {on_call, nullptr, nullptr, {}};

  std::filesystem::path picture_;
  guint32 code_;
  std::atomic<int> calls_{0};
};

TEST(PortalCapture, TheBusPortalsPictureIsReadAndNotLeftBehind) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (run under dbus-run-session)";
  testing::TempDir dir;
  auto picture = dir / "Screenshot.png";
  auto png = encode_png(test_picture(64, 48)).value();
  std::ofstream(picture, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
  {
    // The block ends this portal before the next one asks for the same bus name.
    BusPortal portal(picture, 0);
    ASSERT_TRUE(portal.ready());
    auto taken = make_dbus_portal_screenshots()->take_png();
    ASSERT_TRUE(taken.has_value()) << taken.error();
    // The file's bytes come back as they are, with no decoding and encoding between.
    EXPECT_EQ(*taken, png);
    EXPECT_EQ(portal.calls(), 1);
    EXPECT_FALSE(std::filesystem::exists(picture));
  }
  BusPortal cancelling(picture, 1);
  ASSERT_TRUE(cancelling.ready());
  // Response code 1 means the user cancelled. The picture is already gone by now, so this answer
  // cannot depend on the file.
  EXPECT_EQ(make_dbus_portal_screenshots()->take_png().error(), "screenshot_cancelled: the screenshot was cancelled");
}

// Each way the portal fails reaches the page as its own code, so the page can
// say why and what to do: nothing serves the portal, a portal that takes no
// screenshots, a refusal, no answer, a failed screenshot.
TEST(PortalCapture, ThePortalPackageIsTheDesktopInUses) {
  // The fallback when no entry of the desktop's name is known. Names are split at colons, compared
  // whole and without regard to case: ubuntu:GNOME matches by its second entry, gnomish does not
  // match at all.
  const std::string all = "xdg-desktop-portal-gnome, xdg-desktop-portal-kde, xdg-desktop-portal-wlr";
  const std::pair<std::string_view, std::string> cases[] = {
      {"GNOME", "xdg-desktop-portal-gnome"},
      {"ubuntu:GNOME", "xdg-desktop-portal-gnome"},
      {"KDE", "xdg-desktop-portal-kde"},
      {"sway", "xdg-desktop-portal-wlr"},
      {"SWAY", "xdg-desktop-portal-wlr"},
      {"river", "xdg-desktop-portal-wlr"},
      {"", all},
      {"XFCE", all},
      {"gnomish", all},
      {"::", all},
  };
  for (const auto& [desktop, packages] : cases)
    EXPECT_EQ(screenshot_portal_packages(desktop), packages) << desktop;
}

TEST(PortalCapture, EachWayThePortalFailsIsNamedForThePage) {
  struct Case {
    std::string_view error;
    bool timed_out;
    std::string_view code;
  };
  // The D-Bus error name decides the code, apart from a timeout, which the flag reports without
  // any name. A name the list does not know, or none, ends as the general failure.
  const Case cases[] = {
      {"org.freedesktop.DBus.Error.ServiceUnknown", false, kPortalMissingCode},
      {"org.freedesktop.DBus.Error.NameHasNoOwner", false, kPortalMissingCode},
      {"org.freedesktop.DBus.Error.Spawn.ChildExited", false, kPortalMissingCode},
      {"org.freedesktop.DBus.Error.UnknownMethod", false, kPortalUnsupportedCode},
      {"org.freedesktop.DBus.Error.UnknownInterface", false, kPortalUnsupportedCode},
      {"org.freedesktop.portal.Error.NotAllowed", false, kPortalDeniedCode},
      {"org.freedesktop.DBus.Error.NoReply", false, kPortalTimeoutCode},
      {"", true, kPortalTimeoutCode},
      {"org.freedesktop.portal.Error.Failed", false, kPortalFailedCode},
      {"", false, kPortalFailedCode},
  };
  const std::string all = "[xdg-desktop-portal-gnome, xdg-desktop-portal-kde, xdg-desktop-portal-wlr] ";
  for (const auto& c : cases) {
    // Where no portal takes screenshots, the packages that would come first.
    const bool install = c.code == kPortalMissingCode || c.code == kPortalUnsupportedCode;
    EXPECT_EQ(portal_call_failure(c.error, "why", c.timed_out), std::string(c.code) + (install ? all : "") + "why")
        << c.error;
  }
  // With the desktop's name given, the bracketed list shrinks to the one package that serves it.
  EXPECT_EQ(portal_call_failure("org.freedesktop.DBus.Error.ServiceUnknown", "why", false, "sway"),
            std::string(kPortalMissingCode) + "[xdg-desktop-portal-wlr] why");
  EXPECT_EQ(portal_response_failure(2),
            std::string(kPortalFailedCode) + "the desktop portal could not take the screenshot");

  // Placed after the checks that need no bus, so those run even where the rest is skipped.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (run under dbus-run-session)";
  testing::TempDir dir;
  // Only a path: no file is written, since neither portal below gets as far as a picture being
  // read.
  auto picture = dir / "Screenshot.png";
  {
    BusPortal no_screenshots(picture, 0, false);
    ASSERT_TRUE(no_screenshots.ready());
    auto refused = make_dbus_portal_screenshots()->take_png();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with(kPortalUnsupportedCode)) << refused.error();
  }
  {
    BusPortal failing(picture, 2);
    ASSERT_TRUE(failing.ready());
    // The failure that comes over the bus must carry the same text as the function called directly
    // with code 2.
    EXPECT_EQ(make_dbus_portal_screenshots()->take_png().error(), portal_response_failure(2));
  }
  // With no portal on the bus (where none can be started for it either),
  // once the bus has dropped the last stand-in's name: its end is a close
  // the bus takes in its own time.
  if (!std::filesystem::exists("/usr/share/dbus-1/services/org.freedesktop.portal.Desktop.service")) {
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(session, nullptr);
    const bool dropped = bv::testing::poll_until(
        [&] {
          GVariant* reply = g_dbus_connection_call_sync(
              session, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
              g_variant_new("(s)", "org.freedesktop.portal.Desktop"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
              10'000, nullptr, nullptr);
          // Starts as TRUE, so a failed call counts as still owned and the poll tries again rather
          // than taking an error for a free name.
          gboolean owned = TRUE;
          if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
          }
          return owned == FALSE;
        },
        std::chrono::steady_clock::now() + std::chrono::seconds(30));
    // Released before the assertion, which would leave the function and keep the reference if the
    // name was never dropped.
    g_object_unref(session);
    ASSERT_TRUE(dropped);
    auto missing = make_dbus_portal_screenshots()->take_png();
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with(kPortalMissingCode)) << missing.error();
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop
