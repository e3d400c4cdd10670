#include "egress/gate.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "ascii.hpp"
#include "builtin_roots.hpp"

namespace bv::egress {

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(1800);
constexpr std::uint64_t kUnlimitedReserve = 10u * 1024 * 1024;
constexpr long kReadBuffer = 65536;
constexpr long kMaxRedirects = 10;

std::atomic<bool> g_used_platform_roots{false};
// The id the ledger events of one request share.
std::atomic<std::uint64_t> g_next_request{1};

void ensure_curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void slist_add(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown) {
    (void)list.release();
    list.reset(grown);
  }
}

bool header_named(std::string_view line, std::string_view lower_name) {
  return line.size() > lower_name.size() && line[lower_name.size()] == ':' &&
         detail::starts_with_ignoring_case(line, lower_name);
}

std::string_view header_value(std::string_view line) {
  std::string_view v = line.substr(line.find(':') + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

enum class Trust { Builtin, Platform };

enum class Outcome {
  Answered,         // head and whole body arrived
  Status,           // the answer carried an error status
  NoAnswer,         // no usable answer: connection, TLS, time-out, redirect, refused address
  BodyFailed,       // the head arrived but reading the body failed
  Cancelled,        // the caller's cancel test said yes
  RedirectRefused,  // an attempt that follows no redirects was answered with one
};

// One transfer: a fresh client, its callbacks' state and what came of it.
struct Attempt {
  Attempt(const FetchRequest& r, const FetchProgress& p, const FetchCancel& c, bool follow_redirects,
          std::chrono::milliseconds head_limit)
      : request(&r), progress(&p), cancel(&c), follow(follow_redirects), head_timeout(head_limit) {}

  const FetchRequest* request;
  const FetchProgress* progress;
  const FetchCancel* cancel;
  bool follow;
  std::chrono::milliseconds head_timeout;
  CURL* curl = nullptr;

  // The header block being read (a redirect or interim answer starts a new one).
  bool block_location = false;
  bool block_encoded = false;
  std::optional<std::uint64_t> block_length;
  std::optional<std::chrono::steady_clock::time_point> head_wait_from;

  // A connection was made (to the host or a proxy), whether or not a
  // secure one followed.
  bool connected = false;
  // A secure connection was made and the request was about to go out.
  bool request_ready = false;
  bool head_done = false;
  bool head_timed_out = false;
  bool redirect_refused = false;
  long status = 0;
  std::optional<std::uint64_t> total;

  FetchBody body;
  std::uint64_t received = 0;
  bool over_limit = false;
  bool cancelled = false;

  Outcome outcome = Outcome::NoAnswer;
  std::string description;
  // An exception must not unwind through the client's C frames: it is kept
  // here, the transfer stopped, and it is thrown again once the client returns.
  std::exception_ptr thrown;
};

// Runs a callback body, turning an exception into a stopped transfer.
template <typename Fn>
std::size_t guarded(Attempt* a, Fn&& body) {
  try {
    return body();
  } catch (...) {
    a->thrown = std::current_exception();
    return 0;
  }
}

size_t read_header(Attempt* a, std::string_view line) {
  const std::size_t n = line.size();
  if (line.starts_with("HTTP/")) {
    a->block_location = false;
    a->block_encoded = false;
    a->block_length.reset();
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(a->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return n;  // an interim answer; the real one follows
    if (code >= 300 && code < 400) {
      if (!a->follow) {
        a->redirect_refused = true;
        return 0;  // discard the redirect's body
      }
      if (a->block_location) {
        a->head_wait_from.reset();  // the client goes on to the next address
        return n;
      }
    }
    a->head_done = true;
    a->status = code;
    if (a->block_length && !a->block_encoded) a->total = a->block_length;
    if (a->total) {
      const std::uint64_t cap = a->request->max_bytes.value_or(kUnlimitedReserve);
      a->body.reserve(static_cast<std::size_t>(std::min(*a->total, cap)));
    }
  } else if (header_named(line, "location")) {
    a->block_location = true;
  } else if (header_named(line, "content-encoding")) {
    std::string_view v = header_value(line);
    a->block_encoded = !v.empty() && v != "identity";
  } else if (header_named(line, "content-length")) {
    std::string_view v = header_value(line);
    std::uint64_t value = 0;
    bool ok = !v.empty() && v.size() <= 19;
    for (char c : v) {
      if (c < '0' || c > '9') ok = false;
      else value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) a->block_length = value;
  }
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Attempt*>(user);
  return guarded(a, [&] { return read_header(a, std::string_view(data, size * count)); });
}

size_t read_body(Attempt* a, const char* data, std::size_t n) {
  a->received += n;
  // The limit admits a body of exactly max_bytes; one byte more fails.
  if (a->request->max_bytes && a->received > *a->request->max_bytes) {
    a->over_limit = true;
    return 0;
  }
  a->body.insert(a->body.end(), reinterpret_cast<const std::uint8_t*>(data),
                 reinterpret_cast<const std::uint8_t*>(data) + n);
  (*a->progress)(a->received, a->total);
  if ((*a->cancel)()) {
    a->cancelled = true;
    return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Attempt*>(user);
  return guarded(a, [&] { return read_body(a, data, size * count); });
}

// Called once a connection is ready and the request is about to go out.
int on_request_ready(void* user, char*, char*, int, int) {
  auto* a = static_cast<Attempt*>(user);
  a->request_ready = true;
  a->head_wait_from = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

// Enforces the limit on waiting for the answer's head, which the client lacks.
int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* a = static_cast<Attempt*>(user);
  if (a->head_done || !a->head_wait_from) return 0;
  if (std::chrono::steady_clock::now() - *a->head_wait_from > a->head_timeout) {
    a->head_timed_out = true;
    return 1;
  }
  return 0;
}

// The client's wording may echo the address; never let a query or a
// credential through.
std::string scrub(std::string text, const std::string& url, const std::string& shown) {
  if (url == shown) return text;
  for (std::size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + shown.size())) {
    text.replace(at, url.size(), shown);
  }
  return text;
}

void run_attempt(Attempt& a, Trust trust, const GateOptions& options) {
  const FetchRequest& req = *a.request;
  CurlHandle handle(curl_easy_init());
  if (!handle) {
    a.outcome = Outcome::NoAnswer;
    a.description = curl_easy_strerror(CURLE_FAILED_INIT);
    return;
  }
  CURL* c = handle.get();
  a.curl = c;
  char errbuf[CURL_ERROR_SIZE] = {0};

  Slist headers;
  for (const auto& [name, value] : req.headers) {
    // An empty value is sent as "Name;", the client's spelling for it.
    slist_add(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  Slist resolve;
  for (const std::string& entry : options.resolve) slist_add(resolve, entry);
  Slist connect_to;
  for (const std::string& entry : options.connect_to) slist_add(connect_to, entry);

  const auto whole = req.timeout.value_or(kDefaultTimeout);
  const long whole_ms =
      std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(whole).count()));

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, a.follow ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, whole_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReadBuffer);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  if (connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());

  curl_blob blob{};
  if (trust == Trust::Builtin) {
    // Only the bundle is trusted: the client's default file and folder are off.
    const std::string_view pem = options.builtin_roots_pem ? std::string_view(*options.builtin_roots_pem)
                                                           : detail::builtin_root_bundle();
    blob.data = const_cast<char*>(pem.data());
    blob.len = pem.size();
    blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  } else if (options.platform_roots_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options.platform_roots_file->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  // Otherwise the client's defaults: the operating system's certificate store.

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_request_ready);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &a);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_tick);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &a);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(c);
  a.curl = nullptr;
  // The client learns its local port once a connection is made (to the
  // host or a proxy), before any handshake over it; it is 0 until then. A
  // proxy that answered CONNECT with other than 2xx never reached the host.
  long local_port = 0;
  long connect_code = 0;
  const bool proxy_refused = curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK &&
                             connect_code != 0 && (connect_code < 200 || connect_code > 299);
  a.connected =
      curl_easy_getinfo(c, CURLINFO_LOCAL_PORT, &local_port) == CURLE_OK && local_port > 0 && !proxy_refused;
  if (a.thrown) std::rethrow_exception(a.thrown);
  const std::string described = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

  if (rc == CURLE_OK) {
    a.outcome = Outcome::Answered;
  } else if (a.redirect_refused) {
    a.outcome = Outcome::RedirectRefused;
    a.description = "too many redirects";
  } else if (a.cancelled) {
    a.outcome = Outcome::Cancelled;
  } else if (a.over_limit) {
    a.outcome = Outcome::BodyFailed;
    a.description = curl_easy_strerror(CURLE_FILESIZE_EXCEEDED);
  } else if (rc == CURLE_HTTP_RETURNED_ERROR) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    a.status = code;
    a.outcome = Outcome::Status;
    a.description = fmt::format("http status: {}", code);
  } else if (a.head_timed_out) {
    a.outcome = Outcome::NoAnswer;
    a.description = fmt::format("timed out after {} ms waiting for the response headers", a.head_timeout.count());
  } else {
    a.outcome = a.head_done ? Outcome::BodyFailed : Outcome::NoAnswer;
    a.description = described;
  }
  if (!a.description.empty()) a.description = scrub(std::move(a.description), req.url, redact_url(req.url));
}

bool has_https_scheme(std::string_view url) { return detail::starts_with_ignoring_case(url, "https://"); }

}  // namespace

std::string FetchError::text() const { return kind == FetchErrorKind::Cancelled ? "cancelled" : message; }

FetchResult egress_fetch(const FetchRequest& request, const FetchProgress& progress, const FetchCancel& cancel,
                         const GateOptions& options) {
  EgressLedger& ledger = options.ledger ? *options.ledger : EgressLedger::global();
  const std::string shown = redact_url(request.url);
  auto failed = [&](FetchErrorKind kind, std::string_view template_head, const std::string& why) {
    return std::unexpected(FetchError{kind, fmt::format("{} {}: {}", template_head, shown, why)});
  };

  // Nothing but HTTPS leaves the machine; such an address is never sent.
  if (!has_https_scheme(request.url)) {
    return failed(FetchErrorKind::Transient, "failed to fetch", "only https addresses are allowed");
  }

  std::uint64_t outbound = request.url.size();
  for (const auto& [name, value] : request.headers) outbound += name.size() + value.size();
  const std::uint64_t id = g_next_request.fetch_add(1, std::memory_order_relaxed);
  ledger.record({request.destination, request.purpose, outbound, request.category, EgressDirection::Outbound,
                 NotSent::No, id});
  // Every request ends with one settled event, whichever way it returns
  // (an error status, a time-out, a cancel, a callback that threw), so the
  // ledger writer forgets it.
  struct Settle {
    EgressLedger& ledger;
    const FetchRequest& request;
    std::uint64_t id;
    ~Settle() {
      try {
        ledger.record({request.destination, request.purpose, 0, request.category, EgressDirection::Outbound,
                       NotSent::No, id, true});
      } catch (...) {  // out of memory: the writer forgets it once 256 newer ones came
      }
    }
  } settle{ledger, request, id};

  ensure_curl_ready();
  Attempt first(request, progress, cancel, true, options.head_timeout);
  run_attempt(first, Trust::Builtin, options);

  Attempt retry(request, progress, cancel, false, options.head_timeout);
  Attempt* used = &first;
  if ((first.outcome == Outcome::NoAnswer || first.outcome == Outcome::Status) &&
      is_certificate_error(first.description) &&
      egress_host_allowed(request.url, request.category, options.hosts ? *options.hosts : egress_hosts())) {
    run_attempt(retry, Trust::Platform, options);
    if (retry.outcome == Outcome::RedirectRefused) {
      return failed(FetchErrorKind::Transient, "failed to fetch", retry.description);
    }
    if (retry.head_done && retry.outcome != Outcome::Status) {
      g_used_platform_roots.store(true, std::memory_order_relaxed);
      used = &retry;
    }
  }

  // The row above was written before anything could leave: where the
  // request never went out, the ledger is told so, and whether a connection
  // was made at all (a handshake that failed did reach the host).
  if (!first.request_ready && !retry.request_ready) {
    const NotSent why = first.connected || retry.connected ? NotSent::NoSecureConnection : NotSent::NoConnection;
    ledger.record({request.destination, request.purpose, outbound, request.category, EgressDirection::Outbound, why, id});
  }

  Attempt& a = *used;
  switch (a.outcome) {
    case Outcome::Status:
      return failed(a.status >= 400 && a.status <= 499 && a.status != 408 && a.status != 429
                        ? FetchErrorKind::Permanent
                        : FetchErrorKind::Transient,
                    "failed to fetch", a.description);
    case Outcome::NoAnswer:
    case Outcome::RedirectRefused:
      return failed(FetchErrorKind::Transient, "failed to fetch", a.description);
    case Outcome::Answered:
    case Outcome::BodyFailed:
    case Outcome::Cancelled:
      break;
  }

  if (a.outcome == Outcome::Answered || a.received > 0) {
    ledger.record({request.destination, request.purpose, a.received, request.category, EgressDirection::Inbound,
                   NotSent::No, id});
  }
  if (a.outcome == Outcome::Cancelled) return std::unexpected(FetchError{FetchErrorKind::Cancelled, {}});
  if (a.outcome == Outcome::BodyFailed) {
    return failed(FetchErrorKind::BodyRead, "failed to read response body from", a.description);
  }
  return std::move(a.body);
}

FetchResult egress_fetch_simple(const FetchRequest& request, const GateOptions& options) {
  return egress_fetch(
      request, [](std::uint64_t, std::optional<std::uint64_t>) {}, [] { return false; }, options);
}

bool egress_used_platform_roots() { return g_used_platform_roots.load(std::memory_order_relaxed); }

}  // namespace bv::egress
