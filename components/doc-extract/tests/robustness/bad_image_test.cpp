// Bad page images through the worker: seeded truncations and byte mutations
// of every image layout, and hostile files made here. Each job must give a
// result or an error within the limit from a child that exited cleanly, and
// the hostile ones must leave the child's memory small.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "doc-extract/page_image.hpp"
#include "page_image_jobs.hpp"
#include "support/fixtures.hpp"
#include "support/image_fixtures.hpp"
#include "wire.hpp"

namespace bv::doc_extract {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using testing::bytes_of;

// Where the worker's address space is not limited, the time limit is six times as long: 10 s
// becomes 60 s.
std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) { return worker_address_space_limited() ? d : d * 6; }

// The order matters to the truncation test, which deals damaged files to these jobs in turn.
// Adding or moving a job changes which job meets which file.
const std::vector<std::string_view> kJobs = {kOcrPrepareJob, kPageLayoutJob, kImageCheckJob};

// The job's error text, if it gave one; a child that died, overran or
// answered garbage fails the test.
std::optional<std::string> expect_clean(const std::string& label, std::string_view job, const std::string& bytes,
                                        std::uint64_t max_pixels = kPageImageMaxPixels) {
  const std::string params = encode_page_image_params({max_pixels, true, 1});
  const WorkerRun r = run_worker_job(testing::shipped_worker(), job, params, bytes_of(bytes),
                                     ExtractLimits{kIndexMaxBytes, scaled(10s)});
  const std::string what = label + " (" + std::string(job) + ")";
  // ASSERT macros need a function that returns void, so these checks only record a failure and the
  // remaining files are still tried.
  EXPECT_EQ(r.end.kind, ChildEndKind::Exited) << what << " (signal or kill " << r.end.code << ")";
  EXPECT_EQ(r.end.code, 0) << what;
  // A reply means that the job gave a result. Its content is not looked at, so a damaged file that
  // still decodes passes.
  if (r.reply) return std::nullopt;
  // The message is checked as well as the kind, so that a fault reported for the worker is not
  // counted as a refusal of the image.
  EXPECT_EQ(r.reply.error().kind, ExtractError::Kind::Parse) << what;
  EXPECT_NE(r.reply.error().message, kWorkerFaultMessage) << what;
  return r.reply.error().message;
}

// What a child may hold besides its input; sanitizer builds keep shadow memory too.
std::uint64_t memory_allowance() { return worker_address_space_limited() ? 48u << 20 : 256u << 20; }

// The defaults are what a run without a readable reply returns. A peak of 0 would pass any memory
// bound, so run_measured records the failure itself before it hands them back.
struct Measured {
  std::uint64_t peak_kib = 0;
  bool ok = false;
  std::string text;  // the payload or the error
};

// The job run by the test helper, which also reports the child's peak memory.
Measured run_measured(std::string_view job, const std::string& bytes, std::uint64_t max_pixels) {
  // The job started is "measured", and the job under test travels in its parameters: first the
  // name, then that job's own encoded parameters.
  std::string params;
  wire::put_bytes(params, job);
  wire::put_bytes(params, encode_page_image_params({max_pixels, true, 0}));
  const WorkerRun r = run_worker_job(testing::test_worker(), "measured", params, bytes_of(bytes),
                                     ExtractLimits{kIndexMaxBytes, scaled(20s)});
  EXPECT_EQ(r.end.kind, ChildEndKind::Exited) << job << " (signal or kill " << r.end.code << ")";
  EXPECT_EQ(r.end.code, 0) << job;
  Measured m;
  // A refusal by the measured job arrives inside a successful reply, with the flag not equal to 1.
  // An error at this level therefore means that the helper failed, unlike in expect_clean, where
  // it may be a proper refusal.
  if (!r.reply) {
    ADD_FAILURE() << job << ": " << r.reply.error().display();
    return m;
  }
  wire::Reader reader(*r.reply);
  // Each read moves the reader on, so the three calls must keep this order: the peak in KiB, the
  // flag, then the payload or error text.
  const auto peak = reader.u64();
  const auto ok = reader.u8();
  const auto text = reader.bytes();
  EXPECT_TRUE(peak && ok && text) << job;
  if (!peak || !ok || !text) return m;
  return {*peak, *ok == 1, std::string(*text)};
}

// The length field counts the data alone, while the checksum covers the type and the data. An IEND
// chunk without data has length 0, a checksum over its four type letters, and 12 bytes in all. The
// right checksum matters: it lets a hostile chunk get past that check to the code behind it.
std::string png_chunk(std::string_view type, std::string_view data) {
  std::string out;
  const auto be32 = [&](std::uint32_t v) {
    // The highest byte goes first, as PNG requires: 1000 is written as 00 00 03 E8.
    for (int k = 3; k >= 0; --k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  be32(static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type) + std::string(data);
  out += body;
  be32(static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return out;
}

// The sizes are written as given, with nothing checked, so a header can promise an image that no
// data backs.
std::string ihdr(std::uint32_t w, std::uint32_t h, int depth, int colour) {
  std::string d;
  for (const std::uint32_t v : {w, h}) {
    for (int k = 3; k >= 0; --k) d += static_cast<char>((v >> (8 * k)) & 0xFF);
  }
  d += static_cast<char>(depth);
  d += static_cast<char>(colour);
  // Compression, filter and interlace are all 0, which brings the data to the 13 bytes an IHDR
  // needs: 4 + 4 + 1 + 1 + 3.
  d += std::string(3, '\0');
  return png_chunk("IHDR", d);
}

// Deflates `n` zero bytes in a stream, so a bomb costs little to make.
std::string deflated_zeros(std::size_t n) {
  z_stream z{};
  // deflateInit writes the zlib wrapper around the stream, the form that both IDAT and zTXt data
  // take.
  deflateInit(&z, 9);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  std::vector<char> buf(1 << 16);
  // The same 1 MiB block is fed again and again, so 512 MiB of zeros needs only 1 MiB of source.
  // `n` must be above 0: with 0 the loop is not entered and the result is empty, without even a
  // stream header.
  while (n > 0 || z.avail_in > 0) {
    const std::size_t take = std::min(n, zeros.size());
    n -= take;
    // The cast only satisfies the type of next_in; deflate reads its input and does not write to
    // it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(take);
    // This is chosen after `n` has been reduced, so the last block is the one that finishes the
    // stream. For 1000 bytes the first block is also the last.
    const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer means that more may be waiting, so deflate is called again until it
    // leaves room. Stopping earlier would lose the end of the stream.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&z);
  return out;
}

const std::string kPngSignature = "\x89PNG\r\n\x1a\n";

// A valid PNG with a chunk put right after its header.
std::string with_chunk_after_header(const std::string& png, const std::string& chunk) {
  // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum 4), so
  // byte 33 is the first place where another chunk may start.
  return png.substr(0, 33) + chunk + png.substr(33);
}

std::vector<std::pair<std::string, std::string>> seed_images() {
  // The layouts come from one small drawing, so they differ in how it is coded and not in what it
  // shows. The grid and text lines give the page layout job something to find.
  GrayImage page = testing::white_page(120, 90);
  testing::draw_grid(page, 5, 5, 110, 80, 3, 3, 2);
  testing::draw_text_lines(page, 10, 20, 100, 2, 30);
  const std::string pgm = encode_pgm(page);
  const auto from = [&](const std::string& options, const std::string& out) {
    return testing::magick(pgm, "seed.pgm", options, out);
  };
  return {
      {"gray.png", from("", "seed.png")},
      {"rgb_interlaced.png", from("-type TrueColor -interlace PNG", "seed.png")},
      {"palette.png", from("-type Palette -colors 4", "seed8.png")},
      {"16_bit.png", from("-depth 16 -define png:bit-depth=16", "seed.png")},
      {"baseline.jpg", from("-type TrueColor", "seed.jpg")},
      {"progressive.jpg", from("-type TrueColor -interlace JPEG", "seed.jpg")},
      {"cmyk.jpg", from("-colorspace CMYK", "seed.jpg")},
      {"raw.pgm", pgm},
      {"plain.ppm", from("-type TrueColor -compress none", "seed.ppm")},
      {"raw.pbm", from("-threshold 50%", "seed.pbm")},
      {"rgba.pam", from("-type TrueColorAlpha", "seed.pam")},
  };
}

// The three jobs decode alike; each damaged file goes through one of them in turn.
TEST(BadImage, TruncationsAndMutationsOfEveryLayout) {
  // The seed is fixed, so a failure comes back on the next run. The draws form one sequence: a new
  // layout, or another count of cuts or mutations, changes the damaged files that follow it.
  std::mt19937 rng(20261218);
  std::size_t turn = 0;
  // The turn runs on from one layout to the next. Each layout uses 16 turns and 16 % 3 = 1, so the
  // next one starts one job later and the pairing of damage and job varies.
  const auto next_job = [&] { return kJobs[turn++ % kJobs.size()]; };
  for (const auto& [name, base] : seed_images()) {
    // The undamaged file must decode in each job. Without this, a layout that is refused outright
    // would pass the rest of the test unnoticed.
    for (const std::string_view job : kJobs) EXPECT_FALSE(expect_clean(name + " whole", job, base)) << name;
    for (int k = 0; k < 6; ++k) {
      // The cut lies between 0 and the size less one, so the input may be empty but is never the
      // whole file.
      const std::size_t cut = rng() % base.size();
      expect_clean(name + " cut at " + std::to_string(cut), next_job(), base.substr(0, cut));
    }
    for (int k = 0; k < 10; ++k) {
      std::string mutated = base;
      // The bound is drawn again before each pass. A `c` of 0 is always below it and a `c` of 4
      // never is, so a file gets from one to four changes.
      for (int c = 0; c < 1 + static_cast<int>(rng() % 4); ++c) {
        const std::size_t at = rng() % mutated.size();
        // About half of the changes use characters with a meaning in the text headers of the PNM
        // files, which random bytes would seldom hit. The literal has 15 of them, counting the
        // zero byte written at its end.
        mutated[at] = rng() % 2 ? "0123456789 \n#\xFF\x00"[rng() % 15] : static_cast<char>(rng());
      }
      expect_clean(name + " mutation " + std::to_string(k), next_job(), mutated);
    }
  }
}

TEST(BadImage, HostileImagesStaySmall) {
  GrayImage page = testing::white_page(64, 64);
  testing::draw_grid(page, 2, 2, 60, 60, 2, 2, 2);
  const std::string png = testing::magick(encode_pgm(page), "page.pgm", "", "page.png");
  const std::string idat = png_chunk("IDAT", deflated_zeros(1000));
  const std::string iend = png_chunk("IEND", "");
  std::string random_profile(20u << 20, '\0');
  std::mt19937 rng(7);
  for (char& c : random_profile) c = static_cast<char>(rng());
  // The page's one IDAT chunk: its data, and the file cut halfway through it.
  const std::size_t idat_at = png.find("IDAT") - 4;
  // The length is stored with its highest byte first. Going through unsigned char keeps a byte
  // above 127 from being extended with its sign and spoiling the sum.
  const std::size_t idat_len = (std::uint32_t{static_cast<unsigned char>(png[idat_at])} << 24) |
                               (std::uint32_t{static_cast<unsigned char>(png[idat_at + 1])} << 16) |
                               (std::uint32_t{static_cast<unsigned char>(png[idat_at + 2])} << 8) |
                               static_cast<unsigned char>(png[idat_at + 3]);
  // Skipping 8 bytes passes the length and the type. The cases use this data for two kinds of
  // damage: a file that breaks off inside the chunk, and a whole chunk with a right checksum whose
  // compressed stream ends early.
  const std::string idat_data = png.substr(idat_at + 8, idat_len);

  struct Hostile {
    std::string name;
    std::string bytes;
    std::string error;  // the exact text, or empty for any refusal, or "ok" for a result
  };
  // The bombs are small as files but large once inflated: 512 MiB for the zTXt text and 256 MiB
  // for the long IDAT, against an allowance of 48 MiB where address space is limited. The 64 × 64
  // gray image needs only 64 × (1 + 64) = 4,160 of those IDAT bytes, and "ok" there means that the
  // surplus does not stop the image from being read.
  const std::vector<Hostile> cases = {
      {"PNG header of 100,000 × 100,000", kPngSignature + ihdr(100000, 100000, 8, 0) + idat + iend,
       "the image is too large (100000 × 100000)"},
      {"PGM header of 100,000 × 100,000", "P5\n100000 100000\n255\n" + std::string(4096, '\0'),
       "the image is too large (100000 × 100000)"},
      {"PAM header of 100,000 × 100,000", "P7\nWIDTH 100000\nHEIGHT 100000\nDEPTH 4\nMAXVAL 255\nENDHDR\n",
       "the image is too large (100000 × 100000)"},
      {"PNG with a 20 MiB iCCP chunk", with_chunk_after_header(png, png_chunk("iCCP", "p\0\0" + random_profile)), "ok"},
      {"PNG with a zTXt bomb", with_chunk_after_header(png, png_chunk("zTXt", std::string("Comment\0\0", 9) +
                                                                                     deflated_zeros(512u << 20))),
       "ok"},
      {"PNG with an unknown 20 MiB chunk", with_chunk_after_header(png, png_chunk("abCd", random_profile)), "ok"},
      {"PNG whose IDAT is cut", png.substr(0, idat_at + 8 + idat_len / 2), ""},
      {"PNG whose IDAT holds half the image",
       png.substr(0, idat_at) + png_chunk("IDAT", idat_data.substr(0, idat_len / 2)) + iend, ""},
      {"PNG whose IDAT inflates past the image",
       kPngSignature + ihdr(64, 64, 8, 0) + png_chunk("IDAT", deflated_zeros(256u << 20)) + iend, "ok"},
      {"PAM of depth 0", "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 0\nMAXVAL 255\nENDHDR\n" + std::string(4, '\0'),
       "the image could not be read: a PAM depth of 0"},
      {"PAM of maxval 0", "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 0\nENDHDR\n" + std::string(4, '\0'),
       "the image could not be read: a maximum value of 0"},
      {"PGM promising more pixels", "P5\n4000 4000\n255\n" + std::string(1000, '\x80'),
       "the image could not be read: the data ends before the pixels do"},
      {"plain PPM promising more pixels", "P3\n4000 4000\n255\n" + std::string(1000, '1'),
       "the image could not be read: the data ends before the pixels do"},
  };
  for (const Hostile& c : cases) {
    // A file over the input limit could be refused for its size alone, and the decoder would go
    // untested.
    ASSERT_LE(c.bytes.size(), kIndexMaxBytes) << c.name;
    for (const std::string_view job : kJobs) {
      const std::string what = c.name + " (" + std::string(job) + ")";
      const Measured m = run_measured(job, c.bytes, kPageImageMaxPixels);
      if (c.error == "ok") {
        EXPECT_TRUE(m.ok) << what << ": " << m.text;
      } else {
        EXPECT_FALSE(m.ok) << what;
        if (c.error.empty()) {
          EXPECT_TRUE(m.text.starts_with("the image could not be read: ")) << what << ": " << m.text;
        } else {
          EXPECT_EQ(m.text, c.error) << what;
        }
      }
      // The input itself is held twice (the request and the job's copy).
      EXPECT_LT(m.peak_kib * 1024, 2 * c.bytes.size() + memory_allowance()) << what << ": " << m.peak_kib << " KiB";
    }
  }
}

// Progressive scans keep every coefficient of the image: a 4:4:4 colour
// page needs 6 bytes a pixel, more than the budget of 4 at the limit.
TEST(BadImage, ProgressiveJpegBeyondTheBudget) {
  const std::string jpeg = testing::convert_to(
      "-size 1024x1024 gradient:red-blue -sampling-factor 1x1 -interlace JPEG -quality 90", "wide.jpg");
  const std::vector<std::uint8_t> bytes = bytes_of(jpeg);
  // The limit equals the 1,048,576 pixels of the image, so its dimensions are allowed. At 6 bytes
  // a pixel the coefficients need 6 MiB against a budget of 4 MiB, and the error is one of
  // reading, not of size.
  const auto refused = decode_image_bytes(bytes, 1024 * 1024);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("the image could not be read: ")) << refused.error();
  // Four times the limit gives a budget of 16 MiB, enough for the 6 MiB. This shows that the file
  // is sound and that the budget alone caused the refusal.
  EXPECT_TRUE(decode_image_bytes(bytes, 4 * 1024 * 1024)) << "with room in the budget it decodes";
  for (const std::string_view job : kJobs) {
    const Measured m = run_measured(job, jpeg, 1024 * 1024);
    EXPECT_FALSE(m.ok) << job;
    EXPECT_TRUE(m.text.starts_with("the image could not be read: ")) << job << ": " << m.text;
    // The input is not added to the bound here, which makes this check stricter than the one for
    // the hostile images.
    EXPECT_LT(m.peak_kib * 1024, memory_allowance()) << job;
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::doc_extract
