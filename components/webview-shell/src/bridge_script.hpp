#pragma once
#include <string>
#include <string_view>

namespace bv::webview_shell::detail {

// The page-side bridge, with the invoke key and the call address filled in.
std::string bridge_script(std::string_view invoke_key, std::string_view ipc_base);

}  // namespace bv::webview_shell::detail
