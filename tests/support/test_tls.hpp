#pragma once
// Certificates made at test time with OpenSSL: a test certification authority
// and server certificates it issues, for loopback TLS servers (HTTPS and WSS).

#include <memory>
#include <string>
#include <vector>

namespace kc::test {

// A server's certificate (PEM, leaf first, then the issuing CA) and private key (PEM).
struct TlsIdentity {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

// A self-signed certification authority with an EC P-256 key. Each instance is
// a new, unrelated authority: one clients do not trust stands for "unknown CA".
class TestCa {
 public:
  explicit TestCa(std::string common_name = "kalumbatiro test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA certificate: what a client adds to its trust anchors.
  const std::string& certificate_pem() const { return certificate_pem_; }

  // A server certificate for these DNS names and IP addresses (subject
  // alternative names), valid from an hour ago for a day.
  TlsIdentity issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string certificate_pem_;
};

// The process-wide test CA, made on first use.
const TestCa& test_ca();
// Issued by test_ca() for "localhost", 127.0.0.1 and ::1.
const TlsIdentity& localhost_identity();
// Issued by test_ca() for "wrong-name.test" only: right CA, wrong host name.
const TlsIdentity& wrong_name_identity();

}  // namespace kc::test
