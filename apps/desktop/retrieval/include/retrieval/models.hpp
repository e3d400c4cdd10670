#pragma once
// The on-device models: the fixed catalogue of five models with their pinned
// files, the process-wide download registry the front end watches, the
// routine that makes one model's files present, the start-up survey and the
// background prefetch with its command bodies.
//
// A model file is accepted only when its SHA-256 equals the pin, before it is
// written and again whenever it is about to be used (hashed once per state of
// the file). An entry whose pins are not known is never downloaded and never
// counts as present.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "egress/gate.hpp"
#include "egress/hosts.hpp"
#include "records/enums.hpp"
#include "records/events.hpp"
#include "records/results.hpp"
#include "retrieval/app_environment.hpp"

namespace bv::retrieval {

using records::DownloadFailure;
using records::ModelDownloadState;
using records::ModelDownloadStatus;
using records::ModelId;

inline constexpr std::size_t kModelCount = 5;
// At most this many bytes are taken from one model file's download.
inline constexpr std::uint64_t kModelBodyLimit = 268'435'456;
inline constexpr std::chrono::seconds kModelFetchTimeout{1800};
// Free space kept beyond a download's need.
inline constexpr std::uint64_t kSpaceMargin = 52'428'800;
inline constexpr std::chrono::milliseconds kProgressInterval{100};
inline constexpr std::chrono::seconds kLiveSessionPoll{2};
inline constexpr std::string_view kModelFileName = "model_int8.onnx";
inline constexpr std::string_view kNoSpaceText =
    "There isn't enough free space on this computer for Brisvander's one-time download. Free up some space, then try "
    "again.";
inline constexpr std::string_view kUnfinishedText =
    "Brisvander's one-time download isn't finished. Connect to the internet and try again.";

// How long a failed download waits before the prefetch tries it again by
// itself: half a minute after the first failure in a row, doubling with each
// further one, at most half an hour. A caller that needs the model (a model
// slot) downloads it at once all the same.
std::chrono::seconds model_retry_delay(std::uint32_t failures_in_a_row);

// ---- catalogue -------------------------------------------------------------------

struct ModelFile {
  std::string remote_name;  // path on the model's public origin
  std::string local_name;   // name in the model's folder
  std::string sha256;       // 64 lowercase hexadecimal characters; empty while unknown
  std::uint64_t size = 0;   // exact size in bytes
};

struct ModelSpec {
  std::string dev_folder;  // relative to the application's source folder
  std::string id;          // the model's name and its folder's
  std::string purpose;     // shown to the user and recorded as the egress purpose
  std::string origin;      // base address on the public model host; empty: mirrors only
  std::array<ModelFile, 2> files;  // the network, then its vocabulary or tokenizer
  ModelId index = ModelId::Embedder;

  // Both files carry a pin.
  bool pinned() const;
  std::uint64_t size_bytes() const;
};

using ModelCatalogue = std::array<ModelSpec, kModelCount>;

// "Embedder", "Reranker", "AnswerCheck", "RepeatCheck", "MultilingualRerank".
std::string_view model_variant_name(ModelId id);

// The built-in catalogue, its public origins on hosts.model_hub. The answer
// checker's network and both files of the repeated-question checker have no
// published digest, so those two models are never downloaded or used.
ModelCatalogue default_model_catalogue(const egress::EgressHosts& hosts);
// The setting: the catalogue set last, else the built-in one on egress_hosts().
ModelCatalogue model_catalogue();
void set_model_catalogue(std::optional<ModelCatalogue> catalogue);

// ---- registry ----------------------------------------------------------------------

// How a file stood when its pin was checked: which file it was, its size and
// its times. A file replaced, rewritten or touched since stands otherwise.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

using ProgressEmitter = std::shared_ptr<const std::function<void(const ModelDownloadStatus&)>>;
using NeededEmitter = std::shared_ptr<const std::function<void(ModelId)>>;

// Five entries, the wanted list, two emitters and five download locks, each
// behind its own mutex. Entries are emitted after every registry lock is
// released. A panic while a lock is held does not poison it.
class ModelRegistry {
 public:
  explicit ModelRegistry(const ModelCatalogue& catalogue);
  ModelRegistry(const ModelRegistry&) = delete;
  ModelRegistry& operator=(const ModelRegistry&) = delete;

  // The process's registry, sized from model_catalogue() on first use.
  static ModelRegistry& global();

  std::vector<ModelDownloadStatus> snapshot() const;
  ModelDownloadStatus entry(ModelId id) const;

  void mark_ready(ModelId id, bool via_os_roots);
  // A waiting model whose files are here with their pinned sizes, their
  // digests to be checked: checking (emitted). Any other state stays.
  void mark_checking(ModelId id);
  // What a check of both files against their pins found. Matching: a
  // checking model is ready. Not matching: a checking or ready model waits
  // for its download, marked damaged (emitted); a need then starts it. The
  // other states are the download's and stay.
  void settle_pin_check(ModelId id, bool files_match);
  // Failed, with why (when known) and `also`'s changes; with a clock, the next
  // try by itself is set model_retry_delay(failures in a row) from now.
  void mark_failed(ModelId id, std::optional<DownloadFailure> failure, const Clock* retry_clock,
                   const std::function<void(ModelDownloadStatus&)>& also = {});
  // When a failed entry may be downloaded again; none when it is not failed
  // or no time is set (then it may at once).
  std::optional<Instant> retry_due(ModelId id) const;
  // Failed, and its retry time has not come by `now`.
  bool waiting_to_retry(ModelId id, Instant now) const;
  // Back to waiting, the next try at once (the failures in a row are kept).
  void retry_failed();
  // A caller needs the model, which is not here, and goes on without it:
  // true when a download should start for it now. Not while one runs or the
  // model is ready. A failed model's pending retry gives way to a need at
  // once, but only for a failure that no earlier need brought about: when
  // the attempt a need started fails too, later needs leave the next try to
  // the retry time (or the user's try again), so a search after search
  // offline makes no attempt each, nor doubles the next wait each time.
  bool take_need(ModelId id, Instant now);
  void want_model(ModelId id);
  bool wanted(ModelId id) const;

  // Changes the entry under the entries lock, then emits the copy.
  void update(ModelId id, const std::function<void(ModelDownloadStatus&)>& change);
  // Calls the needed emitter, when one is installed.
  void emit_needed(ModelId id) const;

  void set_progress_emitter(ProgressEmitter emitter);
  void set_needed_emitter(NeededEmitter emitter);

  // Held while the model's files are downloaded.
  std::mutex& download_lock(ModelId id) { return download_locks_[static_cast<std::size_t>(id)]; }
  // Held while the model's files are checked against their pins, so that a
  // second checker waits for the first one's verdicts instead of hashing
  // again. Never held while the download lock is taken.
  std::mutex& check_lock(ModelId id) { return check_locks_[static_cast<std::size_t>(id)]; }

  // The verdict of the last pin check of file 0 or 1 of a model, while the
  // file still stands as it was checked and the pin is the same.
  std::optional<bool> pin_verdict(ModelId id, std::size_t file, const FileStamp& stamp, std::string_view digest) const;
  void record_pin_verdict(ModelId id, std::size_t file, const FileStamp& stamp, std::string_view digest, bool matches);

 private:
  void emit(const ModelDownloadStatus& status) const;
  // Ready, with the failures and retry times forgotten; under entries_mutex_.
  void make_ready(ModelId id, ModelDownloadStatus& e, bool via_os_roots);

  mutable std::mutex entries_mutex_;
  std::array<ModelDownloadStatus, kModelCount> entries_;
  std::array<std::uint32_t, kModelCount> failures_in_a_row_{};   // under entries_mutex_
  std::array<std::optional<Instant>, kModelCount> retry_due_{};  // under entries_mutex_
  // Under entries_mutex_: a need started the attempt under way, and the last
  // failure was of an attempt a need started.
  std::array<bool, kModelCount> need_attempt_{};
  std::array<bool, kModelCount> failed_for_need_{};
  mutable std::mutex wanted_mutex_;
  std::vector<ModelId> wanted_;
  mutable std::mutex progress_mutex_;
  ProgressEmitter progress_;
  mutable std::mutex needed_mutex_;
  NeededEmitter needed_;
  std::array<std::mutex, kModelCount> download_locks_;
  std::array<std::mutex, kModelCount> check_locks_;
  struct PinVerdict {
    FileStamp stamp;
    std::string digest;
    bool matches = false;
  };
  mutable std::mutex verdicts_mutex_;
  std::array<std::array<std::optional<PinVerdict>, 2>, kModelCount> verdicts_;
};

// ---- how downloads and checks reach the outside --------------------------------------

using ModelFetch = std::function<egress::FetchResult(const egress::FetchRequest&, const egress::FetchProgress&)>;

// The mirror origins in order, the sleeper for the pauses between attempts
// and the fetch of one request.
struct ModelDownload {
  std::vector<std::string> origins;
  Sleeper* sleeper = nullptr;
  ModelFetch fetch;
};

// The maker's two mirrors (EgressHosts::mirror_origins), the real sleeper and
// the egress gate with the model gate options, never cancelled.
ModelDownload default_model_download();
// The gate options of the downloads default_model_download makes: the
// product's defaults until replaced. Only a test build replaces them, so it
// trusts its local mirror's authority.
egress::GateOptions model_gate_options();
void set_model_gate_options(egress::GateOptions options);

// Where the mounted file systems are listed and how a mount point's free
// bytes are read (statvfs when no reader is given).
struct SpaceProbe {
  std::filesystem::path mounts = "/proc/self/mounts";
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& mount_point)> free_bytes;
};

// The available bytes of the file system holding `folder`: the mount whose
// mount point leads the path component by component, the longest (the later
// one among equals). None when the list cannot be read or nothing matches.
std::optional<std::uint64_t> available_space(const std::filesystem::path& folder, const SpaceProbe& probe = {});

// Everything the model routines use besides the application's folders.
// Setup registers the product's; tests register their own.
struct ModelServices {
  ModelCatalogue catalogue;
  ModelRegistry* registry = nullptr;
  ModelDownload download;
  SpaceProbe space;
  const Clock* clock = nullptr;
  Sleeper* sleeper = nullptr;  // the prefetch's waits for a live session
  // Runs `fire` once the monotonic time `at` has come, on a thread of its
  // own; a later call replaces one not yet fired. Empty: failed downloads
  // wait for a caller or the user to try again.
  std::function<void(Instant at, std::function<void()> fire)> retry_timer;
  // Runs the start-up check of the models' digests on a thread of its own
  // and returns at once. Empty: the check runs on the caller's thread.
  std::function<void(std::function<void()> check)> background;
  // The development tree's anchor; set only in builds configured for development.
  std::optional<std::filesystem::path> dev_root;

  // The product's: model_catalogue(), the global registry, the default download,
  // the system clock and sleeper, the "model-retry" timer thread and the
  // "model-check" thread.
  static ModelServices product();
};

// The registered services, else the product's (made on first use).
std::shared_ptr<ModelServices> model_services(const AppHandle& app);

// ---- files -----------------------------------------------------------------------------

struct ModelPaths {
  std::filesystem::path model;
  std::filesystem::path second;
  bool operator==(const ModelPaths&) const = default;
};

// The SHA-256 of the whole file, read in pieces; the I/O error text on failure.
Result<std::string> file_sha256(const std::filesystem::path& path);
// True when the file's SHA-256 equals the digest; missing or unreadable: false.
bool file_matches_pin(const std::filesystem::path& path, std::string_view digest);
// How the file stands now; none when it cannot be looked at.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// file_matches_pin for file 0 or 1 of a model, hashed once per state of the
// file: while it stands as it stood at its last check, that check's verdict
// serves, so a model's files are hashed once per start, not at every use.
bool model_file_matches(ModelRegistry& registry, ModelId id, std::size_t file, const std::filesystem::path& path,
                        std::string_view digest);
// Checks both files of a model against their pins under its check lock and
// settles its state by the verdict (ModelRegistry::settle_pin_check): true
// when both match.
bool check_model_files(ModelRegistry& registry, const ModelSpec& spec, const ModelPaths& paths);

// "<data>/models/<id>".
Result<std::filesystem::path> models_dir(const AppHandle& app, const ModelSpec& spec);

// Why a download failed, from its raw error text (the joined failures of
// every address): a full disk, bytes that did not match their pin, a server
// that answered with an error, or no server reached; none when the text
// tells none of these.
std::optional<DownloadFailure> download_failure_of(std::string_view raw);
// The user's text for a raw failure ("[MD-01] <raw>" on standard error when
// diagnostics are on).
std::string model_error_message(std::string_view raw);

// Makes both files present and valid, downloading what is missing or wrong.
Result<ModelPaths> ensure_model_files(const AppHandle& app, const ModelSpec& spec);
// The paths when both files are present and valid; never downloads or asks
// for a download. A model still checking is settled by this check.
std::optional<ModelPaths> installed_model_files(const AppHandle& app, const ModelSpec& spec);
// Installs the two emitters, marks the models of the development tree
// ready and those whose files are here with their pinned sizes checking,
// and checks those against their pins in the background: each is ready
// once its files match, or waits for its download, marked damaged.
void init_models(const AppHandle& app);

// One download's progress: at most one report per interval, the first at once.
class ModelProgress {
 public:
  ModelProgress(ModelRegistry& registry, ModelId id, const Clock& clock);
  // The file about to be fetched: bytes of earlier files and of later ones.
  void begin_file(std::uint64_t completed, std::uint64_t rest);
  void report_model_progress(std::uint64_t received, std::optional<std::uint64_t> announced);

 private:
  ModelRegistry& registry_;
  ModelId id_;
  const Clock& clock_;
  Instant last_;
  std::uint64_t completed_ = 0;
  std::uint64_t rest_ = 0;
};

// ---- prefetch ------------------------------------------------------------------------------

struct ModelPrefetch {
  std::atomic<bool> running{false};
  std::atomic<bool> rerun{false};
  // Per model: a download a live session needs runs on its own thread.
  std::array<std::atomic<bool>, kModelCount> fetching_for_session{};
};

// The loop of the "model-prefetch" thread: passes until no rerun is asked
// for; a panicking pass ends only that pass.
void run_model_prefetch(ModelPrefetch& flags, const std::function<void()>& pass);
// One pass over the catalogue in index order; ends at the first failure.
void prefetch_models(const AppHandle& app, const LiveSessionActive& live_session_active);
// The earliest time a model the prefetch takes may be downloaded again after
// a failure; none when no such model waits for one.
std::optional<Instant> next_model_retry(const AppHandle& app);
// The product's retry timer: one "model-retry" thread for the process.
void schedule_model_retry(Instant at, std::function<void()> fire);
// Starts the "model-prefetch" thread unless one runs; when its passes leave
// a failed model, the services' retry timer starts it again at that model's
// retry time. The passes wait while `live_session_active` says a live session
// runs; empty, they ask the application environment's answer.
void start_model_prefetch(const std::shared_ptr<ModelPrefetch>& prefetch, const AppHandle& app,
                          LiveSessionActive live_session_active = {});

// ---- command bodies ------------------------------------------------------------------------

records::ModelsState models_state(const AppHandle& app);
// Each starts the prefetch as above, with `live_session_active` as there.
void models_prefetch_start(const AppHandle& app, const std::shared_ptr<ModelPrefetch>& prefetch,
                           LiveSessionActive live_session_active = {});
void models_download_again(const AppHandle& app, const std::shared_ptr<ModelPrefetch>& prefetch,
                           LiveSessionActive live_session_active = {});
void models_want_answer_check(const AppHandle& app, const std::shared_ptr<ModelPrefetch>& prefetch,
                              LiveSessionActive live_session_active = {});
// For a caller that needs a model that is not here and must not wait for it
// (a live start, a search, which go on without it): the front end hears that
// the model is needed, and the application's prefetch downloads it beside the
// caller (while a live session runs, a thread of its own, since the prefetch
// gives way to the session), at once when the
// registry's take_need says so; otherwise the attempt under way or the
// model's retry time serves. Without a registered prefetch only the front
// end hears; a model without pins is never asked for.
void models_download_beside(const AppHandle& app, ModelId id);

}  // namespace bv::retrieval
