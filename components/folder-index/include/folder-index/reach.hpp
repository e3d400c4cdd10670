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
// Work given up on holds its path not answering for the fresh time; after
// it every reader finds the path as its looks do and tries it again (each
// try bounded), so one that hangs again holds it again and one that answers
// clears what hung there before it. What hung and is still out is stuck:
// its item (a file, a walk's step) is passed over until its path answers
// something that began after it hung (a look, another read, a walk through
// it), as a share unmounted lazily and mounted again does. Then the item is
// tried again, bounded by the threads the run may write off, and a try
// that hangs again holds nothing but its item, so it cannot hold the path
// again.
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
  Instant at{};             // when it was last told (the reach clock)
  std::uint64_t epoch = 0;  // new at every change of reach (and when a stuck item ends); 0 while unknown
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
  Instant began{};  // on the reach clock
  // When it went out on the steady clock, from which those who wait for it
  // count their bound: a bound is waited in real time whatever the clock.
  Instant out_since{};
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

// Whether new work may go to the path now: not while work hung there holds
// it (a hung drive then costs one thread, not one per file or per walk), as
// reach_of says. Writes off the oldest hung work when the path's two are out
// past the fresh time.
bool reach_may_try(const std::filesystem::path& path);
// Whether a read of `item` on the path was given up and is still out, with
// nothing answered there since: a new read of it would only hang behind
// it. Once something has, false, once: the caller tries the item again.
bool reach_item_stuck(const std::filesystem::path& path, std::string_view item);
// Whether a read of `item` on the path was given up and is still out, to be
// tried again or not: a reader with other items tries them first.
bool reach_item_out(const std::filesystem::path& path, std::string_view item);
// The paths below `root` (relative, ascending) where a walk given up on a
// directory's step is still out, held or not: a walk passes them over,
// since it would meet the same step.
std::vector<std::string> reach_walks_out_below(const std::filesystem::path& root);
// The files (relative to the root they were walked from, ascending) whose
// read a walk below `root` gave up and is still out: those a walk passes
// over, and those it tries again once, as reach_item_stuck has it.
struct StuckWalkItems {
  std::vector<std::string> stuck;
  std::vector<std::string> tried_again;
};
StuckWalkItems reach_walk_items_below(const std::filesystem::path& root);
// The paths at or below `root` where work given up is still out ("" for
// the root), held or not, ascending.
std::vector<std::string> reach_out_below(const std::filesystem::path& root);
// Work that began at `began` (by reach_now) there came back whole (a walk
// through it): as reach_work_end does for work of its own.
void reach_answered(const std::filesystem::path& path, Instant began);
Instant reach_now();
// Work out on the path, until reach_work_end; `item` names what it reads (a
// walk's: the file whose read it was given up on).
ReachWorkHandle reach_work_begin(const std::filesystem::path& path, WorkKind kind, std::string_view item = {});
// Its caller gave up on it within its bound: the path does not answer until
// it ends.
void reach_work_hung(const std::filesystem::path& path, const ReachWorkHandle& work);
// Its thread ended: a path it hung on has answered. The path's epoch is new
// when the work had been given up on, so what was passed over behind it is
// tried again.
void reach_work_end(const std::filesystem::path& path, const ReachWorkHandle& work);
// The paths at or below `root` that work hung there holds now ("" for the
// root itself, else relative), ascending.
std::vector<std::string> reach_hung_below(const std::filesystem::path& root);

// ---- the bounds, for tests ----

inline constexpr int kMostWrittenOff = 16;
// A minute unless a test sets it.
void set_fresh_look_after(std::chrono::nanoseconds after);
// The steady clock unless a test sets one (none: the steady clock again).
// Instants told with reach_tell and reach_answered are on this clock.
void set_reach_clock(const Clock* clock);
// The reach state on a clock of the test's own and the fresh time given,
// until it goes (the steady clock and a minute again).
struct ReachTestClock {
  explicit ReachTestClock(std::chrono::nanoseconds fresh) : fresh(fresh) {
    set_fresh_look_after(fresh);
    set_reach_clock(&clock);
  }
  ~ReachTestClock() {
    set_reach_clock(nullptr);
    set_fresh_look_after(std::chrono::minutes(1));
  }
  ReachTestClock(const ReachTestClock&) = delete;
  ReachTestClock& operator=(const ReachTestClock&) = delete;
  const std::chrono::nanoseconds fresh;
  ManualClock clock;
};
// Called, while set, by each caller that joins a look already out, before it
// waits for that look's answer: lets a test hold a look until a second
// caller has joined it. None by default.
using LookJoinedHook = std::function<void()>;
void set_look_joined_hook(LookJoinedHook hook);

}  // namespace bv::folder_index
