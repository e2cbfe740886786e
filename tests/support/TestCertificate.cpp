#include "TestCertificate.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/NSFileManager.h"

TestCertificate::TestCertificate(const std::vector<std::string>& hostNames) {
  dir_ = NSFileManager::defaultManager().createPrivateTemporaryDirectory("mrv-cert");
  if (dir_.empty()) {
    error_ = "no temporary directory";
    return;
  }
  std::string names = "subjectAltName=IP:127.0.0.1";
  for (const std::string& name : hostNames) names += ",DNS:" + name;
  const std::string cert = certificatePath(), key = keyPath(), log = dir_ + "/openssl.log";
  // An elliptic-curve key: made in milliseconds, where RSA takes a noticeable while.
  const std::vector<std::string> args = {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                                         "-days", "2", "-subj", "/CN=Mirovia test", "-addext", names};
  pid_t pid = fork();
  if (pid == 0) {
    // Descriptors, not stdio: a stream reopened here would flush the parent's buffered output.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the parent's atexit handlers, and status 127
    // makes the parent report an error.
    _exit(127);
  }
  int status = 0;
  // A failed fork, a failed wait, a signal and a non-zero exit all end in the same error.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    error_ = "openssl could not make a certificate";
}

TestCertificate::~TestCertificate() {
  if (!dir_.empty()) NSFileManager::defaultManager().removeItemAtPath(dir_);
}
