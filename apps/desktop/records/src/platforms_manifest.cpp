// The platform-support manifest carried in the program.
#include "records/files.hpp"

namespace bv::records {

const std::string_view kPlatformsManifest = R"manifest({
  "$comment": "Statuses: \"supported\" (tested on every release), \"in testing\" (builds exist, checks still running), \"coming soon\" (planned, not yet released), \"not tested\" (expected to work, never checked), \"not supported\" (known not to work). minVersion is the lowest system version a line covers: the product version on macOS, the build number on Windows (22000 is Windows 11, 10240 is Windows 10) and the version of the C library (glibc) on Linux. A line whose minVersion is null covers every version. The program reads only id, platform, arch, status and minVersion; system, requirement, claim and evidence are texts for the download page. Keep one line per platform and architecture, in the order the download page lists them. The support check keeps only its outcome; a text that cannot be parsed leaves it with no manifest.",
  "freeDiskMb": {
    "$comment": "Free disk space the download page asks for, in megabytes: models for the on-device models alone, withOnDeviceSpeech when the on-device speech model is downloaded as well.",
    "models": 1000,
    "withOnDeviceSpeech": 1200
  },
  "lines": [
    {
      "id": "macos-aarch64",
      "platform": "macos",
      "arch": "aarch64",
      "status": "supported",
      "minVersion": "14.4",
      "system": "macOS 14.4 or later on Apple silicon",
      "requirement": "macOS Sonoma 14.4+",
      "claim": "signed and notarised universal installer",
      "evidence": "release smoke run on an M-series machine"
    },
    {
      "id": "macos-x86_64",
      "platform": "macos",
      "arch": "x86_64",
      "status": "not tested",
      "minVersion": "14.4",
      "system": "macOS 14.4 or later on Intel",
      "requirement": "macOS Sonoma 14.4+",
      "claim": "the universal installer carries an Intel slice",
      "evidence": null
    },
    {
      "id": "windows11-x86_64",
      "platform": "windows",
      "arch": "x86_64",
      "status": "supported",
      "minVersion": "22000",
      "system": "Windows 11 (64-bit)",
      "requirement": "Windows 11 build 22000 or later",
      "claim": "signed installer for 64-bit Windows",
      "evidence": "release smoke run on Windows 11"
    },
    {
      "id": "windows10-x86_64",
      "platform": "windows",
      "arch": "x86_64",
      "status": "not tested",
      "minVersion": "10240",
      "system": "Windows 10 (64-bit)",
      "requirement": "Windows 10 build 10240 or later",
      "claim": "the same installer runs on Windows 10",
      "evidence": null
    },
    {
      "id": "linux-x86_64",
      "platform": "linux",
      "arch": "x86_64",
      "status": "coming soon",
      "minVersion": "2.39",
      "system": "Linux (x86-64)",
      "requirement": "glibc 2.39 or later, X11 or Wayland, PulseAudio or PipeWire",
      "claim": null,
      "evidence": null
    }
  ]
}
)manifest";

}  // namespace bv::records
