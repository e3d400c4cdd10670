#pragma once
// Kept folders over the retrieval state fixture: a temporary folder to keep,
// the folder services with a manual clock, short rounds and a counting
// embedder loader, and a tear-down that stops every folder worker and waits
// for it to let go of the test application.
#include <algorithm>
#include <atomic>
#include <fstream>

#include "../state/state_fixture.hpp"
#include "local-retrieval/store/sources.hpp"
#include "retrieval/folder_grants.hpp"
#include "retrieval/folder_index_events.hpp"
#include "retrieval/passages.hpp"

namespace bv::retrieval::testing {

class FolderGrantTest : public RetrievalStateTest {
 protected:
  FolderGrantTest() {
    fs::create_directories(kept_);
    root_ = fs::canonical(kept_);
    services_ = std::make_shared<FolderServices>();
    services_->clock = &folder_clock_;
    services_->sleeper = &folder_clock_;
    services_->receive_wait = 20ms;
    services_->debounce = 100ms;
    services_->launch_delay = 30s;
    services_->on_low_battery = [this] { return low_battery_.load(); };
    services_->run_env.sleeper = &system_sleeper();
    services_->embedder_loader = [this](RetrievalState& state, const AppHandle& app) -> Result<EmbedderHandle> {
      ++loads_;
      if (fail_loads_) return fail("the embedding model is not on this computer yet");
      return load_embedder(state, app);
    };
    manage_again();
    state_uses_ = state_.use_count();
  }
  // The folder services outlive a catalogue's rebuild (the generated models').
  void manage_again() override {
    if (services_) ModelsTest::state_->manage(services_);
  }

  ~FolderGrantTest() override { stop_workers(); }

  void stop_workers() {
    std::vector<WatcherEntry> entries;
    if (auto registry = state_->watcher_registry.lock()) {
      for (auto& [id, entry] : **registry) entries.push_back(entry);
      (*registry)->clear();
    }
    for (auto& entry : entries) entry.stop->store(true);
    for (auto& entry : entries) EXPECT_TRUE(eventually([&] { return entry.status.use_count() == 1; }));
    // A worker stopped by a revoke or by keeping again is no longer listed,
    // and a listed one lets go of its status before its watch and the state:
    // the test's folder and application go only once every worker let go.
    EXPECT_TRUE(workers_let_go());
  }

  // Counts the state's holders anew, for a fixture that hands the state to
  // more of its own (a command registry) after this one was made.
  void count_state_uses() { state_uses_ = state_.use_count(); }

  // Starts the folder's watcher and rescan worker as keeping does, and gives
  // the worker's status (none when it could not start).
  std::shared_ptr<RescanStatus> spawn_worker(const std::string& id, const fs::path& root) {
    auto watch = start_folder_watcher(root, services_->debounce);
    EXPECT_TRUE(watch.has_value()) << watch.error();
    if (!watch) return nullptr;
    EXPECT_TRUE(spawn_folder_rescan(state_, *app_, id, root, std::move(*watch)).has_value());
    auto entry = entry_of(id);
    EXPECT_TRUE(entry.has_value());
    return entry ? entry->status : nullptr;
  }

  // Whether every worker started since the fixture was made, registered or
  // not, let go of the state.
  bool workers_let_go() {
    return eventually([&] { return state_.use_count() <= state_uses_; });
  }

  void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  std::string picked_root() {
    auto recorded = record_folder_pick(picks_, kept_);
    EXPECT_TRUE(recorded.has_value());
    return recorded.value_or("");
  }

  std::optional<WatcherEntry> entry_of(const std::string& id) {
    auto registry = state_->watcher_registry.lock();
    if (!registry) return std::nullopt;
    auto it = (*registry)->find(id);
    if (it == (*registry)->end()) return std::nullopt;
    return it->second;
  }

  std::size_t count_events(std::string_view name, std::string_view json_part = {}) {
    std::size_t n = 0;
    for (const auto& e : events())
      if (e.name == name && e.json.find(json_part) != std::string::npos) ++n;
    return n;
  }

  // The files a search for the written passages' text finds, ascending.
  std::vector<std::string> found_files() {
    std::vector<std::string> paths;
    auto hits = retrieve_passages_for_vector(*state_, *app_, "text", std::vector<float>{0.5F, -1.0F}, 10, false);
    EXPECT_TRUE(hits.has_value()) << hits.error();
    if (hits)
      for (const auto& hit : *hits) paths.push_back(hit.relative_path);
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // A kept folder recorded in the store with its root, as keeping leaves it.
  std::string record_kept(const fs::path& root, bool with_version = true) {
    const std::string id = folder_source_id(root);
    auto index = state_->local_index.lock();
    EXPECT_TRUE(index.has_value());
    EXPECT_TRUE(local_retrieval::store_upsert_source(**index, id, root.string(), "local_only").has_value());
    EXPECT_TRUE(local_retrieval::store_set_root_path(**index, id, root.string()).has_value());
    if (with_version) {
      EXPECT_TRUE(
          local_retrieval::store_set_pipeline_version(**index, id, local_retrieval::indexer_pipeline_version())
              .has_value());
    }
    return id;
  }

  fs::path kept_ = dir_ / "kept";
  fs::path root_;
  FolderPicks picks_;
  ManualClock folder_clock_;
  std::shared_ptr<FolderServices> services_;
  std::atomic<bool> low_battery_{false};
  std::atomic<int> loads_{0};
  std::atomic<bool> fail_loads_{false};
  long state_uses_ = 0;
};

}  // namespace bv::retrieval::testing
