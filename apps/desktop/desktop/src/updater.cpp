// The update service. The staging files are written in place in a fixed
// order (archive first, metadata last; removed in the reverse order), so the
// metadata file marks a complete archive; the preference file is written
// atomically, since a torn file would read as "on".
#include "desktop/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/child_environment.hpp"
#include "base/thread.hpp"
#include "desktop/app.hpp"
#include "egress/hosts.hpp"

namespace bv::desktop {

namespace fs = std::filesystem;
using records::StagedMeta;
using records::UpdateState;
using records::UpdateStatus;

namespace {

constexpr std::string_view kPrefsFile = "update-prefs.json";
constexpr std::string_view kUpdatesFolder = "updates";
constexpr std::string_view kStagedArchive = "staged-update.bin";
constexpr std::string_view kStagedMeta = "staged-update.json";
constexpr std::string_view kIdHeader = "X-Brisvander-Update-Id";
constexpr std::chrono::milliseconds kFeedTimeout{15'000};
constexpr std::chrono::milliseconds kArchiveTimeout{300'000};
// Small files of ours: anything longer is not one we wrote.
constexpr std::size_t kSmallFileLimit = 64 * 1024;

std::string os_error_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Created or truncated, 0666 before the umask, written whole.
std::expected<void, std::string> write_in_place(const fs::path& path, std::span<const std::uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::expected<updater::UpdateAddressKind, std::string> checked_address(std::string_view address) {
  const egress::EgressHosts hosts = egress::egress_hosts();
  auto kind = updater::check_update_address(address, hosts.update_feed, hosts.maker_download, false);
  if (!kind) return std::unexpected(kind.error().fmt());
  return *kind;
}

// Ledger events keep views of their destination for the life of the process,
// while host names are settings that may change: each name is kept once.
std::string_view lasting_name(const std::string& name) {
  static std::mutex mutex;
  static auto* names = new std::set<std::string, std::less<>>();
  std::lock_guard lock(mutex);
  return *names->insert(name).first;
}

UpdateStatus make_status(UpdateState state, std::optional<std::string> version = std::nullopt,
                         std::optional<std::string> notes = std::nullopt) {
  return UpdateStatus{state, std::move(version), std::move(notes)};
}

std::chrono::nanoseconds since(WallTime earlier, WallTime now) {
  return now < earlier ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(now - earlier);
}

}  // namespace

bool parse_update_prefs(std::string_view text) { return records::prefs_or_default(text).auto_install; }

bool read_update_prefs(const fs::path& data_dir) {
  auto text = read_file(data_dir / kPrefsFile, kSmallFileLimit);
  return text ? parse_update_prefs(*text) : true;
}

std::expected<void, std::string> write_update_prefs(const Updater& updater, bool auto_install) {
  const std::string text = records::Prefs{auto_install}.serialize();
  // The folder is the updater's data folder and is not made here.
  if (auto written = write_file_atomic(updater.data_dir() / kPrefsFile, text, kPublicFileMode); !written)
    return std::unexpected(written.error());
  return {};
}

std::expected<std::string, std::string> update_id_text(const Updater& updater) {
  // The data folder is made once, at the start: one deleted under the
  // program is not made again around the id.
  auto calls = updater::system_update_id_calls();
  calls.create_directories = [](const fs::path& dir) { return make_dirs_within(dir, dir); };
  auto id = updater::read_or_create_update_id(updater.data_dir(), calls);
  if (!id) return std::unexpected(id.error().fmt());
  return *id;
}

std::expected<std::vector<std::uint8_t>, std::string> updater_fetch(const std::string& url,
                                                                    updater::UpdateAddressKind kind,
                                                                    const UpdateHeaders& headers,
                                                                    std::uint64_t max_bytes,
                                                                    std::chrono::milliseconds timeout,
                                                                    const egress::GateOptions& options) {
  const egress::EgressHosts hosts = egress::egress_hosts();
  const bool download = kind == updater::UpdateAddressKind::DownloadHost;
  egress::FetchRequest request;
  request.url = url;
  request.max_bytes = max_bytes;
  request.timeout = timeout;
  request.headers = headers;
  request.destination = lasting_name(download ? hosts.maker_download : hosts.update_feed);
  request.purpose = download ? "app-update-download" : "app-update-check";
  request.category = egress::EgressCategory::Account;
  auto body = egress::egress_fetch_simple(request, options);
  if (!body) return std::unexpected(std::string("network"));
  return std::move(*body);
}

std::optional<fs::path> find_app_bundle(const fs::path& path) {
  for (fs::path at = path;; at = at.parent_path()) {
    const std::string name = at.filename().string();
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app") return at;
    if (!at.has_relative_path() || at.parent_path() == at) return std::nullopt;
  }
}

// ---- the service ---------------------------------------------------------------

Updater::Updater(fs::path data_dir, std::string running_version, std::string pubkey, std::string endpoint,
                 UpdaterParts parts)
    : data_dir_(std::move(data_dir)),
      running_version_(std::move(running_version)),
      pubkey_(std::move(pubkey)),
      endpoint_(std::move(endpoint)),
      app_bundle_(parts.executable ? find_app_bundle(*parts.executable) : std::nullopt),
      platform_(std::move(parts.platform)),
      arch_(std::move(parts.arch)),
      fetcher_(std::move(parts.fetcher)),
      live_session_running_(std::move(parts.live_session_running)) {
  if (!fetcher_)
    fetcher_ = [](const std::string& url, updater::UpdateAddressKind kind, const UpdateHeaders& headers,
                  std::uint64_t max_bytes,
                  std::chrono::milliseconds timeout) { return updater_fetch(url, kind, headers, max_bytes, timeout); };
  if (!live_session_running_) live_session_running_ = [] { return false; };
}

std::shared_ptr<Updater> Updater::create(const context::AppConfiguration& config, fs::path data_dir,
                                         UpdaterParts parts) {
  const nlohmann::json* section = config.plugin("updater");
  if (!section || !section->is_object()) return nullptr;
  auto pubkey = section->find("pubkey");
  if (pubkey == section->end() || !pubkey->is_string()) return nullptr;
  auto endpoints = section->find("endpoints");
  if (endpoints == section->end() || !endpoints->is_array() || endpoints->empty() || !(*endpoints)[0].is_string())
    return nullptr;
  return std::make_shared<Updater>(std::move(data_dir), config.version, pubkey->get<std::string>(),
                                   (*endpoints)[0].get<std::string>(), std::move(parts));
}

bool Updater::installs() const { return platform_ == "windows" || platform_ == "darwin"; }

std::optional<StagedMeta> Updater::read_staged() const {
  const fs::path folder = data_dir_ / kUpdatesFolder;
  auto text = read_file(folder / kStagedMeta, kSmallFileLimit);
  if (!text) return std::nullopt;
  auto meta = records::staged_meta_or_none(*text);
  if (!meta) return std::nullopt;
  if (!updater::require_newer_version(running_version_, meta->version)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(folder / kStagedArchive, ec)) return std::nullopt;
  return meta;
}

void Updater::clear_staged() const {
  const fs::path folder = data_dir_ / kUpdatesFolder;
  std::error_code ec;
  fs::remove(folder / kStagedMeta, ec);
  fs::remove(folder / kStagedArchive, ec);
}

UpdateStatus Updater::status() const {
  if (!installs()) return make_status(UpdateState::Unsupported);
  if (auto staged = read_staged()) return make_status(UpdateState::Ready, staged->version);
  std::lock_guard lock(offer_mutex_);
  if (!offer_) return make_status(UpdateState::Idle);
  return make_status(UpdateState::Available, offer_->version, offer_->notes);
}

std::expected<UpdateStatus, std::string> Updater::check(std::string_view update_id) {
  if (!installs()) return status();
  std::string address = endpoint_;
  replace_all(address, "{{target}}", platform_);
  replace_all(address, "{{arch}}", arch_);
  replace_all(address, "{{current_version}}", running_version_);
  auto kind = checked_address(address);
  if (!kind) return std::unexpected(kind.error());
  auto body = fetcher_(address, *kind, {{std::string(kIdHeader), std::string(update_id)}}, kFeedByteLimit,
                       kFeedTimeout);
  if (!body) return std::unexpected(body.error());

  // Every flaw of the feed itself ends silently as no offer.
  std::optional<updater::Feed> offer;
  if (auto feed = updater::parse_update_feed(std::span<const std::uint8_t>(*body)); feed && *feed) {
    if (updater::require_newer_version(running_version_, (*feed)->version) && checked_address((*feed)->url))
      offer = std::move(**feed);
  }
  {
    std::lock_guard lock(offer_mutex_);
    offer_ = std::move(offer);
  }
  return status();
}

UpdateStatus Updater::check_and_stage(std::string_view update_id) {
  auto checked = check(update_id);
  if (!checked) return status();
  if (checked->status == UpdateState::Available && read_update_prefs(data_dir_)) {
    auto staged = download_and_stage();
    return staged ? *staged : status();
  }
  return *checked;
}

std::expected<UpdateStatus, std::string> Updater::download_and_stage() {
  std::lock_guard staging(staging_mutex_);
  return download_and_stage_locked();
}

std::expected<UpdateStatus, std::string> Updater::download_and_stage_locked() {
  updater::Feed offer;
  {
    std::lock_guard lock(offer_mutex_);
    if (!offer_) return std::unexpected(std::string("no_update"));
    offer = *offer_;
  }
  auto kind = checked_address(offer.url);
  if (!kind) return std::unexpected(kind.error());
  auto body = fetcher_(offer.url, *kind, {}, kArchiveByteLimit, kArchiveTimeout);
  if (!body) return std::unexpected(body.error());
  if (!updater::verify_update_signature(*body, offer.signature, pubkey_, offer.version))
    return std::unexpected(std::string("verify_failed"));

  const fs::path folder = data_dir_ / kUpdatesFolder;
  // Within the data folder only: one deleted under the program is not made
  // again around an update.
  if (auto ec = make_dirs_within(data_dir_, folder, 0777)) return std::unexpected(ec.message());
  clear_staged();
  if (auto written = write_in_place(folder / kStagedArchive, *body); !written) return std::unexpected(written.error());
  const std::string meta = StagedMeta{offer.version, offer.signature}.serialize();
  if (auto written = write_in_place(folder / kStagedMeta, as_bytes(meta)); !written)
    return std::unexpected(written.error());
  return status();
}

std::string Updater::install_staged() {
  if (live_session_running_()) return "live_session_running";
  std::lock_guard staging(staging_mutex_);
  auto staged = read_staged();
  if (!staged) return "nothing_staged";
  const fs::path archive_path = data_dir_ / kUpdatesFolder / kStagedArchive;
  // An archive the download limit would have refused is never read whole; it
  // fails as a bad signature does.
  std::error_code ec;
  const auto size = fs::file_size(archive_path, ec);
  if (ec) return ec.message();
  if (size > kArchiveByteLimit) {
    clear_staged();
    return "verify_failed";
  }
  std::ifstream in(archive_path, std::ios::binary);
  if (!in) return os_error_text(errno ? errno : EIO);
  std::vector<std::uint8_t> archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return os_error_text(EIO);
  if (!updater::verify_update_signature(archive, staged->signature, pubkey_, staged->version)) {
    clear_staged();
    return "verify_failed";
  }
  // This build has no install step for any platform; the staging stays.
  return "unsupported";
}

void Updater::install_on_exit() {
  if (!read_update_prefs(data_dir_)) return;
  if (!read_staged()) return;
  (void)install_staged();
}

std::optional<std::string> Updater::ready_version() const {
  if (live_session_running_()) return std::nullopt;
  UpdateStatus now = status();
  if (now.status == UpdateState::Ready) return now.version;
  return std::nullopt;
}

// ---- the background thread -----------------------------------------------------

void updater_thread_main(const std::shared_ptr<Updater>& updater, Clock& clock, Sleeper& sleeper,
                         const std::function<bool()>& keep_going) {
  using namespace std::chrono_literals;
  constexpr auto kTurn = 60s;
  constexpr auto kCycle = 3600s;
  constexpr auto kOverrun = 360s;
  sleeper.sleep_for(kTurn);
  WallTime last_cycle = clock.wall_now() - kCycle;
  WallTime last_wake = clock.wall_now();
  while (!keep_going || keep_going()) {
    const WallTime now = clock.wall_now();
    if (since(last_cycle, now) >= kCycle || since(last_wake, now) >= kOverrun) {
      if (auto id = update_id_text(*updater)) (void)updater->check_and_stage(*id);
      last_cycle = clock.wall_now();
    }
    last_wake = clock.wall_now();
    sleeper.sleep_for(kTurn);
  }
}

void spawn_updater_thread(std::shared_ptr<Updater> updater) {
  try {
    spawn_named("updater", [updater = std::move(updater)] {
      updater_thread_main(updater, system_clock(), system_sleeper());
    }).detach();
  } catch (const std::system_error&) {
    // The program runs on without background checks.
  }
}

namespace {

// The arguments this process was started with, from the kernel's copy.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

}  // namespace

void restart_after_update(webview_shell::Shell& shell) {
  try {
    spawn_named("update-restart", [&shell] {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      std::vector<std::string> args = own_arguments();
      run_exit_steps(shell);
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      // The new version decides its rendering afresh, as a launch by the user.
      ChildEnvironment env;
      ::execve("/proc/self/exe", argv.data(), env.get());
      std::fprintf(stderr, "the program could not be started again: %s\n", os_error_text(errno).c_str());
    }).detach();
  } catch (const std::system_error&) {
    // The update waits for the next start.
  }
}

}  // namespace bv::desktop
