// The capped stream decoders of the PDF guard and of image decoding.
#include <zlib.h>

#include <array>
#include <vector>

#include "doc-extract/pdf_guard.hpp"

namespace bv::doc_extract {

namespace {

constexpr std::string_view kPastTheCap = "past the cap";

// Collects output up to cap + 1 bytes, keeping it only when asked.
class CappedSink {
 public:
  // One byte over the cap is let in to tell output of exactly cap bytes from output that is
  // longer. UINT64_MAX would wrap to 0, so it stays as it is and means no limit. The head goes
  // before the output but is not added to length.
  CappedSink(std::uint64_t cap, bool keep, std::string head = {})
      : limit_(cap == UINT64_MAX ? cap : cap + 1), keep_(keep) {
    out_.bytes = std::move(head);
  }
  // False once the output is past the cap.
  bool put(const char* data, std::size_t n) {
    // With a cap of 10 the limit is 11: after 8 bytes, a put of 5 takes 3, brings the length to 11
    // and returns false.
    const std::uint64_t room = limit_ - out_.length;
    const std::size_t take = n > room ? static_cast<std::size_t>(room) : n;
    if (keep_) out_.bytes.append(data, take);
    out_.length += take;
    if (out_.length >= limit_ && limit_ != UINT64_MAX) {
      out_.error = kPastTheCap;
      return false;
    }
    return true;
  }
  bool full() const { return out_.error == kPastTheCap; }
  CappedDecode take(std::string error = {}) {
    // The cap error set by put outranks the error a decoder passes in.
    if (out_.error.empty()) out_.error = std::move(error);
    return std::move(out_);
  }

 private:
  std::uint64_t limit_;
  bool keep_;
  CappedDecode out_;
};

bool is_filter(const std::string& name, std::string_view full, std::string_view short_name) {
  return name == full || name == short_name;
}

}  // namespace

// Inflates through a fixed buffer, so with keep off the memory used does not grow with the output.
// Output made before an error stays in the result beside the error text.
CappedDecode inflate_capped(std::string_view in, std::uint64_t cap, bool keep, bool raw, std::string head) {
  CappedSink sink(cap, keep, std::move(head));
  z_stream zs{};
  // Negative window bits tell zlib to expect bare deflate data without header or checksum.
  if (inflateInit2(&zs, raw ? -MAX_WBITS : MAX_WBITS) != Z_OK) return sink.take("out of memory");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  std::string error;
  std::size_t left = in.size();
  std::array<char, 1 << 16> buf;
  while (true) {
    // zlib counts its input in 32 bits.
    const uInt chunk = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
    zs.avail_in = chunk;
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // zlib moves next_in itself; only what it really read is taken off, and the unread rest is
    // offered again in the next round.
    left -= chunk - zs.avail_in;
    const std::size_t produced = buf.size() - zs.avail_out;
    if (produced > 0 && !sink.put(buf.data(), produced)) break;
    if (rc == Z_STREAM_END) break;
    // No output and no progress: with no input left the stream was cut off, otherwise the next
    // chunk is supplied.
    if (rc == Z_BUF_ERROR && produced == 0) {
      if (left == 0) error = "unexpected end of data";
      else continue;
      break;
    }
    if (rc != Z_OK) {
      error = zs.msg != nullptr ? zs.msg : "zlib error " + std::to_string(rc);
      break;
    }
  }
  inflateEnd(&zs);
  return sink.take(std::move(error));
}

// Reads codes of 9 to 12 bits, high bit first. 256 resets the table, 257 ends the data and new
// strings start at 258. An entry is the code of a shorter string and one more byte, so the codes
// 65, 66, 258 give "A", "B" and "AB".
CappedDecode lzw_decode_capped(std::string_view in, bool early_change, std::uint64_t cap, bool keep) {
  CappedSink sink(cap, keep);
  struct Entry {
    std::uint16_t prefix;
    std::uint8_t last;
    std::uint16_t length;
  };
  std::vector<Entry> table(4096);
  for (unsigned k = 0; k < 256; ++k) table[k] = Entry{0, static_cast<std::uint8_t>(k), 1};
  const unsigned early = early_change ? 1 : 0;
  unsigned width = 9, next = 258;
  int prev = -1;
  std::uint32_t acc = 0;
  unsigned bits = 0;
  std::size_t pos = 0;
  std::array<char, 4096> word;
  // Writes the string of a code; also gives its first byte.
  const auto emit = [&](unsigned code, std::uint8_t& first) {
    const unsigned len = table[code].length;
    unsigned c = code;
    // The chain runs from the last byte to the first, so the word is filled backwards. Each new
    // entry is one byte longer than an earlier one, so no string outgrows the buffer.
    for (unsigned k = len; k-- > 0;) {
      word[k] = static_cast<char>(table[c].last);
      c = table[c].prefix;
    }
    first = static_cast<std::uint8_t>(word[0]);
    return sink.put(word.data(), len);
  };
  while (true) {
    while (bits < width && pos < in.size()) {
      acc = (acc << 8) | static_cast<std::uint8_t>(in[pos++]);
      bits += 8;
    }
    // Input that ends without code 257 is not an error.
    if (bits < width) break;
    const unsigned code = (acc >> (bits - width)) & ((1u << width) - 1);
    bits -= width;
    acc &= (1u << bits) - 1;
    if (code == 256) {
      width = 9;
      next = 258;
      prev = -1;
      continue;
    }
    if (code == 257) break;
    std::uint8_t first = 0;
    if (prev < 0) {
      // Right after the start or a reset there is no previous string to extend, so only a plain
      // byte is valid.
      if (code > 255) return sink.take("invalid LZW code");
      if (!emit(code, first)) break;
      prev = static_cast<int>(code);
      continue;
    }
    if (code > next || (code == next && next >= 4096)) return sink.take("invalid LZW code");
    if (code < next) {
      if (!emit(code, first)) break;
      if (next < 4096) {
        table[next] = Entry{static_cast<std::uint16_t>(prev), first,
                            static_cast<std::uint16_t>(table[prev].length + 1)};
      }
    } else {
      // The code being defined: the previous string and its own first byte.
      std::uint8_t prev_first = 0;
      // The codes 65, 258 reach this case: 258 is not in the table yet, so it must be "A" and its
      // own first byte, "AA". The entry has to be stored before emit reads it.
      unsigned c = static_cast<unsigned>(prev);
      while (table[c].length > 1) c = table[c].prefix;
      prev_first = table[c].last;
      table[next] = Entry{static_cast<std::uint16_t>(prev), prev_first,
                          static_cast<std::uint16_t>(table[prev].length + 1)};
      if (!emit(code, first)) break;
    }
    if (next < 4096) ++next;
    // With early change the width grows one code sooner: to 10 bits when next reaches 511 rather
    // than 512.
    if (next + early >= (1u << width) && width < 12) ++width;
    prev = static_cast<int>(code);
  }
  return sink.take();
}

CappedDecode ascii85_decode_capped(std::string_view in, std::uint64_t cap, bool keep) {
  CappedSink sink(cap, keep);
  if (in.size() >= 2 && in.substr(in.size() - 2) == "~>") in.remove_suffix(2);
  std::uint64_t group = 0;
  int count = 0;
  // A group of n digits yields its n - 1 high bytes.
  const auto flush_group = [&](int digits) {
    char out[4];
    for (int k = 0; k < 4; ++k) out[k] = static_cast<char>((group >> (24 - 8 * k)) & 0xFF);
    return sink.put(out, static_cast<std::size_t>(digits - 1));
  };
  for (const char ch : in) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r') continue;
    // The short form for four zero bytes counts only between groups; inside a group the range
    // check below ends the data at it.
    if (ch == 'z' && count == 0) {
      if (!sink.put("\0\0\0\0", 4)) return sink.take();
      continue;
    }
    if (ch < '!' || ch > 'u') break;
    group = group * 85 + static_cast<std::uint64_t>(ch - '!');
    if (++count == 5) {
      if (group > 0xFFFFFFFFULL) group &= 0xFFFFFFFFULL;
      if (!flush_group(5)) return sink.take();
      group = 0;
      count = 0;
    }
  }
  // A short last group is filled up with the highest digit, 84. "5s" has the digits 20 and 82, and
  // after filling the top byte is 65, "A". A single leftover digit yields nothing.
  if (count >= 2) {
    for (int k = count; k < 5; ++k) group = group * 85 + 84;
    group &= 0xFFFFFFFFULL;
    flush_group(count);
  }
  return sink.take();
}

// Runs the filters in order and returns the length of the last output, or cap + 1 as soon as a
// stage passes a cap below UINT64_MAX. Without filters it is the raw size.
std::uint64_t pdf_decoded_length(std::string_view raw, QPDFObjectHandle filter, QPDFObjectHandle decode_parms,
                                 std::uint64_t cap) {
  std::vector<std::string> filters;
  if (filter.isName()) {
    filters.push_back(filter.getName());
  } else if (filter.isArray()) {
    for (QPDFObjectHandle item : filter.getArrayAsVector()) {
      if (!item.isName()) return raw.size();
      filters.push_back(item.getName());
    }
  }
  std::string held;
  std::string_view data = raw;
  std::uint64_t length = raw.size();
  for (std::size_t k = 0; k < filters.size(); ++k) {
    const std::string& name = filters[k];
    // The last stage is only counted; earlier ones are kept as input for the next.
    const bool keep = k + 1 < filters.size();
    CappedDecode out;
    // The readers accept the short names too, so the guard counts them alike.
    if (is_filter(name, "/FlateDecode", "/Fl")) {
      out = inflate_capped(data, cap, keep);
      // When nothing could be read as zlib data, the two header bytes are skipped and the rest is
      // tried as bare deflate.
      if (out.length == 0 && !out.error.empty() && data.size() > 2) {
        out = inflate_capped(data.substr(2), cap, keep, true);
      }
    } else if (is_filter(name, "/LZWDecode", "/LZW")) {
      bool early = true;
      if (decode_parms.isDictionary() && !decode_parms.isIndirect()) {
        QPDFObjectHandle e = decode_parms.getKey("/EarlyChange");
        if (e.isInteger() && e.getIntValue() == 0) early = false;
      }
      out = lzw_decode_capped(data, early, cap, keep);
    } else if (is_filter(name, "/ASCII85Decode", "/A85")) {
      out = ascii85_decode_capped(data, cap, keep);
    } else {
      // A filter not decoded here ends the chain with the size reached so far: /FlateDecode
      // followed by /DCTDecode gives the inflated size.
      return data.size();
    }
    length = out.length;
    if (length > cap) return length;
    // data views the old held until the stage is done, so held may be replaced only after
    // decoding, and data must be set again afterwards.
    held = std::move(out.bytes);
    data = held;
  }
  return length;
}

}  // namespace bv::doc_extract
