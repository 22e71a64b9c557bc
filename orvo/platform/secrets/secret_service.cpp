/*
 * Keeps and finds master keys through libsecret's blocking calls, and turns their results into
 * optionals and MasterKeyErrors. open() yields a connection around a service proxy, which lookup()
 * and store() then use. Both name the item by the same schema and attribute, so that what one
 * stores the other finds. Small owning types release the GLib and libsecret objects on every path,
 * exceptions included.
 */
#include "orvo/platform/secrets/internal/secret_service.hpp"

#include <libsecret/secret.h>

namespace orvo::platform::secrets::internal {
namespace {

// The schema of the items: one per store, found by the store file's path.
const SecretSchema& masterKeySchema() {
  // Built once, at the first call, and kept for the life of the process. `made` starts zeroed, so
  // the entry after "store" has a null name, which is where libsecret stops reading attributes.
  static const SecretSchema schema = [] {
    SecretSchema made{};
    made.name = "dev.orvo.StoreMasterKey";
    // With no flags the schema's name takes part in the match, so an item of another schema with
    // the same "store" value is not found.
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {"store", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return schema;
}

// What the item's secret is, for the Secret Service's own display.
constexpr const char* contentType = "application/octet-stream";

// unique_ptr does not call its deleter for null, so this one and the two below need no null check.
struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorDeleter>;

struct TableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, TableDeleter>;

struct ValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueDeleter>;

// The attributes of the item for `store`; the table borrows the text.
Attributes attributesFor(const std::string& store) {
  // Made without destroy functions, so freeing the table leaves both strings alone. `store` must
  // therefore outlive the table; the casts only fit GLib's signature.
  Attributes attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("store"),
                      const_cast<char*>(store.c_str()));
  return attributes;
}

// Takes ownership of `raw` and frees it, so the caller must not use it afterwards. The text is
// copied into the result before that. Null is allowed and gives the stock text.
std::string messageOf(GError* raw) {
  const Error error(raw);
  return error && error->message ? error->message : "no reason given";
}

// `what` completes the sentence, as in "The Secret Service did not keep the store's master key:
// <reason>." The error is freed on the way.
[[noreturn]] void refused(std::string_view what, GError* error) {
  throw MasterKeyError(MasterKeyError::Case::secretServiceRefused,
                       "The Secret Service " + std::string(what) + ": " + messageOf(error) + ".");
}

}  // namespace

// Owns one reference to the proxy. Copying is deleted because two owners would release the same
// reference twice; connections share it through a shared_ptr instead.
struct SecretServiceConnection::Service {
  explicit Service(SecretService* opened) : proxy(opened) {}
  ~Service() { g_object_unref(proxy); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  SecretService* proxy;
};

std::optional<SecretServiceConnection> SecretServiceConnection::open(std::string& why) {
  GError* error = nullptr;
  // Asking for the session here makes a service that cannot transfer secrets fail at opening,
  // where the caller can still choose the file.
  SecretService* proxy = secret_service_open_sync(secret_service_get_type(), nullptr,
                                                  SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (proxy == nullptr) {
    why = messageOf(error);
    return std::nullopt;
  }
  // GLib ends a process whose shared session bus connection closes; the
  // app must outlive a session bus that goes away.
  g_dbus_connection_set_exit_on_close(
      g_dbus_proxy_get_connection(reinterpret_cast<GDBusProxy*>(proxy)), FALSE);
  return SecretServiceConnection(std::make_shared<Service>(proxy));
}

std::optional<MasterKey> SecretServiceConnection::lookup(const std::string& store) const {
  const Attributes attributes = attributesFor(store);
  GError* error = nullptr;
  const Value value(secret_service_lookup_sync(service_->proxy, &masterKeySchema(),
                                               attributes.get(), nullptr, &error));
  // A null value means either a failure or no such item, and only the error tells them apart. It
  // must be looked at first, or a refusal would pass for a missing item and a new key might be
  // made.
  if (error != nullptr) refused("did not give the store's master key", error);
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // `bytes` belongs to `value`; fromBytes copies them, so the key outlives it. A 5-byte item gives
  // no key and is reported with both numbers, 5 and 32.
  std::optional<MasterKey> key =
      MasterKey::fromBytes(BytesView(reinterpret_cast<const std::uint8_t*>(bytes), length));
  if (!key) {
    throw MasterKeyError(MasterKeyError::Case::itemDamaged,
                         "The Secret Service's item for the store's master key holds " +
                             std::to_string(length) + " bytes, not a master key of " +
                             std::to_string(MasterKey::size) + ".");
  }
  return key;
}

void SecretServiceConnection::store(const std::string& store, const MasterKey& key) const {
  const Attributes attributes = attributesFor(store);
  // The length is passed because a key may contain zero bytes, which would cut it short if it were
  // read as a C string.
  const Value value(secret_value_new(reinterpret_cast<const gchar*>(key.bytes().data()),
                                     static_cast<gssize>(key.bytes().size()), contentType));
  GError* error = nullptr;
  const std::string label = "Orvo key store master key (" + store + ")";
  // An item with the same attributes in the default collection is replaced, not doubled. The label
  // is for display and takes no part in finding it.
  if (!secret_service_store_sync(service_->proxy, &masterKeySchema(), attributes.get(),
                                 SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr,
                                 &error)) {
    refused("did not keep the store's master key", error);
  }
}

}  // namespace orvo::platform::secrets::internal
