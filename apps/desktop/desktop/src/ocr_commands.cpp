// The kept-file text recognition commands of the hidden reader window and
// the cloud reading commands of the main window. Their work (the index and
// the kept files, decoding and embedding) runs in the local index's lane,
// but for the prepared page and its layout (decoding only), which wait on
// the blocking pool. The reader's
// window state and the retrieval state are found through the application
// handle once the arguments are decoded.
#include "command_families.hpp"
#include "desktop/app.hpp"
#include "records/command_args.hpp"
#include "retrieval/kept_ocr.hpp"

namespace bv::desktop::detail {

using dispatch::Arg;
using dispatch::command;
using dispatch::Handle;
using dispatch::RunMode;
using records::CallArgs;
using retrieval::OcrWindow;

namespace {

// Arguments decoded together by their records decoder, starting at the
// first key.
template <class T>
struct Decoded {
  std::string_view first_key;
  Result<T> (*decode)(const CallArgs& args, std::string_view command);
  using Value = T;
  Result<T> take(dispatch::CallState& call) const {
    auto args = call.args(first_key);
    if (!args) return fail(args.error());
    return decode(*args, call.command());
  }
};

// The raw request when the body is raw, none for a JSON body: the body
// records the reader's activity before it refuses one.
struct MaybeRaw {
  using Value = std::optional<dispatch::RawRequest>;
  Result<Value> take(dispatch::CallState& call) const { return call.take_raw(); }
};

template <class T>
Result<std::shared_ptr<T>> shared(const AppHandle& app, std::string_view name, std::string_view command) {
  auto object = app.state().try_state<T>();
  if (!object) return fail(dispatch::missing_state_text(name, command, webview_shell::type_name<T>()));
  return object;
}

// Declares `var` as the shared object, or returns the missing-object text.
#define BV_SHARED(var, T, name, command)                  \
  auto var##_found = shared<T>(app, name, command);        \
  if (!var##_found) return fail(var##_found.error());      \
  T& var = **var##_found

const Decoded<records::KeptImageArgs> kImageArgs{"file", records::take_kept_image_args};
const Decoded<records::OcrFileArg> kFileArg{
    "file", [](const CallArgs& a, std::string_view) { return records::take_kept_cloud_file_args(a); }};

void add_reader_commands(std::vector<dispatch::Command>& table) {
  table.push_back(command(
      "kept_ocr_next", RunMode::LocalIndex,
      [](AppHandle app, const std::string& engine) -> Result<std::optional<records::OcrNextFile>> {
        BV_SHARED(window, OcrWindow, "window", "kept_ocr_next");
        BV_SHARED(state, RetrievalState, "retrieval", "kept_ocr_next");
        return retrieval::kept_ocr_next(app, state, window, engine);
      },
      Handle{},
      Decoded<std::string>{"engine",
                           [](const CallArgs& a, std::string_view) { return records::take_kept_ocr_next_args(a); }}));
  table.push_back(command(
      "kept_ocr_page_image", RunMode::LocalIndex,
      [](AppHandle app, const records::KeptImageArgs& args) -> Result<dispatch::Bytes> {
        BV_SHARED(window, OcrWindow, "window", "kept_ocr_page_image");
        BV_SHARED(state, RetrievalState, "retrieval", "kept_ocr_page_image");
        return retrieval::kept_ocr_page_image(state, window, args);
      },
      Handle{}, kImageArgs));
  table.push_back(command(
      "kept_ocr_page_layout", RunMode::Blocking,
      [](AppHandle app, std::optional<dispatch::RawRequest> request) -> Result<bool> {
        BV_SHARED(window, OcrWindow, "window", "kept_ocr_page_layout");
        return retrieval::kept_ocr_page_layout(window, std::move(request));
      },
      Handle{}, MaybeRaw{}));
  table.push_back(command(
      "kept_ocr_prepared_page", RunMode::Blocking,
      [](AppHandle app, std::optional<dispatch::RawRequest> request) -> Result<dispatch::Bytes> {
        BV_SHARED(window, OcrWindow, "window", "kept_ocr_prepared_page");
        return retrieval::kept_ocr_prepared_page(window, std::move(request));
      },
      Handle{}, MaybeRaw{}));
  table.push_back(command(
      "kept_ocr_finish", RunMode::LocalIndex,
      [](AppHandle app, const records::OcrFinishArg& result) -> Result<std::string> {
        BV_SHARED(window, OcrWindow, "window", "kept_ocr_finish");
        BV_SHARED(state, RetrievalState, "retrieval", "kept_ocr_finish");
        return retrieval::kept_ocr_finish(app, state, window, result);
      },
      Handle{},
      Decoded<records::OcrFinishArg>{
          "result", [](const CallArgs& a, std::string_view) { return records::take_kept_ocr_finish_args(a); }}));
}

void add_cloud_commands(std::vector<dispatch::Command>& table) {
  table.push_back(command(
      "kept_cloud_plan", RunMode::LocalIndex,
      [](AppHandle app, const std::string& source_id,
         const std::string& relative_path) -> Result<std::optional<records::OcrPlan>> {
        BV_SHARED(state, RetrievalState, "retrieval", "kept_cloud_plan");
        return retrieval::kept_cloud_plan(app, state, source_id, relative_path);
      },
      Handle{}, Arg<std::string>{"sourceId"}, Arg<std::string>{"relativePath"}));
  table.push_back(command(
      "kept_cloud_image", RunMode::LocalIndex,
      [](AppHandle app, const records::KeptImageArgs& args) -> Result<dispatch::Bytes> {
        BV_SHARED(state, RetrievalState, "retrieval", "kept_cloud_image");
        return retrieval::kept_cloud_image(app, state, args);
      },
      Handle{}, kImageArgs));
  table.push_back(command(
      "kept_cloud_file", RunMode::LocalIndex,
      [](AppHandle app, const records::OcrFileArg& file) -> Result<dispatch::Bytes> {
        BV_SHARED(state, RetrievalState, "retrieval", "kept_cloud_file");
        return retrieval::kept_cloud_file(app, state, file);
      },
      Handle{}, kFileArg));
  table.push_back(command(
      "kept_cloud_finish", RunMode::LocalIndex,
      [](AppHandle app, const records::CloudFinishArg& result) -> Result<std::string> {
        BV_SHARED(state, RetrievalState, "retrieval", "kept_cloud_finish");
        return retrieval::kept_cloud_finish(app, state, result);
      },
      Handle{},
      Decoded<records::CloudFinishArg>{
          "result", [](const CallArgs& a, std::string_view) { return records::take_kept_cloud_finish_args(a); }}));
  table.push_back(command(
      "folder_set_cloud_reading", RunMode::LocalIndex,
      [](AppHandle app, const std::string& source_id, bool on) -> Result<bool> {
        BV_SHARED(state, RetrievalState, "retrieval", "folder_set_cloud_reading");
        return retrieval::folder_set_cloud_reading(state, source_id, on);
      },
      Handle{}, Arg<std::string>{"sourceId"}, Arg<bool>{"on"}));
}

}  // namespace

void add_ocr_commands(std::vector<dispatch::Command>& table) {
  add_reader_commands(table);
  add_cloud_commands(table);
}

}  // namespace bv::desktop::detail
