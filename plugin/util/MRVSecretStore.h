#pragma once
// The directory's bind password in the desktop's secret store (the Secret Service, through
// libsecret), as the desktop's mail clients keep theirs: one item per directory server and
// bind name, labelled "Mirovia directory password for <bind name>".
//
// Without a session bus (DBUS_SESSION_BUS_ADDRESS unset) there is no store: lookups answer
// none and storing fails, without starting anything.
//
// Threads: any (each call is one blocking round trip to the store).
#include <optional>
#include <string>

// The stored password for `bindDN` at `server`, or nullopt when there is none or no store.
std::optional<std::string> MRVDirectoryPasswordFromSecretStore(const std::string& server, const std::string& bindDN);
// Stores (or replaces) the password. False, and `problem` says why, when the store refused.
bool MRVStoreDirectoryPassword(const std::string& server, const std::string& bindDN, const std::string& password,
                               std::string* problem = nullptr);
// Removes the stored password, if any.
void MRVRemoveDirectoryPassword(const std::string& server, const std::string& bindDN);
