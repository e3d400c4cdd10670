#include <algorithm>

#include "retrieval/models.hpp"

namespace bv::retrieval {

namespace {
std::size_t slot(ModelId id) { return static_cast<std::size_t>(id); }
}  // namespace

ModelRegistry::ModelRegistry(const ModelCatalogue& catalogue) {
  for (std::size_t i = 0; i < kModelCount; ++i) {
    ModelDownloadStatus& e = entries_[i];
    e.id = static_cast<ModelId>(i);
    e.status = ModelDownloadState::Waiting;
    e.size_bytes = catalogue[i].size_bytes();
  }
}

ModelRegistry& ModelRegistry::global() {
  // Never destroyed: detached download threads may outlive static teardown.
  static ModelRegistry* registry = new ModelRegistry(model_catalogue());
  return *registry;
}

std::vector<ModelDownloadStatus> ModelRegistry::snapshot() const {
  std::lock_guard lock(entries_mutex_);
  return {entries_.begin(), entries_.end()};
}

ModelDownloadStatus ModelRegistry::entry(ModelId id) const {
  std::lock_guard lock(entries_mutex_);
  return entries_[slot(id)];
}

void ModelRegistry::update(ModelId id, const std::function<void(ModelDownloadStatus&)>& change) {
  ModelDownloadStatus copy;
  {
    std::lock_guard lock(entries_mutex_);
    change(entries_[slot(id)]);
    copy = entries_[slot(id)];
  }
  emit(copy);
}

void ModelRegistry::mark_ready(ModelId id, bool via_os_roots) {
  update(id, [via_os_roots](ModelDownloadStatus& e) {
    e.status = ModelDownloadState::Ready;
    e.done_bytes = e.size_bytes;
    e.total_bytes = e.size_bytes;
    e.cert_refused = false;
    e.via_os_roots = via_os_roots;
  });
}

void ModelRegistry::retry_failed() {
  for (std::size_t i = 0; i < kModelCount; ++i) {
    std::optional<ModelDownloadStatus> copy;
    {
      std::lock_guard lock(entries_mutex_);
      ModelDownloadStatus& e = entries_[i];
      if (e.status == ModelDownloadState::Failed) {
        e.status = ModelDownloadState::Waiting;
        e.done_bytes = 0;
        e.total_bytes.reset();
        e.no_space.reset();
        copy = e;
      }
    }
    if (copy) emit(*copy);
  }
}

void ModelRegistry::want_model(ModelId id) {
  std::lock_guard lock(wanted_mutex_);
  if (std::find(wanted_.begin(), wanted_.end(), id) == wanted_.end()) wanted_.push_back(id);
}

bool ModelRegistry::wanted(ModelId id) const {
  std::lock_guard lock(wanted_mutex_);
  return std::find(wanted_.begin(), wanted_.end(), id) != wanted_.end();
}

void ModelRegistry::set_progress_emitter(ProgressEmitter emitter) {
  std::lock_guard lock(progress_mutex_);
  progress_ = std::move(emitter);
}

void ModelRegistry::set_needed_emitter(NeededEmitter emitter) {
  std::lock_guard lock(needed_mutex_);
  needed_ = std::move(emitter);
}

void ModelRegistry::emit(const ModelDownloadStatus& status) const {
  ProgressEmitter emitter;
  {
    std::lock_guard lock(progress_mutex_);
    emitter = progress_;
  }
  if (emitter && *emitter) (*emitter)(status);
}

void ModelRegistry::emit_needed(ModelId id) const {
  NeededEmitter emitter;
  {
    std::lock_guard lock(needed_mutex_);
    emitter = needed_;
  }
  if (emitter && *emitter) (*emitter)(id);
}

}  // namespace bv::retrieval
