// The extraction helper of the tests: the shipped jobs plus jobs that
// misbehave on purpose, so the parent's handling of each ending is exercised.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "doc-extract/worker.hpp"
#include "wire.hpp"

namespace {

using bv::doc_extract::ExtractError;
using Payload = std::expected<std::string, ExtractError>;

// Parameters: milliseconds to sleep.
Payload sleep_job(std::string_view params, std::vector<std::uint8_t>) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(std::string(params))));
  return std::string("slept");
}

Payload abort_job(std::string_view, std::vector<std::uint8_t>) { std::abort(); }

Payload segv_job(std::string_view, std::vector<std::uint8_t>) {
  std::raise(SIGSEGV);
  return std::string();
}

// Holds 64 MiB blocks until 4 GiB; only gives a payload when nothing refused.
Payload allocate_job(std::string_view, std::vector<std::uint8_t>) {
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int k = 0; k < 64; ++k) blocks.emplace_back(new char[64u << 20]);
  return std::string("allocated");
}

// Past the data limit in a way the job's catch never sees: allocating in a
// noexcept function or in a thread ends in std::terminate; C code that gets
// no memory aborts, as poppler's allocator does.
void allocate_until_refused() {
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int k = 0; k < 64; ++k) blocks.emplace_back(new char[64u << 20]);
}

void allocate_in_noexcept() noexcept { allocate_until_refused(); }

Payload allocate_noexcept_job(std::string_view, std::vector<std::uint8_t>) {
  allocate_in_noexcept();
  return std::string("allocated");
}

Payload allocate_in_thread_job(std::string_view, std::vector<std::uint8_t>) {
  std::thread(&allocate_until_refused).join();
  return std::string("allocated");
}

Payload malloc_abort_job(std::string_view, std::vector<std::uint8_t>) {
  std::vector<void*> blocks;
  for (int k = 0; k < 64; ++k) {
    void* p = std::malloc(64u << 20);
    if (p == nullptr) {
      std::fputs("Out of memory\n", stderr);
      std::abort();
    }
    blocks.push_back(p);
  }
  for (void* p : blocks) std::free(p);
  return std::string("allocated");
}

// Answers a header that claims more than the parent reads.
Payload oversized_reply_job(std::string_view, std::vector<std::uint8_t>) {
  std::string header;
  bv::doc_extract::wire::put_u64(header, bv::doc_extract::kWorkerMaxReplyBytes + 1);
  (void)!::write(3, header.data(), header.size());
  std::_Exit(0);
}

// Answers half a reply and exits cleanly.
Payload short_reply_job(std::string_view, std::vector<std::uint8_t>) {
  std::string header;
  bv::doc_extract::wire::put_u64(header, 100);
  header += std::string_view("\x00partial", 8);
  (void)!::write(3, header.data(), header.size());
  std::_Exit(0);
}

Payload silent_exit_job(std::string_view, std::vector<std::uint8_t>) { std::_Exit(0); }

// Answers a whole reply, then takes the milliseconds of the parameters to exit.
Payload linger_job(std::string_view params, std::vector<std::uint8_t>) {
  std::string body;
  bv::doc_extract::wire::put_u8(body, bv::doc_extract::wire::kReplyOk);
  body += "lingered";
  std::string reply;
  bv::doc_extract::wire::put_u64(reply, body.size());
  reply += body;
  (void)!::write(3, reply.data(), reply.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(std::string(params))));
  std::_Exit(0);
}

// Spends the milliseconds of the parameters of its own CPU time.
Payload spin_job(std::string_view params, std::vector<std::uint8_t>) {
  const auto cpu_now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto until = cpu_now() + std::chrono::milliseconds(std::stoll(std::string(params)));
  while (cpu_now() < until) {
  }
  return std::string("spun");
}

// Stands in for the shipped "extract" job when BV_TEST_EXTRACT_MARKS is set:
// answers that many page marks over a text of BV_TEST_EXTRACT_TEXT bytes (none
// when unset), whatever the file, written as they are made so the child
// never holds them. BV_TEST_EXTRACT_LABEL gives each mark a label of that
// many bytes in place of "page N", and BV_TEST_EXTRACT_OFFSETS ("first,step",
// the step signed) their offsets in place of 0.
Payload many_marks_job(std::string_view, std::vector<std::uint8_t>) {
  const std::uint64_t marks = std::stoull(std::getenv("BV_TEST_EXTRACT_MARKS"));
  const char* text_bytes = std::getenv("BV_TEST_EXTRACT_TEXT");
  const std::string text(text_bytes != nullptr ? std::stoull(text_bytes) : 0, 'x');
  const char* label_bytes = std::getenv("BV_TEST_EXTRACT_LABEL");
  const auto label = [&](std::uint64_t k) {
    return label_bytes != nullptr ? std::string(std::stoull(label_bytes), 'l') : "page " + std::to_string(k);
  };
  std::int64_t first = 0;
  std::int64_t step = 0;
  if (const char* offsets = std::getenv("BV_TEST_EXTRACT_OFFSETS")) {
    const std::string_view spec(offsets);
    first = std::stoll(std::string(spec.substr(0, spec.find(','))));
    step = std::stoll(std::string(spec.substr(spec.find(',') + 1)));
  }
  std::uint64_t payload = 16 + text.size();
  for (std::uint64_t k = 1; k <= marks; ++k) payload += 16 + label(k).size();
  std::string out;
  bv::doc_extract::wire::put_u64(out, 1 + payload);
  bv::doc_extract::wire::put_u8(out, bv::doc_extract::wire::kReplyOk);
  bv::doc_extract::wire::put_bytes(out, text);
  bv::doc_extract::wire::put_u64(out, marks);
  const auto flush = [&out] {
    for (std::string_view left = out; !left.empty();) {
      const ssize_t put = ::write(3, left.data(), left.size());
      if (put <= 0) std::_Exit(0);  // the parent stopped reading
      left.remove_prefix(static_cast<std::size_t>(put));
    }
    out.clear();
  };
  for (std::uint64_t k = 1; k <= marks; ++k) {
    bv::doc_extract::wire::put_u64(out, static_cast<std::uint64_t>(first + step * static_cast<std::int64_t>(k - 1)));
    bv::doc_extract::wire::put_bytes(out, label(k));
    if (out.size() > (1u << 16)) flush();
  }
  flush();
  std::_Exit(0);
}

// Stands in for the picture and page jobs when BV_TEST_REPLY_BYTES is set:
// answers a payload of that many zero bytes, written as they are made.
Payload sized_reply_job(std::string_view, std::vector<std::uint8_t>) {
  const std::uint64_t bytes = std::stoull(std::getenv("BV_TEST_REPLY_BYTES"));
  std::string head;
  bv::doc_extract::wire::put_u64(head, 1 + bytes);
  bv::doc_extract::wire::put_u8(head, bv::doc_extract::wire::kReplyOk);
  const std::string zeros(1u << 16, '\0');
  const auto put = [](std::string_view left) {
    while (!left.empty()) {
      const ssize_t n = ::write(3, left.data(), left.size());
      if (n <= 0) std::_Exit(0);  // the parent stopped reading
      left.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  put(head);
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    put(std::string_view(zeros).substr(0, n));
    left -= n;
  }
  std::_Exit(0);
}

// Stands in for the plan job when BV_TEST_PLAN_ENTRIES is set: answers a
// well-formed plan of that many entries without reasons, written as made.
Payload many_entries_job(std::string_view, std::vector<std::uint8_t>) {
  const std::uint64_t entries = std::stoull(std::getenv("BV_TEST_PLAN_ENTRIES"));
  std::string out;
  bv::doc_extract::wire::put_u64(out, 1 + 8 + 26 * entries);
  bv::doc_extract::wire::put_u8(out, bv::doc_extract::wire::kReplyOk);
  bv::doc_extract::wire::put_u64(out, entries);
  const auto flush = [&out] {
    std::string_view left = out;
    while (!left.empty()) {
      const ssize_t n = ::write(3, left.data(), left.size());
      if (n <= 0) std::_Exit(0);  // the parent stopped reading
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    out.clear();
  };
  for (std::uint64_t k = 0; k < entries; ++k) {
    bv::doc_extract::wire::put_u8(out, 0);
    bv::doc_extract::wire::put_bytes(out, "");
    bv::doc_extract::wire::put_u64(out, k);
    bv::doc_extract::wire::put_u64(out, k + 1);
    bv::doc_extract::wire::put_u8(out, 0);
    if (out.size() > (1u << 16)) flush();
  }
  flush();
  std::_Exit(0);
}

// Echoes the input back as the payload.
Payload echo_job(std::string_view, std::vector<std::uint8_t> input) { return std::string(input.begin(), input.end()); }

// Reports what the child was given: its open descriptors, whether it leads
// its own process group, and its limits.
Payload self_report_job(std::string_view, std::vector<std::uint8_t>) {
  std::string fds;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == ::dirfd(dir)) continue;
    fds += (fds.empty() ? "" : ",") + std::to_string(fd);
  }
  ::closedir(dir);
  rlimit as{}, data{}, core{}, cpu{};
  ::getrlimit(RLIMIT_AS, &as);
  ::getrlimit(RLIMIT_DATA, &data);
  ::getrlimit(RLIMIT_CORE, &core);
  ::getrlimit(RLIMIT_CPU, &cpu);
  return "fds=" + fds + " group_leader=" + std::to_string(::getpgrp() == ::getpid()) +
 " as=" + std::to_string(as.rlim_cur) + " data=" + std::to_string(data.rlim_cur) + " core=" + std::to_string(core.rlim_cur) +
         " cpu=" + std::to_string(cpu.rlim_cur);
}

// Runs a shipped job named in the parameters (its name, then its own
// parameters, both length-prefixed) and answers the child's peak resident
// size in KiB, whether the job gave a payload, and the payload or error text.
Payload measured_job(std::string_view params, std::vector<std::uint8_t> input) {
  bv::doc_extract::wire::Reader r(params);
  const auto name = r.bytes();
  const auto inner = r.bytes();
  if (!name || !inner) return std::unexpected(ExtractError::parse("malformed measured job"));
  for (const bv::doc_extract::WorkerJob& job : bv::doc_extract::production_jobs()) {
    if (job.name != *name) continue;
    const Payload result = job.run(*inner, std::move(input));
    // The peak of this program's own memory: getrusage's figure would carry
    // the spawning parent's peak over the exec.
    std::uint64_t peak_kib = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) peak_kib = std::stoull(line.substr(6));
    }
    std::string out;
    bv::doc_extract::wire::put_u64(out, peak_kib);
    bv::doc_extract::wire::put_u8(out, result ? 1 : 0);
    bv::doc_extract::wire::put_bytes(out, result ? *result : result.error().message);
    return out;
  }
  return std::unexpected(ExtractError::parse("no such job"));
}

}  // namespace

int main() {
  std::vector<bv::doc_extract::WorkerJob> jobs(bv::doc_extract::production_jobs().begin(),
                                               bv::doc_extract::production_jobs().end());
  if (std::getenv("BV_TEST_EXTRACT_MARKS") != nullptr) {
    for (bv::doc_extract::WorkerJob& job : jobs) {
      if (job.name == "extract") job.run = &many_marks_job;
    }
  }
  // A scan plan past the data limit (the text read beside it is the shipped one).
  if (std::getenv("BV_TEST_PLAN_PAST_LIMIT") != nullptr) {
    for (bv::doc_extract::WorkerJob& job : jobs) {
      if (job.name == "pdf-plan") job.run = &allocate_job;
    }
  }
  if (std::getenv("BV_TEST_PLAN_ENTRIES") != nullptr) {
    for (bv::doc_extract::WorkerJob& job : jobs) {
      if (job.name == "pdf-plan") job.run = &many_entries_job;
    }
  }
  if (std::getenv("BV_TEST_REPLY_BYTES") != nullptr) {
    for (bv::doc_extract::WorkerJob& job : jobs) {
      if (job.name != "extract") job.run = &sized_reply_job;
    }
  }
  jobs.push_back({"sleep", &sleep_job});
  jobs.push_back({"abort", &abort_job});
  jobs.push_back({"segv", &segv_job});
  jobs.push_back({"allocate", &allocate_job});
  jobs.push_back({"allocate-noexcept", &allocate_noexcept_job});
  jobs.push_back({"allocate-in-thread", &allocate_in_thread_job});
  jobs.push_back({"malloc-abort", &malloc_abort_job});
  jobs.push_back({"oversized-reply", &oversized_reply_job});
  jobs.push_back({"short-reply", &short_reply_job});
  jobs.push_back({"silent-exit", &silent_exit_job});
  jobs.push_back({"linger", &linger_job});
  jobs.push_back({"spin", &spin_job});
  jobs.push_back({"echo", &echo_job});
  jobs.push_back({"self-report", &self_report_job});
  jobs.push_back({"measured", &measured_job});
  return bv::doc_extract::worker_main(jobs);
}
