/*
 * Runs one worker thread per audio source and connects it to the session's caller. Audio goes in
 * through a bounded queue, commands through a channel per worker, and transcript events come back
 * over one channel shared by the workers. A worker's context owns its ends of these, so the body's
 * return is what releases them. The newest capture time is shared between the pushing side, which
 * raises it, and the stamper, which dates text with it. Finishing sends the commands first and
 * joins the threads afterwards.
 */
#include "transcription/cloud_worker/worker_session.hpp"

#include <algorithm>
#include <utility>

#include "base/clock.hpp"

namespace bv::transcription::cloud_worker {

void CloudAudioQueue::push(std::vector<float> chunk) {
  std::lock_guard l(mutex_);
  queued_samples_ += chunk.size();
  chunks_.push_back(std::move(chunk));
  // The oldest audio is dropped first. With a limit of 10 samples and chunks of 4, the third push
  // makes 12, so the first chunk goes and 8 remain. The last chunk stays even when it alone
  // exceeds the limit, so the newest audio is kept.
  while (queued_samples_ > kMaxQueuedSamples && chunks_.size() >= 2) {
    queued_samples_ -= chunks_.front().size();
    chunks_.pop_front();
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

std::optional<std::vector<float>> CloudAudioQueue::pop() {
  std::lock_guard l(mutex_);
  if (chunks_.empty()) return std::nullopt;
  std::vector<float> chunk = std::move(chunks_.front());
  chunks_.pop_front();
  queued_samples_ -= chunk.size();
  return chunk;
}

std::vector<std::vector<float>> CloudAudioQueue::pop_all() {
  std::lock_guard l(mutex_);
  // The chunks are moved out, so the lock is not held while sample data is copied.
  std::vector<std::vector<float>> out(std::make_move_iterator(chunks_.begin()), std::make_move_iterator(chunks_.end()));
  chunks_.clear();
  queued_samples_ = 0;
  return out;
}

std::uint64_t CloudAudioQueue::queued_samples() const {
  std::lock_guard l(mutex_);
  return queued_samples_;
}

std::size_t CloudAudioQueue::queued_chunks() const {
  std::lock_guard l(mutex_);
  return chunks_.size();
}

EventStamper::EventStamper(EventSender sender, std::shared_ptr<std::atomic<std::int64_t>> newest_capture)
    : sender_(std::move(sender)), newest_capture_(std::move(newest_capture)) {}

// Partial and Final text get a time; other events pass unchanged. The stamp is the newest capture
// time, or one past the last stamp if that is later: after 100, a capture time still at 100 gives
// 101, and one of 500 gives 500. Texts thus keep their order even when several come from the same
// audio. False means the receiver is gone.
bool EventStamper::forward(TranscriptEvent event) {
  SourceText* text = std::get_if<TranscriptEvent::Partial>(&event.payload);
  if (text == nullptr) text = std::get_if<TranscriptEvent::Final>(&event.payload);
  if (text != nullptr) {
    const std::int64_t newest = newest_capture_->load(std::memory_order_acquire);
    const std::int64_t next = saturating_advance(last_stamp_, 1);
    last_stamp_ = std::max(next, newest);
    text->at_us = last_stamp_;
  }
  return sender_.send(std::move(event)).has_value();
}

PolledCommand WorkerContext::poll_command() {
  auto got = commands.try_recv();
  if (got) {
    if (auto* terms = std::get_if<SetKeyTerms>(&*got)) return std::move(*terms);
    // Any command other than new key terms is taken as Finish.
    return Finish{};
  }
  // Commands already queued are delivered before the channel reports its closing, so a Finish sent
  // just before is still seen.
  if (got.error() == RecvError::Disconnected) return CommandsClosed{};
  return NoCommand{};
}

void WorkerContext::report_failure(std::string_view what, const TranscriptionError& error) {
  std::string message(audio_source_name(source));
  message += ' ';
  message += what;
  message += " failed: ";
  message += error.message();
  (void)stamper.forward(TranscriptEvent::error(std::move(message)));
}

const Clock& WorkerContext::clock() const {
  return stream_options.clock != nullptr ? *stream_options.clock : system_clock();
}

namespace {

// Waits out the pause between two attempts on the command channel. False
// when the worker is to stop instead of trying again.
bool pause_between_attempts(WorkerContext& context) {
  const auto deadline = std::chrono::steady_clock::now() + kRetryPause;
  for (;;) {
    // Measured against the fixed deadline on each round, so a stream of key term updates cannot
    // lengthen the pause.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    auto got = context.commands.recv_timeout(left);
    if (got) {
      if (auto* terms = std::get_if<SetKeyTerms>(&*got)) {
        // Stored in the context, where the next attempt reads them when it builds its address.
        context.key_terms = std::move(terms->terms);
        continue;
      }
      return false;  // Finish
    }
    if (got.error() == RecvError::Disconnected) return false;
  }
}

}  // namespace

// Tries up to kConnectAttempts times, pausing before each attempt but the first. The last stream
// error is returned, which relies on kConnectAttempts being at least one.
ConnectOutcome connect_with_retry(WorkerContext& context, const ConnectAttempt& attempt) {
  std::optional<TranscriptionError> last;
  for (int i = 0; i < kConnectAttempts; ++i) {
    if (i > 0 && !pause_between_attempts(context)) return ConnectStopped{};
    // Asked for again on each attempt, so a retry does not reuse the credential of the failed one.
    // A failure to get one ends the connect at once, without a retry.
    auto credential = (*context.credentials)();
    if (!credential) return TranscriptionError::connection(std::move(credential.error()));
    auto stream = attempt(*credential, context);
    if (stream) return std::move(*stream);
    last = std::move(stream.error());
  }
  return std::move(*last);
}

namespace {

// Clears the open flag however the body leaves, an exception included.
struct OpenFlagReset {
  std::shared_ptr<std::atomic<bool>> open;
  ~OpenFlagReset() { open->store(false, std::memory_order_release); }
};

void close_and_join(WorkerHandle& handle) {
  // Dropping the sender comes before the join: the worker sees its channel closed and stops,
  // whereas joining first could wait forever on a worker with no reason to end.
  handle.commands.reset();
  handle.thread.join();
}

}  // namespace

std::unique_ptr<WorkerSession> WorkerSession::start(SessionConfig config, CredentialSource credentials,
                                                    WorkerSessionSetup setup) {
  auto [sender, receiver] = make_event_channel();
  std::unique_ptr<WorkerSession> session(new WorkerSession(std::move(receiver)));
  session->uses_key_terms_ = setup.uses_key_terms;
  std::vector<std::string> key_terms;
  if (setup.uses_key_terms) {
    for (const KeyTerm& term : config.key_terms) key_terms.push_back(term.text);
  }
  // One body is shared by the threads; it is const, so what changes per worker has to live in the
  // context.
  auto body = std::make_shared<const WorkerBody>(std::move(setup.body));
  for (AudioSource source : config.sources) {
    auto [commands_tx, commands_rx] = make_channel<WorkerCommand>();
    WorkerHandle handle;
    handle.source = source;
    handle.queue = std::make_shared<CloudAudioQueue>();
    handle.open = std::make_shared<std::atomic<bool>>(true);
    handle.newest_capture = std::make_shared<std::atomic<std::int64_t>>(0);
    auto context = std::make_shared<WorkerContext>(WorkerContext{
        .source = source,
        .commands = std::move(commands_rx),
        .stamper = EventStamper(sender, handle.newest_capture),
        .credentials = credentials,
        .sent_seconds = session->sent_seconds_,
        .key_terms = key_terms,
        .languages = config.languages,
        .queue = handle.queue,
        .stream_options = setup.stream_options,
    });
    handle.commands.emplace(std::move(commands_tx));
    handle.thread = SessionThread::spawn("cloud speech worker", [context, body, open = handle.open]() mutable {
      // The context goes with the body's end, so the event channel closes
      // once the last worker has returned; the open flag is down before
      // that, so a caller that sees the channel closed sees the source closed.
      auto owned = std::move(context);
      // Declared after the context so that it is destroyed first.
      OpenFlagReset reset{std::move(open)};
      (*body)(*owned);
    });
    // A source listed twice keeps the later worker. The earlier one is told to stop by closing its
    // channel, and its handle is kept so that finish can join it and count its dropped chunks.
    auto [it, inserted] = session->workers_.try_emplace(source);
    if (!inserted) {
      it->second.commands.reset();
      session->replaced_.push_back(std::move(it->second));
    }
    it->second = std::move(handle);
  }
  return session;
}

WorkerSession::~WorkerSession() = default;

TranscriptionResult<void> WorkerSession::push_audio(AudioSource source, std::span<const float> samples,
                                                    std::int64_t captured_at_us) {
  const auto it = workers_.find(source);
  if (it == workers_.end()) {
    return std::unexpected(
        TranscriptionError::protocol("no open worker for " + std::string(audio_source_name(source))));
  }
  WorkerHandle& worker = it->second;
  if (!worker.open->load(std::memory_order_acquire)) return std::unexpected(TranscriptionError::session_closed());
  std::int64_t seen = worker.newest_capture->load(std::memory_order_relaxed);
  // Raises the shared time to the larger value and never lowers it. A failed exchange reloads
  // seen, so the loop ends once another push has stored a later time. This happens before the
  // chunk is queued, so a worker holding the chunk also sees its capture time.
  while (captured_at_us > seen &&
         !worker.newest_capture->compare_exchange_weak(seen, captured_at_us, std::memory_order_acq_rel)) {
  }
  worker.queue->push(std::vector<float>(samples.begin(), samples.end()));
  pushed_seconds_->add_samples(samples.size());
  return {};
}

TranscriptionResult<void> WorkerSession::set_key_terms(std::vector<KeyTerm> terms) {
  // The call succeeds without effect for services that take no key terms.
  if (!uses_key_terms_) return {};
  std::vector<std::string> texts;
  texts.reserve(terms.size());
  for (KeyTerm& term : terms) texts.push_back(std::move(term.text));
  for (auto& [source, worker] : workers_) {
    // A worker that has ended dropped its receiving end.
    if (!worker.commands || !worker.open->load(std::memory_order_acquire) ||
        !worker.commands->send(SetKeyTerms{texts}).has_value()) {
      // The loop stops at the first closed worker, so workers before it may already have the new
      // terms although the call fails.
      return std::unexpected(TranscriptionError::session_closed());
    }
  }
  return {};
}

TranscriptionResult<SessionTotals> WorkerSession::finish() && {
  // All current workers get their Finish before any join, so their closing waits overlap instead
  // of adding up.
  for (auto& [source, worker] : workers_) {
    if (worker.commands) (void)worker.commands->send(Finish{});
  }
  for (WorkerHandle& worker : replaced_) close_and_join(worker);
  for (auto& [source, worker] : workers_) worker.thread.join();
  SessionTotals totals;
  totals.audio_seconds = pushed_seconds_->seconds();
  // Replaced workers are counted as well, since audio dropped from their queues was lost too.
  for (auto& [source, worker] : workers_) totals.dropped_chunks += worker.queue->dropped_chunks();
  for (WorkerHandle& worker : replaced_) totals.dropped_chunks += worker.queue->dropped_chunks();
  return totals;
}

}  // namespace bv::transcription::cloud_worker
