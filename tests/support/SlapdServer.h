#pragma once
// A real OpenLDAP server (slapd) on 127.0.0.1 for tests: a throw-away configuration and
// database in a private temporary directory, loaded with the given people, running from
// construction to destruction. People are inetOrgPerson entries under ou=people of
// kBaseDN, with their photos in jpegPhoto and thumbnailPhoto (an attribute of Active
// Directory that the fixture's schema adds).
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/NSData.h"

class SlapdServer {
 public:
  static constexpr const char* kBaseDN = "dc=example,dc=com";
  static constexpr const char* kAdminDN = "cn=admin,dc=example,dc=com";
  static constexpr const char* kAdminPassword = "s3cret-Bind-Pa55";

  struct Person {
    std::string uid;
    std::vector<std::string> mails;
    std::optional<NSData> jpegPhoto;
    std::optional<NSData> thumbnailPhoto;
  };
  struct Options {
    bool anonymousRead = true;  // otherwise only a bound user reads
    // Extra LDIF appended to the database (entries under kBaseDN).
    std::string extraLDIF;
    // slapd writes every operation (with search filters) to its log.
    bool logOperations = false;
    // Also listen with TLS (ldaps:// on tlsPort(), StartTLS on port()) with a certificate for
    // 127.0.0.1 made for the run; caCertificatePath() is what a client must trust.
    bool tls = false;
  };

  SlapdServer(const std::vector<Person>& people, Options options);
  explicit SlapdServer(const std::vector<Person>& people) : SlapdServer(people, Options{}) {}
  ~SlapdServer();
  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  // Whether slapd started and accepts connections; otherwise why not.
  bool running() const { return pid_ > 0 && error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  std::string caCertificatePath() const { return dir_ + "/cert.pem"; }
  // "ldap://127.0.0.1:<port>"
  std::string url() const;
  // What slapd wrote so far.
  std::string log() const;

  // An unused TCP port on 127.0.0.1 at the moment of the call.
  static int freePort();

 private:
  std::string dir_;
  std::string error_;
  pid_t pid_ = -1;
  int port_ = -1;
  int tlsPort_ = -1;
};

// A TCP listener on 127.0.0.1 that accepts connections and never answers: a directory that
// hangs. Accepted connections stay open until destruction.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};
