#pragma once
// The tray's item on the session bus: a StatusNotifierItem of our own with
// its menu as a com.canonical.dbusmenu object, so that the desktop's tray
// reports a left click (Activate) instead of only opening the menu. It
// registers with the session's StatusNotifierWatcher whenever one appears,
// and follows whether a host (the tray that draws the items) is registered
// there: a watcher without one shows nothing.
// Event-loop thread only; the bus calls it answers run there too.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/context.hpp"

namespace bv::desktop::detail {

struct TrayMenuEntry {
  std::string id;  // what a choice of it hands to `chosen`
  std::string label;
  bool enabled = true;
};

struct TrayItemLook {
  std::string title;  // the item's title and tooltip
  // The icon's pixels, held in memory: the item names no picture file, so a
  // tray draws them whatever the data folder's disk does.
  WindowIcon icon;
};

struct TrayItemCallbacks {
  std::function<void()> activated;                // the tray's primary action: a left click
  std::function<void(std::string_view)> chosen;   // a menu entry, by its id
  std::function<void()> menu_asked;               // the tray asks the program to show the menu itself
  std::function<void()> registration_changed;     // registered, refused, a host come or gone, the watcher gone
};

class StatusNotifierItem {
 public:
  enum class Watcher : std::uint8_t { Unknown, Present, Absent };
  enum class Registration : std::uint8_t { Unasked, Pending, Accepted, Refused };
  // Whether the watcher has a host registered; Unknown until it answers.
  enum class Host : std::uint8_t { Unknown, Registered, Absent };

  // Exports the item and its menu on the connection and starts watching for
  // a watcher; null when the objects cannot be exported.
  static std::unique_ptr<StatusNotifierItem> export_on(GDBusConnection* bus, std::string id,
                                                        std::vector<TrayMenuEntry> menu, TrayItemLook look,
                                                        TrayItemCallbacks callbacks);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  void set_look(TrayItemLook look);
  void set_enabled(std::string_view id, bool enabled);
  void set_callbacks(TrayItemCallbacks callbacks);

  Watcher watcher() const { return watcher_; }
  Registration registration() const { return registration_; }
  Host host() const { return host_; }
  // The name the item is reached by on the bus.
  const std::string& bus_name() const { return bus_name_; }

  struct Impl;

 private:
  StatusNotifierItem() = default;
  void try_register();
  void on_registered(bool accepted);
  void read_host();
  void on_host(Host host);

  GDBusConnection* bus_ = nullptr;
  GCancellable* cancel_ = g_cancellable_new();  // the registration call still out
  std::string id_;
  std::string bus_name_;
  bool name_owned_ = false;
  bool name_settled_ = false;  // owned or refused
  std::vector<TrayMenuEntry> menu_;
  std::uint32_t menu_revision_ = 1;
  TrayItemLook look_;
  TrayItemCallbacks callbacks_;
  Watcher watcher_ = Watcher::Unknown;
  Registration registration_ = Registration::Unasked;
  std::uint64_t generation_ = 0;  // a registration answered after the watcher changed is stale
  Host host_ = Host::Unknown;
  std::string watcher_owner_;          // the watcher's unique name: only its signals count
  std::uint64_t host_generation_ = 0;  // a host answer older than the last change is stale
  guint item_object_ = 0;
  guint menu_object_ = 0;
  guint name_owner_ = 0;
  guint watch_ = 0;
  guint host_signals_ = 0;
};

// The icon's pixels as the item's pixmaps carry them: ARGB, 8 bits each, in
// network byte order.
std::vector<std::uint8_t> argb_network_order(const WindowIcon& icon);

}  // namespace bv::desktop::detail
