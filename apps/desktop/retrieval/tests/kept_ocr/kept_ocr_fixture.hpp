#pragma once
// The kept-OCR commands over the kept-folder fixture: the reader window's
// state with its marker in the data folder, the queue's scanned test files
// (a photo and a scanned PDF, made once per process by the local index
// tests' generator), and helpers to put a file in the kept folder and queue
// it at its hash.
#include <fstream>
#include <iterator>

#include "../folder_grants/folder_fixture.hpp"
#include "doc-extract/worker.hpp"
#include "folder-index/walk.hpp"
#include "local-retrieval/store/ocr_rows.hpp"
#include "retrieval/kept_ocr.hpp"
#include "../error_text.hpp"

namespace bv::retrieval::testing {

inline const fs::path& scanned_files_dir() {
  static TempDir dir;
  static const bool made = [] {
    const fs::path components = kInferenceTests.parent_path().parent_path();
    return run_program({BV_PYTHON, (components / "local-retrieval" / "tests" / "kept_ocr" / "make_ocr_files.py").string(),
                        (components / "doc-extract" / "tests" / "pdf").string(), dir.path().string()}) == 0;
  }();
  if (!made) ADD_FAILURE() << "make_ocr_files.py failed";
  return dir.path();
}

inline std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class KeptOcrTest : public FolderGrantTest {
 protected:
  KeptOcrTest() : window_(dir_ / std::string(kOcrMarkerFileName), "1.4.2", folder_clock_) {
    // Page images, prepared pages and layout run in the extraction helper.
    doc_extract::set_worker_settings({BV_EXTRACT_WORKER, false});
    id_ = record_kept(root_);
  }

  records::OcrFileArg queue(const std::string& path, const std::string& bytes) {
    write_text(kept_ / path, bytes);
    const std::string hash = folder_index::sha256_hex(bytes);
    auto index = state_->local_index.lock();
    EXPECT_TRUE(index.has_value());
    EXPECT_OK(local_retrieval::store_queue_ocr(**index, id_, path, hash));
    return records::OcrFileArg{id_, path, hash};
  }
  records::OcrFileArg queue_scanned(const std::string& name, const std::string& as) {
    return queue(as, file_text(scanned_files_dir() / name));
  }

  static dispatch::RawRequest raw(std::vector<std::uint8_t> body,
                                  std::vector<std::pair<std::string, std::string>> headers) {
    dispatch::RawRequest request{std::move(body), {}};
    for (const auto& [name, value] : headers) request.headers.add(name, value);
    return request;
  }

  OcrWindow window_;
  std::string id_;
};

}  // namespace bv::retrieval::testing
