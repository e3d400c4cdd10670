// The Secret Service session through libsecret's D-Bus path calls: one
// service object per operation, opened fresh (the cached default would keep
// pointing at a provider that has since gone or never came).
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "keychain/secret_service.hpp"

namespace bv::keychain {
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
struct StrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;
struct HashUnref {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

ClientFailure failure_of(const GError* e) {
  if (e->domain == SECRET_ERROR) {
    switch (e->code) {
      case SECRET_ERROR_IS_LOCKED: return ClientFailure::ObjectLocked;
      case SECRET_ERROR_NO_SUCH_OBJECT: return ClientFailure::NoResult;
      case SECRET_ERROR_PROTOCOL: return ClientFailure::Serialization;
      default: return ClientFailure::BusMethod;
    }
  }
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_BAD_ADDRESS:
      case G_DBUS_ERROR_NO_NETWORK: return ClientFailure::Unavailable;
      case G_DBUS_ERROR_INVALID_SIGNATURE: return ClientFailure::Serialization;
      default: return ClientFailure::BusMethod;
    }
  }
  if (e->domain == G_IO_ERROR) {
    switch (e->code) {
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_NOT_FOUND:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_NOT_CONNECTED:
      case G_IO_ERROR_BROKEN_PIPE: return ClientFailure::Unavailable;
      case G_IO_ERROR_CANCELLED: return ClientFailure::PromptNotCompleted;
      case G_IO_ERROR_INVALID_DATA: return ClientFailure::Crypto;
      case G_IO_ERROR_INVALID_ARGUMENT: return ClientFailure::Serialization;
      case G_IO_ERROR_DBUS_ERROR: return ClientFailure::BusMethod;
      default: break;
    }
  }
  return ClientFailure::Bus;
}

std::unexpected<ClientError> client_fail(GError* raw) {
  ErrorPtr e(raw);
  if (!e) return std::unexpected(ClientError{ClientFailure::NoResult, "the secret service answered nothing"});
  // Remote errors carry their D-Bus name in front; the reader needs only the words.
  g_dbus_error_strip_remote_error(e.get());
  std::string text = e->message ? e->message : "";
  return std::unexpected(ClientError{failure_of(e.get()), std::move(text)});
}

std::vector<std::string> paths_of(gchar** list) {
  std::vector<std::string> out;
  for (gchar** p = list; p && *p; ++p) out.emplace_back(*p);
  return out;
}

HashPtr attribute_table(const Attributes& attributes) {
  HashPtr table(g_hash_table_new(g_str_hash, g_str_equal));
  for (const auto& [k, v] : attributes)
    g_hash_table_insert(table.get(), const_cast<char*>(k.c_str()), const_cast<char*>(v.c_str()));
  return table;
}

GVariant* attribute_variant(const Attributes& attributes) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [k, v] : attributes) g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
  return g_variant_builder_end(&b);
}

// A copy of the secret that libsecret owns until it drops the value; its
// length sits in front of it so the release can wipe it.
gchar* owned_secret_copy(const Secret& secret) {
  auto* base = static_cast<char*>(g_malloc(sizeof(std::size_t) + secret.size() + 1));
  std::size_t n = secret.size();
  std::memcpy(base, &n, sizeof n);
  if (n) std::memcpy(base + sizeof n, secret.text().data(), n);
  base[sizeof n + n] = '\0';
  return base + sizeof n;
}

void release_secret_copy(gpointer p) {
  char* base = static_cast<char*>(p) - sizeof(std::size_t);
  std::size_t n;
  std::memcpy(&n, base, sizeof n);
  wipe(base, sizeof n + n + 1);
  g_free(base);
}

// The calls that may show a prompt, and what ends their prompts at the
// program's exit. Never destroyed: a call may still run on another thread
// while the process exits.
struct Prompts {
  std::mutex mutex;
  std::condition_variable returned;
  int open = 0;
  GCancellable* ended = g_cancellable_new();
};

Prompts& prompts() {
  static Prompts* const p = new Prompts;
  return *p;
}

// One call that may prompt, from its start to its return.
class PromptingCall {
 public:
  PromptingCall() {
    std::lock_guard lock(prompts().mutex);
    ++prompts().open;
  }
  ~PromptingCall() {
    {
      std::lock_guard lock(prompts().mutex);
      --prompts().open;
    }
    prompts().returned.notify_all();
  }
  PromptingCall(const PromptingCall&) = delete;
  PromptingCall& operator=(const PromptingCall&) = delete;
};

constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
// How long the provider is given to take a dismissal.
constexpr int kDismissTimeoutMs = 5000;

std::unexpected<ClientError> prompt_ended() {
  return std::unexpected(ClientError{ClientFailure::PromptNotCompleted, "the program is quitting"});
}

// The unique bus name that owns `name`, or empty.
std::string owner_of(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (!reply) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string out = owner ? owner : "";
  g_variant_unref(reply);
  return out;
}

// gnome-keyring aborts when the caller dismisses an unlock prompt while one
// shows (its unlock queue takes up the shown prompt again and asserts it is
// done): a dismissal there would take the user's keyring down with it. So a
// prompt is dismissed only where the bus said who the provider is and that
// gnome-keyring's own name has no owner or another one; a bus that did not
// answer (a loaded machine, a timeout) counts as gnome-keyring.
bool takes_a_dismissal(GDBusConnection* bus, const std::string& provider) {
  if (provider.empty()) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner",
                                                g_variant_new("(s)", "org.gnome.keyring"), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  if (reply) {
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    const bool another = owner != nullptr && provider != owner;
    g_variant_unref(reply);
    return another;
  }
  gchar* name = error && g_dbus_error_is_remote_error(error) ? g_dbus_error_get_remote_error(error) : nullptr;
  const bool unowned = name != nullptr && std::strcmp(name, "org.freedesktop.DBus.Error.NameHasNoOwner") == 0;
  g_free(name);
  if (error) g_error_free(error);
  return unowned;
}

// How a prompt ended: dismissed, or completed with its result.
struct PromptOutcome {
  bool dismissed = true;
  VariantPtr result;
};

// Shows the prompt at `path` and waits for its Completed signal on a loop of
// this thread's own. Run here rather than by libsecret so that the program's
// exit can dismiss it (Prompt.Dismiss) and know the provider took that, or,
// where a dismissal would end the provider, stop waiting for it.
ClientResult<PromptOutcome> run_prompt(GDBusConnection* bus, const char* service, const std::string& path) {
  struct Wait {
    GMainLoop* loop = nullptr;
    bool completed = false;
    bool ended = false;
    PromptOutcome outcome;
  } wait;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  wait.loop = g_main_loop_new(context, FALSE);
  // Only the provider's own word completes the prompt.
  const std::string provider = owner_of(bus, service);
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, provider.empty() ? nullptr : provider.c_str(), kPromptInterface, "Completed", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        auto* w = static_cast<Wait*>(data);
        if (w->completed || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
        gboolean dismissed = TRUE;
        GVariant* result = nullptr;
        g_variant_get(parameters, "(bv)", &dismissed, &result);
        w->completed = true;
        w->outcome.dismissed = dismissed != FALSE;
        w->outcome.result.reset(result);
        g_main_loop_quit(w->loop);
      },
      &wait, nullptr);
  GSource* ended = g_cancellable_source_new(prompts().ended);
  GCancellableSourceFunc on_end = [](GCancellable*, gpointer data) -> gboolean {
    auto* w = static_cast<Wait*>(data);
    w->ended = true;
    g_main_loop_quit(w->loop);
    return G_SOURCE_REMOVE;
  };
  g_source_set_callback(ended, G_SOURCE_FUNC(on_end), &wait, nullptr);
  g_source_attach(ended, context);

  GError* error = nullptr;
  // Ended while the provider answered the call that made the prompt: it is never shown.
  GVariant* shown = nullptr;
  if (!g_cancellable_is_cancelled(prompts().ended))
    shown = g_dbus_connection_call_sync(bus, service, path.c_str(), kPromptInterface, "Prompt",
                                        g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                                        nullptr, &error);
  if (shown) {
    g_variant_unref(shown);
    if (!wait.completed && !wait.ended) g_main_loop_run(wait.loop);
  }
  if (wait.ended && !wait.completed && takes_a_dismissal(bus, provider)) {
    // Answered once the provider has taken the prompt down.
    GVariant* dismissed = g_dbus_connection_call_sync(bus, service, path.c_str(), kPromptInterface, "Dismiss",
                                                      nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                      kDismissTimeoutMs, nullptr, nullptr);
    if (dismissed) g_variant_unref(dismissed);
  }
  g_source_destroy(ended);
  g_source_unref(ended);
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_main_loop_unref(wait.loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (!shown && !error) return prompt_ended();
  if (!shown) return client_fail(error);
  if (error) g_error_free(error);
  if (!wait.completed) return prompt_ended();
  return std::move(wait.outcome);
}

class LibsecretSession final : public SecretServiceSession {
 public:
  explicit LibsecretSession(ServicePtr service) : service_(std::move(service)) {}
  // libsecret leaves the provider's end of the transfer session open until
  // the bus connection goes, which in this process is never: one per call.
  ~LibsecretSession() override {
    const gchar* session = secret_service_get_session_dbus_path(service_.get());
    if (!session) return;
    GDBusProxy* proxy = G_DBUS_PROXY(service_.get());
    GVariant* reply = g_dbus_connection_call_sync(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy),
                                                  session, "org.freedesktop.Secret.Session", "Close", nullptr,
                                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }

  ClientResult<SearchResult> search_items(const Attributes& attributes) override {
    auto table = attribute_table(attributes);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    GError* error = nullptr;
    if (!secret_service_search_for_dbus_paths_sync(service_.get(), nullptr, table.get(), nullptr, &unlocked, &locked,
                                                   &error))
      return client_fail(error);
    StrvPtr u(unlocked), l(locked);
    return SearchResult{paths_of(unlocked), paths_of(locked)};
  }

  ClientResult<Secret> get_secret(const std::string& item) override {
    GError* error = nullptr;
    ValuePtr value(secret_service_get_secret_for_dbus_path_sync(service_.get(), item.c_str(), nullptr, &error));
    if (!value) return client_fail(error);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    Secret out(std::string_view(bytes, length));
    // The decrypted buffer is ours alone (one reference): clear it before release.
    wipe(const_cast<gchar*>(bytes), length);
    return out;
  }

  ClientResult<void> unlock(const std::vector<std::string>& objects) override {
    PromptingCall call;
    if (g_cancellable_is_cancelled(prompts().ended)) return prompt_ended();
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    for (const auto& o : objects) g_variant_builder_add(&paths, "o", o.c_str());
    auto answer = service_call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Unlock",
                               g_variant_new("(ao)", &paths), G_VARIANT_TYPE("(aoo)"));
    if (!answer) return std::unexpected(answer.error());
    GVariant* unlocked = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(answer->get(), "(@ao&o)", &unlocked, &prompt);
    VariantPtr now(unlocked);
    std::size_t count = g_variant_n_children(unlocked);
    if (std::strcmp(prompt, "/") != 0) {
      auto shown = run_prompt(connection(), bus_name(), prompt);
      if (!shown) return std::unexpected(shown.error());
      if (shown->dismissed)
        return std::unexpected(ClientError{ClientFailure::PromptDismissed, "the unlock prompt was dismissed"});
      count = shown->result && g_variant_is_of_type(shown->result.get(), G_VARIANT_TYPE("ao"))
                  ? g_variant_n_children(shown->result.get())
                  : 0;
    }
    if (count == 0)
      return std::unexpected(ClientError{ClientFailure::PromptDismissed, "the unlock prompt was dismissed"});
    return {};
  }

  ClientResult<std::string> read_alias(std::string_view alias) override {
    GError* error = nullptr;
    std::string name(alias);
    gchar* path = secret_service_read_alias_dbus_path_sync(service_.get(), name.c_str(), nullptr, &error);
    if (error) return client_fail(error);
    if (!path)
      return std::unexpected(ClientError{ClientFailure::NoResult, "no collection is behind the alias " + name});
    std::string out(path);
    g_free(path);
    return out;
  }

  ClientResult<std::vector<std::string>> collections() override {
    auto value = property("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Collections");
    if (!value) return std::unexpected(value.error());
    if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE("ao")))
      return std::unexpected(ClientError{ClientFailure::Serialization, "the collections are not a path list"});
    std::vector<std::string> out;
    GVariantIter it;
    g_variant_iter_init(&it, value->get());
    const gchar* path = nullptr;
    while (g_variant_iter_next(&it, "&o", &path)) out.emplace_back(path);
    return out;
  }

  ClientResult<bool> collection_locked(const std::string& collection) override {
    auto value = property(collection, "org.freedesktop.Secret.Collection", "Locked");
    if (!value) return std::unexpected(value.error());
    if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE_BOOLEAN))
      return std::unexpected(ClientError{ClientFailure::Serialization, "the locked state is not a boolean"});
    return g_variant_get_boolean(value->get()) != FALSE;
  }

  ClientResult<void> create_item(const std::string& collection, std::string_view label, const Attributes& attributes,
                                 const Secret& secret) override {
    HashPtr props(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, (GDestroyNotify)g_variant_unref));
    std::string label_text(label);
    g_hash_table_insert(props.get(), const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string(label_text.c_str())));
    g_hash_table_insert(props.get(), const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(attribute_variant(attributes)));
    ValuePtr value(secret_value_new_full(owned_secret_copy(secret), static_cast<gssize>(secret.size()),
                                         "application/octet-stream", release_secret_copy));
    GError* error = nullptr;
    gchar* path = secret_service_create_item_dbus_path_sync(service_.get(), collection.c_str(), props.get(),
                                                            value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
    if (!path) return client_fail(error);
    g_free(path);
    return {};
  }

  ClientResult<void> delete_item(const std::string& item) override {
    PromptingCall call;
    auto answer = service_call(item, "org.freedesktop.Secret.Item", "Delete", nullptr, G_VARIANT_TYPE("(o)"));
    if (!answer) return std::unexpected(answer.error());
    const gchar* prompt = nullptr;
    g_variant_get(answer->get(), "(&o)", &prompt);
    if (std::strcmp(prompt, "/") == 0) return {};
    if (g_cancellable_is_cancelled(prompts().ended)) return prompt_ended();
    auto shown = run_prompt(connection(), bus_name(), prompt);
    if (!shown) return std::unexpected(shown.error());
    if (shown->dismissed)
      return std::unexpected(ClientError{ClientFailure::PromptDismissed, "the delete prompt was dismissed"});
    return {};
  }

  ClientResult<Attributes> item_attributes(const std::string& item) override {
    auto value = property(item, "org.freedesktop.Secret.Item", "Attributes");
    if (!value) return std::unexpected(value.error());
    if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE("a{ss}")))
      return std::unexpected(ClientError{ClientFailure::Serialization, "the attributes are not a text map"});
    Attributes out;
    GVariantIter it;
    g_variant_iter_init(&it, value->get());
    const gchar* k = nullptr;
    const gchar* v = nullptr;
    while (g_variant_iter_next(&it, "{&s&s}", &k, &v)) out.emplace(k, v);
    return out;
  }

 private:
  GDBusConnection* connection() const { return g_dbus_proxy_get_connection(G_DBUS_PROXY(service_.get())); }
  const char* bus_name() const { return g_dbus_proxy_get_name(G_DBUS_PROXY(service_.get())); }

  // One method call on the provider, answered with `reply`'s type.
  ClientResult<VariantPtr> service_call(const std::string& path, const char* interface, const char* method,
                                        GVariant* args, const GVariantType* reply) {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(connection(), bus_name(), path.c_str(), interface, method, args,
                                                   reply, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error);
    if (!answer) return client_fail(error);
    return VariantPtr(answer);
  }

  // org.freedesktop.DBus.Properties.Get, answered fresh by the provider.
  ClientResult<VariantPtr> property(const std::string& path, const char* interface, const char* name) {
    GDBusProxy* proxy = G_DBUS_PROXY(service_.get());
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path.c_str(),
        "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) return client_fail(error);
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    g_variant_unref(reply);
    return VariantPtr(inner);
  }

  ServicePtr service_;
};

}  // namespace

bool end_keyring_prompts(std::chrono::milliseconds wait) {
  Prompts& p = prompts();
  g_cancellable_cancel(p.ended);
  std::unique_lock lock(p.mutex);
  return p.returned.wait_for(lock, wait, [&] { return p.open == 0; });
}

StoreResult<std::unique_ptr<SecretServiceSession>> open_secret_service(std::string_view operation) {
  GError* raw = nullptr;
  ServicePtr service(
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  ErrorPtr error(raw);
  if (!service || error) {
    ClientFailure kind = error ? failure_of(error.get()) : ClientFailure::Unavailable;
    if (kind == ClientFailure::PromptDismissed || kind == ClientFailure::PromptNotCompleted)
      return store_fail(SecureStoreError::denied("the keyring was not unlocked for this app (" +
                                                 std::string(operation) + "): " + error->message));
    return store_fail(SecureStoreError::no_secure_store());
  }
  // libsecret quietly falls back to "plain" when the provider refuses the
  // key exchange; that would move secrets in the clear. (The session object
  // closes the provider's end either way.)
  const gchar* algorithms = secret_service_get_session_algorithms(service.get());
  bool encrypted = algorithms && kSessionAlgorithm == algorithms;
  auto session = std::make_unique<LibsecretSession>(std::move(service));
  if (!encrypted) return store_fail(SecureStoreError::no_secure_store());
  return std::unique_ptr<SecretServiceSession>(std::move(session));
}

}  // namespace bv::keychain
