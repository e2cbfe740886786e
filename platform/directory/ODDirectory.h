#pragma once
// The directory service: sessions, nodes, record queries and records in the platform's
// manner, answered by an LDAP server through OpenLDAP's libldap.
//
// The contacts search node (kODNodeTypeContacts) is the directory its session was configured
// with (ODConfiguration; the default session has none). A password is sent only encrypted
// (ldaps:// or StartTLS) unless the configuration allows a plain bind.
// TLS peers are verified (libldap's defaults and ldap.conf name the trusted authorities).
// Every query connects, binds, searches once and disconnects; each step is bounded by
// kODQueryTimeLimit, referrals are never followed, and attribute values larger than
// kODMaxValueBytes are dropped.
//
// Record types and attributes keep the platform's names; they map onto LDAP as
//   People -> (objectClass=person); EMailAddress -> mail; JPEGPhoto -> jpegPhoto;
//   RecordName -> uid; FullName -> cn; FirstName -> givenName; LastName -> sn;
//   "dsAttrTypeNative:<name>" -> <name>; StandardOnly / AllAttributes -> every user attribute.
// Query values are escaped as RFC 4515 requires, so a value can never change the filter.
//
// Threads: sessions, nodes and queries may be used from any thread; each query run has its
// own connection.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/NSData.h"
#include "foundation/NSURLConnection.h"  // NSError

using ODNodeType = std::uint32_t;
enum : ODNodeType {
  kODNodeTypeLocalNodes = 0x2200,
  kODNodeTypeAuthentication = 0x2201,
  kODNodeTypeConfigure = 0x2202,
  kODNodeTypeContacts = 0x2204,
  kODNodeTypeNetwork = 0x2205,
};

using ODMatchType = std::uint32_t;
enum : ODMatchType {
  kODMatchAny = 0x0001,
  kODMatchEqualTo = 0x2001,
  kODMatchBeginsWith = 0x2002,
  kODMatchEndsWith = 0x2003,
  kODMatchContains = 0x2004,
  kODMatchInsensitiveEqualTo = 0x2101,
  kODMatchInsensitiveBeginsWith = 0x2102,
  kODMatchInsensitiveEndsWith = 0x2103,
  kODMatchInsensitiveContains = 0x2104,
};

inline const std::string kODRecordTypePeople = "dsRecTypeStandard:People";
inline const std::string kODAttributeTypeEMailAddress = "dsAttrTypeStandard:EMailAddress";
inline const std::string kODAttributeTypeJPEGPhoto = "dsAttrTypeStandard:JPEGPhoto";
inline const std::string kODAttributeTypeRecordName = "dsAttrTypeStandard:RecordName";
inline const std::string kODAttributeTypeFullName = "dsAttrTypeStandard:RealName";
inline const std::string kODAttributeTypeFirstName = "dsAttrTypeStandard:FirstName";
inline const std::string kODAttributeTypeLastName = "dsAttrTypeStandard:LastName";
inline const std::string kODAttributeTypeStandardOnly = "dsAttributesStandardAll";
inline const std::string kODAttributeTypeAllAttributes = "dsAttributesAll";
inline const std::string kODAttributeTypeNativePrefix = "dsAttrTypeNative:";

inline constexpr const char* kODErrorDomain = "com.apple.OpenDirectory";
// Error codes (NSError.code).
enum : long {
  kODErrorNodeUnknownType = 2002,
  kODErrorNodeConnectionFailed = 2100,
  kODErrorNodeNotConfigured = 2101,
  kODErrorCredentialsInvalid = 5000,
  kODErrorQueryInvalidMatchType = 3100,
  kODErrorQueryUnsupportedMatchType = 3101,
  kODErrorQueryTimeout = 3102,
  kODErrorRecordTypeDisabled = 4100,
  kODErrorQueryFailed = 3000,
};

// A bind with a password was refused before anything was sent: the connection is not encrypted.
inline constexpr long kODErrorCredentialsNotEncrypted = 5001;

struct ODConfiguration {
  std::string url;           // ldap://host[:port] or ldaps://host[:port]; empty: no directory
  std::string baseDN;        // where searches start (subtree)
  std::string bindDN;        // empty: anonymous; otherwise a simple bind with
  std::string bindPassword;  // the password (never logged, never part of an error text)
  bool startTLS = false;     // upgrade an ldap:// connection with StartTLS before binding
  bool allowPlainBind = false;  // send a password over an unencrypted connection anyway
};

inline constexpr double kODQueryTimeLimit = 5.0;                 // seconds, per step
inline constexpr std::size_t kODMaxValueBytes = 4 * 1024 * 1024;  // per attribute value
// A reply message (one entry with all its values) larger than this is not read: a directory
// that sends more fails the query. One value at the cap and the entry's other attributes fit.
inline constexpr std::size_t kODMaxMessageBytes = kODMaxValueBytes + 256 * 1024;
// Entries read for a query that asks for any number (0), and at most for any other.
inline constexpr std::int64_t kODMaxResults = 100;

class ODSession {
 public:
  // The session whose directory is the one the program configured with
  // setDefaultConfiguration, asked at every query; without one its queries fail with
  // kODErrorNodeNotConfigured.
  static std::shared_ptr<ODSession> defaultSession();
  static void setDefaultConfiguration(std::function<ODConfiguration()> configuration);
  // A session whose contacts node is the directory `configuration` names.
  static std::shared_ptr<ODSession> sessionWithConfiguration(ODConfiguration configuration);
  explicit ODSession(std::function<ODConfiguration()> configuration) : configuration_(std::move(configuration)) {}
  // The names of the nodes this session offers.
  std::vector<std::string> nodeNamesAndReturnError(NSError* error = nullptr) const;
  // The directory this session stands for now.
  ODConfiguration configuration() const;

 private:
  std::function<ODConfiguration()> configuration_;
};

class ODNode {
 public:
  // The node of `type` on `session`; only the contacts search node exists (others: nullptr
  // and kODErrorNodeUnknownType).
  static std::shared_ptr<ODNode> nodeWithSession(const std::shared_ptr<ODSession>& session, ODNodeType type,
                                                 NSError* error = nullptr);
  ODNodeType type() const { return type_; }
  std::string nodeName() const;
  const std::shared_ptr<ODSession>& session() const { return session_; }

  ODNode(ODNodeType type, std::shared_ptr<ODSession> session) : type_(type), session_(std::move(session)) {}

 private:
  ODNodeType type_;
  std::shared_ptr<ODSession> session_;
};

class ODRecord {
 public:
  ODRecord(std::string recordType, std::string recordName, std::map<std::string, std::vector<NSData>> values)
      : recordType_(std::move(recordType)), recordName_(std::move(recordName)), values_(std::move(values)) {}
  const std::string& recordType() const { return recordType_; }
  // The entry's distinguished name.
  const std::string& recordName() const { return recordName_; }
  // The values of an attribute (by its platform name, as asked for), in the server's order;
  // empty when the record has none.
  std::vector<NSData> valuesForAttribute(const std::string& attribute, NSError* error = nullptr) const;
  const std::map<std::string, std::vector<NSData>>& allValues() const { return values_; }

 private:
  std::string recordType_, recordName_;
  std::map<std::string, std::vector<NSData>> values_;
};

class ODQuery {
 public:
  // nullptr (and the error) when the node is absent, a record type or the match type is not
  // known, or no value is given for a match type that needs one.
  static std::shared_ptr<ODQuery> queryWithNode(const std::shared_ptr<ODNode>& node,
                                                const std::vector<std::string>& recordTypes,
                                                const std::string& attribute, ODMatchType matchType,
                                                const std::vector<std::string>& queryValues,
                                                const std::vector<std::string>& returnAttributes,
                                                std::int64_t maximumResults, NSError* error = nullptr);

  // Runs the query now (blocking, bounded by kODQueryTimeLimit per step). nullopt and the
  // error when the directory is not configured or cannot be reached, bound or searched.
  // A search that hit the maximum number of results answers what it got.
  std::optional<std::vector<ODRecord>> resultsAllowingPartial(bool allowPartial, NSError* error = nullptr) const;

  // The LDAP search filter the query sends.
  const std::string& filter() const { return filter_; }

 private:
  ODQuery() = default;
  std::shared_ptr<ODNode> node_;
  std::string recordType_;
  std::string filter_;
  std::vector<std::string> returnAttributes_;
  std::int64_t maximumResults_ = 0;
};

// `value` escaped for an LDAP filter (RFC 4515): "*", "(", ")", "\" and NUL become \2A, \28,
// \29, \5C, \00.
std::string ODEscapeFilterValue(const std::string& value);
