// The data folder watched for the run. Deleted or moved under the running
// program, it is said at once on every page, and said again every few
// seconds while it is away (a page loaded meanwhile hears it too), then once
// more when the same folder is back. The records whose removal the folder
// refused (it was read-only) are tried again while it can be written. One
// thread of its own: a drive that does not answer holds it alone.
#include <chrono>
#include <memory>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/paths.hpp"
#include "internal.hpp"
#include "private-stores/session_checkpoints.hpp"
#include "records/json.hpp"

namespace bv::desktop::detail {

namespace {

using namespace std::chrono_literals;

// Every look; the owed removals and the word while away, every few looks.
constexpr auto kLookEvery = 1s;
constexpr int kRetryEvery = 5;

}  // namespace

void spawn_data_folder_watch(webview_shell::Shell& shell, std::shared_ptr<private_stores::DataFolderPresence> presence,
                             std::shared_ptr<private_stores::SessionCheckpoints> records) {
  spawn_unnamed("data folder watch", [&shell, presence = std::move(presence), records = std::move(records)] {
    bool was_there = true;
    for (int look = 1;; ++look) {
      std::this_thread::sleep_for(kLookEvery);
      const bool there = presence->check();
      if (there != was_there || (!there && look % kRetryEvery == 0)) {
        shell.emit(kDataFolderEvent,
                   records::Json{{"gone", !there}, {"folder", presence->folder().string()}}.dump());
      }
      was_there = there;
      if (there && look % kRetryEvery == 0 && records && records->removals_owed()) (void)records->remove_owed();
    }
  });
}

}  // namespace bv::desktop::detail
