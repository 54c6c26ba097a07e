#pragma once
// A throw-away certificate authority and a server certificate signed by it, made with the
// `openssl` command in a fresh temporary directory (removed again when the object goes away).
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace poller_testing {

class TestCerts {
 public:
  // `subject_alt_names` in openssl's form ("IP:127.0.0.1", "DNS:localhost").
  static platform::Result<std::shared_ptr<const TestCerts>> make(std::vector<std::string> subject_alt_names = {
                                                                     "IP:127.0.0.1", "DNS:localhost"});

  // One set for 127.0.0.1 and localhost per process, made on first use.
  static platform::Result<std::shared_ptr<const TestCerts>> loopback();

  ~TestCerts();
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;

  const std::string& dir() const noexcept { return dir_; }
  const std::string& ca_file() const noexcept { return ca_file_; }      // PEM, the CA certificate
  const std::string& cert_file() const noexcept { return cert_file_; }  // PEM, the server certificate
  const std::string& key_file() const noexcept { return key_file_; }    // PEM, the server's key

 private:
  explicit TestCerts(std::string dir);
  std::string dir_;
  std::string ca_file_;
  std::string cert_file_;
  std::string key_file_;
};

}  // namespace poller_testing
