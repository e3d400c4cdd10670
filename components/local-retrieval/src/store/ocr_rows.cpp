#include "local-retrieval/store/ocr_rows.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>

#include "bundle_parts/strict_json.hpp"
#include "store/sqlite.hpp"

namespace bv::local_retrieval {

namespace {

constexpr std::array<std::string_view, 4> kHardReasons = {"table", "figure", "no_text", "unclear"};

namespace sj = strict_json;
constexpr sj::Node kPageTexts{sj::Kind::array, {}, &sj::kString};
constexpr sj::Field kCloudPageFields[] = {{"page", &sj::kU32}, {"text", &sj::kString}};
constexpr sj::Node kCloudPage{sj::Kind::object, kCloudPageFields};
constexpr sj::Node kCloudPageList{sj::Kind::array, {}, &kCloudPage};
constexpr sj::Field kCloudPagesFields[] = {{"model_id", &sj::kString}, {"pages", &kCloudPageList}};
constexpr sj::Node kCloudPages{sj::Kind::object, kCloudPagesFields};

std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::string> stored_page_texts(const std::optional<std::string>& column) {
  if (!column) return {};
  return parse_page_texts(*column).value_or(std::vector<std::string>{});
}

std::optional<CloudPages> stored_cloud_pages(const std::optional<std::string>& column) {
  if (!column) return std::nullopt;
  auto pages = parse_cloud_pages_text(*column);
  if (!pages || pages->pages.empty()) return std::nullopt;
  return pages;
}

DbResult<bool> run_job(RetrievalStore& store, std::string_view query, const OcrJob& job) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, query));
  st.bind(1, job.source_id).bind(2, job.relative_path).bind(3, job.content_hash);
  LR_TRY(st.run());
  return sql::changes(store.db()) > 0;
}

}  // namespace

std::string join_comma_list(const std::vector<HardPage>& pages) {
  std::string out;
  for (const auto& p : pages) {
    if (std::find(kHardReasons.begin(), kHardReasons.end(), p.reason) == kHardReasons.end()) continue;
    if (!out.empty()) out.push_back(',');
    out.append(std::to_string(p.page)).append(":").append(p.reason);
  }
  return out;
}

std::vector<HardPage> split_comma_list(std::string_view text) {
  std::vector<HardPage> out;
  if (text.empty()) return out;
  for (;;) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    auto colon = item.find(':');
    if (colon != std::string_view::npos) {
      std::string_view number = item.substr(0, colon);
      if (!number.empty() && number.front() == '+') number.remove_prefix(1);
      std::uint32_t page = 0;
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), page);
      if (!number.empty() && ec == std::errc() && end == number.data() + number.size()) {
        out.push_back(HardPage{page, std::string(item.substr(colon + 1))});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<std::vector<std::string>> parse_page_texts(std::string_view text) {
  auto value = sj::read(text, kPageTexts);
  if (!value) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value->size());
  for (auto& item : *value) out.push_back(std::move(item.get_ref<std::string&>()));
  return out;
}

std::optional<CloudPages> parse_cloud_pages_text(std::string_view text) {
  auto value = sj::read(text, kCloudPages);
  if (!value) return std::nullopt;
  CloudPages out;
  out.model_id = std::move(value->at("model_id").get_ref<std::string&>());
  for (auto& p : value->at("pages")) {
    out.pages.push_back(CloudPage{p.at("page").get<std::uint32_t>(), std::move(p.at("text").get_ref<std::string&>())});
  }
  return out;
}

std::string page_texts_json(const std::vector<std::string>& pages) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& p : pages) j.push_back(p);
  return dump(j);
}

std::string cloud_pages_json(const CloudPages& pages) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["model_id"] = pages.model_id;
  j["pages"] = nlohmann::ordered_json::array();
  for (const auto& p : pages.pages) {
    nlohmann::ordered_json page = nlohmann::ordered_json::object();
    page["page"] = p.page;
    page["text"] = p.text;
    j["pages"].push_back(std::move(page));
  }
  return dump(j);
}

DbResult<bool> store_queue_ocr(RetrievalStore& store, std::string_view source_id, std::string_view path,
                               std::string_view content_hash) {
  sqlite3* db = store.db();
  {
    LR_TRY_ASSIGN(auto st,
                  sql::Stmt::prepare(db, "SELECT content_hash FROM ocr_files WHERE source_id = ?1 AND relative_path = ?2"));
    st.bind(1, source_id).bind(2, path);
    LR_TRY_ASSIGN(bool row, st.step());
    if (row) {
      auto stored = st.text(0);
      LR_TRY(st.check());
      if (stored == content_hash) return false;
    }
  }
  LR_TRY(sql::run(db, "DELETE FROM ocr_files WHERE source_id = ?1 AND relative_path = ?2", source_id, path));
  LR_TRY(sql::run(db,
                  "INSERT INTO ocr_files (source_id, relative_path, content_hash, state) VALUES (?1, ?2, ?3, 'waiting')",
                  source_id, path, content_hash));
  return true;
}

DbResult<std::optional<QueuedOcrJob>> store_next_ocr_waiting_after(RetrievalStore& store, std::int64_t after) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT o.rowid, o.source_id, o.relative_path, o.content_hash FROM "
                                            "ocr_files o JOIN sources s ON s.id = o.source_id WHERE s.revoked_at IS "
                                            "NULL AND s.sync_mode <> 'full' AND o.state = 'waiting' AND o.rowid > ?1 "
                                            "ORDER BY o.rowid LIMIT 1"));
  st.bind(1, after);
  LR_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<QueuedOcrJob>{};
  QueuedOcrJob queued{st.integer(0), OcrJob{st.text(1), st.text(2), st.text(3)}};
  LR_TRY(st.check());
  return std::optional<QueuedOcrJob>(std::move(queued));
}

DbResult<std::string> store_ocr_queue_key(RetrievalStore& store) {
  LR_TRY_ASSIGN(auto st,
                sql::Stmt::prepare(store,
                                   "SELECT count(*) || ':' || ifnull(max(o.rowid), 0) || ':' || total(o.rowid) FROM "
                                   "ocr_files o JOIN sources s ON s.id = o.source_id WHERE s.revoked_at IS NULL AND "
                                   "s.sync_mode <> 'full' AND o.state = 'waiting'"));
  LR_TRY_ASSIGN(bool row, st.step());
  std::string key = row ? st.text(0) : std::string{};
  LR_TRY(st.check());
  return key;
}

DbResult<void> store_set_ocr_passed_over(RetrievalStore& store,
                                         const std::vector<std::pair<std::int64_t, std::string>>& passed) {
  LR_TRY(sql::run(store, "DELETE FROM temp.ocr_passed_over"));
  for (const auto& [place, key] : passed) {
    LR_TRY(sql::run(store, "INSERT OR REPLACE INTO temp.ocr_passed_over (place, at_key) VALUES (?1, ?2)", place, key));
  }
  return {};
}

DbResult<bool> store_ocr_passed_over(RetrievalStore& store, std::int64_t place, std::string_view key) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT EXISTS(SELECT 1 FROM temp.ocr_passed_over WHERE place = ?1 AND "
                                            "at_key = ?2)"));
  st.bind(1, place).bind(2, key);
  LR_TRY_ASSIGN(auto yes, sql::single_integer(st));
  return yes != 0;
}

DbResult<bool> store_finish_ocr(RetrievalStore& store, const OcrJob& job, const OcrReadResult& result) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "UPDATE ocr_files SET state = 'read', engine = ?4, hard_pages = ?5, "
                                            "low_confidence_pages = ?6, skipped_pages = ?7, page_texts = ?8 WHERE "
                                            "source_id = ?1 AND relative_path = ?2 AND content_hash = ?3"));
  st.bind(1, job.source_id).bind(2, job.relative_path).bind(3, job.content_hash).bind(4, result.engine);
  st.bind(5, join_comma_list(result.hard_pages)).bind(6, result.low_confidence_pages).bind(7, result.skipped_pages);
  st.bind(8, page_texts_json(result.page_texts));
  LR_TRY(st.run());
  return sql::changes(store.db()) > 0;
}

DbResult<bool> store_save_cloud_pages(RetrievalStore& store, const OcrJob& job, const CloudPages& cloud_pages,
                                      const std::vector<HardPage>& hard_pages) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "UPDATE ocr_files SET cloud_pages = ?4, hard_pages = ?5 WHERE source_id = ?1 "
                                            "AND relative_path = ?2 AND content_hash = ?3"));
  st.bind(1, job.source_id).bind(2, job.relative_path).bind(3, job.content_hash);
  st.bind(4, cloud_pages_json(cloud_pages)).bind(5, join_comma_list(hard_pages));
  LR_TRY(st.run());
  return sql::changes(store.db()) > 0;
}

DbResult<std::optional<OcrStoredPages>> store_ocr_result(RetrievalStore& store, const OcrJob& job) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT o.page_texts, o.cloud_pages, o.hard_pages FROM ocr_files o JOIN "
                                            "sources s ON s.id = o.source_id WHERE o.source_id = ?1 AND o.relative_path "
                                            "= ?2 AND o.content_hash = ?3 AND s.revoked_at IS NULL AND s.sync_mode <> "
                                            "'full'"));
  st.bind(1, job.source_id).bind(2, job.relative_path).bind(3, job.content_hash);
  LR_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<OcrStoredPages>{};
  OcrStoredPages out;
  out.page_texts = stored_page_texts(st.opt_text(0));
  out.cloud_pages = stored_cloud_pages(st.opt_text(1));
  out.hard_pages = split_comma_list(st.text(2));
  LR_TRY(st.check());
  return std::optional<OcrStoredPages>(std::move(out));
}

DbResult<std::optional<CloudPages>> store_ocr_cloud_pages(RetrievalStore& store, const OcrJob& job) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT cloud_pages FROM ocr_files WHERE source_id = ?1 AND relative_path = "
                                            "?2 AND content_hash = ?3"));
  st.bind(1, job.source_id).bind(2, job.relative_path).bind(3, job.content_hash);
  LR_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<CloudPages>{};
  auto pages = stored_cloud_pages(st.opt_text(0));
  LR_TRY(st.check());
  return pages;
}

DbResult<std::vector<CloudPages>> store_cloud_pages_of_source(RetrievalStore& store, std::string_view source_id) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT cloud_pages FROM ocr_files WHERE source_id = ?1 AND cloud_pages IS "
                                            "NOT NULL"));
  st.bind(1, source_id);
  LR_TRY_ASSIGN(auto rows, sql::collect(st, [](sql::Stmt& row) { return stored_cloud_pages(row.opt_text(0)); }));
  std::vector<CloudPages> out;
  for (auto& pages : rows) {
    if (pages) out.push_back(std::move(*pages));
  }
  return out;
}

DbResult<bool> store_requeue_ocr(RetrievalStore& store, const OcrJob& job) {
  return run_job(store,
                 "UPDATE ocr_files SET state = 'waiting' WHERE source_id = ?1 AND relative_path = ?2 AND content_hash = "
                 "?3",
                 job);
}

DbResult<void> store_delete_ocr_file(RetrievalStore& store, std::string_view source_id, std::string_view path) {
  return sql::run(store, "DELETE FROM ocr_files WHERE source_id = ?1 AND relative_path = ?2", source_id, path);
}

DbResult<std::uint64_t> store_prune_ocr_files(RetrievalStore& store, std::string_view source_id,
                                              const std::set<std::string>& keep) {
  std::vector<std::string> paths;
  {
    LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store, "SELECT relative_path FROM ocr_files WHERE source_id = ?1"));
    st.bind(1, source_id);
    LR_TRY_ASSIGN(paths, sql::collect_texts(st));
  }
  std::uint64_t deleted = 0;
  for (const auto& p : paths) {
    if (keep.contains(p)) continue;
    LR_TRY(store_delete_ocr_file(store, source_id, p));
    ++deleted;
  }
  return deleted;
}

DbResult<bool> store_ocr_file_exists(RetrievalStore& store, std::string_view source_id, std::string_view path,
                                     std::string_view content_hash) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT EXISTS(SELECT 1 FROM ocr_files WHERE source_id = ?1 AND "
                                            "relative_path = ?2 AND content_hash = ?3)"));
  st.bind(1, source_id).bind(2, path).bind(3, content_hash);
  LR_TRY_ASSIGN(auto yes, sql::single_integer(st));
  return yes != 0;
}

DbResult<std::optional<std::string>> store_ocr_content_hash(RetrievalStore& store, std::string_view source_id,
                                                            std::string_view path) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT content_hash FROM ocr_files WHERE source_id = ?1 AND relative_path = "
                                            "?2"));
  st.bind(1, source_id).bind(2, path);
  LR_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<std::string>{};
  auto hash = st.text(0);
  LR_TRY(st.check());
  return std::optional<std::string>(std::move(hash));
}

DbResult<bool> store_any_ocr_read(RetrievalStore& store) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT EXISTS (SELECT 1 FROM ocr_files o JOIN sources s ON s.id = "
                                            "o.source_id WHERE s.revoked_at IS NULL AND s.sync_mode <> 'full' AND "
                                            "o.state = 'read')"));
  LR_TRY_ASSIGN(auto yes, sql::single_integer(st));
  return yes != 0;
}

DbResult<std::vector<HardFileRow>> store_hard_files_page(RetrievalStore& store, std::string_view source_id,
                                                         const std::optional<std::string>& after, std::uint32_t limit) {
  LR_TRY_ASSIGN(auto st, sql::Stmt::prepare(store,
                                            "SELECT relative_path, hard_pages FROM ocr_files WHERE source_id = ?1 AND "
                                            "state = 'read' AND hard_pages <> '' AND (?2 IS NULL OR relative_path > ?2) "
                                            "ORDER BY relative_path LIMIT ?3"));
  st.bind(1, source_id).bind(2, after).bind(3, static_cast<std::int64_t>(std::min<std::uint32_t>(limit, 50)));
  return sql::collect(st, [](sql::Stmt& row) { return HardFileRow{row.text(0), split_comma_list(row.text(1))}; });
}

}  // namespace bv::local_retrieval
