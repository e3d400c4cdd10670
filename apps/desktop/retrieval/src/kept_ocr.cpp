// The kept-OCR command bodies and the reader window's shared state.
#include "retrieval/kept_ocr.hpp"

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "local-retrieval/kept_ocr/queue.hpp"
#include "local-retrieval/kept_ocr/results.hpp"
#include "local-retrieval/store/file_issues.hpp"
#include "local-retrieval/store/ocr_rows.hpp"
#include "local-retrieval/store/sources.hpp"
#include "retrieval/folder_grants.hpp"
#include "folder_try.hpp"

namespace bv::retrieval {

namespace lr = local_retrieval;
using dispatch::Bytes;

// ---- the reader window's shared state ----

OcrWindow::OcrWindow(std::filesystem::path marker_path, std::string version_text, const Clock& c)
    : marker(std::move(marker_path)), version(std::move(version_text)), clock(c) {}

void record_reader_activity(OcrWindow& window) {
  if (auto held = window.last_activity.lock()) **held = window.clock.now();
}

std::optional<Instant> reader_last_activity(OcrWindow& window) {
  auto held = window.last_activity.lock();
  return held ? **held : std::nullopt;
}

void forget_reader_activity(OcrWindow& window) {
  if (auto held = window.last_activity.lock()) (*held)->reset();
}

namespace {
// A marker holds a version text; anything this large is not one.
constexpr std::size_t kMarkerMaxBytes = 1u << 20;
}  // namespace

bool file_text_differs(const std::filesystem::path& path, std::string_view text) {
  const auto read = read_file(path, kMarkerMaxBytes);
  if (!read || !is_valid_utf8(*read)) return true;
  return trim_unicode_white_space(*read) != text;
}

bool ocr_version_unchecked(const OcrWindow& window, std::string_view version) {
  return file_text_differs(window.marker, version);
}

void mark_ocr_checked_version(const OcrWindow& window, std::string_view version) {
  if (!ocr_version_unchecked(window, version)) return;
  (void)write_file_atomic(window.marker, version);
}

std::string ocr_version_text(std::uint64_t major, std::uint64_t minor, std::uint64_t patch,
                             std::string_view pre_release, std::string_view build) {
  std::string text = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) text += fmt::format("-{}", pre_release);
  if (!build.empty()) text += fmt::format("+{}", build);
  return text;
}

// ---- argument checks ----

Result<Bytes> raw_request_bytes(std::optional<dispatch::RawRequest>& request) {
  if (!request) return fail(std::string(kRawBodyText));
  return std::move(request->body);
}

namespace {

// Bytes 32 to 126, or tab.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

}  // namespace

bool strip_lines_header(const dispatch::Headers& headers) {
  const auto value = headers.get("x-strip-lines");
  return value && visible_ascii(*value) && *value == "1";
}

Result<std::uint32_t> quarter_turns_header(const dispatch::Headers& headers) {
  const auto refused = [] { return fail("x-quarter-turns must be 0-3"); };
  const auto value = headers.get("x-quarter-turns");
  if (!value || value->empty() || !visible_ascii(*value)) return refused();
  std::string_view digits = *value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return refused();
  std::uint32_t turns = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return refused();
    turns = turns * 10 + static_cast<std::uint32_t>(c - '0');
    if (turns > 255) return refused();  // not an unsigned 8-bit number
  }
  if (turns > 3) return refused();
  return turns;
}

Result<void> check_cloud_finish_text(const records::CloudFinishArg& result) {
  BV_TRY(records::check_cloud_finish(result));
  // Up to 10,000 pages of 128 KiB each would be over a gigabyte of text to
  // chunk and embed; a cloud result is held to the engine result's limit.
  std::uint64_t total = 0;
  for (const auto& page : result.pages) {
    total += page.text.size();
    if (total > kOcrResultMaxTextBytes) return fail("too much text for one file");
  }
  return {};
}

// ---- conversions ----

namespace {

lr::OcrJob job_of(const records::OcrFileArg& file) {
  return lr::OcrJob{file.source_id, file.relative_path, file.content_hash};
}

records::ImageRef image_ref(const lr::ImageRef& r) { return records::ImageRef{r.figure, r.index}; }

records::OcrNextFile next_file_record(const lr::OcrNextFile& f) {
  records::OcrNextFile out{f.source_id, f.relative_path, f.content_hash, f.has_text, {}, f.image_file};
  for (const auto& item : f.pages) {
    switch (item.kind) {
      case lr::OcrPageItem::Kind::Image:
        out.pages.emplace_back(records::OcrImagePage{item.page, image_ref(item.image)});
        break;
      case lr::OcrPageItem::Kind::Text: {
        records::OcrTextPage page{item.page, item.text, {}};
        for (const auto& figure : item.figures) {
          records::OcrFigure entry;
          if (figure.image) entry.image = image_ref(*figure.image);
          entry.skipped_reason = figure.skipped_reason;
          page.figures.push_back(std::move(entry));
        }
        out.pages.emplace_back(std::move(page));
        break;
      }
      case lr::OcrPageItem::Kind::Skip:
        out.pages.emplace_back(records::OcrSkippedPage{item.page, item.reason});
        break;
    }
  }
  return out;
}

std::vector<lr::HardPage> hard_pages_of(const std::vector<records::HardPage>& pages) {
  std::vector<lr::HardPage> out;
  out.reserve(pages.size());
  for (const auto& p : pages) out.push_back({p.page, p.reason});
  return out;
}


// The stored outcome's text, or the error's.
Result<std::string> outcome_text(const std::expected<lr::OcrStoreOutcome, lr::IndexError>& stored) {
  if (!stored) return fail(stored.error().text());
  return std::string(lr::ocr_store_outcome_text(*stored));
}

Result<Bytes> page_image(RetrievalState& state, const records::KeptImageArgs& args) {
  auto image = lr::ocr_page_image(state.local_index, job_of(args.file), args.has_text, args.image.index,
                                  args.image.figure);
  if (!image) return fail(image.error().text());
  switch (image->kind) {
    case lr::OcrPageImage::Kind::Image: return std::move(image->bytes);
    case lr::OcrPageImage::Kind::Skipped: return fail(fmt::format("skipped: {}", image->reason));
    case lr::OcrPageImage::Kind::Changed: break;
  }
  return fail("changed");
}

using FinishKey = std::tuple<std::string, std::string, std::string>;

// A reading that keeps failing to store, or that is refused for what it
// holds (the file reads the same way next time), would be offered to the
// reader again and again; after a few failures in a row the file gets a
// failed issue and leaves the queue. A success, or a stale reading, forgets
// its failures.
void note_finish(OcrWindow& window, RetrievalState& state, const lr::OcrJob& job, const std::string* error) {
  const FinishKey key{job.source_id, job.relative_path, job.content_hash};
  std::uint32_t failures = 0;
  {
    auto held = window.failed_finishes.lock();
    if (!held) return;
    if (!error) {
      (*held)->erase(key);
      return;
    }
    failures = ++(**held)[key];
    if (failures < kOcrFinishAttempts) return;
    (*held)->erase(key);
  }
  auto index = state.local_index.lock();
  if (!index) return;
  const lr::FileIssue issue{job.relative_path, "failed", *error, std::nullopt};
  if (lr::store_set_file_issue(**index, job.source_id, issue))
    (void)lr::store_delete_ocr_file(**index, job.source_id, job.relative_path);
}

lr::PurgeBound purge_bound(RetrievalState& state, std::string source_id) {
  return [&state, id = std::move(source_id)] { return state.pinned_version(id); };
}

}  // namespace

// ---- the commands ----

Result<std::optional<records::OcrNextFile>> kept_ocr_next(const AppHandle& app, RetrievalState& state,
                                                          OcrWindow& window, std::string_view engine) {
  BV_TRY(records::check_ocr_engine(engine));
  record_reader_activity(window);
  const auto services = folder_services(app);
  // Recognition waits while a live session runs or the battery is low.
  if (live_session_active(app) || (services->on_low_battery && services->on_low_battery()))
    return std::optional<records::OcrNextFile>();
  auto next = lr::ocr_take_next_file(state.local_index, engine, services->run_env);
  if (!next) return fail(next.error().text());
  mark_ocr_checked_version(window, window.version);
  if (!*next) return std::optional<records::OcrNextFile>();
  return std::optional<records::OcrNextFile>(next_file_record(**next));
}

Result<Bytes> kept_ocr_page_image(RetrievalState& state, OcrWindow& window, const records::KeptImageArgs& args) {
  record_reader_activity(window);
  return page_image(state, args);
}

Result<Bytes> kept_ocr_prepared_page(OcrWindow& window, std::optional<dispatch::RawRequest> request) {
  record_reader_activity(window);
  if (!request) return fail(std::string(kRawBodyText));
  const bool strip = strip_lines_header(request->headers);
  BV_TRY_ASSIGN(const std::uint32_t turns, quarter_turns_header(request->headers));
  BV_TRY_ASSIGN(Bytes bytes, raw_request_bytes(request));
  auto prepared = lr::ocr_prepared_page(std::move(bytes), strip, turns);
  return prepared ? std::move(*prepared) : Bytes{};
}

Result<bool> kept_ocr_page_layout(OcrWindow& window, std::optional<dispatch::RawRequest> request) {
  record_reader_activity(window);
  BV_TRY_ASSIGN(Bytes bytes, raw_request_bytes(request));
  return lr::ocr_page_layout(std::move(bytes));
}

Result<std::string> kept_ocr_finish(const AppHandle& app, RetrievalState& state, OcrWindow& window,
                                    const records::OcrFinishArg& result) {
  record_reader_activity(window);
  if (auto refused = records::check_ocr_finish(result); !refused) {
    note_finish(window, state, job_of(result.file), &refused.error());
    return fail(std::move(refused.error()));
  }
  auto embedder = folder_services(app)->embedder_loader(state, app);
  if (!embedder) return fail(std::move(embedder.error()));
  const lr::ModelChunkEmbedder chunk_embedder(**embedder);
  lr::OcrEngineResult engine_result{job_of(result.file),          result.pages,
                                    result.engine,                hard_pages_of(result.hard_pages),
                                    result.low_confidence_pages,  result.skipped_pages};
  auto stored = lr::ocr_store_result(state.local_index, chunk_embedder, engine_result,
                                     purge_bound(state, result.file.source_id));
  const std::string error = stored ? std::string() : stored.error().text();
  note_finish(window, state, engine_result.file, stored ? nullptr : &error);
  return outcome_text(stored);
}

Result<std::optional<records::OcrPlan>> kept_cloud_plan(const AppHandle& app, RetrievalState& state,
                                                        std::string_view source_id, std::string_view relative_path) {
  if (live_session_active(app)) return fail(std::string(kHeldForLiveSessionText));
  std::optional<std::string> hash;
  {
    BV_TRY_ASSIGN(auto index, lock_part(state.local_index));
    auto found = lr::store_ocr_content_hash(*index, source_id, relative_path);
    if (!found) return fail(store_error_text(found.error()));
    hash = std::move(*found);
  }
  if (!hash) return std::optional<records::OcrPlan>();
  auto plan = lr::ocr_plan_cloud_reading(
      state.local_index, lr::OcrJob{std::string(source_id), std::string(relative_path), std::move(*hash)});
  if (!plan) return fail(plan.error().text());
  if (!*plan) return std::optional<records::OcrPlan>();
  records::OcrPlan out{next_file_record((*plan)->plan), (*plan)->page_texts, {}, (*plan)->pdf, (*plan)->bytes};
  for (const auto& p : (*plan)->hard_pages) out.hard_pages.push_back({p.page, p.reason});
  return std::optional<records::OcrPlan>(std::move(out));
}

Result<Bytes> kept_cloud_file(const AppHandle& app, RetrievalState& state, const records::OcrFileArg& file) {
  if (live_session_active(app)) return fail(std::string(kHeldForLiveSessionText));
  std::string lower = file.relative_path;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!lower.ends_with(".pdf")) return fail("not a PDF");
  auto bytes = lr::ocr_open_kept_file(state.local_index, job_of(file));
  if (!bytes) return fail(bytes.error().text());
  if (!*bytes) return fail("changed");
  return std::move(**bytes);
}

Result<Bytes> kept_cloud_image(const AppHandle& app, RetrievalState& state, const records::KeptImageArgs& args) {
  if (live_session_active(app)) return fail(std::string(kHeldForLiveSessionText));
  BV_TRY_ASSIGN(Bytes bytes, page_image(state, args));
  auto sniffed = lr::sniff_image_mime(std::move(bytes));
  if (!sniffed) return fail("skipped: this page image can't be read");
  return std::move(sniffed->bytes);
}

Result<std::string> kept_cloud_finish(const AppHandle& app, RetrievalState& state,
                                      const records::CloudFinishArg& result) {
  BV_TRY(check_cloud_finish_text(result));
  auto embedder = folder_services(app)->embedder_loader(state, app);
  if (!embedder) return fail(std::move(embedder.error()));
  const lr::ModelChunkEmbedder chunk_embedder(**embedder);
  lr::OcrCloudResult cloud{job_of(result.file), result.model_id, {}};
  cloud.pages.reserve(result.pages.size());
  for (const auto& page : result.pages) cloud.pages.push_back({page.page, page.text});
  return outcome_text(lr::ocr_store_cloud_result(state.local_index, chunk_embedder, cloud,
                                                 purge_bound(state, result.file.source_id)));
}

Result<bool> folder_set_cloud_reading(RetrievalState& state, std::string_view source_id, bool on) {
  BV_TRY_ASSIGN(auto index, lock_part(state.local_index));
  auto changed = lr::store_set_cloud_reading(*index, source_id, on);
  if (!changed) return fail(store_error_text(changed.error()));
  return *changed;
}

}  // namespace bv::retrieval
