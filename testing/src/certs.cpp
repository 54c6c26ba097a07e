/*
 * Makes a throwaway CA and a server certificate signed by it in a fresh temporary directory by
 * running openssl through the shell. TestCerts owns that directory and deletes it when destroyed.
 * make hands it out in a shared_ptr, so the files last while any user holds one. loopback builds
 * one set per process, under a mutex, and returns it on later calls.
 */
#include "testing/certs.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

namespace poller_testing {

namespace {

// Runs `command` (a shell line) with its output in `log`; fails with the log's text.
platform::Status run(const std::string& command, const std::string& log) {
  // Both streams go to the log, which each command overwrites, so a failure reports only the
  // failing command's output.
  const std::string line = command + " >" + log + " 2>&1";
  const int status = std::system(line.c_str());
  if (status == 0) return platform::ok();
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  return platform::failf("`{}` failed (status {}): {}", command, status, text.str());
}

// Single quotes keep paths with spaces as one shell word.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

}  // namespace

TestCerts::TestCerts(std::string dir)
    : dir_(std::move(dir)),
      ca_file_(dir_ + "/ca.pem"),
      cert_file_(dir_ + "/server.pem"),
      key_file_(dir_ + "/server.key") {}

TestCerts::~TestCerts() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(dir_, ec);
}

platform::Result<std::shared_ptr<const TestCerts>> TestCerts::make(std::vector<std::string> subject_alt_names) {
  std::string pattern = (std::filesystem::temp_directory_path() / "poller-certs-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the directory's path.
  if (::mkdtemp(pattern.data()) == nullptr) return platform::fail("cannot make a temporary directory");
  // From here certs owns the directory, so every early return below removes it via the destructor.
  std::shared_ptr<const TestCerts> certs(new TestCerts(pattern));
  const std::string& d = certs->dir_;
  const std::string log = quoted(d + "/openssl.log");

  std::string san;
  for (const auto& name : subject_alt_names) san += (san.empty() ? "" : ",") + name;
  {
    std::ofstream ext(d + "/server.ext");
    ext << "basicConstraints=CA:FALSE\n"
        << "keyUsage=critical,digitalSignature,keyEncipherment\n"
        << "extendedKeyUsage=serverAuth\n";
    if (!san.empty()) ext << "subjectAltName=" << san << "\n";
    if (!ext) return platform::fail("cannot write the certificate extensions");
  }
  // A P-256 key; -nodes leaves it unencrypted, so a server can load it without a passphrase.
  const std::string ec_key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // First a self-signed CA, valid for two days and allowed to sign certificates.
  if (auto s =
          run(fmt::format("openssl req -x509 {} -keyout {} -out {} -days 2 -subj '/CN=poller test CA' "
                          "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
                          ec_key, quoted(d + "/ca.key"), quoted(certs->ca_file_)),
              log);
      !s) {
    return platform::fail(std::move(s.error()));
  }
  // Then the server key and a signing request.
  if (auto s = run(fmt::format("openssl req {} -keyout {} -out {} -subj '/CN=poller test server'", ec_key,
                               quoted(certs->key_file_), quoted(d + "/server.csr")),
                   log);
      !s) {
    return platform::fail(std::move(s.error()));
  }
  // Finally the CA signs the request with the extensions written above; -CAcreateserial creates
  // the serial file the CA needs.
  if (auto s = run(fmt::format("openssl x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -out {} -days 2 -extfile {}",
                               quoted(d + "/server.csr"), quoted(certs->ca_file_), quoted(d + "/ca.key"),
                               quoted(certs->cert_file_), quoted(d + "/server.ext")),
                   log);
      !s) {
    return platform::fail(std::move(s.error()));
  }
  return certs;
}

platform::Result<std::shared_ptr<const TestCerts>> TestCerts::loopback() {
  static std::mutex mutex;
  static std::shared_ptr<const TestCerts> certs;
  std::lock_guard lock(mutex);
  if (!certs) {
    auto made = make();
    // A failure is not cached, so the next call tries again.
    if (!made) return platform::fail(std::move(made.error()));
    certs = std::move(*made);
  }
  return certs;
}

}  // namespace poller_testing
