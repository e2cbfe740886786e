/*
 * Reads, writes and clears one password per server and bind name pair in the Secret Service, using
 * libsecret's synchronous calls and a single schema with two string attributes. Each call first
 * checks for a session bus and returns without touching libsecret when there is none.
 */
#include "util/MRVSecretStore.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>

namespace {

const SecretSchema* directorySchema() {
  // The attribute list ends with a null-named entry, as libsecret requires; the static lives for
  // the whole process, so the returned pointer stays valid.
  static const SecretSchema schema = {
      "com.velorim.mirovia.Directory",
      SECRET_SCHEMA_NONE,
      {{"server", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// libsecret would try to start a bus of its own without one; there is then no store.
bool hasSessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

}  // namespace

std::optional<std::string> MRVDirectoryPasswordFromSecretStore(const std::string& server, const std::string& bindDN) {
  // An empty bind name answers none without asking the store.
  if (!hasSessionBus() || bindDN.empty()) return std::nullopt;
  GError* error = nullptr;
  gchar* password = secret_password_lookup_sync(directorySchema(), nullptr, &error, "server", server.c_str(), "user",
                                                bindDN.c_str(), nullptr);
  // The error is only freed, so a failed lookup returns nullopt, the same as an absent item;
  // callers cannot tell the two apart.
  if (error) g_error_free(error);
  if (password == nullptr) return std::nullopt;
  std::string result(password);
  secret_password_free(password);  // wipes it
  return result;
}

bool MRVStoreDirectoryPassword(const std::string& server, const std::string& bindDN, const std::string& password,
                               std::string* problem) {
  if (!hasSessionBus()) {
    if (problem) *problem = "there is no secret store in this session";
    return false;
  }
  GError* error = nullptr;
  const std::string label = "Mirovia directory password for " + bindDN;
  const gboolean stored =
      secret_password_store_sync(directorySchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr,
                                 &error, "server", server.c_str(), "user", bindDN.c_str(), nullptr);
  // `problem` is written only on failure, preferring the GError's message and falling back to
  // fixed text.
  if (!stored && problem) *problem = error && error->message ? error->message : "the secret store refused it";
  if (error) g_error_free(error);
  return stored;
}

void MRVRemoveDirectoryPassword(const std::string& server, const std::string& bindDN) {
  if (!hasSessionBus()) return;
  GError* error = nullptr;
  // Any error is discarded, so clearing a password that is not stored reports nothing.
  secret_password_clear_sync(directorySchema(), nullptr, &error, "server", server.c_str(), "user", bindDN.c_str(),
                             nullptr);
  if (error) g_error_free(error);
}
