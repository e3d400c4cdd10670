// Desktop services of the shell: single instance and notifications over the
// session bus, and launch at login through an XDG autostart entry. The
// single instance is one per data folder: a launch reaches the program
// running on its own folder, and a program on another folder runs beside it.
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/sha256.hpp"
#include "desktop/app.hpp"
#include "desktop/paths.hpp"
#include "desktop/render.hpp"
#include "internal.hpp"

namespace bv::desktop {

namespace {
constexpr const char* kObjectPath = "/app/brisvander/desktop";
constexpr const char* kInterface = "app.brisvander.desktop.Instance";
// The launch's arguments and its activation, under the names
// org.freedesktop.Application gives them.
constexpr const char* kIntrospection =
    "<node><interface name='app.brisvander.desktop.Instance'>"
    "<method name='ActivateWithPlatformData'><arg type='as' name='args' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/><arg type='a{sv}' name='platform_data' direction='in'/>"
    "</method></interface></node>";
constexpr const char* kTokenKey = "activation-token";
constexpr const char* kStartupIdKey = "desktop-startup-id";

GDBusConnection* session_bus() {
  static GDBusConnection* bus = [] { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }();
  return bus;
}

detail::SecondLaunchHandler* g_on_second = nullptr;

// Another process's word: a string of the dictionary, taken only as an
// activation id may be spelled.
std::string platform_text(GVariant* platform, const char* key) {
  const gchar* value = nullptr;
  if (!platform || !g_variant_lookup(platform, key, "&s", &value) || !value) return {};
  return activation_id_or_none(value);
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string_view(method) != "ActivateWithPlatformData") {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    return;
  }
  std::vector<std::string> args;
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  GVariant* platform = nullptr;
  g_variant_get(parameters, "(as&s@a{sv})", &iter, &cwd, &platform);
  // Another process's list: only a launch's few words are taken (only
  // --hidden means anything); its folder means nothing here and is not kept.
  constexpr std::size_t kMaxArgs = 64, kMaxArgBytes = 4096;
  const gchar* arg = nullptr;
  while (args.size() < kMaxArgs && g_variant_iter_next(iter, "&s", &arg))
    if (std::strlen(arg) <= kMaxArgBytes) args.emplace_back(arg);
  g_variant_iter_free(iter);
  LaunchActivation activation{platform_text(platform, kTokenKey), platform_text(platform, kStartupIdKey)};
  if (platform) g_variant_unref(platform);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (g_on_second) (*g_on_second)(std::move(args), std::string(), std::move(activation));
}

// This launch's activation, as its launcher left it in the environment.
GVariant* own_platform_data() {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (auto [key, variable] : {std::pair{kTokenKey, "XDG_ACTIVATION_TOKEN"}, std::pair{kStartupIdKey, "DESKTOP_STARTUP_ID"}}) {
    const char* value = std::getenv(variable);
    const std::string id = value ? activation_id_or_none(value) : std::string();
    if (!id.empty()) g_variant_builder_add(&builder, "{sv}", key, g_variant_new_string(id.c_str()));
  }
  return g_variant_builder_end(&builder);
}

std::optional<std::filesystem::path> autostart_folder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::filesystem::path(config) / "autostart";
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".config" / "autostart";
  return std::nullopt;
}

// The entry has the installed entry's desktop id, so the desktop takes it as
// the same program.
std::optional<std::filesystem::path> autostart_entry() {
  auto folder = autostart_folder();
  if (!folder) return std::nullopt;
  return *folder / kAppIdentifier;
}

// The name earlier versions wrote it under: still read, and moved at start-up.
std::optional<std::filesystem::path> earlier_autostart_entry() {
  auto folder = autostart_folder();
  if (!folder) return std::nullopt;
  return *folder / "app.brisvander.desktop.desktop";
}

std::string own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("brisvander") : launcher_program(p).string();
}

detail::LaunchAtLogin g_launch_at_login;
}  // namespace

namespace detail {

std::string instance_bus_name(const std::filesystem::path& data_folder) {
  // The folder itself, its device and inode, however it is reached: a link,
  // a bind mount or a move leaves them. Its path only where it cannot be
  // looked at (a file in its place, which the folder's claim then says).
  std::string identity;
  struct stat st {};
  if (::stat(data_folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    identity = "folder " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  } else {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::weakly_canonical(std::filesystem::absolute(data_folder, ec), ec);
    if (ec) folder = std::filesystem::absolute(data_folder, ec).lexically_normal();
    identity = folder.string();
    while (identity.size() > 1 && identity.ends_with('/')) identity.pop_back();
  }
  // An element of a bus name may not begin with a digit.
  std::string name(kAppIdentifier);
  name.append(".folder_").append(std::string_view(sha256_hex(identity)).substr(0, 32));
  return name;
}

std::string spelled_instance_bus_name(const std::filesystem::path& data_folder) {
  std::error_code ec;
  std::string path = std::filesystem::absolute(data_folder, ec).lexically_normal().string();
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  std::string name(kAppIdentifier);
  name.append(".path_").append(std::string_view(sha256_hex(path)).substr(0, 32));
  return name;
}

std::shared_future<FirstLook> look_at_data_folder(RenderInputs render, std::optional<std::filesystem::path> data_folder) {
  auto promise = std::make_shared<std::promise<FirstLook>>();
  std::shared_future<FirstLook> looked = promise->get_future().share();
  render.data_dir = data_folder;
  // Reads no environment: the start may set it meanwhile.
  const auto look = [promise, render = std::move(render), data_folder] {
    FirstLook first;
    first.render = plan_linux_render_mode(render);
    if (data_folder) {
      // A folder not there is made only once no running program answers for
      // its path (claim_single_instance): one moved away under a running
      // program is that program's to get back, never made anew in its place.
      std::error_code ec;
      first.folder_missing = !std::filesystem::exists(*data_folder, ec) && !ec;
      if (!first.folder_missing) first.instance_name = instance_bus_name(*data_folder);
    }
    promise->set_value(std::move(first));
  };
  try {
    // Left to its drive where that never answers: it ends with the process.
    std::thread(look).detach();
  } catch (const std::system_error&) {
    look();
  }
  return looked;
}

namespace {
// Made first, so that the first launch on a new folder is named as every
// later one, by the folder itself; the folder's claim makes it private.
std::string made_and_named(const std::filesystem::path& data_folder) {
  std::error_code made;
  std::filesystem::create_directories(data_folder, made);
  return instance_bus_name(data_folder);
}

// Whether a program holds the name; none where the bus did not answer.
std::optional<bool> name_has_owner(GDBusConnection* bus, const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return std::nullopt;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// RequestName with DO_NOT_QUEUE: whether the name is now ours.
std::optional<bool> request_name(GDBusConnection* bus, const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (!reply) return std::nullopt;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == 1 || result == 4;  // owner, or already owner
}
}  // namespace

InstanceRole claim_single_instance(const std::filesystem::path& data_folder, const std::vector<std::string>& args,
                                   SecondLaunchHandler on_second) {
  return claim_single_instance(data_folder, look_at_data_folder(RenderInputs{}, data_folder),
                               std::chrono::steady_clock::now() + kFirstLookLimit, args, std::move(on_second));
}

InstanceRole claim_single_instance(const std::filesystem::path& data_folder, std::shared_future<FirstLook> look,
                                   std::chrono::steady_clock::time_point answer_by,
                                   const std::vector<std::string>& args, SecondLaunchHandler on_second) {
  return claim_single_instance_on(session_bus(), data_folder, std::move(look), answer_by, args, std::move(on_second));
}

InstanceRole claim_single_instance_on(GDBusConnection* bus, const std::filesystem::path& data_folder,
                                      std::shared_future<FirstLook> look,
                                      std::chrono::steady_clock::time_point answer_by,
                                      const std::vector<std::string>& args, SecondLaunchHandler on_second) {
  if (!bus) {
    if (look.get().folder_missing) (void)made_and_named(data_folder);
    return InstanceRole::Alone;
  }
  // The folder's own name needs its drive. Where that does not answer in
  // time, a launch on the folder as spelled goes to the program that holds
  // that spelling's name; with none, the start needs the drive anyway.
  const std::string spelled = spelled_instance_bus_name(data_folder);
  std::string name;
  if (look.wait_until(answer_by) == std::future_status::ready || !name_has_owner(bus, spelled).value_or(false))
    name = look.get().instance_name;
  else
    name = spelled;
  // Not there: a program that runs on the path as spelled has it moved or
  // deleted under it, and this launch is that program's. Only where the bus
  // says none holds it is the folder made, and then named by itself; a bus
  // that does not answer says nothing of it.
  if (name.empty()) {
    const std::optional<bool> owned = name_has_owner(bus, spelled);
    if (!owned) return InstanceRole::Unanswered;
    name = *owned ? spelled : made_and_named(data_folder);
  }
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable{on_method_call, nullptr, nullptr, {}};
  g_on_second = new SecondLaunchHandler(std::move(on_second));
  // The object exists before the name is ours, so a launch that finds the
  // name can always reach it.
  guint reg = g_dbus_connection_register_object(bus, kObjectPath, node->interfaces[0], &vtable, nullptr, nullptr,
                                                nullptr);
  const std::optional<bool> ours = request_name(bus, name);
  if (!ours) {
    if (reg) g_dbus_connection_unregister_object(bus, reg);
    return InstanceRole::Alone;
  }
  if (*ours) {
    // The spelling's name beside it, where no other program holds it.
    if (name != spelled) (void)request_name(bus, spelled);
    return InstanceRole::Primary;
  }
  if (reg) g_dbus_connection_unregister_object(bus, reg);
  const auto arguments = [&args] {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& a : args) g_variant_builder_add(&builder, "s", a.c_str());
    return g_variant_builder_end(&builder);
  };
  char cwd[4096];
  const char* dir = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
  GVariant* done = g_dbus_connection_call_sync(bus, name.c_str(), kObjectPath, kInterface, "ActivateWithPlatformData",
                                               g_variant_new("(@ass@a{sv})", arguments(), dir, own_platform_data()),
                                               nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (done) g_variant_unref(done);
  return InstanceRole::Forwarded;
}

namespace {
constexpr std::size_t kMaxAutostartEntry = 64 * 1024;

std::string exec_value(const std::vector<std::string>& args) {
  std::string exec = desktop_exec_argument(own_executable());
  for (const auto& a : args) exec += " " + a;
  return exec;
}
}  // namespace

std::optional<std::string> autostart_entry_refreshed(std::string_view text, std::string_view exec) {
  const std::string wanted = "Exec=" + std::string(exec);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.starts_with("Exec=")) {
      if (line == wanted) return std::nullopt;
      std::string out(text.substr(0, at));
      out += wanted;
      out += text.substr(end);
      return out;
    }
    at = end + 1;
  }
  return std::nullopt;
}

Result<void> LaunchAtLogin::set(bool enabled) const {
  auto entry = autostart_entry();
  auto earlier = earlier_autostart_entry();
  if (!entry || !earlier) return fail("no configuration folder for launch at login");
  if (!enabled) {
    for (const auto& path : {*entry, *earlier}) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      if (ec) return fail(ec.message());
    }
    return {};
  }
  if (auto made = ensure_dir(entry->parent_path(), 0755); !made) return made;
  std::string text = "[Desktop Entry]\nType=Application\nName=Brisvander\nExec=" + exec_value(args) +
                     "\nIcon=brisvander\nTerminal=false\nX-GNOME-Autostart-enabled=true\nNoDisplay=false\n";
  if (auto written = write_file_atomic(*entry, text, kPublicFileMode); !written) return written;
  std::error_code ec;
  std::filesystem::remove(*earlier, ec);
  return {};
}

bool LaunchAtLogin::enabled() const {
  std::error_code ec;
  for (const auto& path : {autostart_entry(), earlier_autostart_entry()})
    if (path && std::filesystem::exists(*path, ec)) return true;
  return false;
}

Result<void> LaunchAtLogin::refresh() const {
  auto entry = autostart_entry();
  auto earlier = earlier_autostart_entry();
  if (!entry || !earlier) return {};
  std::error_code ec;
  const bool moved = !std::filesystem::exists(*entry, ec) && std::filesystem::exists(*earlier, ec);
  const auto& from = moved ? *earlier : *entry;
  if (!std::filesystem::exists(from, ec)) return {};
  auto text = read_file(from, kMaxAutostartEntry);
  if (!text) return fail(text.error());
  auto refreshed = autostart_entry_refreshed(*text, exec_value(args));
  if (!refreshed && !moved) return {};
  if (auto written = write_file_atomic(*entry, refreshed ? *refreshed : *text, kPublicFileMode); !written)
    return written;
  if (moved) std::filesystem::remove(*earlier, ec);
  return {};
}

const LaunchAtLogin& launch_at_login() { return g_launch_at_login; }
void configure_launch_at_login(std::vector<std::string> args) { g_launch_at_login.args = std::move(args); }

}  // namespace detail

namespace {

// The Notify call's parameters: our name, no replaced id, no icon, no
// actions or hints, the server's own timeout.
GVariant* notify_parameters(std::string_view title, std::string_view body) {
  const std::string t(title), b(body);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  return g_variant_new("(susssasa{sv}i)", "Brisvander", 0u, "", t.c_str(), b.c_str(), &actions, &hints, -1);
}

}  // namespace

void show_notice(std::string_view title, std::string_view body) {
  GDBusConnection* bus = session_bus();
  if (!bus) return;
  // Fire and forget: a desktop without a notification server drops it.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", notify_parameters(title, body), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr, nullptr);
}

Result<void> send_notice(std::string_view title, std::string_view body) {
  GDBusConnection* bus = session_bus();
  if (!bus) return fail("the notification could not be shown: no session bus");
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify", notify_parameters(title, body), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000,
      nullptr, &error);
  if (!reply) {
    // The server's own refusal text, without the D-Bus error name.
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    std::string text = error->message ? error->message : "the notification could not be shown";
    g_error_free(error);
    return fail(std::move(text));
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace bv::desktop
