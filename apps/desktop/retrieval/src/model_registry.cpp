#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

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
    e.not_in_this_version = !catalogue[i].pinned();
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

std::chrono::seconds model_retry_delay(std::uint32_t failures_in_a_row) {
  constexpr std::chrono::seconds first{30}, longest{1800};
  std::chrono::seconds delay = first;
  for (std::uint32_t n = 1; n < failures_in_a_row && delay < longest; ++n) delay *= 2;
  return std::min(delay, longest);
}

void ModelRegistry::make_ready(ModelId id, ModelDownloadStatus& e, bool via_os_roots) {
  e.status = ModelDownloadState::Ready;
  e.done_bytes = e.size_bytes;
  e.total_bytes = e.size_bytes;
  e.cert_refused = false;
  e.via_os_roots = via_os_roots;
  e.failure.reset();
  e.retry_at_ms.reset();
  e.damaged = false;
  failures_in_a_row_[slot(id)] = 0;
  retry_due_[slot(id)].reset();
  need_attempt_[slot(id)] = failed_for_need_[slot(id)] = false;
}

void ModelRegistry::mark_ready(ModelId id, bool via_os_roots) {
  update(id, [this, id, via_os_roots](ModelDownloadStatus& e) { make_ready(id, e, via_os_roots); });
}

void ModelRegistry::mark_checking(ModelId id) {
  std::optional<ModelDownloadStatus> copy;
  {
    std::lock_guard lock(entries_mutex_);
    ModelDownloadStatus& e = entries_[slot(id)];
    if (e.status != ModelDownloadState::Waiting) return;
    e.status = ModelDownloadState::Checking;
    copy = e;
  }
  emit(*copy);
}

void ModelRegistry::settle_pin_check(ModelId id, bool files_match) {
  std::optional<ModelDownloadStatus> copy;
  {
    std::lock_guard lock(entries_mutex_);
    ModelDownloadStatus& e = entries_[slot(id)];
    const bool checking = e.status == ModelDownloadState::Checking;
    if (files_match && checking) {
      make_ready(id, e, false);
      copy = e;
    } else if (!files_match && (checking || e.status == ModelDownloadState::Ready)) {
      e.status = ModelDownloadState::Waiting;
      e.done_bytes = 0;
      e.total_bytes.reset();
      e.damaged = true;
      copy = e;
    }
  }
  if (copy) emit(*copy);
}

void ModelRegistry::mark_failed(ModelId id, std::optional<DownloadFailure> failure, const Clock* retry_clock,
                                const std::function<void(ModelDownloadStatus&)>& also) {
  update(id, [&](ModelDownloadStatus& e) {
    e.status = ModelDownloadState::Failed;
    e.failure = failure;
    if (also) also(e);
    failed_for_need_[slot(id)] = std::exchange(need_attempt_[slot(id)], false);
    retry_due_[slot(id)].reset();
    e.retry_at_ms.reset();
    if (!retry_clock) return;
    std::uint32_t& failures = failures_in_a_row_[slot(id)];
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    const std::chrono::seconds delay = model_retry_delay(failures);
    retry_due_[slot(id)] = retry_clock->now() + delay;
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
        (retry_clock->wall_now() + delay).time_since_epoch());
    e.retry_at_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, wall.count()));
  });
}

std::optional<Instant> ModelRegistry::retry_due(ModelId id) const {
  std::lock_guard lock(entries_mutex_);
  if (entries_[slot(id)].status != ModelDownloadState::Failed) return std::nullopt;
  return retry_due_[slot(id)];
}

bool ModelRegistry::waiting_to_retry(ModelId id, Instant now) const {
  auto due = retry_due(id);
  return due && now < *due;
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
        e.failure.reset();
        e.retry_at_ms.reset();
        retry_due_[i].reset();
        need_attempt_[i] = failed_for_need_[i] = false;
        copy = e;
      }
    }
    if (copy) emit(*copy);
  }
}

bool ModelRegistry::take_need(ModelId id, Instant now) {
  std::optional<ModelDownloadStatus> copy;
  {
    std::lock_guard lock(entries_mutex_);
    ModelDownloadStatus& e = entries_[slot(id)];
    // A model being checked is settled by its check before anyone needs it.
    if (e.status == ModelDownloadState::Ready || e.status == ModelDownloadState::Downloading ||
        e.status == ModelDownloadState::Checking)
      return false;
    std::optional<Instant>& due = retry_due_[slot(id)];
    if (e.status == ModelDownloadState::Failed && due && now < *due) {
      if (failed_for_need_[slot(id)]) return false;
      // Due now: the page no longer names a later try.
      due.reset();
      e.retry_at_ms.reset();
      copy = e;
    }
    need_attempt_[slot(id)] = true;
  }
  if (copy) emit(*copy);
  return true;
}

std::optional<bool> ModelRegistry::pin_verdict(ModelId id, std::size_t file, const FileStamp& stamp,
                                              std::string_view digest) const {
  std::lock_guard lock(verdicts_mutex_);
  const std::optional<PinVerdict>& v = verdicts_.at(slot(id)).at(file);
  if (!v || v->stamp != stamp || v->digest != digest) return std::nullopt;
  return v->matches;
}

void ModelRegistry::record_pin_verdict(ModelId id, std::size_t file, const FileStamp& stamp, std::string_view digest,
                                       bool matches) {
  std::lock_guard lock(verdicts_mutex_);
  verdicts_.at(slot(id)).at(file) = PinVerdict{stamp, std::string(digest), matches};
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
