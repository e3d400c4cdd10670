#pragma once
// Shared set-up of the text-recognition queue tests: the index pass fixture
// (a real store behind the local index lock, a kept folder, the extraction
// helper and the generated embedder) with the queue's test files made once
// per process, and helpers to queue files and read their rows.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "indexer/indexer_fixture.hpp"
#include "local-retrieval/kept_file/kept_file.hpp"
#include "local-retrieval/kept_ocr/queue.hpp"
#include "local-retrieval/kept_ocr/results.hpp"
#include "local-retrieval/store/ocr_rows.hpp"

namespace bv::local_retrieval::testing {

inline const fs::path& ocr_files_dir() {
  static TempDir dir;
  static const bool made = [] {
    return inference::testing::run_program({BV_PYTHON, std::string(BV_TEST_SOURCE_DIR) + "/kept_ocr/make_ocr_files.py",
                                            BV_PDF_WRITER_DIR, dir.path().string()}) == 0;
  }();
  if (!made) ADD_FAILURE() << "make_ocr_files.py failed";
  return dir.path();
}

inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::uint8_t> as_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The signature and IHDR chunk of a PNG of that size: all that the photo
// check reads. tail pads the file.
inline std::string png_header(std::uint32_t width, std::uint32_t height, std::size_t tail = 0) {
  std::string out("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  out.append("\x08\x00\x00\x00\x00", 5);
  out.append(4, '\0');  // CRC, not checked by the header read
  out.append(tail, '\0');
  return out;
}

class OcrQueueTest : public IndexerTest {
 protected:
  // Writes the file into the kept folder and queues it at its hash.
  OcrJob queue(const std::string& path, const std::string& bytes) {
    write_file(root_ / path, bytes);
    return queue_at(path, sha256_hex(bytes));
  }
  OcrJob queue_at(const std::string& path, const std::string& hash) {
    EXPECT_OK(store_queue_ocr(db(), kSource, path, hash));
    return OcrJob{kSource, path, hash};
  }
  OcrJob queue_fixture(const std::string& name, const std::string& as = {}) {
    return queue(as.empty() ? name : as, read_bytes(ocr_files_dir() / name));
  }

  std::optional<OcrNextFile> take(std::string_view engine = "engine-a") {
    auto next = ocr_take_next_file(*store_, engine);
    EXPECT_TRUE(next.has_value()) << next.error().text();
    return next ? *next : std::nullopt;
  }

  // The relative path of the next file handed out, or "<none>".
  std::string next_path(std::string_view engine = "engine-a") {
    auto next = take(engine);
    return next ? next->relative_path : "<none>";
  }

  OcrStoreOutcome finish(const OcrEngineResult& result, PurgeBound bound = {}) {
    const ModelChunkEmbedder model(*models().embedder);
    auto r = ocr_store_result(*store_, model, result, bound);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? *r : OcrStoreOutcome::Stale;
  }
  OcrStoreOutcome finish_cloud(const OcrCloudResult& result, PurgeBound bound = {}) {
    const ModelChunkEmbedder model(*models().embedder);
    auto r = ocr_store_cloud_result(*store_, model, result, bound);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? *r : OcrStoreOutcome::Stale;
  }

  // state|skipped_pages|engine of the file's row.
  std::string row_of(const std::string& path) {
    return q("SELECT state || '|' || skipped_pages || '|' || IFNULL(engine, '') FROM ocr_files WHERE relative_path = '" +
             path + "'");
  }
};

}  // namespace bv::local_retrieval::testing
