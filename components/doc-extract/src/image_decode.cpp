#include "image_decode.hpp"

#include <fmt/format.h>
#include <png.h>
// jpeglib.h needs size_t and FILE declared first.
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
#include <setjmp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <limits>
#include <optional>

namespace bv::doc_extract::image_detail {

namespace {

using Bytes = std::span<const std::uint8_t>;

bool starts_with(Bytes b, std::string_view magic, std::size_t at = 0) {
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

std::string too_large(std::uint64_t width, std::uint64_t height) {
  return fmt::format("the image is too large ({} × {})", width, height);
}

// The pixel limit in 64-bit products, and the buffer against the budget,
// before anything is allocated.
std::optional<std::string> check_buffer(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                                        std::uint64_t max_pixels, std::uint64_t budget) {
  if (width == 0 || height == 0) return read_failure("the image has no pixels");
  if (width * height > max_pixels) return too_large(width, height);
  if (width * height * bytes_per_pixel > budget) return read_failure("the decoder needs more memory than allowed");
  return std::nullopt;
}

// ---- netpbm ----------------------------------------------------------------

struct NetpbmHeader {
  char kind = '5';  // the digit after "P"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t depth = 1;
  std::uint32_t maxval = 255;
  std::size_t raster = 0;  // where the pixels start
};

class HeaderCursor {
 public:
  explicit HeaderCursor(Bytes b, std::size_t pos) : b_(b), pos_(pos) {}
  // Skips whitespace and comments.
  void skip_space() {
    while (pos_ < b_.size()) {
      const unsigned char c = b_[pos_];
      if (c == '#') {
        while (pos_ < b_.size() && b_[pos_] != '\n' && b_[pos_] != '\r') ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++pos_;
      } else {
        return;
      }
    }
  }
  std::optional<std::uint32_t> number() {
    skip_space();
    std::uint64_t v = 0;
    const std::size_t begin = pos_;
    while (pos_ < b_.size() && b_[pos_] >= '0' && b_[pos_] <= '9') {
      v = v * 10 + (b_[pos_] - '0');
      if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      ++pos_;
    }
    if (pos_ == begin) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  // A word up to the next whitespace.
  std::string_view word() {
    skip_space();
    const std::size_t begin = pos_;
    while (pos_ < b_.size() && !std::isspace(b_[pos_])) ++pos_;
    return {reinterpret_cast<const char*>(b_.data()) + begin, pos_ - begin};
  }
  void skip_line() {
    while (pos_ < b_.size() && b_[pos_] != '\n') ++pos_;
    if (pos_ < b_.size()) ++pos_;
  }
  // The single whitespace byte that ends a raw header.
  bool one_space() {
    if (pos_ >= b_.size() || !std::isspace(b_[pos_])) return false;
    ++pos_;
    return true;
  }
  std::size_t pos() const { return pos_; }

 private:
  Bytes b_;
  std::size_t pos_;
};

const std::string kMalformedHeader = "the netpbm header is malformed";

std::expected<NetpbmHeader, std::string> read_pam_header(Bytes b) {
  NetpbmHeader h;
  h.kind = '7';
  HeaderCursor cur(b, 2);
  std::optional<std::uint32_t> width, height, depth, maxval;
  for (;;) {
    const std::string_view key = cur.word();
    if (key.empty()) return std::unexpected(read_failure("the PAM header has no ENDHDR"));
    if (key == "ENDHDR") {
      cur.skip_line();
      break;
    }
    std::optional<std::uint32_t>* slot = key == "WIDTH"    ? &width
                                         : key == "HEIGHT" ? &height
                                         : key == "DEPTH"  ? &depth
                                         : key == "MAXVAL" ? &maxval
                                                           : nullptr;
    if (slot == nullptr) {
      cur.skip_line();  // TUPLTYPE and anything else this reader does not need
      continue;
    }
    *slot = cur.number();
    if (!*slot) return std::unexpected(read_failure(kMalformedHeader));
  }
  if (!width || !height || !depth || !maxval) return std::unexpected(read_failure("the PAM header is incomplete"));
  if (*depth < 1 || *depth > 4) return std::unexpected(read_failure(fmt::format("a PAM depth of {}", *depth)));
  if (*maxval < 1 || *maxval > 65535) return std::unexpected(read_failure(fmt::format("a maximum value of {}", *maxval)));
  h.width = *width;
  h.height = *height;
  h.depth = *depth;
  h.maxval = *maxval;
  h.raster = cur.pos();
  return h;
}

std::expected<NetpbmHeader, std::string> read_netpbm_header(Bytes b) {
  if (b.size() < 2 || b[0] != 'P' || b[1] < '1' || b[1] > '7') return std::unexpected(read_failure(kMalformedHeader));
  if (b[1] == '7') return read_pam_header(b);
  NetpbmHeader h;
  h.kind = static_cast<char>(b[1]);
  HeaderCursor cur(b, 2);
  const auto width = cur.number();
  const auto height = cur.number();
  if (!width || !height) return std::unexpected(read_failure(kMalformedHeader));
  h.width = *width;
  h.height = *height;
  const bool bitmap = h.kind == '1' || h.kind == '4';
  h.depth = (h.kind == '3' || h.kind == '6') ? 3 : 1;
  if (bitmap) {
    h.maxval = 1;
  } else {
    const auto maxval = cur.number();
    if (!maxval) return std::unexpected(read_failure(kMalformedHeader));
    if (*maxval < 1 || *maxval > 65535) {
      return std::unexpected(read_failure(fmt::format("a maximum value of {}", *maxval)));
    }
    h.maxval = *maxval;
  }
  if (!cur.one_space()) return std::unexpected(read_failure(kMalformedHeader));
  h.raster = cur.pos();
  return h;
}

// Scales a sample to the full range of the output depth.
struct SampleScale {
  std::uint32_t maxval;
  std::uint32_t full;  // 255 or 65535
  std::uint32_t operator()(std::uint32_t v) const { return (v * full + maxval / 2) / maxval; }
};

void put_sample(std::vector<std::uint8_t>& out, std::size_t at, std::uint8_t bits, std::uint32_t v) {
  if (bits == 8) {
    out[at] = static_cast<std::uint8_t>(v);
  } else {
    out[2 * at] = static_cast<std::uint8_t>(v >> 8);
    out[2 * at + 1] = static_cast<std::uint8_t>(v);
  }
}

const std::string kShortData = "the data ends before the pixels do";
const std::string kAboveMaxval = "a sample is above the maximum value";

std::expected<DecodedPixels, std::string> decode_netpbm(Bytes b, std::uint64_t max_pixels, std::uint64_t budget) {
  const auto header = read_netpbm_header(b);
  if (!header) return std::unexpected(header.error());
  const NetpbmHeader& h = *header;
  DecodedPixels out;
  out.width = h.width;
  out.height = h.height;
  out.channels = static_cast<std::uint8_t>(h.depth);
  out.bits = h.maxval > 255 ? 16 : 8;
  const std::uint64_t samples = std::uint64_t{h.width} * h.height * h.depth;
  if (auto refused = check_buffer(h.width, h.height, std::uint64_t{h.depth} * (out.bits / 8), max_pixels, budget)) {
    return std::unexpected(*refused);
  }
  const Bytes raster = b.subspan(std::min(h.raster, b.size()));
  const bool bitmap = h.kind == '1' || h.kind == '4';
  const bool ascii = h.kind >= '1' && h.kind <= '3';
  // Raw data is measured before the buffer exists.
  if (!ascii) {
    const std::uint64_t need = bitmap ? std::uint64_t{(h.width + 7ULL) / 8} * h.height
                                      : samples * (h.maxval > 255 ? 2 : 1);
    if (raster.size() < need) return std::unexpected(read_failure(kShortData));
  } else if (raster.size() < samples) {
    // Every ASCII sample takes at least one byte.
    return std::unexpected(read_failure(kShortData));
  }
  out.data.resize(samples * (out.bits / 8));
  const SampleScale scale{h.maxval, out.bits == 8 ? 255u : 65535u};
  if (bitmap && !ascii) {
    const std::size_t row_bytes = (h.width + 7) / 8;
    for (std::uint32_t y = 0; y < h.height; ++y) {
      const std::uint8_t* row = raster.data() + y * row_bytes;
      std::uint8_t* dst = out.data.data() + std::size_t{y} * h.width;
      for (std::uint32_t x = 0; x < h.width; ++x) dst[x] = (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
    }
    return out;
  }
  if (!ascii) {
    const bool wide = h.maxval > 255;
    for (std::uint64_t k = 0; k < samples; ++k) {
      const std::uint32_t v = wide ? (std::uint32_t{raster[2 * k]} << 8) | raster[2 * k + 1] : raster[k];
      if (v > h.maxval) return std::unexpected(read_failure(kAboveMaxval));
      put_sample(out.data, k, out.bits, h.maxval == 255 || h.maxval == 65535 ? v : scale(v));
    }
    return out;
  }
  HeaderCursor cur(raster, 0);
  for (std::uint64_t k = 0; k < samples; ++k) {
    std::uint32_t v = 0;
    if (bitmap) {
      // Plain PBM digits may follow each other without spaces.
      cur.skip_space();
      if (cur.pos() >= raster.size() || (raster[cur.pos()] != '0' && raster[cur.pos()] != '1')) {
        return std::unexpected(read_failure(kShortData));
      }
      out.data[k] = raster[cur.pos()] == '1' ? 0 : 255;
      cur = HeaderCursor(raster, cur.pos() + 1);
      continue;
    }
    const auto n = cur.number();
    if (!n) return std::unexpected(read_failure(kShortData));
    v = *n;
    if (v > h.maxval) return std::unexpected(read_failure(kAboveMaxval));
    put_sample(out.data, k, out.bits, scale(v));
  }
  return out;
}

// ---- PNG -------------------------------------------------------------------

// Ancillary chunks of no use here are skipped unread: their data never
// reaches an inflater or an allocation.
constexpr std::array<png_byte, 36> kIgnoredPngChunks = {
    'i', 'C', 'C', 'P', 0, 'z', 'T', 'X', 't', 0, 't', 'E', 'X', 't', 0, 'i', 'T', 'X',
    't', 0, 's', 'P', 'L', 'T', 0, 'e', 'X', 'I', 'f', 0, 'h', 'I', 'S', 'T', 0, 0};
// The largest chunk libpng may allocate (its own default).
constexpr png_alloc_size_t kPngChunkCap = 8'000'000;

// What reading and writing share: libpng's error text and the row pointers.
struct PngCall {
  std::string error;
  std::vector<png_bytep> rows;
};

struct PngRead : PngCall {
  Bytes input;
  std::size_t pos = 8;
};

struct PngWrite : PngCall {
  std::string out;
};

void png_fail(png_structp png, png_const_charp message) {
  auto* st = static_cast<PngCall*>(png_get_error_ptr(png));
  st->error = message != nullptr ? message : "unknown error";
  png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

void png_read_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* st = static_cast<PngRead*>(png_get_io_ptr(png));
  if (st->input.size() - st->pos < n) png_error(png, "the data ends before the pixels do");
  std::memcpy(out, st->input.data() + st->pos, n);
  st->pos += n;
}

struct PngReadGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReadGuard() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

std::expected<DecodedPixels, std::string> decode_png(Bytes b, std::uint64_t max_pixels, std::uint64_t budget) {
  PngRead st;
  st.input = b;
  DecodedPixels out;
  PngReadGuard g;
  g.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, static_cast<PngCall*>(&st), png_fail, png_ignore_warning);
  if (g.png == nullptr) return std::unexpected(read_failure("the PNG reader could not start"));
  g.info = png_create_info_struct(g.png);
  if (g.info == nullptr) return std::unexpected(read_failure("the PNG reader could not start"));
  std::optional<std::string> refused;
  if (setjmp(png_jmpbuf(g.png))) return std::unexpected(read_failure(st.error));
  const png_uint_32 side_limit = static_cast<png_uint_32>(std::min<std::uint64_t>(max_pixels, 0x7fffffff));
  png_set_user_limits(g.png, side_limit, side_limit);
  png_set_chunk_malloc_max(g.png, std::min<png_alloc_size_t>(kPngChunkCap, budget));
  png_set_chunk_cache_max(g.png, 1000);
  png_set_keep_unknown_chunks(g.png, PNG_HANDLE_CHUNK_NEVER, kIgnoredPngChunks.data(), 7);
  png_set_read_fn(g.png, &st, png_read_memory);
  png_set_sig_bytes(g.png, 8);
  png_read_info(g.png, g.info);
  const png_uint_32 width = png_get_image_width(g.png, g.info);
  const png_uint_32 height = png_get_image_height(g.png, g.info);
  const int color = png_get_color_type(g.png, g.info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(g.png);
  if (color == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(g.png, g.info) < 8) png_set_expand_gray_1_2_4_to_8(g.png);
  png_set_interlace_handling(g.png);
  png_read_update_info(g.png, g.info);
  const std::uint64_t channels = png_get_channels(g.png, g.info);
  const std::uint64_t depth = png_get_bit_depth(g.png, g.info);
  const std::uint64_t row_bytes = png_get_rowbytes(g.png, g.info);
  if (channels < 1 || channels > 4 || (depth != 8 && depth != 16) || row_bytes != width * channels * depth / 8) {
    refused = read_failure("an unexpected PNG pixel layout");
  } else {
    refused = check_buffer(width, height, channels * depth / 8, max_pixels, budget);
  }
  if (refused) return std::unexpected(*refused);
  out.width = width;
  out.height = height;
  out.channels = static_cast<std::uint8_t>(channels);
  out.bits = static_cast<std::uint8_t>(depth);
  out.data.resize(row_bytes * height);
  st.rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) st.rows[y] = out.data.data() + y * row_bytes;
  png_read_image(g.png, st.rows.data());
  return out;
}

std::expected<ImageSize, std::string> png_header_size(Bytes b) {
  // The signature, then the IHDR chunk: length 13, type, width, height.
  if (b.size() < 24 || !starts_with(b, std::string_view("\0\0\0\x0dIHDR", 8), 8)) {
    return std::unexpected(read_failure("the PNG header is missing"));
  }
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
  };
  const std::uint32_t width = be32(16), height = be32(20);
  if (width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff) {
    return std::unexpected(read_failure("the PNG header gives an invalid size"));
  }
  return ImageSize{width, height};
}

// ---- JPEG ------------------------------------------------------------------

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  std::string message;
};

void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  err->message = text;
  longjmp(err->jump, 1);
}

// Data that ends early is a failure, not a page filled with gray.
void jpeg_message(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(cinfo);
}

struct JpegGuard {
  jpeg_decompress_struct cinfo{};
  bool made = false;
  ~JpegGuard() {
    if (made) jpeg_destroy_decompress(&cinfo);
  }
};

// Reads the header, and with `decode` the whole image; without it the
// result holds the size only.
std::expected<DecodedPixels, std::string> run_jpeg(Bytes b, bool decode, std::uint64_t max_pixels,
                                                   std::uint64_t budget, bool want_gray) {
  JpegError err{};
  JpegGuard g;
  DecodedPixels out;
  std::optional<std::string> refused;
  g.cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_message;
  if (setjmp(err.jump)) return std::unexpected(read_failure(err.message));
  jpeg_create_decompress(&g.cinfo);
  g.made = true;
  jpeg_mem_src(&g.cinfo, b.data(), static_cast<unsigned long>(b.size()));
  jpeg_read_header(&g.cinfo, TRUE);
  if (!decode) {
    out.width = g.cinfo.image_width;
    out.height = g.cinfo.image_height;
    return out;
  }
  jpeg_decompress_struct& c = g.cinfo;
  // Coefficient buffers of progressive scans count against the budget; with
  // no backing store, a decoder that needs more fails.
  c.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(budget, std::numeric_limits<long>::max()));
  const bool cmyk = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
  if (cmyk) {
    c.out_color_space = JCS_CMYK;
  } else if (want_gray || c.num_components == 1) {
    c.out_color_space = JCS_GRAYSCALE;
  } else {
    c.out_color_space = JCS_RGB;
  }
  refused = check_buffer(c.image_width, c.image_height, cmyk ? 4 : (c.out_color_space == JCS_RGB ? 3 : 1), max_pixels,
                         budget);
  if (refused) return std::unexpected(*refused);
  jpeg_start_decompress(&c);
  const std::uint64_t comps = c.output_components;
  const std::uint64_t row_bytes = std::uint64_t{c.output_width} * comps;
  out.data.resize(row_bytes * c.output_height);
  out.width = c.output_width;
  out.height = c.output_height;
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = out.data.data() + std::uint64_t{c.output_scanline} * row_bytes;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  if (!cmyk) {
    out.channels = static_cast<std::uint8_t>(comps);
    return out;
  }
  // Adobe's files store the inks inverted; then each colour is ink × black.
  const bool inverted = c.saw_Adobe_marker;
  const std::size_t n = std::size_t{out.width} * out.height;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t* p = out.data.data() + 4 * k;
    const auto clear = [&](int i) { return static_cast<std::uint32_t>(inverted ? p[i] : 255 - p[i]); };
    const std::uint32_t white = clear(3);
    const std::uint8_t r = static_cast<std::uint8_t>((clear(0) * white + 127) / 255);
    const std::uint8_t gr = static_cast<std::uint8_t>((clear(1) * white + 127) / 255);
    const std::uint8_t bl = static_cast<std::uint8_t>((clear(2) * white + 127) / 255);
    out.data[3 * k] = r;
    out.data[3 * k + 1] = gr;
    out.data[3 * k + 2] = bl;
  }
  out.data.resize(3 * n);
  out.channels = 3;
  return out;
}

// ---- conversions -----------------------------------------------------------

std::uint8_t sample8(const DecodedPixels& p, std::size_t index) {
  if (p.bits == 8) return p.data[index];
  const std::uint32_t v = (std::uint32_t{p.data[2 * index]} << 8) | p.data[2 * index + 1];
  return static_cast<std::uint8_t>((v * 255 + 32767) / 65535);
}

// Rec. 709 luminance of 8-bit sRGB values.
std::uint8_t luminance(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return static_cast<std::uint8_t>((2126 * r + 7152 * g + 722 * b + 5000) / 10000);
}

}  // namespace

std::string read_failure(std::string_view why) { return fmt::format("the image could not be read: {}", why); }

std::expected<ImageFormat, std::string> sniff_image_format(Bytes b) {
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (starts_with(b, "\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (b.size() >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7' && std::isspace(b[2])) return ImageFormat::Netpbm;
  struct Refused {
    std::string_view magic;
    std::size_t at;
    std::string_view name;
  };
  static constexpr std::array<Refused, 17> kRefused = {{
      {"GIF87a", 0, "Gif"},
      {"GIF89a", 0, "Gif"},
      {"WEBP", 8, "WebP"},
      {std::string_view("II*\0", 4), 0, "Tiff"},
      {std::string_view("MM\0*", 4), 0, "Tiff"},
      {"DDS ", 0, "Dds"},
      {"BM", 0, "Bmp"},
      {std::string_view("\0\0\1\0", 4), 0, "Ico"},
      {"#?RADIANCE", 0, "Hdr"},
      {"#?RGBE", 0, "Hdr"},
      {"\x76\x2f\x31\x01", 0, "OpenExr"},
      {"farbfeld", 0, "Farbfeld"},
      {"ftypavif", 4, "Avif"},
      {"ftypavis", 4, "Avif"},
      {"qoif", 0, "Qoi"},
      {std::string_view("\x0a\x05\x01", 3), 0, "Pcx"},
      {std::string_view("\x0a\x00\x01", 3), 0, "Pcx"},
  }};
  for (const Refused& r : kRefused) {
    if (r.name == "WebP" && !starts_with(b, "RIFF")) continue;
    if (starts_with(b, r.magic, r.at)) return std::unexpected(fmt::format("unsupported image format {}", r.name));
  }
  // A Targa file has no leading signature; version 2 ends with one.
  static constexpr std::string_view kTgaFooter("TRUEVISION-XFILE.\0", 18);
  if (b.size() >= kTgaFooter.size() &&
      std::memcmp(b.data() + b.size() - kTgaFooter.size(), kTgaFooter.data(), kTgaFooter.size()) == 0) {
    return std::unexpected(std::string("unsupported image format Tga"));
  }
  return std::unexpected(std::string(kUnknownImageFormatMessage));
}

std::expected<ImageSize, std::string> read_header_size(ImageFormat format, Bytes b) {
  switch (format) {
    case ImageFormat::Png:
      return png_header_size(b);
    case ImageFormat::Jpeg: {
      const auto header = run_jpeg(b, false, 0, 0, false);
      if (!header) return std::unexpected(header.error());
      return ImageSize{header->width, header->height};
    }
    case ImageFormat::Netpbm:
      break;
  }
  const auto h = read_netpbm_header(b);
  if (!h) return std::unexpected(h.error());
  return ImageSize{h->width, h->height};
}

std::expected<DecodedPixels, std::string> decode_pixels(ImageFormat format, Bytes b, std::uint64_t max_pixels,
                                                        std::uint64_t budget, bool want_gray) {
  switch (format) {
    case ImageFormat::Png:
      return decode_png(b, max_pixels, budget);
    case ImageFormat::Jpeg:
      return run_jpeg(b, true, max_pixels, budget, want_gray);
    case ImageFormat::Netpbm:
      break;
  }
  return decode_netpbm(b, max_pixels, budget);
}

GrayImage to_gray(DecodedPixels p) {
  GrayImage out{p.width, p.height, {}};
  if (p.channels == 1 && p.bits == 8) {
    out.pixels = std::move(p.data);
    return out;
  }
  const std::size_t n = std::size_t{p.width} * p.height;
  out.pixels.resize(n);
  const std::size_t ch = p.channels;
  for (std::size_t k = 0; k < n; ++k) {
    out.pixels[k] = ch < 3 ? sample8(p, k * ch)
                           : luminance(sample8(p, k * ch), sample8(p, k * ch + 1), sample8(p, k * ch + 2));
  }
  return out;
}

DecodedPixels to_gray_or_rgb(DecodedPixels p) {
  if (p.bits == 8 && (p.channels == 1 || p.channels == 3)) return p;
  const std::size_t n = std::size_t{p.width} * p.height;
  const std::size_t ch = p.channels;
  const std::size_t out_ch = ch < 3 ? 1 : 3;
  std::vector<std::uint8_t> data(n * out_ch);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t c = 0; c < out_ch; ++c) data[k * out_ch + c] = sample8(p, k * ch + c);
  }
  return DecodedPixels{p.width, p.height, static_cast<std::uint8_t>(out_ch), 8, std::move(data)};
}

namespace {

void png_write_memory(png_structp png, png_bytep data, png_size_t n) {
  static_cast<PngWrite*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), n);
}

void png_flush_memory(png_structp) {}

struct PngWriteGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriteGuard() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
};

}  // namespace

std::expected<std::string, std::string> encode_png(const DecodedPixels& p) {
  const auto failed = [](std::string_view why) { return fmt::format("the image could not be written: {}", why); };
  if (p.bits != 8 || (p.channels != 1 && p.channels != 3)) return std::unexpected(failed("an unexpected pixel layout"));
  PngWrite st;
  PngWriteGuard g;
  g.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, static_cast<PngCall*>(&st), png_fail, png_ignore_warning);
  if (g.png == nullptr) return std::unexpected(failed("the PNG writer could not start"));
  g.info = png_create_info_struct(g.png);
  if (g.info == nullptr) return std::unexpected(failed("the PNG writer could not start"));
  if (setjmp(png_jmpbuf(g.png))) return std::unexpected(failed(st.error));
  png_set_write_fn(g.png, &st, png_write_memory, png_flush_memory);
  png_set_IHDR(g.png, g.info, p.width, p.height, 8, p.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(g.png, g.info);
  const std::size_t row_bytes = std::size_t{p.width} * p.channels;
  st.rows.resize(p.height);
  for (std::uint32_t y = 0; y < p.height; ++y) st.rows[y] = const_cast<png_bytep>(p.data.data() + y * row_bytes);
  png_write_image(g.png, st.rows.data());
  png_write_end(g.png, nullptr);
  return std::move(st.out);
}

}  // namespace bv::doc_extract::image_detail
