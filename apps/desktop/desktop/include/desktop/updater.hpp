#pragma once
// The application's update service: the preference file, the staging files,
// the feed check, the download and staging of a verified archive, the install
// (on request or at exit) and the hourly background thread. Only the
// platforms that install ("windows", "darwin") check and download; on this
// one the status is "unsupported" and no request is ever made.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "context/config.hpp"
#include "egress/gate.hpp"
#include "records/files.hpp"
#include "records/results.hpp"
#include "updater/updater.hpp"

namespace bv::webview_shell {
class Shell;
}

namespace bv::desktop {

// "update-prefs.json": whether offered updates download in the background and
// a staged update installs at exit. Anything unreadable means true.
bool parse_update_prefs(std::string_view text);
bool read_update_prefs(const std::filesystem::path& data_dir);

using UpdateHeaders = std::vector<std::pair<std::string, std::string>>;
// Fetches one address whole: the body, or an error text.
using UpdateFetcher = std::function<std::expected<std::vector<std::uint8_t>, std::string>(
    const std::string& url, updater::UpdateAddressKind kind, const UpdateHeaders& headers, std::uint64_t max_bytes,
    std::chrono::milliseconds timeout)>;

// One request through the egress gate, recorded as account traffic to the
// feed or download host; every failure is "network".
std::expected<std::vector<std::uint8_t>, std::string> updater_fetch(const std::string& url,
                                                                    updater::UpdateAddressKind kind,
                                                                    const UpdateHeaders& headers,
                                                                    std::uint64_t max_bytes,
                                                                    std::chrono::milliseconds timeout,
                                                                    const egress::GateOptions& options = {});

// The nearest enclosing "*.app" folder of the path (the path itself first).
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& path);

// What the updater is built with beside its configuration.
struct UpdaterParts {
  std::string platform = "linux";
  std::string arch = "x86_64";
  UpdateFetcher fetcher;                      // empty: updater_fetch through the product gate
  std::function<bool()> live_session_running;  // empty: never
  std::optional<std::filesystem::path> executable;  // for find_app_bundle
};

inline constexpr std::uint64_t kFeedByteLimit = 1'048'576;
inline constexpr std::uint64_t kArchiveByteLimit = 629'145'600;

class Updater {
 public:
  // None when the configuration has no usable "updater" plugin section.
  static std::shared_ptr<Updater> create(const context::AppConfiguration& config, std::filesystem::path data_dir,
                                         UpdaterParts parts);

  records::UpdateStatus status() const;
  std::expected<records::UpdateStatus, std::string> check(std::string_view update_id);
  records::UpdateStatus check_and_stage(std::string_view update_id);
  std::expected<records::UpdateStatus, std::string> download_and_stage();
  std::string install_staged();
  void install_on_exit();
  std::optional<std::string> ready_version() const;

  // The staging files: a valid, newer staged update, or none.
  std::optional<records::StagedMeta> read_staged() const;
  void clear_staged() const;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::string& running_version() const { return running_version_; }
  const std::optional<std::filesystem::path>& app_bundle() const { return app_bundle_; }

  Updater(std::filesystem::path data_dir, std::string running_version, std::string pubkey, std::string endpoint,
          UpdaterParts parts);

 private:
  bool installs() const;
  std::expected<records::UpdateStatus, std::string> download_and_stage_locked();

  std::filesystem::path data_dir_;
  std::string running_version_;
  std::string pubkey_;
  std::string endpoint_;
  std::optional<std::filesystem::path> app_bundle_;
  std::string platform_;
  std::string arch_;
  UpdateFetcher fetcher_;
  std::function<bool()> live_session_running_;
  mutable std::mutex offer_mutex_;
  std::optional<updater::Feed> offer_;
  // Serialises the writers of the staging files: the command's download, the
  // background cycle's and the install's clearing.
  std::mutex staging_mutex_;
};

// Writes the preference atomically into the updater's data folder; answers
// the operating system's error text on failure.
std::expected<void, std::string> write_update_prefs(const Updater& updater, bool auto_install);

// read_or_create_update_id on the updater's data folder, as text.
std::expected<std::string, std::string> update_id_text(const Updater& updater);

// The background thread's body: 60 s after start, then a cycle each hour
// after the end of the previous one, or at once when a sleep overran by
// 360 s (the computer slept). Time is the wall clock, which runs in suspend.
// `keep_going` is asked before each turn; the program passes none and the
// thread never returns.
void updater_thread_main(const std::shared_ptr<Updater>& updater, Clock& clock, Sleeper& sleeper,
                         const std::function<bool()>& keep_going = {});
// Starts the detached thread "updater"; a failure to start is ignored.
void spawn_updater_thread(std::shared_ptr<Updater> updater);

// After an install: 600 ms, the exit steps, then this program again with the
// same arguments, from a detached thread "update-restart".
void restart_after_update(webview_shell::Shell& shell);

}  // namespace bv::desktop
