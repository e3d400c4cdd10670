// The Secret Service session through libsecret's D-Bus path calls: one
// service object per operation, opened fresh (the cached default would keep
// pointing at a provider that has since gone or never came).
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <cstring>
#include <memory>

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
    std::vector<const gchar*> paths;
    for (const auto& o : objects) paths.push_back(o.c_str());
    paths.push_back(nullptr);
    gchar** unlocked = nullptr;
    GError* error = nullptr;
    gint count = secret_service_unlock_dbus_paths_sync(service_.get(), paths.data(), nullptr, &unlocked, &error);
    StrvPtr u(unlocked);
    if (count < 0 || error) return client_fail(error);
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
    GError* error = nullptr;
    if (!secret_service_delete_item_dbus_path_sync(service_.get(), item.c_str(), nullptr, &error)) {
      if (error) return client_fail(error);
      return std::unexpected(ClientError{ClientFailure::PromptDismissed, "the delete prompt was dismissed"});
    }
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
