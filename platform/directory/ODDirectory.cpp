/*
 * Translates directory-style people searches into LDAP searches run through libldap and turns the
 * returned entries back into records. A session holds a function that yields its configuration,
 * and every query run calls it again, so the default session follows whatever provider was
 * installed last. queryWithNode validates its arguments and builds the LDAP filter and the LDAP
 * attribute list once. resultsAllowingPartial then opens a fresh Connection, searches, and copies
 * each entry into an ODRecord keyed by platform attribute names. The AttributeName table drives
 * both directions of the name mapping.
 */
#include "directory/ODDirectory.h"

#include <ldap.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>


namespace {

// Holds a reference to one of the global platform name constants rather than a copy, so a lookup
// returns that constant itself.
struct AttributeName {
  const std::string& platform;
  const char* ldap;
};
// A function-local static, so the table is built on first use and shared by ldapName and
// platformName.
const std::vector<AttributeName>& attributeNames() {
  static const std::vector<AttributeName> names = {
      {kODAttributeTypeEMailAddress, "mail"},     {kODAttributeTypeJPEGPhoto, "jpegPhoto"},
      {kODAttributeTypeRecordName, "uid"},        {kODAttributeTypeFullName, "cn"},
      {kODAttributeTypeFirstName, "givenName"},   {kODAttributeTypeLastName, "sn"},
  };
  return names;
}

// Each char goes through unsigned char before std::tolower, because a negative char value passed
// to tolower is undefined behaviour.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Both selectors map to the LDAP wildcard "*" in queryWithNode.
bool isAllAttributes(const std::string& attribute) {
  return attribute == kODAttributeTypeStandardOnly || attribute == kODAttributeTypeAllAttributes;
}

// The LDAP name of a platform attribute name; nullopt when it has none.
std::optional<std::string> ldapName(const std::string& attribute) {
  // The fixed table is searched first, then the native prefix. For example,
  // "dsAttrTypeNative:telephoneNumber" gives "telephoneNumber", while the bare prefix gives
  // nullopt because some name must follow it.
  for (const AttributeName& n : attributeNames())
    if (n.platform == attribute) return std::string(n.ldap);
  if (attribute.rfind(kODAttributeTypeNativePrefix, 0) == 0 && attribute.size() > kODAttributeTypeNativePrefix.size())
    return attribute.substr(kODAttributeTypeNativePrefix.size());
  return std::nullopt;
}

// The platform name of an LDAP attribute as returned by the server.
std::string platformName(const std::string& ldap) {
  // The comparison ignores case, so a server answering "Mail" still maps to EMailAddress. An
  // unknown name such as "telephoneNumber" comes back as "dsAttrTypeNative:telephoneNumber", which
  // ldapName maps back again.
  for (const AttributeName& n : attributeNames())
    if (equalsIgnoringCase(ldap, n.ldap)) return n.platform;
  return kODAttributeTypeNativePrefix + ldap;
}

// A null error pointer means the caller does not want details; the failure is then reported only
// by the return value.
void setError(NSError* error, long code, std::string description) {
  if (error) *error = NSError{kODErrorDomain, code, std::move(description)};
}

bool hasScheme(const std::string& url, const char* scheme) {
  const std::size_t n = std::strlen(scheme);
  return url.size() > n && equalsIgnoringCase(url.substr(0, n), scheme);
}

// Owns one connection; unbinds on destruction.
class Connection {
 public:
  // ld_ stays null when ldap_initialize failed, so only a handle that was created is unbound and
  // released.
  ~Connection() {
    if (ld_) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  }
  LDAP* get() const { return ld_; }

  // Connects, optionally upgrades with StartTLS, binds. The error text never holds the
  // password.
  bool open(const ODConfiguration& c, NSError* error) {
    // An empty URL fails here, which is how a session without a configured directory reports
    // kODErrorNodeNotConfigured.
    if (!hasScheme(c.url, "ldap://") && !hasScheme(c.url, "ldaps://")) {
      setError(error, kODErrorNodeNotConfigured, "no directory is configured");
      return false;
    }
    // ldap_initialize only parses the URL and sets up the handle; the network is first used by
    // StartTLS or the bind below.
    if (ldap_initialize(&ld_, c.url.c_str()) != LDAP_SUCCESS || !ld_) {
      setError(error, kODErrorNodeConnectionFailed, "the directory URL is not usable");
      return false;
    }
    // Protocol version 3 is needed for StartTLS and for ldap_sasl_bind_s.
    int version = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    // Referrals are turned off, so the search stays on the configured server, and interrupted
    // system calls are restarted.
    ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    ldap_set_option(ld_, LDAP_OPT_RESTART, LDAP_OPT_ON);
    // The same limit bounds both the TCP connect and each synchronous operation, such as StartTLS
    // and the bind.
    timeval limit{static_cast<time_t>(kODQueryTimeLimit), 0};
    ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &limit);
    ldap_set_option(ld_, LDAP_OPT_TIMEOUT, &limit);
    // With DEMAND, a TLS handshake fails unless the server certificate verifies.
    int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    // The connection uses libldap's shared TLS context, which holds the trusted authorities
    // of ldap.conf; a context of its own would start with none.

    const bool encrypted = hasScheme(c.url, "ldaps://") || c.startTLS;
    // This check runs before StartTLS or the bind, so the password never leaves the process. It
    // applies only when both a DN and a password are given; an anonymous bind, or a DN with an
    // empty password, goes on.
    if (!c.bindDN.empty() && !c.bindPassword.empty() && !encrypted && !c.allowPlainBind) {
      setError(error, kODErrorCredentialsNotEncrypted,
               "the connection is not encrypted, so the password was not sent (use ldaps:// or StartTLS)");
      return false;
    }
    if (c.startTLS && !hasScheme(c.url, "ldaps://")) {
      int rc = ldap_start_tls_s(ld_, nullptr, nullptr);
      if (rc != LDAP_SUCCESS) {
        setError(error, kODErrorNodeConnectionFailed, std::string("StartTLS failed: ") + ldap_err2string(rc));
        return false;
      }
    }
    // Without a bind DN, who stays null and the credentials stay empty, which makes an anonymous
    // simple bind.
    berval credentials{0, nullptr};
    // The password is copied into a local string so that the bytes handed to libldap can be zeroed
    // right after the bind.
    std::string password;
    const char* who = nullptr;
    if (!c.bindDN.empty()) {
      who = c.bindDN.c_str();
      password = c.bindPassword;
      credentials.bv_val = password.data();
      credentials.bv_len = password.size();
    }
    int rc = ldap_sasl_bind_s(ld_, who, LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
    if (!password.empty()) std::fill(password.begin(), password.end(), '\0');
    if (rc != LDAP_SUCCESS) {
      // Only refused credentials map to kODErrorCredentialsInvalid; every other bind failure
      // counts as a connection failure.
      const bool credentialsRefused = rc == LDAP_INVALID_CREDENTIALS || rc == LDAP_INAPPROPRIATE_AUTH;
      setError(error, credentialsRefused ? kODErrorCredentialsInvalid : kODErrorNodeConnectionFailed,
               std::string("bind failed: ") + ldap_err2string(rc));
      return false;
    }
    return true;
  }

 private:
  LDAP* ld_ = nullptr;
};

}  // namespace

// For example, "a*b" becomes "a\2Ab". If libldap cannot escape the value, an empty string is
// returned; the output buffer belongs to libldap and is freed with ber_memfree.
std::string ODEscapeFilterValue(const std::string& value) {
  berval in{static_cast<ber_len_t>(value.size()), const_cast<char*>(value.data())};
  berval out{0, nullptr};
  if (ldap_bv2escaped_filter_value(&in, &out) != 0 || !out.bv_val) return std::string();
  std::string escaped(out.bv_val, out.bv_len);
  ber_memfree(out.bv_val);
  return escaped;
}

namespace {
// A reader copies this pointer under the lock and calls the function outside it. A concurrent
// setDefaultConfiguration then only swaps the pointer, and the function still in use stays alive
// through the reader's copy.
std::mutex gDefaultConfigurationLock;  // guards gDefaultConfiguration only; held for a copy
std::shared_ptr<const std::function<ODConfiguration()>> gDefaultConfiguration;
}  // namespace

// Created once per process. Its provider reads the installed default at every configuration()
// call, so a later setDefaultConfiguration still applies to it. With no provider, it yields an
// empty ODConfiguration, whose empty URL fails in Connection::open.
std::shared_ptr<ODSession> ODSession::defaultSession() {
  static const std::shared_ptr<ODSession> session = std::make_shared<ODSession>([] {
    std::shared_ptr<const std::function<ODConfiguration()>> provider;
    {
      std::lock_guard<std::mutex> lock(gDefaultConfigurationLock);
      provider = gDefaultConfiguration;
    }
    return provider && *provider ? (*provider)() : ODConfiguration{};
  });
  return session;
}

// The allocation happens before locking, so the lock is held only for the pointer swap.
void ODSession::setDefaultConfiguration(std::function<ODConfiguration()> configuration) {
  auto provider = std::make_shared<const std::function<ODConfiguration()>>(std::move(configuration));
  std::lock_guard<std::mutex> lock(gDefaultConfigurationLock);
  gDefaultConfiguration = std::move(provider);
}

// The configuration is captured by value, and each configuration() call returns a copy of it.
std::shared_ptr<ODSession> ODSession::sessionWithConfiguration(ODConfiguration configuration) {
  return std::make_shared<ODSession>([configuration = std::move(configuration)] { return configuration; });
}

// An empty function yields a default configuration, that is, no directory.
ODConfiguration ODSession::configuration() const { return configuration_ ? configuration_() : ODConfiguration{}; }

// "/LDAPv3" is listed only while a URL is configured; the error argument is never set.
std::vector<std::string> ODSession::nodeNamesAndReturnError(NSError*) const {
  std::vector<std::string> names = {"/Search", "/Contacts"};
  if (!configuration().url.empty()) names.push_back("/LDAPv3");
  return names;
}

// Any type other than the contacts search node, or a null session, yields nullptr.
std::shared_ptr<ODNode> ODNode::nodeWithSession(const std::shared_ptr<ODSession>& session, ODNodeType type,
                                                NSError* error) {
  if (!session || type != kODNodeTypeContacts) {
    setError(error, kODErrorNodeUnknownType, "no node of this type");
    return nullptr;
  }
  return std::make_shared<ODNode>(type, session);
}

// The same name is returned whatever the type, since only the contacts node can be created.
std::string ODNode::nodeName() const { return "/Contacts"; }

// The key is the platform name exactly as stored by resultsAllowingPartial; the values are
// returned as a copy.
std::vector<NSData> ODRecord::valuesForAttribute(const std::string& attribute, NSError*) const {
  auto it = values_.find(attribute);
  return it == values_.end() ? std::vector<NSData>{} : it->second;
}

// Validates the node, record type, attribute and values, then stores the finished filter and the
// LDAP return attribute list on a new query.
std::shared_ptr<ODQuery> ODQuery::queryWithNode(const std::shared_ptr<ODNode>& node,
                                                const std::vector<std::string>& recordTypes,
                                                const std::string& attribute, ODMatchType matchType,
                                                const std::vector<std::string>& queryValues,
                                                const std::vector<std::string>& returnAttributes,
                                                std::int64_t maximumResults, NSError* error) {
  if (!node) {
    setError(error, kODErrorNodeUnknownType, "no node");
    return nullptr;
  }
  // Exactly one record type is accepted, and it must be People.
  if (recordTypes.size() != 1 || recordTypes[0] != kODRecordTypePeople) {
    setError(error, kODErrorRecordTypeDisabled, "only people can be searched");
    return nullptr;
  }
  std::string condition;
  // kODMatchAny ignores the attribute and the values and matches every person entry.
  if (matchType == kODMatchAny) {
    condition = "(objectClass=person)";
  } else {
    // The attribute must map to an LDAP name; only then are the values and the match type checked.
    std::optional<std::string> name = ldapName(attribute);
    if (!name) {
      setError(error, kODErrorQueryInvalidMatchType, "the attribute cannot be searched");
      return nullptr;
    }
    if (queryValues.empty()) {
      setError(error, kODErrorQueryInvalidMatchType, "no value to match");
      return nullptr;
    }
    std::string alternatives;
    // Each value is escaped before wildcards are added, so only the added "*" act as wildcards.
    // The insensitive variants build the same pattern, leaving case handling to the attribute's
    // matching rule on the server. For example, FirstName with BeginsWith and {"Ann", "Bo"} gives
    // (&(objectClass=person)(|(givenName=Ann*)(givenName=Bo*))).
    for (const std::string& raw : queryValues) {
      const std::string v = ODEscapeFilterValue(raw);
      std::string pattern;
      switch (matchType) {
        case kODMatchEqualTo:
        case kODMatchInsensitiveEqualTo: pattern = v; break;
        case kODMatchBeginsWith:
        case kODMatchInsensitiveBeginsWith: pattern = v + "*"; break;
        case kODMatchEndsWith:
        case kODMatchInsensitiveEndsWith: pattern = "*" + v; break;
        case kODMatchContains:
        case kODMatchInsensitiveContains: pattern = "*" + v + "*"; break;
        default:
          // This is reached while handling the first value, so any other match type fails before a
          // filter exists.
          setError(error, kODErrorQueryUnsupportedMatchType, "the match type is not supported");
          return nullptr;
      }
      alternatives += "(" + *name + "=" + pattern + ")";
    }
    // A single value needs no OR wrapper: (&(objectClass=person)(givenName=Ann*)).
    condition = queryValues.size() == 1 ? alternatives : "(|" + alternatives + ")";
    condition = "(&(objectClass=person)" + condition + ")";
  }

  // Plain new is used because the constructor is private, which std::make_shared cannot reach.
  std::shared_ptr<ODQuery> query(new ODQuery());
  query->node_ = node;
  query->recordType_ = recordTypes[0];
  query->filter_ = std::move(condition);
  // A negative maximum is stored as 0, which resultsAllowingPartial treats as asking for any
  // number.
  query->maximumResults_ = std::max<std::int64_t>(0, maximumResults);
  // Return attributes that have no LDAP name are dropped without an error; duplicates are kept as
  // given.
  for (const std::string& a : returnAttributes) {
    if (isAllAttributes(a)) {
      query->returnAttributes_.push_back("*");
    } else if (std::optional<std::string> name = ldapName(a)) {
      query->returnAttributes_.push_back(*name);
    }
  }
  return query;
}

// The configuration is read again at every run, and the Connection is unbound on every return path
// when it goes out of scope.
std::optional<std::vector<ODRecord>> ODQuery::resultsAllowingPartial(bool allowPartial, NSError* error) const {
  const ODConfiguration configuration = node_->session()->configuration();
  Connection connection;
  if (!connection.open(configuration, error)) return std::nullopt;

  // These pointers point into returnAttributes_, which outlives the search. libldap requires the
  // array to end with a null pointer.
  std::vector<char*> attributes;
  for (const std::string& a : returnAttributes_) attributes.push_back(const_cast<char*>(a.c_str()));
  // With no return attributes, LDAP_NO_ATTRS asks the server for entries without attribute values,
  // so only their DNs arrive.
  if (attributes.empty()) attributes.push_back(const_cast<char*>(LDAP_NO_ATTRS));
  attributes.push_back(nullptr);

  // libldap reads a whole message before a value can be looked at: no message larger than one
  // value and a margin is read at all, and entries are taken one at a time, up to the count
  // asked for (a directory may ignore the size limit sent with the search).
  Sockbuf* socket = nullptr;
  // The cap goes on the connection's socket buffer, so an oversized reply message makes
  // ldap_result fail instead of being read.
  if (ldap_get_option(connection.get(), LDAP_OPT_SOCKBUF, &socket) == LDAP_OPT_SUCCESS && socket) {
    ber_len_t most = kODMaxMessageBytes;
    ber_sockbuf_ctrl(socket, LBER_SB_OPT_SET_MAX_INCOMING, &most);
  }
  // For example, a maximum of 0 asks for 100 entries, 30 asks for 30, and 500 is cut to 100.
  const std::int64_t wanted = maximumResults_ > 0 ? std::min(maximumResults_, kODMaxResults) : kODMaxResults;
  timeval limit{static_cast<time_t>(kODQueryTimeLimit), 0};
  int msgid = -1;
  // The search is asynchronous: it returns a message id at once. The server is sent the same time
  // limit and the wanted count as a size limit.
  int rc = ldap_search_ext(connection.get(), configuration.baseDN.c_str(), LDAP_SCOPE_SUBTREE, filter_.c_str(),
                           attributes.data(), 0, nullptr, nullptr, &limit, static_cast<int>(wanted), &msgid);
  // Both the client-side timeout and the server's time limit map to kODErrorQueryTimeout; every
  // other code maps to kODErrorQueryFailed.
  auto failed = [&](int code) {
    setError(error, code == LDAP_TIMEOUT || code == LDAP_TIMELIMIT_EXCEEDED ? kODErrorQueryTimeout : kODErrorQueryFailed,
             std::string("search failed: ") + ldap_err2string(code));
    return std::nullopt;
  };
  if (rc != LDAP_SUCCESS) return failed(rc);

  std::vector<ODRecord> records;
  // This deadline covers reading the whole result, separately from the connect and bind limits set
  // in Connection::open.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kODQueryTimeLimit);
  while (true) {
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ldap_abandon_ext(connection.get(), msgid, nullptr, nullptr);
      return failed(LDAP_TIMEOUT);
    }
    // The remaining time is split into seconds and microseconds; for example, 2.75 seconds becomes
    // {2, 750000}.
    timeval wait{static_cast<time_t>(left), static_cast<suseconds_t>((left - static_cast<time_t>(left)) * 1e6)};
    LDAPMessage* message = nullptr;
    // LDAP_MSG_ONE returns one message per call, so entries are handled one at a time as they
    // arrive.
    const int type = ldap_result(connection.get(), msgid, LDAP_MSG_ONE, &wait, &message);
    // The message is freed on every path, including continue. When nothing arrived, the pointer is
    // null and the deleter is not called.
    std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)> owned(message, ldap_msgfree);
    if (type == 0) continue;  // the wait ran out: the deadline decides
    if (type < 0) {
      // The handle's result code explains the failure; LDAP_SERVER_DOWN stands if it cannot be
      // read.
      int code = LDAP_SERVER_DOWN;
      ldap_get_option(connection.get(), LDAP_OPT_RESULT_CODE, &code);
      return failed(code);
    }
    // The final result ends the loop. A server-side size limit counts as success, and the entries
    // received so far are returned.
    if (type == LDAP_RES_SEARCH_RESULT) {
      int code = LDAP_SUCCESS;
      if (ldap_parse_result(connection.get(), message, &code, nullptr, nullptr, nullptr, nullptr, 0) != LDAP_SUCCESS)
        code = LDAP_DECODING_ERROR;
      if (code != LDAP_SUCCESS && code != LDAP_SIZELIMIT_EXCEEDED) return failed(code);
      break;
    }
    // Search references are skipped rather than followed, in line with the referrals option.
    if (type != LDAP_RES_SEARCH_ENTRY) continue;  // references and intermediate answers
    LDAPMessage* entry = message;
    std::string dn;
    // The DN becomes recordName; it stays empty if libldap cannot produce one.
    if (char* text = ldap_get_dn(connection.get(), entry)) {
      dn = text;
      ldap_memfree(text);
    }
    std::map<std::string, std::vector<NSData>> values;
    BerElement* cursor = nullptr;
    for (char* name = ldap_first_attribute(connection.get(), entry, &cursor); name;
         name = ldap_next_attribute(connection.get(), entry, cursor)) {
      // The slot is created even when every value is dropped, so the attribute still appears with
      // an empty list. Names differing only in case merge into one platform key.
      std::vector<NSData>& slot = values[platformName(name)];
      if (berval** list = ldap_get_values_len(connection.get(), entry, name)) {
        for (berval** v = list; *v; ++v) {
          // Only the oversized value is dropped; the other values of that attribute are kept.
          if ((*v)->bv_len > kODMaxValueBytes) continue;
          const auto* bytes = reinterpret_cast<const std::uint8_t*>((*v)->bv_val);
          slot.emplace_back(bytes, bytes + (*v)->bv_len);
        }
        ldap_value_free_len(list);
      }
      ldap_memfree(name);
    }
    // The second argument 0 leaves the entry's buffer alone, since the message owns it.
    if (cursor) ber_free(cursor, 0);
    records.emplace_back(recordType_, std::move(dn), std::move(values));
    // The wanted count is also enforced on the client side, and the rest of the search is
    // abandoned.
    if (static_cast<std::int64_t>(records.size()) >= wanted) {
      ldap_abandon_ext(connection.get(), msgid, nullptr, nullptr);
      break;
    }
  }
  return records;
}
