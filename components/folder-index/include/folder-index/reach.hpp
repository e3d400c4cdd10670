#pragma once
// Whether each path of a kept folder can be reached now: its root, and each
// directory below it where a drive is mounted. One state per path, with the
// time it was told and an epoch that changes whenever it does. The looks at
// a path, the walks and the bounded reads that hang there all tell it, and
// everything that needs to know (searches, the folder list, opening a file,
// text recognition) reads it, so none of them can tell the user something
// another contradicts, and each asks for the path (the drive) a file is on.
//
// The work out on a path (a look, a walk, a read) is kept with it, since a
// call on a drive that stops answering may never come back: its thread is
// left behind, owning copies of all it reads with. A path holds at most two
// such threads of a kind at a time; one out past the fresh time (a minute,
// doubled for the path each time it happens again) is written off, so a call
// that never comes back holds one thread, never the path's future. At most
// kMostWrittenOff threads are written off in the whole run.
//
// Never freed: a thread left blocked may end while the program exits.
#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace bv::folder_index {

enum class Reach : std::uint8_t {
  Unknown,       // nothing told yet: taken as in reach
  Here,          // there, and answering
  Away,          // its drive is not connected now
  Missing,       // not there, and no drive is known to have gone with it
  NotAnswering,  // a look, a walk or a read there did not come back in time
};

struct PathReach {
  Reach reach = Reach::Unknown;
  Instant at{};             // when it was last told (the steady clock)
  std::uint64_t epoch = 0;  // new at every change of reach; 0 while unknown
  bool in_reach() const { return reach == Reach::Unknown || reach == Reach::Here; }
  bool not_answering() const { return reach == Reach::NotAnswering; }
  bool operator==(const PathReach&) const = default;
};

// ---- telling and reading ----

// What a look that began at `began` found at the path. A look that began
// before the one last told is older news and changes nothing; while a walk
// or a read hangs there the path does not answer whatever a look says.
void reach_tell(const std::filesystem::path& path, Reach reach, Instant began);
PathReach reach_of(const std::filesystem::path& path);

// ---- looks ----

// One look at a path, shared by the thread that makes it and every caller
// that waits for it; `answer` is empty when the call threw.
struct ReachLook {
  Instant began{};
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::any answer;
};
struct LookTurn {
  std::shared_ptr<ReachLook> look;
  bool mine = false;  // the caller makes the look and ends it with reach_look_end
};
// Joins the look of that kind out at the path unless it has been out past
// the fresh time, else begins one (writing off the oldest when the path's
// two are out that long), else joins the newest.
LookTurn reach_look_begin(const std::filesystem::path& path, std::string_view kind);
// Frees the look's place first, so a caller that asks again at once makes a
// fresh look, then hands its answer to those who wait.
void reach_look_end(const std::filesystem::path& path, const std::shared_ptr<ReachLook>& look, std::any answer);

// ---- walks and reads that may hang ----

struct ReachWork;
using ReachWorkHandle = std::shared_ptr<ReachWork>;
enum class WorkKind : std::uint8_t { Walk, Read };

// Whether new work may go to the path now: not while work hangs there that
// has not been out for the fresh time (a hung drive then costs one thread,
// not one per file or per walk). Writes off the oldest hung work when the
// path's two are out that long.
bool reach_may_try(const std::filesystem::path& path);
// Work out on the path, until reach_work_end.
ReachWorkHandle reach_work_begin(const std::filesystem::path& path, WorkKind kind);
// Its caller gave up on it within its bound: the path does not answer until
// it ends.
void reach_work_hung(const std::filesystem::path& path, const ReachWorkHandle& work);
// Its thread ended: a path it hung on has answered.
void reach_work_end(const std::filesystem::path& path, const ReachWorkHandle& work);
// The paths at or below `root` where work hangs ("" for the root itself,
// else relative), ascending.
std::vector<std::string> reach_hung_below(const std::filesystem::path& root);

// ---- the bounds, for tests ----

inline constexpr int kMostWrittenOff = 16;
// A minute unless a test sets it.
void set_fresh_look_after(std::chrono::nanoseconds after);
// Called, while set, by each caller that joins a look already out, before it
// waits for that look's answer: lets a test hold a look until a second
// caller has joined it. None by default.
using LookJoinedHook = std::function<void()>;
void set_look_joined_hook(LookJoinedHook hook);

}  // namespace bv::folder_index
