#pragma once
// A certificate made for one test run: its own authority, valid for the given host names,
// with the key beside it in a private temporary directory (removed on destruction). Point
// CURL_CA_BUNDLE at certificatePath() and a RecordingServer over TLS at files(), and the
// loads of those names verify as they would against a real site.
#include <string>
#include <vector>

#include "RecordingServer.h"

class TestCertificate {
 public:
  explicit TestCertificate(const std::vector<std::string>& hostNames);
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  bool valid() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string certificatePath() const { return dir_ + "/cert.pem"; }
  std::string keyPath() const { return dir_ + "/key.pem"; }
  RecordingServer::TLSFiles files() const { return {certificatePath(), keyPath()}; }

 private:
  std::string dir_;
  std::string error_;
};
