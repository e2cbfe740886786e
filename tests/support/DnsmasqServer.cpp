#include "DnsmasqServer.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "ChildProcess.h"
#include "LocalPorts.h"
#include "foundation/NSFileManager.h"

namespace {

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

// A character string as dnsmasq reads it in a configuration line: quoted, with its escapes.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string lastLabel(const std::string& name) {
  std::string trimmed = name;
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.pop_back();
  const auto dot = trimmed.rfind('.');
  return dot == std::string::npos ? trimmed : trimmed.substr(dot + 1);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

DnsmasqServer::DnsmasqServer(const Records& records) {
  if (access(kDnsmasq, X_OK) != 0) {
    error_ = "dnsmasq is not installed (scripts/setup installs it)";
    return;
  }
  dir_ = NSFileManager::defaultManager().createPrivateTemporaryDirectory("mrv-dnsmasq");
  if (dir_.empty()) {
    error_ = "no temporary directory";
    return;
  }
  std::ostringstream conf;
  conf << "no-resolv\nno-hosts\nno-poll\nbind-interfaces\nlisten-address=127.0.0.1\nlog-queries\n"
       << "log-facility=" << dir_ << "/dnsmasq.log\n";
  // Names in these top-level domains that no record names are answered "no such name" here.
  std::set<std::string> domains;
  for (const SRV& s : records.srv) {
    conf << "srv-host=" << s.name << "," << s.target << "," << s.port << "," << s.priority << "," << s.weight << "\n";
    domains.insert(lastLabel(s.name));
  }
  for (const TXT& t : records.txt) {
    conf << "txt-record=" << t.name;
    for (const std::string& s : t.strings) conf << "," << quoted(s);
    conf << "\n";
    domains.insert(lastLabel(t.name));
  }
  for (const Address& a : records.addresses) {
    conf << "host-record=" << a.name << "," << a.address << "\n";
    domains.insert(lastLabel(a.name));
  }
  domains.insert("test");
  for (const std::string& d : domains) conf << "local=/" << d << "/\n";
  {
    std::ofstream out(dir_ + "/dnsmasq.conf");
    out << conf.str();
    if (!out) {
      error_ = "could not write the configuration";
      return;
    }
  }
  const std::string log = dir_ + "/dnsmasq.out";
  // A port picked now may be taken by the time dnsmasq binds it: try a few.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = freeLocalPort();
    const std::string portOption = "--port=" + std::to_string(port_);
    const std::string confOption = "--conf-file=" + dir_ + "/dnsmasq.conf";
    const std::string pidOption = "--pid-file=" + dir_ + "/dnsmasq.pid";
    // Run as the test's own user: dnsmasq started as root would otherwise become "nobody".
    const passwd* me = getpwuid(getuid());
    const std::string userOption = std::string("--user=") + (me ? me->pw_name : "root");
    // In the foreground, so the test owns the process; nothing written to shared places.
    // dnsmasq answers over TCP as well as UDP once it is ready; it exits when it cannot listen.
    pid_ = startChildServer({kDnsmasq, "--keep-in-foreground", pidOption, userOption, confOption, portOption}, log,
                            [this] { return acceptsOnLoopback(port_); }, 10);
  }
  if (pid_ < 0) error_ = "dnsmasq did not start: " + readAll(log);
}

DnsmasqServer::~DnsmasqServer() {
  stopChild(pid_, 5);
  if (!dir_.empty()) NSFileManager::defaultManager().removeItemAtPath(dir_);
}

std::string DnsmasqServer::servers() const { return "127.0.0.1:" + std::to_string(port_); }

std::string DnsmasqServer::log() const { return dir_.empty() ? std::string() : readAll(dir_ + "/dnsmasq.log"); }
