// folder_pick with the real GTK folder chooser on the virtual display: the
// chooser is in folder mode with no filter, a cancel answers null and leaves
// the picks alone, a chosen folder is answered and recorded canonically, also
// when it was reached through a symbolic link, and the pick check of the
// estimate and of keeping accepts either path of a picked folder.
#include <unistd.h>

#include "folder_commands.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using FolderChooserCommands = ChooserCommands;

TEST_F(FolderChooserCommands, ACancelAnswersNullAndLeavesThePicksAlone) {
  const std::string answer = pick([](GtkWidget* dialog) {
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_EQ(gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog)), nullptr);
    cancel(dialog);
  });
  EXPECT_EQ(answer, "null");
  EXPECT_TRUE(picks_shared_->picks.lock().value()->empty());
  EXPECT_EQ(call("folder_grant_dry_run", R"({"rootPath":")" + root_.string() + R"("})"),
            error_answer(retrieval::kNotPickedText));
}

TEST_F(FolderChooserCommands, AFolderChosenThroughALinkIsAnsweredAsItsTargetAndBothPathsPass) {
  fs::create_directories(kept_ / "inner");
  const fs::path link = dir_ / "link-to-kept";
  ASSERT_EQ(::symlink(kept_.c_str(), link.c_str()), 0);
  EXPECT_EQ(pick(choose(link)), json_text(root_.string()));
  EXPECT_EQ(**picks_shared_->picks.lock(), std::set<fs::path>{root_});

  // Both resolve to the picked folder: the estimate runs for each (no model
  // is on this computer, so it uses its default speeds).
  for (const fs::path& path : {link, root_}) {
    const auto estimate = records::parse_call_args(call("folder_grant_dry_run", records::to_json(records::Json{
                                                                                  {"rootPath", path.string()}})));
    ASSERT_TRUE(estimate.has_value()) << path;
    EXPECT_TRUE(estimate->contains("file_count")) << path;
  }
  // A folder beneath the picked one is a folder of its own, not picked.
  EXPECT_EQ(call("folder_grant_dry_run", R"({"rootPath":")" + (root_ / "inner").string() + R"("})"),
            error_answer(retrieval::kNotPickedText));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
