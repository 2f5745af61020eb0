#pragma once
// A throw-away certificate authority and a server certificate signed by it,
// made fresh for a test run, so TLS clients can be checked against a CA they
// trust, one they do not, and a certificate for the wrong host name.

#include <string>
#include <vector>

namespace zembric::test {

struct TestPki {
  std::string ca_certificate_pem;
  std::string server_certificate_pem;  // signed by the CA
  std::string server_key_pem;
};

// `server_names`: the host names and IP addresses the server certificate is
// valid for (an entry that parses as an IP address becomes an IP name).
TestPki make_test_pki(const std::vector<std::string>& server_names);

}  // namespace zembric::test
