#include "support/fixtures.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "wire.hpp"

namespace bv::doc_extract::testing {

void expect_extracts(Extractor extractor, const ExtractCase& c) {
  const ExtractResult r = run_extractor(extractor, c.input);
  ASSERT_TRUE(r) << c.name << ": " << r.error().display();
  EXPECT_EQ(r->text, c.text) << c.name;
  EXPECT_EQ(r->marks, c.marks) << c.name;
}

std::int64_t peak_growth_in_child(const std::function<bool()>& read) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    auto kib = [](std::string_view field) {
      std::ifstream status("/proc/self/status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) return std::stoll(line.substr(field.size()));
      }
      return -1LL;
    };
    // Resets the peak to the present size, so only the read counts.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long long before = kib("VmRSS:");
    const bool ok = read();
    const long long growth = ok ? (kib("VmHWM:") - before) * 1024 : -2;
    (void)!::write(out[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(out[1]);
  long long growth = -1;
  if (pid < 0 || ::read(out[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  ::close(out[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return growth;
}

HelperRead read_in_helper(std::span<const std::uint8_t> file, std::string_view extension) {
  std::string params;
  wire::put_bytes(params, "extract");
  wire::put_bytes(params, extension);
  const WorkerRun r = run_worker_job(test_worker(), "measured", params, file,
                                     ExtractLimits{kIndexMaxBytes, worker_address_space_limited() ? std::chrono::seconds(30)
                                                                                                 : std::chrono::seconds(120)});
  HelperRead out;
  if (!r.reply) {
    out.text = std::unexpected(r.reply.error().display());
    return out;
  }
  wire::Reader reader(*r.reply);
  const auto peak = reader.u64();
  const auto ok = reader.u8();
  const auto payload = reader.bytes();
  if (!peak || !ok || !payload) return out;
  out.peak_bytes = *peak * 1024;
  if (*ok != 1) {
    out.text = std::unexpected(std::string(*payload));
  } else if (auto decoded = decode_extracted_text(std::string(*payload))) {
    out.text = std::move(*decoded);
  } else {
    out.text = std::unexpected(decoded.error().display());
  }
  return out;
}

WorkerSettings shipped_worker() { return WorkerSettings{BV_EXTRACT_WORKER, true}; }
WorkerSettings test_worker() { return WorkerSettings{BV_TEST_WORKER, true}; }

namespace {

// How long this thread has waited on a run queue: the second field of its schedstat.
std::chrono::nanoseconds this_thread_run_delay() {
  std::ifstream stat("/proc/thread-self/schedstat");
  std::uint64_t on_cpu_ns = 0;
  std::uint64_t queued_ns = 0;
  if (!(stat >> on_cpu_ns >> queued_ns)) return std::chrono::nanoseconds{0};
  return std::chrono::nanoseconds(queued_ns);
}

}  // namespace

JudgedRun run_and_judge(const WorkerSettings& settings, std::string_view job, std::string_view params,
                        std::span<const std::uint8_t> input, const ExtractLimits& limits) {
  const std::chrono::nanoseconds before = this_thread_run_delay();
  JudgedRun out{run_worker_job(settings, job, params, input, limits)};
  out.parent_run_delay = std::chrono::duration_cast<std::chrono::microseconds>(this_thread_run_delay() - before);
  out.starved = out.run.end.kind == ChildEndKind::KilledAtLimit &&
                (out.run.end.run_delay + out.parent_run_delay) * 4 >= limits.timeout;
  return out;
}

WorkerRun run_once_more_if_starved(const WorkerSettings& settings, std::string_view job, std::string_view params,
                                   std::span<const std::uint8_t> input, const ExtractLimits& limits,
                                   std::string_view label) {
  return once_more_if_starved(run_and_judge(settings, job, params, input, limits), settings, job, params, input,
                              limits, label);
}

WorkerRun once_more_if_starved(JudgedRun first, const WorkerSettings& settings, std::string_view job,
                               std::string_view params, std::span<const std::uint8_t> input,
                               const ExtractLimits& limits, std::string_view label) {
  // A machine busy enough to starve the first run can starve the next one
  // too: each run again is judged as the first was, a few times at most.
  const ExtractLimits longer{limits.max_bytes, limits.timeout * 5};
  JudgedRun run = std::move(first);
  for (int again = 0; again < 3 && run.starved; ++again) {
    std::cerr << label << ": starved at the limit, " << compact_duration(run.run.end.run_delay) << " (and "
              << compact_duration(run.parent_run_delay) << " for its feeder) waiting for a CPU, with "
              << compact_duration(run.run.end.cpu) << " of CPU; run again\n";
    run = run_and_judge(settings, job, params, input, longer);
  }
  return std::move(run.run);
}

namespace {
namespace BV_UNITY_ID {
// The entry points use the process-wide settings: point them at the build's helper.
const bool kWorkerConfigured = [] {
  set_worker_settings(shipped_worker());
  return true;
}();
}  // namespace BV_UNITY_ID
}  // namespace

const std::vector<Fixture>& sample_documents() {
  static const std::vector<Fixture> docs = {
      {"page", "html",
       "<!DOCTYPE html><html><head><title>Report</title><style>p{color:red}</style>"
       "<script>if (a < b) { x = '</p>'; }</script></head><body>\n"
       "<h1> Quarterly &amp; yearly </h1><p>Revenue &euro;12&#x2009;m &mdash; up 4&#37;.</p>"
       "<!-- a comment --><ul><li>One</li><li>Two &lt;b&gt;</li></ul>"
       "<table><tr><th>Name</th><th>Age</th></tr><tr><td>Ann</td><td> 34 </td></tr>"
       "<tr><td>Bob<table><tr><td>in</td></tr></table></td><td></td></tr></table>"
       "<h2>Notes</h2><p a='x>y'>AT&T &#128512; &copy;</p></body></html>"},
      {"letter", "rtf",
       "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times;}}{\\colortbl;\\red0\\green0\\blue0;}"
       "{\\*\\generator Writer;}{\\info{\\title T}}\\pard Dear caf\\'e9 \\u8364? and \\u-10179?\\u-8704?\\par"
       "\\trowd\\trhdr Name\\cell Age\\cell\\row\\trowd Ann\\cell 34\\cell\\row\\pard After\\page Second page"
       "\\tab tabbed\\line line\\~nbsp\\-\\_\\{\\}\\\\}"},
      {"people", "csv",
       "\xEF\xBB\xBFname,age,\"city, state\"\r\nAnn, 34 ,\"Oslo, NO\"\r\n\"Bob \"\"B\"\"\",,\"multi\nline\"\r\n"
       ",,\r\nCid,7,Rome,extra\r\n"},
  };
  return docs;
}

}  // namespace bv::doc_extract::testing
