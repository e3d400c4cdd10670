// The parent side of the extraction worker.
#include "doc-extract/worker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/spawn_attributes.hpp"
#include "base/panic.hpp"
#include "os_error.hpp"
#include "wire.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

namespace bv::doc_extract {

namespace {

// GCC names its sanitizers with macros, clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BV_DOC_EXTRACT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BV_DOC_EXTRACT_SANITIZED 1
#endif
#endif
#ifdef BV_DOC_EXTRACT_SANITIZED
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

using SteadyClock = std::chrono::steady_clock;

using bv::UniqueFd;

// Moves a descriptor to 4 or above, so the child's dup2 onto 3 always clears
// close-on-exec and the /dev/null opens on 0-2 never close it.
UniqueFd above_standard(int fd) {
  if (fd >= 4) return UniqueFd(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
  const int err = errno;
  ::close(fd);
  if (moved < 0) panic("failed to start the extraction worker: " + os_error_text(err));
  return UniqueFd(moved);
}

WorkerSettings& settings_slot() {
  static WorkerSettings settings{default_worker_program(), false};
  return settings;
}
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

std::unexpected<ExtractError> fault() { return std::unexpected(ExtractError::parse(std::string(kWorkerFaultMessage))); }

struct Spawned {
  pid_t pid = 0;
  UniqueFd sock;
};

Spawned spawn_child(const WorkerSettings& settings) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    panic("failed to start the extraction worker: " + os_error_text(errno));
  }
  UniqueFd parent_end = above_standard(sv[0]);
  UniqueFd child_end = above_standard(sv[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!settings.keep_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, child_end.get(), 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);

  const SpawnAttributes attr(true);
  const std::string program = settings.program.string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, attr.get(), argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) panic("failed to start the extraction worker " + program + ": " + os_error_text(rc));
  return Spawned{pid, std::move(parent_end)};
}

bool apply_limits(pid_t pid, std::chrono::nanoseconds timeout, std::uint64_t data_limit) {
  const rlimit no_core{0, 0};
  // The CPU backstop only matters when this process is gone and nobody kills
  // the child at the time limit.
  const auto secs = static_cast<rlim_t>(std::chrono::ceil<std::chrono::seconds>(timeout).count()) + 1;
  const rlimit cpu{secs, secs + 1};
  if (::prlimit(pid, RLIMIT_CORE, &no_core, nullptr) != 0) return false;
  if (::prlimit(pid, RLIMIT_CPU, &cpu, nullptr) != 0) return false;
  if (!kSanitizerBuild) {
    const rlimit as{kWorkerAddressSpaceLimit, kWorkerAddressSpaceLimit};
    const rlimit data{data_limit, data_limit};
    if (::prlimit(pid, RLIMIT_AS, &as, nullptr) != 0) return false;
    if (::prlimit(pid, RLIMIT_DATA, &data, nullptr) != 0) return false;
  }
  return true;
}

struct Reaped {
  bool exited = false;  // else status is the signal that ended it
  int status = 0;
  std::chrono::microseconds cpu{0};
};

std::chrono::microseconds cpu_time(const rusage& usage) {
  const auto of = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return std::chrono::duration_cast<std::chrono::microseconds>(of(usage.ru_utime) + of(usage.ru_stime));
}

Reaped reap(pid_t pid) {
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return Reaped{true, WEXITSTATUS(status), cpu_time(usage)};
  return Reaped{false, WIFSIGNALED(status) ? WTERMSIG(status) : 0, cpu_time(usage)};
}

ChildEnd end_from_status(pid_t pid, const Reaped& reaped) {
  return ChildEnd{reaped.exited ? ChildEndKind::Exited : ChildEndKind::Signaled, reaped.status, pid, reaped.cpu};
}

// Kills the child's whole group (the child still holds it, unreaped) and reaps the child.
Reaped kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  return reap(pid);
}

ChildEnd killed(ChildEndKind kind, pid_t pid) { return ChildEnd{kind, SIGKILL, pid, kill_and_reap(pid).cpu}; }

// The time the child's threads have waited on a run queue so far: the second
// field of each /proc/<pid>/task/<tid>/schedstat, in nanoseconds. Zero where
// the kernel does not keep it.
std::chrono::microseconds run_queue_delay(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return std::chrono::microseconds{0};
  std::uint64_t waited_ns = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
    std::uint64_t on_cpu_ns = 0;
    std::uint64_t queued_ns = 0;
    if (stat >> on_cpu_ns >> queued_ns) waited_ns += queued_ns;
  }
  ::closedir(dir);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(waited_ns));
}

class ReplyBuffer {
 public:
  explicit ReplyBuffer(std::uint64_t max) : max_(std::min(max, kWorkerMaxReplyBytes)) {}

  // False when the child sends more than the header allows, or its header
  // claims more than the caller reads.
  bool take(const char* data, std::size_t n) {
    while (n > 0) {
      if (!have_header_) {
        const std::size_t k = std::min(n, 8 - header_fill_);
        std::memcpy(header_ + header_fill_, data, k);
        header_fill_ += k;
        data += k;
        n -= k;
        if (header_fill_ < 8) return true;
        expected_ = wire::read_u64_at(header_);
        if (expected_ == 0) return false;
        // One byte for the status beside the payload.
        if (expected_ > max_ + 1) {
          oversized_ = true;
          return false;
        }
        have_header_ = true;
        body_.reserve(expected_);
        continue;
      }
      if (n > expected_ - body_.size()) return false;
      body_.append(data, n);
      return true;
    }
    return true;
  }
  bool complete() const { return have_header_ && body_.size() == expected_; }
  bool oversized() const { return oversized_; }
  std::string& body() { return body_; }

 private:
  std::uint64_t max_;
  bool oversized_ = false;
  unsigned char header_[8] = {};
  std::size_t header_fill_ = 0;
  bool have_header_ = false;
  std::uint64_t expected_ = 0;
  std::string body_;
};

std::expected<std::string, ExtractError> decode_reply(std::string& body) {
  wire::Reader r(body);
  const auto status = r.u8();
  if (status == wire::kReplyOk) {
    // The payload is the reply after its status: moved out, not copied.
    body.erase(0, 1);
    return std::move(body);
  }
  if (status != wire::kReplyError) return fault();
  const auto kind = r.u8();
  const auto bytes = r.u64();
  const auto limit = r.u64();
  const auto timeout = r.u64();
  const auto message = r.bytes();
  if (!kind || !bytes || !limit || !timeout || !message || r.remaining() != 0 ||
      *kind > static_cast<std::uint8_t>(ExtractError::Kind::MemoryLimit)) {
    return fault();
  }
  // The helper cuts a message that names a part or a sheet of the file.
  if (message->size() > kMaxErrorMessageBytes) {
    return std::unexpected(ExtractError::parse(std::string(kReplyPastBoundsMessage)));
  }
  ExtractError e;
  e.kind = static_cast<ExtractError::Kind>(*kind);
  e.bytes = *bytes;
  e.limit = *limit;
  e.timeout = std::chrono::nanoseconds(static_cast<std::int64_t>(*timeout));
  e.message = std::string(*message);
  return std::unexpected(std::move(e));
}

timespec until(SteadyClock::time_point deadline) {
  const auto left = std::max(SteadyClock::duration::zero(), deadline - SteadyClock::now());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

std::filesystem::path default_worker_program() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::path(kWorkerProgramName);
  return self.parent_path() / kWorkerProgramName;
}

void set_worker_settings(WorkerSettings settings) {
  std::lock_guard lock(settings_mutex());
  settings_slot() = std::move(settings);
}

WorkerSettings worker_settings() {
  std::lock_guard lock(settings_mutex());
  return settings_slot();
}

bool worker_address_space_limited() { return !kSanitizerBuild; }

WorkerRun run_worker_job(const WorkerSettings& settings, std::string_view job, std::string_view params,
                         std::span<const std::uint8_t> input, const ExtractLimits& limits,
                         std::uint64_t max_reply) {
  if (input.size() > limits.max_bytes) {
    return WorkerRun{std::unexpected(ExtractError::too_large(input.size(), limits.max_bytes)), {}};
  }
  const auto since_now = [](std::chrono::nanoseconds d) {
    return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d);
  };
  // Until the child's first byte only its start is timed, then the job's
  // limit runs, and after a whole reply only the child's exit is awaited.
  auto deadline = since_now(settings.start_limit);

  std::string head(wire::kRequestMagic);
  wire::put_bytes(head, job);
  wire::put_bytes(head, params);
  wire::put_u64(head, input.size());

  Spawned child = spawn_child(settings);
  const pid_t pid = child.pid;
  if (!apply_limits(pid, limits.timeout, settings.data_limit)) return WorkerRun{fault(), killed(ChildEndKind::KilledByParent, pid)};
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) {
    const int err = errno;
    kill_and_reap(pid);
    panic("failed to watch the extraction worker: " + os_error_text(err));
  }
  const int sock = child.sock.get();
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);

  const std::size_t total_out = head.size() + input.size();
  std::size_t sent = 0;
  ReplyBuffer reply(max_reply);
  bool child_ready = false;
  // What the child had waited for a CPU when the limit began: its own start
  // (loading the helper and its libraries) is not the job's.
  std::chrono::microseconds queued_before_limit{0};
  bool eof = false;
  std::optional<Reaped> exited;
  // The deadline at which a last look was taken before the kill.
  std::optional<SteadyClock::time_point> looked_at;
  char chunk[1 << 16];

  // A reply refused as read: past the caller's bound, or malformed.
  const auto refused = [&]() -> std::unexpected<ExtractError> {
    if (reply.oversized()) return std::unexpected(ExtractError::parse(std::string(kReplyPastBoundsMessage)));
    return fault();
  };
  // Reads what is there; false when the child's first byte or the reply
  // breaks the wire's bounds.
  const auto read_available = [&]() -> bool {
    while (!eof) {
      const ssize_t got = ::recv(sock, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) {
        const char* data = chunk;
        auto n = static_cast<std::size_t>(got);
        if (!child_ready) {
          if (*data != wire::kChildReady) return false;
          child_ready = true;
          queued_before_limit = run_queue_delay(pid);
          deadline = since_now(limits.timeout);
          ++data;
          --n;
        }
        const bool was_complete = reply.complete();
        if (!reply.take(data, n)) return false;
        if (!was_complete && reply.complete()) deadline = since_now(settings.exit_limit);
        continue;
      }
      if (got == 0) {
        eof = true;
      } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        eof = true;  // ECONNRESET and the like: the child is gone
      }
      if (got < 0 && errno == EINTR) continue;
      break;
    }
    return true;
  };

  while (!exited) {
    // The request goes once the child is running, so its job cannot begin
    // before its limit does. Once the child's end is closed only its exit is
    // awaited (a closed socket would report a hang-up on every poll).
    const bool sending = child_ready && sent < total_out;
    const bool watch_sock = !eof || sending;
    pollfd fds[2] = {
        {watch_sock ? sock : -1, static_cast<short>((eof ? 0 : POLLIN) | (sending ? POLLOUT : 0)), 0},
        {pidfd.get(), POLLIN, 0}};
    const timespec wait = until(deadline);
    if (wait.tv_sec == 0 && wait.tv_nsec == 0) {
      // What came while this thread was not running still counts: one look
      // without waiting before the kill.
      if (looked_at == deadline) break;
      looked_at = deadline;
    }
    const int ready = ::ppoll(fds, 2, &wait, nullptr);
    if (ready < 0 && errno != EINTR) return WorkerRun{fault(), killed(ChildEndKind::KilledByParent, pid)};
    if (ready <= 0) continue;
    if (fds[0].revents & POLLOUT) {
      while (sent < total_out) {
        const char* data;
        std::size_t n;
        if (sent < head.size()) {
          data = head.data() + sent;
          n = head.size() - sent;
        } else {
          data = reinterpret_cast<const char*>(input.data()) + (sent - head.size());
          n = total_out - sent;
        }
        const ssize_t put = ::send(sock, data, std::min<std::size_t>(n, 1 << 20), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put > 0) {
          sent += static_cast<std::size_t>(put);
          continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        sent = total_out;  // the child stopped reading; its end tells the rest
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!read_available()) return WorkerRun{refused(), killed(ChildEndKind::KilledByParent, pid)};
    }
    if (fds[1].revents & POLLIN) exited = reap(pid);
  }

  if (!exited) {
    const std::chrono::microseconds queued = run_queue_delay(pid) - queued_before_limit;
    ChildEnd end = killed(ChildEndKind::KilledAtLimit, pid);
    end.run_delay = std::max(queued, std::chrono::microseconds{0});
    // A reply that was whole before the limit still counts.
    if (reply.complete()) return WorkerRun{decode_reply(reply.body()), end};
    return WorkerRun{std::unexpected(ExtractError::timed_out(limits.timeout)), end};
  }
  const ChildEnd end = end_from_status(pid, *exited);
  if (!read_available()) return WorkerRun{refused(), end};
  if (end.kind == ChildEndKind::Exited && end.code == kWorkerMemoryLimitExit && !reply.complete()) {
    return WorkerRun{std::unexpected(ExtractError::memory_limit()), end};
  }
  if (end.kind == ChildEndKind::Signaled || !reply.complete()) return WorkerRun{fault(), end};
  return WorkerRun{decode_reply(reply.body()), end};
}

}  // namespace bv::doc_extract
