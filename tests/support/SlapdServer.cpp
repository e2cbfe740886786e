/*
 * Builds and runs a throw-away slapd for one test. The constructor checks that slapd and slapadd
 * are installed, makes a private temporary directory, and writes the extra schema, slapd.conf and
 * an LDIF of the given people into it. It makes a certificate with openssl when TLS is asked for,
 * loads the LDIF with slapadd, and then starts slapd on a freshly picked port, retrying a few
 * times. Each failure sets error_ and returns early, which leaves pid_ at -1. The destructor stops
 * the child and removes the directory. SilentListener is a loopback socket that listens but never
 * accepts.
 */
#include "SlapdServer.h"

#include "ChildProcess.h"
#include "LocalPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "foundation/NSFileManager.h"
#include "util/NSData+VLAdditions.h"

namespace {

// Only slapd and slapadd are checked with access(); a missing schema or module directory shows up
// later as a slapadd failure with its log.
constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kSlapadd = "/usr/sbin/slapadd";
constexpr const char* kSchemaDir = "/etc/ldap/schema";
constexpr const char* kModuleDir = "/usr/lib/ldap";

// thumbnailPhoto as Active Directory defines it, and a class that lets a person carry it.
constexpr const char* kPhotoSchema =
    "attributetype ( 1.2.840.113556.1.4.7000.102.50 NAME 'thumbnailPhoto'\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )\n"
    "objectclass ( 1.3.6.1.4.1.32473.1.2.1 NAME 'mrvTestPhotoPerson' AUXILIARY\n"
    "  MAY thumbnailPhoto )\n";

// NewBase64Encode hands back a buffer that is freed here; a null result gives an empty string.
std::string base64(const NSData& data) {
  std::size_t length = 0;
  char* text = NewBase64Encode(data.data(), data.size(), false, &length);
  std::string out(text ? text : "", text ? length : 0);
  free(text);
  return out;
}

// The stream's state after the write reports both a file that could not be opened and a failed
// write.
bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  return static_cast<bool>(out);
}

// Runs a program to its end with output into `log`; answers its exit status.
int run(const std::vector<std::string>& args, const std::string& log) {
  // Answers -1 both when the child cannot be spawned and when it ends by a signal, so callers only
  // test for 0.
  pid_t pid = spawnChild(args, log);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened yields an empty string, so error messages still form.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int SlapdServer::freePort() { return freeLocalPort(); }

SlapdServer::SlapdServer(const std::vector<Person>& people, Options options) {
  // Returning here leaves dir_ empty, so the destructor has nothing to remove and running() is
  // false.
  if (access(kSlapd, X_OK) != 0 || access(kSlapadd, X_OK) != 0) {
    error_ = "slapd is not installed (scripts/setup installs it)";
    return;
  }
  dir_ = NSFileManager::defaultManager().createPrivateTemporaryDirectory("mrv-slapd");
  if (dir_.empty()) {
    error_ = "no temporary directory";
    return;
  }
  mkdir((dir_ + "/db").c_str(), 0700);
  // Without anonymous read, userPassword serves only for binding and every other attribute is
  // readable only by bound users.
  const std::string access = options.anonymousRead
                                 ? "access to * by * read\n"
                                 : "access to attrs=userPassword by anonymous auth by * none\n"
                                   "access to * by users read by anonymous auth by * none\n";
  std::ostringstream conf;
  // The photo schema is included from dir_ and written below, before slapadd first reads this
  // configuration; the TLS lines name files the openssl run creates in the same directory.
  conf << "include " << kSchemaDir << "/core.schema\n"
       << "include " << kSchemaDir << "/cosine.schema\n"
       << "include " << kSchemaDir << "/inetorgperson.schema\n"
       << "include " << dir_ << "/photo.schema\n"
       << "pidfile " << dir_ << "/slapd.pid\n"
       << "argsfile " << dir_ << "/slapd.args\n"
       << "modulepath " << kModuleDir << "\n"
       << "moduleload back_mdb\n"
       << "sizelimit 500\n"
       << "database mdb\n"
       << "maxsize 268435456\n"
       << "suffix \"" << kBaseDN << "\"\n"
       << "rootdn \"" << kAdminDN << "\"\n"
       << "rootpw " << kAdminPassword << "\n"
       << (options.tls ? "TLSCertificateFile " + dir_ + "/cert.pem\nTLSCertificateKeyFile " + dir_ + "/key.pem\n"
                       : std::string())
       << "directory " << dir_ << "/db\n"
       << "index objectClass,mail eq\n"
       << access;
  std::ostringstream ldif;
  // The base entry and ou=people come first because slapadd loads entries in order and each parent
  // must already exist.
  ldif << "dn: " << kBaseDN << "\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n\n"
       << "dn: ou=people," << kBaseDN << "\nobjectClass: organizationalUnit\nou: people\n\n";
  for (const Person& p : people) {
    // cn and sn repeat the uid because inetOrgPerson requires both.
    ldif << "dn: uid=" << p.uid << ",ou=people," << kBaseDN << "\n"
         << "objectClass: inetOrgPerson\nobjectClass: mrvTestPhotoPerson\n"
         << "uid: " << p.uid << "\ncn: " << p.uid << "\nsn: " << p.uid << "\n";
    // Values are given base64-encoded ("::"), so any characters and bytes pass without LDIF
    // escaping.
    for (const std::string& mail : p.mails) ldif << "mail:: " << base64(dataFromString(mail)) << "\n";
    if (p.jpegPhoto) ldif << "jpegPhoto:: " << base64(*p.jpegPhoto) << "\n";
    if (p.thumbnailPhoto) ldif << "thumbnailPhoto:: " << base64(*p.thumbnailPhoto) << "\n";
    ldif << "\n";
  }
  // Appended verbatim after the people; each person ends with a blank line, so the extra text
  // starts a new entry.
  ldif << options.extraLDIF;
  // openssl, slapadd and slapd all share this log, which error messages quote in full.
  const std::string log = dir_ + "/slapd.log";
  if (!writeFile(dir_ + "/photo.schema", kPhotoSchema) || !writeFile(dir_ + "/slapd.conf", conf.str()) ||
      !writeFile(dir_ + "/people.ldif", ldif.str())) {
    error_ = "could not write the configuration";
    return;
  }
  if (options.tls &&
      run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_ + "/key.pem", "-out",
           dir_ + "/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
          log) != 0) {
    error_ = "could not make a certificate: " + readAll(log);
    return;
  }
  // slapadd fills the database directly, before slapd runs, so the people are present from the
  // first connection.
  if (run({kSlapadd, "-q", "-f", dir_ + "/slapd.conf", "-l", dir_ + "/people.ldif"}, log) != 0) {
    error_ = "slapadd failed: " + readAll(log);
    return;
  }

  // A port picked now may be taken by the time slapd binds it: try a few.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = freePort();
    std::string listen = url();
    if (options.tls) {
      tlsPort_ = freePort();
      listen += " ldaps://127.0.0.1:" + std::to_string(tlsPort_);
    }
    // -d keeps slapd in the foreground, so the pid is the server itself; 256 turns on its log of
    // operations.
    std::vector<std::string> args = {kSlapd, "-d", options.logOperations ? "256" : "0", "-f", dir_ + "/slapd.conf", "-h", listen};
    // slapd accepts connections once it is ready; it exits when it cannot listen.
    pid_ = startChildServer(args, log, [&] {
      // With TLS the server counts as ready only when both the plain and the ldaps port accept
      // connections.
      return acceptsOnLoopback(port_) && (!options.tls || acceptsOnLoopback(tlsPort_));
    }, 15);
  }
  // Reached with pid_ still negative only after all five attempts failed.
  if (pid_ < 0) error_ = "slapd did not start: " + readAll(log);
}

SlapdServer::~SlapdServer() {
  // Stopping the server comes before removing its directory, where it writes its database and log.
  stopChild(pid_, 10);
  if (!dir_.empty()) NSFileManager::defaultManager().removeItemAtPath(dir_);
}

// Empty when the constructor returned before creating the directory.
std::string SlapdServer::log() const { return dir_.empty() ? std::string() : readAll(dir_ + "/slapd.log"); }

std::string SlapdServer::url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }

// Binding to port 0 lets the kernel pick a free one, which getsockname reads back; any failed step
// leaves port_ at -1. accept() is never called: the kernel completes connections into the backlog
// of 16, so clients connect and then hear nothing.
SilentListener::SilentListener() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 16) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) close(fd_);
}
