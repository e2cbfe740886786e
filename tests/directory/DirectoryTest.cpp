// The directory stand-in against a real slapd on 127.0.0.1: people queries, filter escaping,
// binds, and directories that misbehave.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include <ldap.h>

#include "SlapdServer.h"
#include "TestEnvironment.h"
#include "directory/ODDirectory.h"
#include "foundation/NSUserDefaults.h"

namespace {

// Reads the image whole in binary mode; the iterator pair copies bytes until end of stream, so a
// file that cannot be opened gives empty data, not an exception.
NSData fixture(const std::string& name) {
  std::ifstream in(std::string(MRV_SOURCE_DIR) + "/tests/fixtures/images/" + name, std::ios::binary);
  return NSData(std::istreambuf_iterator<char>(in), {});
}

class DirectoryTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so every test shares one server and one set of photos; the photos are
  // loaded first because the people below are built from them.
  static void SetUpTestSuite() {
    jpeg_ = new NSData(fixture("bands.jpg"));
    png_ = new NSData(fixture("pattern.png"));
    // Fields are name, mail values, JPEG photo and thumbnail. For "big" the two photos together
    // are (cap/2 + 1) + cap/2 = cap + 1 bytes, so the reply is over kODMaxMessageBytes before any
    // other field counts. "star" and "paren" hold filter metacharacters as plain mail values.
    std::vector<SlapdServer::Person> people = {
        {"ada", {"ada@example.com", "a.lovelace@example.com"}, *jpeg_, *png_},
        {"bob", {"bob@example.com"}, std::nullopt, *png_},
        {"star", {"*@example.com"}, *jpeg_, std::nullopt},
        {"paren", {"x)(uid=ada@example.com"}, std::nullopt, std::nullopt},
        // Each value under the per-value cap, the entry over the message cap.
        {"big", {"big@hostile.test"}, NSData(kODMaxMessageBytes / 2 + 1, 0xFF), NSData(kODMaxMessageBytes / 2, 0xD8)},
    };
    // A server that fails to start is not reported here: SetUp asserts running() before each test
    // and prints error().
    server_ = new SlapdServer(people);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete jpeg_;
    delete png_;
  }
  // Each test starts against the live server with empty bind fields, because configure rebuilds
  // the whole configuration.
  void SetUp() override {
    ASSERT_TRUE(server_->running()) << server_->error();
    configure(server_->url(), "", "");
  }
  static void configure(const std::string& url, const std::string& bindDN, const std::string& password) {
    // Resetting to a fresh ODConfiguration first puts flags such as startTLS and allowPlainBind
    // back to their defaults, so a case that set one cannot leak into the next test.
    config_ = ODConfiguration{};
    config_.url = url;
    config_.baseDN = SlapdServer::kBaseDN;
    config_.bindDN = bindDN;
    config_.bindPassword = password;
  }
  // A new session and contacts node are built from config_ on each call, so the query reflects
  // config_ as it is now. It asks for people by e-mail and requests only the JPEG photo and the
  // native thumbnailPhoto attribute, returning at most `maximum` records.
  static std::shared_ptr<ODQuery> peopleWithMail(const std::string& value, ODMatchType match = kODMatchEqualTo,
                                                 std::int64_t maximum = 1) {
    auto node = ODNode::nodeWithSession(ODSession::sessionWithConfiguration(config_), kODNodeTypeContacts);
    return ODQuery::queryWithNode(node, {kODRecordTypePeople}, kODAttributeTypeEMailAddress, match, {value},
                                  {kODAttributeTypeJPEGPhoto, "dsAttrTypeNative:thumbnailPhoto"}, maximum);
  }

  ScopedTempHome home_;
  // config_ is static because configure and peopleWithMail are static; each test rewrites it in
  // SetUp.
  static ODConfiguration config_;
  static SlapdServer* server_;
  static NSData* jpeg_;
  static NSData* png_;
};
// Definitions for the static members; the pointers stay null until SetUpTestSuite runs.
ODConfiguration DirectoryTest::config_;
SlapdServer* DirectoryTest::server_ = nullptr;
NSData* DirectoryTest::jpeg_ = nullptr;
NSData* DirectoryTest::png_ = nullptr;

TEST_F(DirectoryTest, APeopleQueryByMailAnswersThePersonWithBothPhotos) {
  auto query = peopleWithMail("a.lovelace@example.com");
  ASSERT_TRUE(query);
  // The filter ANDs objectClass=person with the mail equality; the record name checked below is
  // the entry's DN.
  EXPECT_EQ(query->filter(), "(&(objectClass=person)(mail=a.lovelace@example.com))");
  NSError error;
  auto records = query->resultsAllowingPartial(false, &error);
  ASSERT_TRUE(records) << error.localizedDescription;
  ASSERT_EQ(records->size(), 1u);
  const ODRecord& ada = (*records)[0];
  EXPECT_EQ(ada.recordName(), "uid=ada,ou=people,dc=example,dc=com");
  // An exact byte comparison with the fixture shows binary values come back unaltered.
  EXPECT_EQ(ada.valuesForAttribute(kODAttributeTypeJPEGPhoto), std::vector<NSData>{*jpeg_});
  EXPECT_EQ(ada.valuesForAttribute("dsAttrTypeNative:thumbnailPhoto"), std::vector<NSData>{*png_});
  // Only what was asked for comes back.
  EXPECT_TRUE(ada.valuesForAttribute(kODAttributeTypeEMailAddress).empty());

  // Mail matching is the directory's: ignoring case.
  auto upper = peopleWithMail("BOB@Example.COM")->resultsAllowingPartial(false);
  ASSERT_TRUE(upper);
  ASSERT_EQ(upper->size(), 1u);
  // bob was given no JPEG photo, so that attribute has no values on his record.
  EXPECT_TRUE((*upper)[0].valuesForAttribute(kODAttributeTypeJPEGPhoto).empty());

  // No match is an empty vector, not a failure.
  auto nobody = peopleWithMail("nobody@example.com")->resultsAllowingPartial(false);
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->empty());
}

TEST_F(DirectoryTest, AValueCanNeverChangeTheFilter) {
  struct Case {
    std::string value;
    std::string filter;
    std::optional<std::vector<std::string>> found;  // none: up to the server's matching rule
  };
  for (const Case& c : std::vector<Case>{
           {"*", "(&(objectClass=person)(mail=\\2A))", std::vector<std::string>{}},
           {"*@example.com", "(&(objectClass=person)(mail=\\2A@example.com))", std::vector<std::string>{"uid=star,ou=people,dc=example,dc=com"}},
           {"x)(uid=ada@example.com", "(&(objectClass=person)(mail=x\\29\\28uid=ada@example.com))",
            std::vector<std::string>{"uid=paren,ou=people,dc=example,dc=com"}},
           {"ada@example.com)(|(mail=*", "(&(objectClass=person)(mail=ada@example.com\\29\\28|\\28mail=\\2A))", std::vector<std::string>{}},
           {std::string("ada@example.com\0x", 17), "(&(objectClass=person)(mail=ada@example.com\\00x))", std::nullopt},
           {"back\\slash", "(&(objectClass=person)(mail=back\\5Cslash))", std::vector<std::string>{}},
       }) {
    SCOPED_TRACE(c.filter);
    // A maximum of 10 means a filter that widened the search would show up as extra records.
    auto query = peopleWithMail(c.value, kODMatchEqualTo, 10);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->filter(), c.filter);
    auto records = query->resultsAllowingPartial(false);
    ASSERT_TRUE(records);
    std::vector<std::string> found;
    // recordName is the DN, so the found list can be compared with whole DNs.
    for (const ODRecord& r : *records) found.push_back(r.recordName());
    if (c.found) {
      EXPECT_EQ(found, *c.found);
    }
  }
}

TEST_F(DirectoryTest, ContainsMatchesAndTheResultCountIsBounded) {
  // With kODMatchInsensitiveContains the value is wrapped in unescaped stars to form a substring
  // filter.
  auto query = peopleWithMail("example.com", kODMatchInsensitiveContains, 1);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->filter(), "(&(objectClass=person)(mail=*example.com*))");
  auto one = query->resultsAllowingPartial(false);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  // Maximum 0 means no limit: ada, bob, star and paren have example.com addresses, but big's is at
  // hostile.test, hence 4.
  auto all = peopleWithMail("example.com", kODMatchInsensitiveContains, 0)->resultsAllowingPartial(false);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
}

// libldap reads a whole message before any value is looked at: one larger than a value and a
// margin is refused as it arrives, and the directory stays usable.
TEST_F(DirectoryTest, AReplyLargerThanOneValueAndAMarginIsNotRead) {
  NSError error;
  // The "big" entry's reply is over the message cap, so the query fails with kODErrorQueryFailed
  // instead of returning a record.
  EXPECT_FALSE(peopleWithMail("big@hostile.test")->resultsAllowingPartial(false, &error));
  EXPECT_EQ(error.code, kODErrorQueryFailed);
  // The next query, through a new session, still finds ada.
  auto ada = peopleWithMail("ada@example.com")->resultsAllowingPartial(false);
  ASSERT_TRUE(ada);
  EXPECT_EQ(ada->size(), 1u);
}

TEST_F(DirectoryTest, OnlyTheContactsNodeExistsAndBadQueriesAreRefused) {
  NSError error;
  // Only the contacts node type can be made; a network node fails with kODErrorNodeUnknownType.
  EXPECT_FALSE(ODNode::nodeWithSession(ODSession::defaultSession(), kODNodeTypeNetwork, &error));
  EXPECT_EQ(error.code, kODErrorNodeUnknownType);
  auto node = ODNode::nodeWithSession(ODSession::defaultSession(), kODNodeTypeContacts);
  ASSERT_TRUE(node);
  // Each bad input is refused when the query is built, not when results are asked for: a null
  // node, a non-people record type, an unknown match type, and an unknown attribute.
  EXPECT_FALSE(ODQuery::queryWithNode(nullptr, {kODRecordTypePeople}, kODAttributeTypeEMailAddress, kODMatchEqualTo,
                                      {"a"}, {}, 1));
  EXPECT_FALSE(ODQuery::queryWithNode(node, {"dsRecTypeStandard:Groups"}, kODAttributeTypeEMailAddress,
                                      kODMatchEqualTo, {"a"}, {}, 1));
  EXPECT_FALSE(ODQuery::queryWithNode(node, {kODRecordTypePeople}, kODAttributeTypeEMailAddress, 0x9999, {"a"}, {}, 1));
  EXPECT_FALSE(ODQuery::queryWithNode(node, {kODRecordTypePeople}, "dsAttrTypeStandard:Nothing", kODMatchEqualTo,
                                      {"a"}, {}, 1));
  // The default session lists node names even though it has no directory configured.
  EXPECT_FALSE(ODSession::defaultSession()->nodeNamesAndReturnError().empty());
  // The default session names no directory: its queries say so.
  auto unconfigured = ODQuery::queryWithNode(node, {kODRecordTypePeople}, kODAttributeTypeEMailAddress,
                                             kODMatchEqualTo, {"ada@example.com"}, {}, 1);
  // Building the query succeeds; the missing directory is only reported by resultsAllowingPartial.
  ASSERT_TRUE(unconfigured);
  EXPECT_FALSE(unconfigured->resultsAllowingPartial(false, &error));
  EXPECT_EQ(error.code, kODErrorNodeNotConfigured);
}

TEST_F(DirectoryTest, DirectoriesThatCannotBeUsedEndTheQueryWithAnErrorInTime) {
  // hanging supplies the port for the case that never answers.
  SilentListener hanging;
  struct Case {
    const char* name;
    std::string url;
    bool startTLS;
    long code;
  };
  // The first two cases have no usable ldap URL and fail as not configured. The others reach a
  // port and fail to connect: nothing is listening, no reply comes, the server refuses StartTLS,
  // or a TLS handshake is tried on the plain port.
  for (const Case& c : {
           Case{"not configured", "", false, kODErrorNodeNotConfigured},
           Case{"not an ldap url", "http://127.0.0.1:1/", false, kODErrorNodeNotConfigured},
           Case{"nobody listening", "ldap://127.0.0.1:" + std::to_string(SlapdServer::freePort()), false,
                kODErrorNodeConnectionFailed},
           Case{"a server that never answers", "ldap://127.0.0.1:" + std::to_string(hanging.port()), false,
                kODErrorNodeConnectionFailed},
           Case{"StartTLS on a server without TLS", server_->url(), true, kODErrorNodeConnectionFailed},
           Case{"ldaps on a plain port", "ldaps://127.0.0.1:" + std::to_string(server_->port()), false,
                kODErrorNodeConnectionFailed},
       }) {
    SCOPED_TRACE(c.name);
    // configure resets startTLS, so each case's flag must be set after it.
    configure(c.url, "", "");
    config_.startTLS = c.startTLS;
    const auto start = std::chrono::steady_clock::now();
    NSError error;
    EXPECT_FALSE(peopleWithMail("ada@example.com")->resultsAllowingPartial(false, &error));
    EXPECT_EQ(error.code, c.code) << error.localizedDescription;
    // Every failure, the silent server included, must come back within 12 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
  }
}

// Like peopleWithMail, but for an explicit configuration: always ada's equality query with one
// requested attribute and at most one record.
std::shared_ptr<ODQuery> adaIn(const ODConfiguration& directory, const std::string& attribute) {
  auto node = ODNode::nodeWithSession(ODSession::sessionWithConfiguration(directory), kODNodeTypeContacts);
  return ODQuery::queryWithNode(node, {kODRecordTypePeople}, kODAttributeTypeEMailAddress, kODMatchEqualTo,
                                {"ada@example.com"}, {attribute}, 1);
}

// This server refuses anonymous reads and logs operations, so its log shows whether a BIND with
// the admin DN ever reached it.
TEST(DirectoryBindTest, ADirectoryThatNeedsABindAnswersOnlyWithTheRightPassword) {
  ScopedTempHome home;
  SlapdServer::Options options;
  options.anonymousRead = false;
  options.logOperations = true;
  SlapdServer server({{"ada", {"ada@example.com"}, std::nullopt, std::nullopt}}, options);
  ASSERT_TRUE(server.running()) << server.error();
  ODConfiguration directory;
  directory.url = server.url();
  directory.baseDN = SlapdServer::kBaseDN;

  // Anonymous: nobody is seen (the server hides the base itself).
  auto anonymous = adaIn(directory, kODAttributeTypeStandardOnly)->resultsAllowingPartial(false);
  // Either a failed query or an empty result is accepted here.
  EXPECT_TRUE(!anonymous || anonymous->empty());

  // A password over plain LDAP is not sent unless that is allowed.
  directory.bindDN = SlapdServer::kAdminDN;
  directory.bindPassword = SlapdServer::kAdminPassword;
  NSError error;
  // Without allowPlainBind the query fails with kODErrorCredentialsNotEncrypted. The log has no
  // admin BIND, so the password was held back before it reached the server.
  EXPECT_FALSE(adaIn(directory, kODAttributeTypeStandardOnly)->resultsAllowingPartial(false, &error));
  EXPECT_EQ(error.code, kODErrorCredentialsNotEncrypted);
  EXPECT_EQ(server.log().find(std::string("BIND dn=\"") + SlapdServer::kAdminDN), std::string::npos);
  // allowPlainBind stays on for the remaining steps.
  directory.allowPlainBind = true;

  directory.bindPassword = "wrong";
  EXPECT_FALSE(adaIn(directory, kODAttributeTypeStandardOnly)->resultsAllowingPartial(false, &error));
  EXPECT_EQ(error.code, kODErrorCredentialsInvalid);
  // The error text must not echo the password that was tried.
  EXPECT_EQ(error.localizedDescription.find("wrong"), std::string::npos);

  directory.bindPassword = SlapdServer::kAdminPassword;
  auto bound = adaIn(directory, kODAttributeTypeStandardOnly)->resultsAllowingPartial(false, &error);
  ASSERT_TRUE(bound) << error.localizedDescription;
  ASSERT_EQ(bound->size(), 1u);
  // (The log does show binds once they are sent.)
  EXPECT_NE(server.log().find(std::string("BIND dn=\"") + SlapdServer::kAdminDN), std::string::npos);
  // Standard attributes come back under the platform's names.
  EXPECT_EQ(bound->at(0).valuesForAttribute(kODAttributeTypeEMailAddress),
            std::vector<NSData>{dataFromString("ada@example.com")});
}

}  // namespace

namespace {

// TLS: ldaps:// and StartTLS reach the directory when its certificate is trusted, and fail
// when it is not (the peer is verified).
TEST(DirectoryTLSTest, LdapsAndStartTLSVerifyThePeer) {
  // This server also listens for TLS, using a certificate that libldap does not trust at first.
  ScopedTempHome home;
  SlapdServer::Options options;
  options.tls = true;
  SlapdServer server({{"ada", {"ada@example.com"}, std::nullopt, std::nullopt}}, options);
  ASSERT_TRUE(server.running()) << server.error();
  // A password goes over either without further permission.
  ODConfiguration directory;
  directory.baseDN = SlapdServer::kBaseDN;
  directory.bindDN = SlapdServer::kAdminDN;
  directory.bindPassword = SlapdServer::kAdminPassword;
  struct Case {
    const char* name;
    std::string url;
    bool startTLS;
  };
  // The two routes share one server: StartTLS on the plain URL, and ldaps on the TLS port.
  const std::vector<Case> cases = {
      {"StartTLS", server.url(), true},
      {"ldaps", "ldaps://127.0.0.1:" + std::to_string(server.tlsPort()), false},
  };
  // Not trusted yet: the certificate is the run's own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    directory.url = c.url;
    directory.startTLS = c.startTLS;
    NSError error;
    EXPECT_FALSE(adaIn(directory, kODAttributeTypeRecordName)->resultsAllowingPartial(false, &error));
    // Before the CA is trusted, both routes fail with kODErrorNodeConnectionFailed rather than
    // connecting unverified.
    EXPECT_EQ(error.code, kODErrorNodeConnectionFailed);
  }
  // Trusted (as ldap.conf's TLS_CACERT would make it; the shared TLS context is made anew
  // with it): found.
  const std::string ca = server.caCertificatePath();
  // A null handle sets libldap's global option. LDAP_OPT_X_TLS_NEWCTX then rebuilds the shared TLS
  // context so the new CA file takes effect; client = 0 asks for a client context.
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str()), LDAP_OPT_SUCCESS);
  int client = 0;
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &client), LDAP_OPT_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    directory.url = c.url;
    directory.startTLS = c.startTLS;
    NSError error;
    auto records = adaIn(directory, kODAttributeTypeRecordName)->resultsAllowingPartial(false, &error);
    ASSERT_TRUE(records) << error.localizedDescription;
    EXPECT_EQ(records->size(), 1u);
  }
  // The CA file is cleared and the context rebuilt again, so later code in the process is back to
  // the untrusted default.
  ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, nullptr);
  ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &client);
}

}  // namespace
