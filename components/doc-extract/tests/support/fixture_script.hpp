#pragma once
// Test files made by a script of ours at test time.
#include <filesystem>
#include <string_view>

namespace bv::doc_extract::testing {

// Runs the script with Debian's python3, a new temporary folder as its first
// argument and then args; the folder is removed when the process ends.
std::filesystem::path run_fixture_script(std::string_view prefix, std::string_view script, std::string_view args);

}  // namespace bv::doc_extract::testing
