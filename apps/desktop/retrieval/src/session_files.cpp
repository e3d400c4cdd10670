// Reading and indexing session files.
#include "retrieval/session_files.hpp"

#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/panic.hpp"
#include "doc-extract/extract.hpp"
#include "local-retrieval/session_docs/sections.hpp"
#include "passages_internal.hpp"
#include "retrieval/models.hpp"
#include "webview-shell/tasks.hpp"

namespace bv::retrieval {

namespace lr = local_retrieval;

// Errors are codes or fixed texts instead of messages with details: one for size, one for
// undecodable input, and the extractor's own code for the rest.
SessionFileOutcome read_session_file(std::string_view file_name, std::string_view bytes_base64) {
  // The limit is on the encoded text and is checked before decoding, so an oversized file costs no
  // decoding work. Base64 takes four characters for three bytes, so the limit on the file itself
  // is about three quarters of this number.
  if (bytes_base64.size() > kSessionFileBase64Max) return std::unexpected(std::string("session_files.too_large"));
  auto bytes = base64_decode(bytes_base64);
  if (!bytes) return std::unexpected(std::string(records::kSessionFileUnreadable));
  auto extracted = doc_extract::extract_session_file(std::move(*bytes), file_name);
  if (!extracted) return std::unexpected(std::string(doc_extract::session_file_error_code(extracted.error())));
  return records::SessionFileText{std::move(extracted->text), extracted->pages_total, extracted->pages_used};
}

// Runs the work on a blocking thread and hands its outcome to done. The work is a parameter, so
// the handling of a panic is the same whatever is run.
void deliver_session_file_read(webview_shell::TaskRuntime& runtime, std::function<SessionFileOutcome()> work,
                               std::function<void(SessionFileOutcome)> done) {
  runtime.spawn_blocking_then(
      [work = std::move(work)]() -> SessionFileOutcome {
        // A panic in the work becomes the unreadable outcome, so done still gets an answer.
        auto outcome = catch_panic("session_file_read", work);
        if (!outcome) return std::unexpected(std::string(records::kSessionFileUnreadable));
        return std::move(*outcome);
      },
      std::move(done));
}

void read_session_file_on_pool(webview_shell::TaskRuntime& runtime, std::string file_name, std::string bytes_base64,
                               std::function<void(SessionFileOutcome)> done) {
  // Name and text are moved into the task, which may run after this call has returned; views of
  // the caller's strings would dangle.
  deliver_session_file_read(
      runtime,
      [name = std::move(file_name), text = std::move(bytes_base64)] { return read_session_file(name, text); },
      std::move(done));
}

namespace {

// A session is live while its pin holds a value. The lock is let go on return, so the answer holds
// only for that moment and must be asked again after slow work.
Result<void> require_live_session(RetrievalState& state) {
  auto pin = lock_part(state.session_pin);
  if (!pin) return fail(pin.error());
  if (!pin->get().has_value()) return fail(std::string(kSessionFilesNoSession));
  return {};
}

}  // namespace

// Replaces the session's documents as a whole: indexing A and then B in two calls leaves only B. A
// failure on the way leaves the earlier documents in place. Searches that already hold the old set
// keep it through their shared pointer.
Result<std::uint64_t> index_session_files(RetrievalState& state, std::span<const records::SessionFileArg> files,
                                          const SectionEmbed& embed) {
  if (auto live = require_live_session(state); !live) return fail(live.error());
  std::vector<lr::SessionDocument> documents;
  documents.reserve(files.size());
  for (const auto& file : files) documents.push_back({file.name, file.text});
  // The slow part, run with neither the pin nor the file lock held, so searches go on meanwhile.
  auto built = lr::session_docs_index(documents, embed);
  if (!built) return fail(built.error());
  // Counted now, because the index is moved away below.
  const std::uint64_t sections = built->size();
  {
    // Taken before the pin lock, which require_live_session takes inside. Code that needs both
    // must keep this order or risk a deadlock.
    auto held = lock_part(state.session_files);
    if (!held) return fail(held.error());
    // The session may have ended while the sections were embedded; its end
    // dropped the documents, and these must not outlive it either.
    if (auto live = require_live_session(state); !live) return fail(live.error());
    **held = std::make_shared<const lr::SessionDocs>(std::move(*built));
  }
  detail::diagnostics_line(fmt::format("[SF-01] {} {}", files.size(), sections));
  return sections;
}

Result<std::uint64_t> index_session_files(const AppHandle& app, RetrievalState& state,
                                          std::span<const records::SessionFileArg> files) {
  // Asked before the embedder is loaded, so that without a session neither a load nor a download
  // starts.
  if (auto live = require_live_session(state); !live) return fail(live.error());
  // Asked as a live session starts, which never waits on a download: a
  // missing embedder is downloaded beside it, and the files go unindexed.
  auto embedder = load_installed_embedder(state, app);
  if (!embedder) {
    models_download_beside(app, ModelId::Embedder);
    return fail(embedder.error());
  }
  // Borrowed from the handle above, which keeps the model alive until the indexing below has
  // returned.
  const inference::Embedder& model = **embedder;
  return index_session_files(state, files, [&](std::string_view text) -> Result<inference::Embedding> {
    auto vector = model.embed(text);
    if (!vector) return fail(vector.error().text());
    return std::move(*vector);
  });
}

Result<void> session_files_forget(RetrievalState& state) { return state.set_session_files(std::nullopt); }

}  // namespace bv::retrieval
