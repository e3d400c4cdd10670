// Pictures of screen capture: PNG through libpng's simplified interface,
// JPEG through TurboJPEG, sizes read from headers before any decoding, and a
// separable three-lobe Lanczos resize in fixed point.
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <thread>

#include "desktop/screen_capture.hpp"

namespace bv::desktop {

namespace {

// Converts between tightly packed RGBA buffers, four bytes per pixel, and PNG or JPEG bytes, and
// resizes such buffers. Readers pick the codec from the leading bytes, and decoding checks the
// header's size against the caller's limits before it allocates pixels. Failures come back through
// Result, with the library's own message where it gave one. Resizing makes a pass along rows and a
// pass along columns, skipping an axis whose size stays the same; both passes take their weights
// from make_taps and spread their work through in_slices. No mutable state outlives a call.
constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

bool is_png(std::span<const std::uint8_t> bytes) {
  // The length test must come first, since memcmp reads eight bytes whatever the span holds.
  return bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0;
}
bool is_jpeg(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

constexpr std::string_view kNotAPicture = "the picture is neither a PNG nor a JPEG image";

std::string read_failure(std::string_view why) { return "the picture could not be read: " + std::string(why); }

// Owns libpng's read state, so each early return after a begun read releases it. The struct must
// start zeroed with its version set before libpng will accept it.
struct PngReader {
  png_image image{};
  PngReader() { image.version = PNG_IMAGE_VERSION; }
  ~PngReader() { png_image_free(&image); }
};

// Ties a TurboJPEG handle to a scope. Creation can fail and leave it null, so callers test handle
// before using it, and the destructor skips a null one.
struct TjHandle {
  tjhandle handle;
  explicit TjHandle(bool compress) : handle(compress ? tjInitCompress() : tjInitDecompress()) {}
  ~TjHandle() {
    if (handle) tjDestroy(handle);
  }
  // Copies the library's text into a string, so the message outlives the handle.
  std::string error() const { return tjGetErrorStr2(handle); }
};

// Parses the header only, leaving the pixels undecoded. The same handle can then go on to
// decompress, as decode_picture does.
Result<PictureSize> jpeg_size(TjHandle& tj, std::span<const std::uint8_t> bytes) {
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.handle, bytes.data(), static_cast<unsigned long>(bytes.size()), &width, &height,
                          &subsampling, &colorspace) != 0)
    return fail(read_failure(tj.error()));
  // Checked while still signed: a negative size cast to uint32_t would turn into a huge one.
  if (width <= 0 || height <= 0) return fail(read_failure("no picture size"));
  return PictureSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}


// ---- Lanczos -------------------------------------------------------------------

constexpr double kLobes = 3.0;
// A full-white sum is 255 * 2^22 = 1,069,547,520, about half of what int32_t holds. The spare room
// takes the overshoot caused by negative weights and the rounding term in clamp_sample.
constexpr int kWeightBits = 22;  // 8-bit samples times weights stay inside 32 bits

double lanczos(double x) {
  // The formula below would give 0/0 here; 1 is its limit.
  if (x == 0.0) return 1.0;
  if (x <= -kLobes || x >= kLobes) return 0.0;
  double px = std::numbers::pi * x;
  // Product of two sincs, which goes negative between the lobes: at x = 1.5 it gives 3 * -1 * 1 /
  // 22.2, about -0.135. Those negative weights keep edges crisp and are why sums can leave 0..255.
  return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
}

// For each output sample: the first input sample and fixed-point weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::int32_t> weights;  // `stride` per output sample
  std::uint32_t stride = 0;
};

// Computes the weights for one axis once, so each row or column reuses them. Both sizes must be
// nonzero; lanczos_resize sees to that.
Taps make_taps(std::uint32_t in, std::uint32_t out) {
  double scale = static_cast<double>(in) / out;
  // Shrinking widens the filter so that every input sample still counts; enlarging keeps it at
  // three lobes. For 200 to 100, scale is 2, support 6 and stride 13; for 100 to 200, support is 3
  // and stride 7.
  double filter_scale = std::max(1.0, scale);
  double support = kLobes * filter_scale;
  Taps t;
  t.stride = static_cast<std::uint32_t>(std::ceil(support) * 2 + 1);
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(std::size_t{out} * t.stride, 0);
  std::vector<double> w(t.stride);
  for (std::uint32_t i = 0; i < out; ++i) {
    // Pixel centers lie at half positions. In the 200 to 100 case, output 10 has center 21, so lo
    // = 15 and hi = 27: twelve taps, running from -2.75 to 2.75 in filter units.
    double center = (i + 0.5) * scale;
    auto lo = static_cast<std::int64_t>(center - support + 0.5);
    auto hi = static_cast<std::int64_t>(center + support + 0.5);
    // Taps beyond the picture are dropped, not mirrored or repeated. Output 0 of the same case has
    // center 1 and keeps only inputs 0 to 6.
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, in);
    // Keeps the tap count within stride, which bounds the writes to both w and this sample's slot
    // in weights.
    hi = std::min<std::int64_t>(hi, lo + t.stride);
    double sum = 0;
    std::uint32_t n = static_cast<std::uint32_t>(hi - lo);
    for (std::uint32_t k = 0; k < n; ++k) {
      w[k] = lanczos((lo + k - center + 0.5) / filter_scale);
      sum += w[k];
    }
    t.first[i] = static_cast<std::uint32_t>(lo);
    t.count[i] = n;
    // Dividing by the sum makes the weights add up to one even where edge taps were dropped, so
    // flat areas keep their brightness up to the border. Rounding each weight shifts the total by
    // a few units out of 2^22, too little to change a flat sample.
    for (std::uint32_t k = 0; k < n; ++k)
      t.weights[std::size_t{i} * t.stride + k] =
          static_cast<std::int32_t>(std::lround((sum != 0 ? w[k] / sum : 0) * (1 << kWeightBits)));
  }
  return t;
}

inline std::uint8_t clamp_sample(std::int32_t acc) {
  // Adding half a unit before the shift rounds to nearest: a sum worth 100.5 becomes 101. The
  // shift keeps the sign, so undershoot arrives below zero and is clamped on the next line.
  acc = (acc + (1 << (kWeightBits - 1))) >> kWeightBits;
  return static_cast<std::uint8_t>(acc < 0 ? 0 : (acc > 255 ? 255 : acc));
}

// Runs fn(first, last) over [0, count) in a few slices on threads of their
// own; a picture of a few hundred rows stays on the caller's thread.
void in_slices(std::uint32_t count, const std::function<void(std::uint32_t, std::uint32_t)>& fn) {
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into one
  // thread.
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  if (count < 256) threads = 1;
  // Rounded up so the slices cover every row: 257 rows on 4 threads give a step of 65, and the
  // last slice takes rows 195 to 256.
  std::uint32_t step = (count + threads - 1) / threads;
  std::vector<std::thread> running;
  for (unsigned t = 1; t < threads; ++t) {
    std::uint32_t first = t * step, last = std::min(count, first + step);
    if (first < last) running.emplace_back(fn, first, last);
  }
  // The caller's thread works on the first slice itself. The joins must finish before returning,
  // because fn refers to the caller's local buffers.
  fn(0, std::min(count, step));
  for (auto& t : running) t.join();
}

// Resamples along rows: `in` is width_in × rows, the answer width_out × rows.
// With 22-bit weights that sum to one, 8-bit samples add up inside 32 bits.
std::vector<std::uint8_t> resample_rows(const std::uint8_t* in, std::uint32_t width_in, std::uint32_t rows,
                                        std::uint32_t width_out) {
  Taps taps = make_taps(width_in, width_out);
  std::vector<std::uint8_t> out(std::size_t{width_out} * rows * 4);
  // Slices write separate rows of out and only read taps and in, so no lock is needed.
  in_slices(rows, [&](std::uint32_t first, std::uint32_t last) {
    for (std::uint32_t y = first; y < last; ++y) {
      const std::uint8_t* src = in + std::size_t{y} * width_in * 4;
      std::uint8_t* dst = out.data() + std::size_t{y} * width_out * 4;
      for (std::uint32_t x = 0; x < width_out; ++x) {
        const std::int32_t* w = taps.weights.data() + std::size_t{x} * taps.stride;
        const std::uint8_t* p = src + std::size_t{taps.first[x]} * 4;
        std::int32_t acc[4] = {0, 0, 0, 0};
        for (std::uint32_t k = 0; k < taps.count[x]; ++k, p += 4)
          for (int ch = 0; ch < 4; ++ch) acc[ch] += p[ch] * w[k];
        for (int ch = 0; ch < 4; ++ch) dst[x * 4 + ch] = clamp_sample(acc[ch]);
      }
    }
  });
  return out;
}

// Resamples along columns: `in` is width × height_in, the answer width × height_out.
std::vector<std::uint8_t> resample_columns(const std::uint8_t* in, std::uint32_t width, std::uint32_t height_in,
                                           std::uint32_t height_out) {
  Taps taps = make_taps(height_in, height_out);
  std::size_t row = std::size_t{width} * 4;
  std::vector<std::uint8_t> out(row * height_out);
  in_slices(height_out, [&](std::uint32_t first, std::uint32_t last) {
    // Each slice has its own accumulator, one sum per byte of a row. Adding whole input rows at a
    // time walks memory in order instead of jumping a full row for each tap.
    std::vector<std::int32_t> acc(row);
    for (std::uint32_t y = first; y < last; ++y) {
      std::fill(acc.begin(), acc.end(), 0);
      const std::int32_t* w = taps.weights.data() + std::size_t{y} * taps.stride;
      for (std::uint32_t k = 0; k < taps.count[y]; ++k) {
        const std::uint8_t* src = in + (std::size_t{taps.first[y]} + k) * row;
        std::int32_t weight = w[k];
        for (std::size_t i = 0; i < row; ++i) acc[i] += src[i] * weight;
      }
      std::uint8_t* dst = out.data() + std::size_t{y} * row;
      for (std::size_t i = 0; i < row; ++i) dst[i] = clamp_sample(acc[i]);
    }
  });
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png.flags = PNG_IMAGE_FLAG_FAST;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call writes into a buffer
  // of that size. The row stride of 0 means rows are packed without gaps, so pixels must hold
  // width * height * 4 bytes.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr))
    return fail(std::string("the picture could not be written as PNG: ") + png.message);
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr))
    return fail(std::string("the picture could not be written as PNG: ") + png.message);
  out.resize(size);
  return out;
}

Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image) {
  TjHandle tj(true);
  if (!tj.handle) return fail("the JPEG encoder could not start");
  // A null pointer makes TurboJPEG allocate the output, which must go back through tjFree on both
  // the failing and the successful path.
  unsigned char* data = nullptr;
  unsigned long size = 0;
  // The alpha byte of each pixel is skipped: JPEG carries none.
  if (tjCompress2(tj.handle, image.pixels.data(), static_cast<int>(image.width), 0, static_cast<int>(image.height),
                  TJPF_RGBA, &data, &size, TJSAMP_420, kCaptureJpegQuality, 0) != 0) {
    std::string why = tj.error();
    tjFree(data);
    return fail("the picture could not be written as JPEG: " + why);
  }
  std::vector<std::uint8_t> out(data, data + size);
  tjFree(data);
  return out;
}

Result<PictureSize> picture_size(std::span<const std::uint8_t> bytes) {
  if (is_png(bytes)) {
    PngReader reader;
    if (!png_image_begin_read_from_memory(&reader.image, bytes.data(), bytes.size()))
      return fail(read_failure(reader.image.message));
    return PictureSize{reader.image.width, reader.image.height};
  }
  if (is_jpeg(bytes)) {
    TjHandle tj(false);
    if (!tj.handle) return fail("the JPEG decoder could not start");
    return jpeg_size(tj, bytes);
  }
  return fail(std::string(kNotAPicture));
}

Result<RgbaImage> decode_picture(std::span<const std::uint8_t> bytes, std::uint32_t max_height,
                                 std::uint64_t max_pixels) {
  // Widening to 64 bits before multiplying matters: 65536 x 65536 would wrap to 0 in 32 bits and
  // pass the limit. Width has no limit of its own, only the one on total pixels.
  auto within_decode_limits = [&](PictureSize s) {
    return s.height <= max_height && std::uint64_t{s.width} * s.height <= max_pixels;
  };
  auto too_large = [](PictureSize s) {
    return "the picture is too large to read: " + std::to_string(s.width) + "x" + std::to_string(s.height);
  };
  if (is_png(bytes)) {
    PngReader reader;
    if (!png_image_begin_read_from_memory(&reader.image, bytes.data(), bytes.size()))
      return fail(read_failure(reader.image.message));
    PictureSize size{reader.image.width, reader.image.height};
    if (!within_decode_limits(size)) return fail(too_large(size));
    // Must be set before PNG_IMAGE_SIZE, which derives the byte count from the format. It also
    // makes libpng convert gray, palette or RGB files to RGBA: 1920x1080 always takes 8,294,400
    // bytes.
    reader.image.format = PNG_FORMAT_RGBA;
    RgbaImage out{size.width, size.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(reader.image))};
    if (!png_image_finish_read(&reader.image, nullptr, out.pixels.data(), 0, nullptr))
      return fail(read_failure(reader.image.message));
    return out;
  }
  if (is_jpeg(bytes)) {
    TjHandle tj(false);
    if (!tj.handle) return fail("the JPEG decoder could not start");
    auto size = jpeg_size(tj, bytes);
    if (!size) return fail(size.error());
    if (!within_decode_limits(*size)) return fail(too_large(*size));
    RgbaImage out{size->width, size->height, std::vector<std::uint8_t>(std::size_t{size->width} * size->height * 4)};
    if (tjDecompress2(tj.handle, bytes.data(), static_cast<unsigned long>(bytes.size()), out.pixels.data(),
                      static_cast<int>(size->width), 0, static_cast<int>(size->height), TJPF_RGBA, 0) != 0)
      return fail(read_failure(tj.error()));
    return out;
  }
  return fail(std::string(kNotAPicture));
}

RgbaImage lanczos_resize(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  // An empty source has no samples to weigh, so the answer is a fully transparent black picture of
  // the requested size.
  if (image.width == 0 || image.height == 0)
    return {width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0)};
  if (width == image.width && height == image.height) return image;
  // Rows first when they shrink the most work, so the second pass runs on less.
  std::vector<std::uint8_t> horizontal;
  const std::uint8_t* src = image.pixels.data();
  std::uint32_t w = image.width;
  if (width != image.width) {
    horizontal = resample_rows(src, image.width, image.height, width);
    // src now points into horizontal, which has to stay alive and unchanged until the column pass
    // is done.
    src = horizontal.data();
    w = width;
  }
  // Equal sizes on both axes returned earlier, so the width must have changed here and horizontal
  // is filled.
  if (height == image.height) return {width, height, std::move(horizontal)};
  return {width, height, resample_columns(src, w, image.height, height)};
}

}  // namespace bv::desktop
