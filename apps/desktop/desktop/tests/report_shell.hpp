#pragma once
// A shell for tests on real windows whose pages talk back through one
// command, "report": each call's window label and JSON body go to the test.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui_support.hpp"
#include "records/json.hpp"
#include "webview-shell/shell.hpp"

namespace bv::desktop::testing {

using ReportSink = std::function<void(const std::string& window, const records::Json& report)>;

// The pages by path; `windows` are the labels that may listen to events and report.
inline Result<std::unique_ptr<webview_shell::Shell>> make_report_shell(
    std::string scheme, const std::map<std::string, std::string_view>& pages, std::vector<std::string> windows,
    ReportSink sink) {
  webview_shell::testing::prepare_web_environment();
  webview_shell::ShellConfig config;
  config.scheme = std::move(scheme);
  config.assets = webview_shell::testing::script_pages(pages);
  webview_shell::ManifestMap manifests = webview_shell::shell_manifests();
  constexpr std::string_view commands[] = {"report"};
  manifests.emplace(std::string(webview_shell::kAppManifestKey), webview_shell::command_manifest(commands));
  config.authority =
      std::make_shared<webview_shell::PermissionAuthority>(std::move(manifests), webview_shell::ResolvedGrants{});
  auto shell = webview_shell::Shell::create(std::move(config));
  if (!shell) return fail(shell.error());
  auto granted = (*shell)->add_capability(
      {"localhost", "", true, {}, std::move(windows), {},
       {"allow-report", "core:event:allow-listen", "core:event:allow-unlisten"}});
  if (!granted) return fail(granted.error());
  (*shell)->set_dispatcher([sink = std::move(sink)](webview_shell::Invocation&& inv, webview_shell::Reply reply) {
    if (inv.command != "report") return false;
    sink(inv.window, records::Json::parse(std::get<webview_shell::JsonBody>(inv.body).text));
    reply.json("null");
    return true;
  });
  return shell;
}

}  // namespace bv::desktop::testing
