// Image XObjects decoded for text recognition, and the figure search with its content walk.
#include "doc-extract/pdf_images.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

namespace bv::doc_extract {

namespace {

constexpr int kMaxTreeDicts = 32;
constexpr int kMaxFormDepth = 3;
constexpr double kFigureShareOfPage = 0.2;

bool direct_integer(QPDFObjectHandle dict, const char* key, std::int64_t& out) {
  QPDFObjectHandle v = dict.getKey(key);
  if (v.isIndirect() || !v.isInteger()) return false;
  out = v.getIntValue();
  return true;
}

bool stream_with_subtype(QPDFObjectHandle obj) { return obj.isStream() && obj.getDict().getKey("/Subtype").isName(); }

enum class Space : std::uint8_t { Gray, Rgb };

std::expected<Space, std::string> parse_colour_space(QPDFObjectHandle cs) {
  std::string name = "(none)";
  if (cs.isName()) {
    name = cs.getName().substr(1);
  } else if (cs.isArray() && cs.getArrayNItems() > 0 && cs.getArrayItem(0).isName()) {
    name = cs.getArrayItem(0).getName().substr(1);
  }
  if (name == "DeviceGray" || name == "CalGray") return Space::Gray;
  if (name == "DeviceRGB" || name == "CalRGB") return Space::Rgb;
  if (name == "ICCBased") {
    QPDFObjectHandle profile = cs.isArray() && cs.getArrayNItems() > 1 ? cs.getArrayItem(1) : QPDFObjectHandle();
    if (!profile.isInitialized() || !profile.isStream()) {
      return std::unexpected("an ICCBased colour space without its profile");
    }
    QPDFObjectHandle n = profile.getDict().getKey("/N");
    if (!n.isInteger()) return std::unexpected("an ICCBased colour space without its component count");
    if (n.getIntValue() == 1) return Space::Gray;
    if (n.getIntValue() == 3) return Space::Rgb;
    return std::unexpected(fmt::format("unsupported colour space ICCBased with {} components", n.getIntValue()));
  }
  return std::unexpected("unsupported colour space " + name);
}

std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// Undoes PNG row prediction in place, the rows from `at` on: each row moves
// to where its type byte's row before it ended, so no row is read after it
// is written over, and the buffer ends after the last row.
std::expected<void, std::string> unpredict_png(std::string& data, std::size_t at, std::uint64_t row_bytes,
                                               std::uint64_t height, std::uint64_t bpp) {
  const std::uint64_t stride = row_bytes + 1;
  if ((data.size() - at) / stride < height) return std::unexpected("the image data is shorter than its size says");
  auto* base = reinterpret_cast<std::uint8_t*>(data.data() + at);
  for (std::uint64_t y = 0; y < height; ++y) {
    const std::uint8_t type = base[y * stride];
    const std::uint8_t* src = base + y * stride + 1;
    std::uint8_t* row = base + y * row_bytes;
    const std::uint8_t* up = y > 0 ? row - row_bytes : nullptr;
    if (type > 4) return std::unexpected(fmt::format("unsupported PNG row filter {}", type));
    for (std::uint64_t i = 0; i < row_bytes; ++i) {
      const int a = i >= bpp ? row[i - bpp] : 0;
      const int b = up ? up[i] : 0;
      const int c = up && i >= bpp ? up[i - bpp] : 0;
      int p = 0;
      switch (type) {
        case 1: p = a; break;
        case 2: p = b; break;
        case 3: p = (a + b) / 2; break;
        case 4: p = paeth(a, b, c); break;
        default: break;
      }
      row[i] = static_cast<std::uint8_t>(src[i] + p);
    }
  }
  data.resize(at + row_bytes * height);
  return {};
}

std::string netpbm_header(bool rgb, std::uint64_t width, std::uint64_t height) {
  return fmt::format("{}\n{} {}\n255\n", rgb ? "P6" : "P5", width, height);
}

// The sample data of an image after `head`, raw or inflated (and
// unpredicted) to what it needs, in one buffer with `room` to spare after it.
std::expected<std::string, std::string> image_samples(std::string_view raw, bool flate, QPDFObjectHandle parms,
                                                      std::uint64_t row_bytes, std::uint64_t height,
                                                      std::uint64_t expected, std::uint64_t bpp, std::string head,
                                                      std::size_t room) {
  const std::size_t at = head.size();
  if (!flate) {
    head.reserve(at + raw.size() + room);
    head += raw;
    return head;
  }
  std::int64_t predictor = 1;
  if (parms.isDictionary() && !parms.isIndirect()) {
    QPDFObjectHandle p = parms.getKey("/Predictor");
    if (p.isInteger()) predictor = p.getIntValue();
  }
  std::uint64_t need = expected;
  if (predictor >= 10) {
    if (__builtin_mul_overflow(row_bytes + 1, height, &need)) return std::unexpected("the image has an invalid size");
  } else if (predictor != 1) {
    return std::unexpected(fmt::format("unsupported predictor {}", predictor));
  }
  // The sink keeps a byte past what is needed, to tell a longer stream.
  head.reserve(at + need + 1 + room);
  CappedDecode out = inflate_capped(raw, need, true, false, std::move(head));
  if (out.length < need && !out.error.empty()) {
    return std::unexpected("the image data could not be decompressed: " + out.error);
  }
  if (predictor >= 10) {
    if (auto done = unpredict_png(out.bytes, at, row_bytes, height, bpp); !done) return std::unexpected(done.error());
  }
  return std::move(out.bytes);
}

struct DrawnImage {
  QPDFObjGen id;
  double area = 0;
};

// The images drawn by a content stream, with their largest area, in first-drawn order.
class ContentWalk : public QPDFObjectHandle::ParserCallbacks {
 public:
  struct Matrix {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    // this × m
    Matrix times(const Matrix& m) const {
      return {a * m.a + b * m.c, a * m.b + b * m.d, c * m.a + d * m.c,
              c * m.b + d * m.d, e * m.a + f * m.c + m.e, e * m.b + f * m.d + m.f};
    }
  };

  ContentWalk(QPDF& qpdf, std::vector<DrawnImage>& drawn, QPDFObjectHandle resources, Matrix start, int depth)
      : qpdf_(qpdf), drawn_(drawn), start_(start), current_(start), depth_(depth) {
    if (!resources.isDictionary()) return;
    QPDFObjectHandle xobjects = resources.getKey("/XObject");
    resources_ = resources;
    if (!xobjects.isDictionary()) return;
    for (const auto& [name, value] : xobjects.getDictAsMap()) {
      if (value.isIndirect()) names_.emplace(name, value.getObjGen());
    }
  }

  void handleObject(QPDFObjectHandle obj) override {
    if (!obj.isOperator()) {
      if (operand_count_ == 0) first_operand_ = obj;
      ++operand_count_;
      double v = 0;
      if (numbers_ < 7 && number(obj, v)) nums_[numbers_++] = v;
      else if (obj.isInteger() || obj.isReal()) ++numbers_;
      return;
    }
    const std::string op = obj.getOperatorValue();
    if (op == "q") {
      saved_.push_back(current_);
    } else if (op == "Q") {
      if (saved_.empty()) {
        current_ = start_;
      } else {
        current_ = saved_.back();
        saved_.pop_back();
      }
    } else if (op == "cm" && numbers_ == 6) {
      current_ = Matrix{nums_[0], nums_[1], nums_[2], nums_[3], nums_[4], nums_[5]}.times(current_);
    } else if (op == "Do" && operand_count_ > 0 && first_operand_.isName()) {
      draw(first_operand_.getName());
    }
    operand_count_ = 0;
    numbers_ = 0;
    first_operand_ = QPDFObjectHandle();
  }
  void handleEOF() override {}

 private:
  static bool number(QPDFObjectHandle obj, double& out) {
    if (obj.isInteger()) {
      out = static_cast<float>(obj.getIntValue());
      return true;
    }
    if (obj.isReal()) {
      out = static_cast<float>(obj.getNumericValue());
      return true;
    }
    return false;
  }

  void draw(const std::string& name) {
    const auto it = names_.find(name);
    if (it == names_.end()) return;
    QPDFObjectHandle obj = qpdf_.getObjectByObjGen(it->second);
    if (!stream_with_subtype(obj)) return;
    QPDFObjectHandle dict = obj.getDict();
    const std::string subtype = dict.getKey("/Subtype").getName();
    if (subtype == "/Image") {
      record(it->second, std::abs(current_.a * current_.d - current_.b * current_.c));
    } else if (subtype == "/Form" && depth_ <= kMaxFormDepth) {
      Matrix m;
      QPDFObjectHandle mx = dict.getKey("/Matrix");
      if (!mx.isIndirect() && mx.isArray() && mx.getArrayNItems() == 6) {
        double v[6];
        bool ok = true;
        for (int k = 0; k < 6 && ok; ++k) ok = number(mx.getArrayItem(k), v[k]);
        if (ok) m = Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
      }
      QPDFObjectHandle res = dict.getKey("/Resources");
      if (!res.isDictionary()) res = resources_;
      // A form whose content fails leaves nothing behind.
      std::vector<DrawnImage> inner = drawn_;
      try {
        ContentWalk walk(qpdf_, inner, res, m.times(current_), depth_ + 1);
        obj.parseAsContents(&walk);
        drawn_ = std::move(inner);
      } catch (const std::exception&) {
      }
    }
  }

  void record(QPDFObjGen id, double area) {
    for (DrawnImage& d : drawn_) {
      if (d.id == id) {
        if (!std::isnan(area) && (std::isnan(d.area) || area > d.area)) d.area = area;
        return;
      }
    }
    drawn_.push_back(DrawnImage{id, area});
  }

  QPDF& qpdf_;
  std::vector<DrawnImage>& drawn_;
  QPDFObjectHandle resources_;
  std::map<std::string, QPDFObjGen> names_;
  Matrix start_, current_;
  std::vector<Matrix> saved_;
  int depth_;
  QPDFObjectHandle first_operand_;
  std::size_t operand_count_ = 0;
  double nums_[7] = {};
  int numbers_ = 0;
};

std::optional<double> media_box_area(QPDFObjectHandle page) {
  QPDFObjectHandle node = page;
  for (int k = 0; k < kMaxTreeDicts && node.isDictionary(); ++k) {
    QPDFObjectHandle box = node.getKey("/MediaBox");
    if (box.isArray()) {
      std::vector<double> m;
      for (QPDFObjectHandle item : box.getArrayAsVector()) {
        if (item.isInteger() || item.isReal()) m.push_back(item.getNumericValue());
      }
      if (m.size() != 4) return std::nullopt;
      const double area = std::abs((m[2] - m[0]) * (m[3] - m[1]));
      if (area == 0 || std::isnan(area)) return std::nullopt;
      return area;
    }
    if (!box.isNull()) return std::nullopt;
    QPDFObjectHandle parent = node.getKey("/Parent");
    if (!parent.isIndirect()) return std::nullopt;
    node = parent;
  }
  return std::nullopt;
}

// The figure candidates of a page, in first-drawn order.
std::vector<QPDFObjGen> page_candidates(QPDF& qpdf, QPDFObjectHandle page) {
  QPDFObjectHandle resources = pdf_detail::page_resources(page);
  std::vector<DrawnImage> drawn;
  bool parsed = false;
  try {
    ContentWalk walk(qpdf, drawn, resources, ContentWalk::Matrix{}, 0);
    QPDFPageObjectHelper(page).parseContents(&walk);
    parsed = true;
  } catch (const std::exception&) {
  }
  std::vector<QPDFObjGen> out;
  if (parsed) {
    const std::optional<double> page_area = media_box_area(page);
    if (!page_area) return out;
    for (const DrawnImage& d : drawn) {
      if (d.area >= kFigureShareOfPage * *page_area) out.push_back(d.id);
    }
    return out;
  }
  for (auto [id, obj] : pdf_detail::resource_images(resources)) {
    std::int64_t w = 0, h = 0;
    QPDFObjectHandle dict = obj.getDict();
    if (dict.getKey("/Width").isInteger() && dict.getKey("/Height").isInteger()) {
      w = dict.getKey("/Width").getIntValue();
      h = dict.getKey("/Height").getIntValue();
      if (w > 299 && h > 299) out.push_back(id);
    }
  }
  return out;
}

}  // namespace

namespace pdf_detail {

QPDFObjectHandle page_resources(QPDFObjectHandle page) {
  QPDFObjectHandle node = page;
  for (int k = 0; k < kMaxTreeDicts && node.isDictionary(); ++k) {
    QPDFObjectHandle res = node.getKey("/Resources");
    if (res.isDictionary()) return res;
    node = node.getKey("/Parent");
  }
  return QPDFObjectHandle::newNull();
}

std::vector<std::pair<QPDFObjGen, QPDFObjectHandle>> resource_images(QPDFObjectHandle resources) {
  std::vector<std::pair<QPDFObjGen, QPDFObjectHandle>> out;
  if (!resources.isDictionary()) return out;
  QPDFObjectHandle xobjects = resources.getKey("/XObject");
  if (!xobjects.isDictionary()) return out;
  for (const auto& [name, value] : xobjects.getDictAsMap()) {
    QPDFObjectHandle obj = value;
    if (value.isIndirect() && obj.isStream() && obj.getDict().getKey("/Subtype").isNameAndEquals("/Image")) {
      out.emplace_back(value.getObjGen(), obj);
    }
  }
  return out;
}

std::vector<QPDFObjectHandle> document_pages(QPDF& qpdf) {
  std::vector<QPDFObjectHandle> out;
  try {
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(qpdf).getAllPages()) out.push_back(page.getObjectHandle());
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

ScanEntry read_entry(std::expected<ScanImage, std::string> decoded, std::uint32_t page) {
  if (decoded) return {ScanEntry::Kind::Decoded, {}, page, std::move(*decoded)};
  return {ScanEntry::Kind::Skipped, std::move(decoded.error()), page, {}};
}

}  // namespace pdf_detail

std::optional<ImageXObject> image_xobject(QPDFObjectHandle object) {
  if (!stream_with_subtype(object)) return std::nullopt;
  QPDFObjectHandle dict = object.getDict();
  ImageXObject image;
  image.id = object.getObjGen();
  image.stream = object;
  if (!direct_integer(dict, "/Width", image.width) || !direct_integer(dict, "/Height", image.height)) {
    return std::nullopt;
  }
  QPDFObjectHandle filter = dict.getKey("/Filter");
  if (filter.isName()) {
    image.filters.push_back(filter.getName().substr(1));
  } else if (filter.isArray()) {
    for (QPDFObjectHandle f : filter.getArrayAsVector()) {
      if (f.isName()) image.filters.push_back(f.getName().substr(1));
    }
  }
  QPDFObjectHandle bpc = dict.getKey("/BitsPerComponent");
  if (bpc.isInteger()) image.bits_per_component = bpc.getIntValue();
  return image;
}

std::expected<ScanImage, std::string> decode_pdf_image(const PdfDocument&, std::uint32_t page,
                                                       const ImageXObject& image, const ScanOptions& options) {
  using Fail = std::unexpected<std::string>;
  if (image.width < 1 || image.width > 0xFFFFFFFFLL || image.height < 1 || image.height > 0xFFFFFFFFLL) {
    return Fail("the image has an invalid size");
  }
  const auto width = static_cast<std::uint64_t>(image.width);
  const auto height = static_cast<std::uint64_t>(image.height);
  if (width * height > options.max_pixels) return Fail(fmt::format("the image is too large ({} × {})", width, height));
  try {
    QPDFObjectHandle stream = image.stream;
    QPDFObjectHandle dict = stream.getDict();
    const std::vector<std::string>& filters = image.filters;
    ScanImage out{{}, page, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                  ScanImageFormat::Jpeg};
    if (filters.size() == 1 && filters[0] == "DCTDecode") {
      const std::shared_ptr<Buffer> raw = stream.getRawStreamData();
      out.bytes.reserve(raw->getSize() + kScanEntryRoom);
      out.bytes.assign(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
      return out;
    }
    const bool flate = filters.size() == 1 && filters[0] == "FlateDecode";
    if (!filters.empty() && !flate) return Fail(fmt::format("unsupported image encoding {}", fmt::join(filters, ", ")));

    QPDFObjectHandle cs = dict.getKey("/ColorSpace");
    if (cs.isNull()) return Fail("unsupported colour space (none)");
    bool indexed = false;
    std::string palette;
    std::expected<Space, std::string> space = Space::Gray;
    if (cs.isArray() && cs.getArrayNItems() > 0 && cs.getArrayItem(0).isNameAndEquals("/Indexed")) {
      indexed = true;
      if (cs.getArrayNItems() != 4) return Fail("an Indexed colour space without its palette");
      space = parse_colour_space(cs.getArrayItem(1));
      if (!space) return Fail(space.error());
      QPDFObjectHandle lookup = cs.getArrayItem(3);
      if (lookup.isString()) {
        palette = lookup.getStringValue();
      } else if (lookup.isStream()) {
        try {
          const std::shared_ptr<Buffer> data = lookup.getStreamData();
          palette.assign(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
        } catch (const std::exception& e) {
          return Fail(std::string("the palette could not be read: ") + e.what());
        }
      } else {
        return Fail("an Indexed colour space without its palette");
      }
    } else {
      space = parse_colour_space(cs);
      if (!space) return Fail(space.error());
    }
    const bool rgb = *space == Space::Rgb;

    const std::int64_t bits = image.bits_per_component.value_or(8);
    const bool bits_ok = indexed ? (bits == 1 || bits == 2 || bits == 4 || bits == 8)
                                 : (rgb ? bits == 8 : (bits == 1 || bits == 8));
    if (!bits_ok) return Fail(fmt::format("unsupported {}-bit image", bits));
    const std::uint64_t components = rgb && !indexed ? 3 : 1;
    const std::uint64_t row_bits = width * components * static_cast<std::uint64_t>(bits);
    const std::uint64_t row_bytes = (row_bits + 7) / 8;
    std::uint64_t expected = 0;
    if (__builtin_mul_overflow(row_bytes, height, &expected)) return Fail("the image has an invalid size");
    const std::uint64_t bpp = std::max<std::uint64_t>(1, (components * static_cast<std::uint64_t>(bits) + 7) / 8);

    // An 8-bit picture without a palette is its samples after the header:
    // they are inflated straight behind it, so the picture is held once.
    const bool as_is = !indexed && bits == 8;
    std::string head = as_is ? netpbm_header(rgb, width, height) : std::string();
    const std::size_t at = head.size();
    std::shared_ptr<Buffer> raw_buf = stream.getRawStreamData();
    auto samples = image_samples(std::string_view(reinterpret_cast<const char*>(raw_buf->getBuffer()), raw_buf->getSize()),
                                 flate, dict.getKey("/DecodeParms"), row_bytes, height, expected, bpp, std::move(head),
                                 as_is ? kScanEntryRoom : 0);
    raw_buf.reset();
    if (!samples) return Fail(samples.error());
    if (samples->size() - at < expected) return Fail("the image data is shorter than its size says");
    if (as_is) {
      samples->resize(at + expected);
      out.bytes = std::move(*samples);
      out.format = rgb ? ScanImageFormat::Ppm : ScanImageFormat::Pgm;
      return out;
    }
    const std::string& data = *samples;

    const auto* in = reinterpret_cast<const std::uint8_t*>(data.data());
    std::string& px = out.bytes;
    if (indexed) {
      const std::uint64_t c = rgb ? 3 : 1;
      px = netpbm_header(rgb, width, height);
      const std::size_t header = px.size();
      px.reserve(header + width * height * c + kScanEntryRoom);
      px.resize(header + width * height * c, '\0');
      const auto b = static_cast<unsigned>(bits);
      const unsigned mask = (1u << b) - 1;
      std::size_t at = header;
      for (std::uint64_t y = 0; y < height; ++y) {
        const std::uint8_t* row = in + y * row_bytes;
        for (std::uint64_t x = 0; x < width; ++x, at += c) {
          const std::uint64_t bit = x * b;
          const unsigned v = (row[bit / 8] >> (8 - b - bit % 8)) & mask;
          if (v * c + c <= palette.size()) px.replace(at, c, palette, v * c, c);
        }
      }
      out.format = rgb ? ScanImageFormat::Ppm : ScanImageFormat::Pgm;
      return out;
    }
    px = netpbm_header(rgb, width, height);
    px.reserve(px.size() + width * height + kScanEntryRoom);
    for (std::uint64_t y = 0; y < height; ++y) {
      const std::uint8_t* row = in + y * row_bytes;
      for (std::uint64_t x = 0; x < width; ++x) px += ((row[x / 8] >> (7 - x % 8)) & 1) ? '\xFF' : '\0';
    }
    out.format = rgb ? ScanImageFormat::Ppm : ScanImageFormat::Pgm;
    return out;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

std::vector<ScanEntry> pdf_page_figures(const PdfDocument& doc, std::span<const std::string> page_texts,
                                        const ScanOptions& options, ScanMode mode) {
  std::vector<ScanEntry> list;
  std::uint64_t count = 0;
  std::set<QPDFObjGen> seen;
  QPDF& qpdf = *doc.qpdf;
  const std::vector<QPDFObjectHandle> pages = pdf_detail::document_pages(qpdf);
  for (std::size_t k = 0; k < pages.size(); ++k) {
    const auto number = static_cast<std::uint32_t>(k + 1);
    try {
      const std::vector<QPDFObjGen> candidates = page_candidates(qpdf, pages[k]);
      if (!pdf_page_has_text(page_texts, number)) {
        seen.insert(candidates.begin(), candidates.end());
        for (const auto& [id, obj] : pdf_detail::resource_images(pdf_detail::page_resources(pages[k]))) seen.insert(id);
        continue;
      }
      for (const QPDFObjGen& id : candidates) {
        if (!seen.insert(id).second) continue;
        QPDFObjectHandle obj = qpdf.getObjectByObjGen(id);
        std::int64_t w = 0, h = 0;
        if (!stream_with_subtype(obj) || !direct_integer(obj.getDict(), "/Width", w) ||
            !direct_integer(obj.getDict(), "/Height", h) || w <= 63 || h <= 63) {
          continue;
        }
        if (count >= options.max_figures) {
          list.push_back({ScanEntry::Kind::Skipped,
                          fmt::format("over the {}-figure limit for reading figures", options.max_figures), number,
                          {}});
          continue;
        }
        ++count;
        if (!mode.read_one || mode.index != list.size()) {
          list.push_back({ScanEntry::Kind::ToRead, {}, number, {}});
          continue;
        }
        const std::optional<ImageXObject> image = image_xobject(obj);
        if (!image) {
          list.push_back({ScanEntry::Kind::Skipped, "the figure's image could not be read", number, {}});
          continue;
        }
        list.push_back(pdf_detail::read_entry(decode_pdf_image(doc, number, *image, options), number));
      }
    } catch (const std::exception&) {
      // A reader failure on one page never ends the search.
    }
  }
  return list;
}

}  // namespace bv::doc_extract
