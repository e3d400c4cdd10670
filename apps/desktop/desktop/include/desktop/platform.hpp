#pragma once
// What the front end learns about the machine: the platform information and
// whether the built-in platform-support manifest supports this platform.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/files.hpp"
#include "records/results.hpp"

namespace bv::desktop {

enum class VersionOrder { Less, Equal, Greater, Unknown };

// Dotted unsigned decimal versions, missing components counting as 0. Each
// piece may carry one leading "+"; Unicode white space around a version is
// trimmed; an empty or unparseable side gives Unknown.
VersionOrder compare_dotted_versions(std::string_view a, std::string_view b);

struct PlatformCheck {
  enum class Kind { Supported, Untested, Unsupported } kind = Kind::Supported;
  std::string reason;  // "platform_not_tested", "platform_not_listed", "os_too_old", "platform_not_supported"
  bool operator==(const PlatformCheck&) const = default;
};

PlatformCheck cloud_transcription_platform_check(std::span<const records::PlatformLine> lines,
                                                 std::string_view platform, std::string_view arch,
                                                 const std::optional<std::string>& libc);

// The C library's own version text ("2.36").
std::string libc_version();
// The C library version this program was built against.
std::string build_libc_version();

// The manifest's lines, with the line of this build ("linux-x86_64") asking
// for the C library it was built against.
std::vector<records::PlatformLine> builtin_platform_lines();

// Computed once per process, on first use.
const PlatformCheck& platform_support_manifest();
records::PlatformSupport platform_support();

// From the machine profile measured at start-up.
struct MachineFacts {
  std::uint64_t cores = 1;
  std::uint64_t total_memory = 0;
  bool low_memory = false;
};
bool is_weak_machine(const MachineFacts& facts);
records::PlatformInfo collect_platform_info(const MachineFacts& facts);

}  // namespace bv::desktop
