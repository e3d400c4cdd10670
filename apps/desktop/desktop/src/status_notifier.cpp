#include "status_notifier.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace bv::desktop::detail {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)XML";

GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);  // built once, kept
  return info;
}

GVariant* pixmaps(const WindowIcon& icon) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (icon.width > 0 && icon.height > 0 && icon.rgba.size() >= std::size_t(icon.width) * icon.height * 4) {
    const auto bytes = argb_network_order(icon);
    GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", int(icon.width), int(icon.height), data);
  }
  return g_variant_builder_end(&list);
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Menu entries are numbered from 1 in their order; 0 is the root.
bool wanted(GVariant* names, const char* name) {
  if (!names || g_variant_n_children(names) == 0) return true;
  const gchar** list = g_variant_get_strv(names, nullptr);
  bool found = false;
  for (const gchar** n = list; n && *n; ++n) found = found || g_strcmp0(*n, name) == 0;
  g_free(list);
  return found;
}

GVariant* entry_properties(const TrayMenuEntry& entry, GVariant* names) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (wanted(names, "label")) g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(entry.label.c_str()));
  if (wanted(names, "enabled")) g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(entry.enabled));
  if (wanted(names, "visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
  return g_variant_builder_end(&props);
}

GVariant* root_properties(GVariant* names) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (wanted(names, "children-display"))
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&props);
}

GVariant* no_children() { return g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0); }

}  // namespace

std::vector<std::uint8_t> argb_network_order(const WindowIcon& icon) {
  const std::size_t pixels = std::size_t(icon.width) * icon.height;
  std::vector<std::uint8_t> out(pixels * 4);
  for (std::size_t i = 0; i < pixels && i * 4 + 3 < icon.rgba.size(); ++i) {
    const std::uint8_t* p = &icon.rgba[i * 4];
    out[i * 4] = p[3];
    out[i * 4 + 1] = p[0];
    out[i * 4 + 2] = p[1];
    out[i * 4 + 3] = p[2];
  }
  return out;
}

struct StatusNotifierItem::Impl {
  static const TrayMenuEntry* entry(const StatusNotifierItem& item, gint32 id) {
    if (id < 1 || std::size_t(id) > item.menu_.size()) return nullptr;
    return &item.menu_[std::size_t(id) - 1];
  }

  static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                 const gchar* name, GError** error, gpointer data) {
    const auto& item = *static_cast<StatusNotifierItem*>(data);
    const std::string_view n = name;
    if (g_strcmp0(interface, kMenuInterface) == 0) {
      if (n == "Version") return g_variant_new_uint32(3);
      if (n == "TextDirection") return g_variant_new_string("ltr");
      if (n == "Status") return g_variant_new_string("normal");
      if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    } else {
      if (n == "Category") return g_variant_new_string("ApplicationStatus");
      if (n == "Id") return g_variant_new_string(item.id_.c_str());
      if (n == "Title") return g_variant_new_string(item.look_.title.c_str());
      if (n == "Status") return g_variant_new_string("Active");
      if (n == "WindowId") return g_variant_new_int32(0);
      // No icon by name: the tray takes the pixmap.
      if (n == "IconThemePath" || n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
          n == "AttentionMovieName")
        return g_variant_new_string("");
      if (n == "Menu") return g_variant_new_object_path(kMenuPath);
      // Not a menu: a left click reaches the program as Activate.
      if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
      if (n == "IconPixmap") return pixmaps(item.look_.icon);
      if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return no_pixmaps();
      if (n == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), item.look_.title.c_str(), "");
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  static GVariant* layout_of(const StatusNotifierItem& item, gint32 id, gint32 depth, GVariant* names) {
    if (id != 0) {
      return g_variant_new("(i@a{sv}@av)", id, entry_properties(*entry(item, id), names), no_children());
    }
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0) {
      for (std::size_t i = 0; i < item.menu_.size(); ++i)
        g_variant_builder_add(&children, "v",
                              g_variant_new("(i@a{sv}@av)", gint32(i + 1), entry_properties(item.menu_[i], names),
                                            no_children()));
    }
    return g_variant_new("(i@a{sv}av)", 0, root_properties(names), &children);
  }

  // A click on an entry the tray shows enabled; false for an id it never had.
  static bool event(StatusNotifierItem& item, gint32 id, const gchar* event_id) {
    const TrayMenuEntry* e = entry(item, id);
    if (!e) return id == 0;
    if (g_strcmp0(event_id, "clicked") == 0 && e->enabled && item.callbacks_.chosen) {
      // Copied: the choice may change the menu.
      const std::string chosen = e->id;
      item.callbacks_.chosen(chosen);
    }
    return true;
  }

  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto& item = *static_cast<StatusNotifierItem*>(data);
    const std::string_view m = method;
    if (g_strcmp0(interface, kItemInterface) == 0) {
      // Replied first: what a click does may take the loop a while.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (m == "Activate" && item.callbacks_.activated) item.callbacks_.activated();
      if (m == "ContextMenu" && item.callbacks_.menu_asked) item.callbacks_.menu_asked();
      // SecondaryActivate (a middle click) and Scroll do nothing here.
      return;
    }
    if (m == "GetLayout") {
      gint32 parent = 0, depth = 0;
      GVariant* names = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      if (parent != 0 && !entry(item, parent)) {
        g_variant_unref(names);
        g_dbus_method_invocation_return_dbus_error(invocation, kInvalidArgs, "no such menu entry");
        return;
      }
      GVariant* layout = layout_of(item, parent, depth, names);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", item.menu_revision_, layout));
    } else if (m == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      gsize count = 0;
      const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      auto add = [&](gint32 id) {
        if (id == 0)
          g_variant_builder_add(&out, "(i@a{sv})", 0, root_properties(names));
        else if (const TrayMenuEntry* e = entry(item, id))
          g_variant_builder_add(&out, "(i@a{sv})", id, entry_properties(*e, names));
      };
      if (count == 0)
        for (std::size_t i = 0; i < item.menu_.size(); ++i) add(gint32(i + 1));
      for (gsize i = 0; i < count; ++i) add(list[i]);
      g_variant_unref(ids);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      GVariant* value = nullptr;
      if (const TrayMenuEntry* e = entry(item, id)) {
        GVariant* props = entry_properties(*e, nullptr);
        value = g_variant_lookup_value(props, name, nullptr);
        g_variant_unref(g_variant_ref_sink(props));
      }
      if (!value) {
        g_dbus_method_invocation_return_dbus_error(invocation, kInvalidArgs, "no such menu entry property");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event_id = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event_id, nullptr, nullptr);
      const std::string what = event_id ? event_id : "";
      if (!entry(item, id) && id != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, kInvalidArgs, "no such menu entry");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
      event(item, id, what.c_str());
    } else if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      std::vector<std::pair<gint32, std::string>> taken;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event_id = nullptr;
      GVariant* payload = nullptr;
      guint32 stamp = 0;
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event_id, &payload, &stamp)) {
        if (entry(item, id) || id == 0)
          taken.emplace_back(id, event_id ? event_id : "");
        else
          g_variant_builder_add(&errors, "i", id);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      for (const auto& [at, what] : taken) event(item, at, what.c_str());
    } else if (m == "AboutToShow") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      GVariant* ids = nullptr;
      g_variant_get(params, "(@ai)", &ids);
      gsize count = 0;
      const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      for (gsize i = 0; i < count; ++i)
        if (list[i] != 0 && !entry(item, list[i])) g_variant_builder_add(&errors, "i", list[i]);
      g_variant_unref(ids);
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                            method);
    }
  }

  static void emit(StatusNotifierItem& item, const char* path, const char* interface, const char* signal,
                   GVariant* args) {
    (void)g_dbus_connection_emit_signal(item.bus_, nullptr, path, interface, signal, args, nullptr);
  }
};

namespace {

const GDBusInterfaceVTable kVTable = {StatusNotifierItem::Impl::call, StatusNotifierItem::Impl::item_property,
                                      nullptr, {}};

struct Answer {
  StatusNotifierItem* item;
  std::uint64_t generation;
};

}  // namespace

std::unique_ptr<StatusNotifierItem> StatusNotifierItem::export_on(GDBusConnection* bus, std::string id,
                                                                  std::vector<TrayMenuEntry> menu, TrayItemLook look,
                                                                  TrayItemCallbacks callbacks) {
  GDBusNodeInfo* info = introspection();
  if (!bus || !info) return nullptr;
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem());
  item->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  item->id_ = std::move(id);
  item->menu_ = std::move(menu);
  item->look_ = std::move(look);
  item->callbacks_ = std::move(callbacks);
  static std::atomic<int> made{0};
  item->bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
  item->item_object_ = g_dbus_connection_register_object(bus, kItemPath, info->interfaces[0], &kVTable,
                                                         item.get(), nullptr, nullptr);
  item->menu_object_ = g_dbus_connection_register_object(bus, kMenuPath, info->interfaces[1], &kVTable,
                                                         item.get(), nullptr, nullptr);
  if (item->item_object_ == 0 || item->menu_object_ == 0) return nullptr;
  StatusNotifierItem* self = item.get();
  // Heard before the watcher is watched, so that no host's coming or going
  // falls between the watcher's answer and the match.
  item->host_signals_ = g_dbus_connection_signal_subscribe(
      bus, nullptr, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal, GVariant*,
         gpointer data) {
        auto* s = static_cast<StatusNotifierItem*>(data);
        // Only the watcher's own word counts: anyone on the bus can send these.
        if (s->watcher_owner_.empty() || g_strcmp0(sender, s->watcher_owner_.c_str()) != 0) return;
        if (g_strcmp0(signal, "StatusNotifierHostRegistered") == 0) {
          ++s->host_generation_;
          s->on_host(Host::Registered);
        } else if (g_strcmp0(signal, "StatusNotifierHostUnregistered") == 0) {
          // Another host may still be registered.
          s->read_host();
        }
      },
      self, nullptr);
  item->name_owner_ = g_bus_own_name_on_connection(
      bus, item->bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* s = static_cast<StatusNotifierItem*>(data);
        s->name_owned_ = s->name_settled_ = true;
        s->try_register();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        // Without the name, the watcher is given the object's path and
        // reaches it through this connection's own name.
        auto* s = static_cast<StatusNotifierItem*>(data);
        const bool first = !s->name_settled_;
        s->name_owned_ = false;
        s->name_settled_ = true;
        if (first) s->try_register();
      },
      self, nullptr);
  item->watch_ = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        auto* s = static_cast<StatusNotifierItem*>(data);
        s->watcher_ = Watcher::Present;
        s->watcher_owner_ = owner ? owner : "";
        s->host_ = Host::Unknown;
        ++s->generation_;
        s->registration_ = Registration::Unasked;
        s->try_register();
        s->read_host();
        if (s->callbacks_.registration_changed) s->callbacks_.registration_changed();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* s = static_cast<StatusNotifierItem*>(data);
        s->watcher_ = Watcher::Absent;
        s->watcher_owner_.clear();
        s->host_ = Host::Absent;
        ++s->host_generation_;
        ++s->generation_;
        s->registration_ = Registration::Unasked;
        if (s->callbacks_.registration_changed) s->callbacks_.registration_changed();
      },
      self, nullptr);
  return item;
}

StatusNotifierItem::~StatusNotifierItem() {
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  if (watch_) g_bus_unwatch_name(watch_);
  if (host_signals_) g_dbus_connection_signal_unsubscribe(bus_, host_signals_);
  if (name_owner_) g_bus_unown_name(name_owner_);
  if (item_object_) g_dbus_connection_unregister_object(bus_, item_object_);
  if (menu_object_) g_dbus_connection_unregister_object(bus_, menu_object_);
  if (bus_) g_object_unref(bus_);
}

void StatusNotifierItem::try_register() {
  if (watcher_ != Watcher::Present || !name_settled_ || registration_ != Registration::Unasked) return;
  registration_ = Registration::Pending;
  auto* answer = new Answer{this, generation_};
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", name_owned_ ? bus_name_.c_str() : kItemPath), nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000,
      cancel_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Answer> a(static_cast<Answer*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) g_variant_unref(reply);
        // Cancelled: the item is gone.
        const bool gone = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (error) g_error_free(error);
        if (!gone && a->generation == a->item->generation_) a->item->on_registered(reply != nullptr);
      },
      answer);
}

// Asks the watcher whether a host is registered; an answer that comes after
// a later change, or a watcher that cannot say, leaves no tray shown by it.
void StatusNotifierItem::read_host() {
  if (watcher_owner_.empty()) return;
  auto* answer = new Answer{this, ++host_generation_};
  g_dbus_connection_call(
      bus_, watcher_owner_.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 10'000, cancel_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Answer> a(static_cast<Answer*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        const bool gone = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (error) g_error_free(error);
        bool registered = false;
        if (reply) {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        }
        if (!gone && a->generation == a->item->host_generation_)
          a->item->on_host(registered ? Host::Registered : Host::Absent);
      },
      answer);
}

void StatusNotifierItem::on_host(Host host) {
  if (host == host_) return;
  host_ = host;
  if (callbacks_.registration_changed) callbacks_.registration_changed();
}

void StatusNotifierItem::on_registered(bool accepted) {
  registration_ = accepted ? Registration::Accepted : Registration::Refused;
  if (callbacks_.registration_changed) callbacks_.registration_changed();
}

void StatusNotifierItem::set_look(TrayItemLook look) {
  const bool title = look.title != look_.title;
  const bool icon = look.icon.rgba != look_.icon.rgba;
  look_ = std::move(look);
  if (title) {
    Impl::emit(*this, kItemPath, kItemInterface, "NewTitle", nullptr);
    Impl::emit(*this, kItemPath, kItemInterface, "NewToolTip", nullptr);
  }
  if (icon) Impl::emit(*this, kItemPath, kItemInterface, "NewIcon", nullptr);
}

void StatusNotifierItem::set_enabled(std::string_view id, bool enabled) {
  auto at = std::find_if(menu_.begin(), menu_.end(), [&](const TrayMenuEntry& e) { return e.id == id; });
  if (at == menu_.end() || at->enabled == enabled) return;
  at->enabled = enabled;
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  g_variant_builder_add(&updated, "(i@a{sv})", gint32(at - menu_.begin() + 1), entry_properties(*at, nullptr));
  Impl::emit(*this, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
             g_variant_new("(a(ia{sv})@a(ias))", &updated, g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)));
}

void StatusNotifierItem::set_callbacks(TrayItemCallbacks callbacks) { callbacks_ = std::move(callbacks); }

}  // namespace bv::desktop::detail
