#pragma once
// Lean rendering: WebKitGTK's compositing off and glibc's allocator held to
// two arenas, asked for by BRISVANDER_LINUX_LEAN_RENDER or the marker
// "linux-lean-flag"; otherwise, where software rendering is likely, painting
// on the CPU without compositing; and a one-shot watchdog that records in "linux-llvmpipe"
// whether the web process rendered on Mesa's software rasterizer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace bv::desktop {

enum class LlvmpipeVerdict : std::uint8_t { Hardware = 0, Llvmpipe = 1, Undecided = 2 };

// What the decision reads, gathered so tests can hand in fixture folders.
struct RenderInputs {
  std::optional<std::string> lean_env;              // BRISVANDER_LINUX_LEAN_RENDER
  std::optional<std::filesystem::path> data_dir;    // none: no data folder
  std::filesystem::path dri_dir = "/dev/dri";
  std::optional<std::string> libgl_always_software; // LIBGL_ALWAYS_SOFTWARE
  std::string version;                              // front-end package version
  std::optional<std::string> cpu_rendering_env;     // WEBKIT_SKIA_ENABLE_CPU_RENDERING as the user left it
  std::optional<std::string> compositing_env;       // WEBKIT_DISABLE_COMPOSITING_MODE as the user left it
  std::string judged_under;                         // judging_conditions() of this launch
  bool wayland = false;                             // the toolkit will open a Wayland display
};

// What tells, before the toolkit opens a display, which one it will open.
struct DisplayVariables {
  std::optional<std::string> gdk_backend;      // GDK_BACKEND
  std::optional<std::string> wayland_display;  // WAYLAND_DISPLAY
  std::optional<std::string> wayland_socket;   // WAYLAND_SOCKET
  std::optional<std::string> runtime_dir;      // XDG_RUNTIME_DIR
  std::optional<std::string> x_display;        // DISPLAY
};
// Whether GTK will open a Wayland display: it tries the backends GDK_BACKEND
// lists in their order, as written (none or "*": Wayland, then X11), until
// one opens. Wayland opens where a compositor answers: on the descriptor
// WAYLAND_SOCKET hands in (where it is set, nothing else is tried), or on the
// socket WAYLAND_DISPLAY names ("wayland-0" where unset), as a path or
// beneath XDG_RUNTIME_DIR. X11 opens where DISPLAY's server answers (one on
// another host is taken to).
bool toolkit_opens_wayland(const DisplayVariables& v);

// The boot and the display session a launch runs under: a marker judged
// under others (a remote session, a driver broken until a reboot, another
// machine sharing the home folder) says nothing about this launch.
std::string judging_conditions(const std::filesystem::path& boot_id_file = "/proc/sys/kernel/random/boot_id");
// What "linux-llvmpipe" holds: the version, then the conditions it was
// judged under; a marker holding anything else counts as none.
std::string llvmpipe_marker_text(const RenderInputs& in);

// The request: "force", "1", another value, or none.
std::optional<std::string> lean_request(const RenderInputs& in);
bool software_rendering_likely(const RenderInputs& in);
bool lean_rendering_applies(const RenderInputs& in);
// Where software rendering is likely and lean rendering is not asked for, the
// web pages are painted on the CPU and not composited: painting or compositing
// "on the GPU" would run on Mesa's software rasterizer all the same, while the
// web process also kept the GPU painter's caches and compiled shaders (about
// 40 MiB of its memory at rest) and the composited layers (about 40 MiB more).
bool cpu_painting_applies(const RenderInputs& in);

struct RenderVariable {
  const char* name;
  const char* value;
  bool operator==(const RenderVariable& o) const {
    return std::string_view(name) == o.name && std::string_view(value) == o.value;
  }
};

// What the decision sets, each where it is unset or empty: in lean rendering
// WEBKIT_DISABLE_COMPOSITING_MODE=1 and MALLOC_ARENA_MAX=2, with CPU painting
// WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 and WEBKIT_DISABLE_COMPOSITING_MODE=1,
// and, since nothing then draws with GL, GDK_GL=disable,
// WEBKIT_DISABLE_DMABUF_RENDERER=1 and, on X11,
// WEBKIT_WEB_RENDER_DEVICE_FILE=/dev/null (no render device), unless the
// user composites (WEBKIT_DISABLE_COMPOSITING_MODE=0); compositing stays on
// where the user asked for painting on the GPU
// (WEBKIT_SKIA_ENABLE_CPU_RENDERING=0).
std::vector<RenderVariable> render_environment(const RenderInputs& in);

// What the decision reads of the environment and the render devices (the
// data folder left unset). Reads the environment: before any other thread.
RenderInputs linux_render_inputs(const std::filesystem::path& dri_dir, const std::filesystem::path& boot_id_file);
// What the decision sets and how the watchdog judges, with the data
// folder's markers where in.data_dir is set: file calls only, any thread,
// so that a start can bound them.
struct RenderPlan {
  std::vector<RenderVariable> set;
  bool lean = false;
  std::string marker_text;
};
RenderPlan plan_linux_render_mode(const RenderInputs& in);
// Sets what the plan says, each only when unset or empty, the arena limit
// applied to the running allocator too. Must run while the process has a
// single thread (or none but threads that read no environment).
void apply_linux_render_mode(const RenderPlan& plan);

// Reads the environment and the data folder and sets what render_environment
// says, each only when unset or empty; an arena limit it sets is applied to
// the running allocator too. Must run while the process has a single thread.
void decide_linux_render_mode(const std::filesystem::path& dri_dir = "/dev/dri",
                              const std::filesystem::path& boot_id_file = "/proc/sys/kernel/random/boot_id");

// What this launch's watchdog may do with the marker:
// - Leaves it as it is where the user turned compositing off
//   (WEBKIT_DISABLE_COMPOSITING_MODE set, not empty, not "0") or lean
//   rendering applies;
// - RenewsOnly where the program itself turned compositing off: a rasterizer
//   thread seen writes it, but none seen removes nothing, since uncomposited
//   pages start none even on the software rasterizer (removing it there
//   composited every other launch);
// - Judges where the pages are composited: written on the rasterizer,
//   removed off it.
// Decided by decide_linux_render_mode; Judges when it has not run.
enum class MarkerJudgement : std::uint8_t { Judges, RenewsOnly, Leaves };
MarkerJudgement watchdog_judgement();
// The marker this launch's watchdog writes (llvmpipe_marker_text of its inputs).
const std::string& watchdog_marker_text();

// The "version" of the built-in front-end package manifest, or "".
std::string frontend_package_version();

// Body of the lean-flag command: creates or removes "linux-lean-flag".
Result<void> set_linux_lean_flag(bool on);

LlvmpipeVerdict scan_webkit_llvmpipe(const std::filesystem::path& proc_root, std::uint32_t own_pid);

// Writes or removes the marker as the verdict and the judgement allow (the
// watchdog passes watchdog_judgement()); Undecided leaves it alone.
void record_llvmpipe_marker(const std::filesystem::path& data_dir, LlvmpipeVerdict verdict,
                            std::string_view marker_text, MarkerJudgement judgement);

// Starts the watchdog thread (20 s, then one scan, whose marker goes into the
// data folder this run claimed); stops the process when the thread cannot be
// created.
void start_llvmpipe_watchdog(const std::filesystem::path& claimed_folder);

}  // namespace bv::desktop
