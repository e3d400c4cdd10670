#pragma once
// A throwaway certificate authority for the local TLS servers of tests: made
// with the openssl tool, valid for two days, trusted only by the tests that
// hand its certificate to the client under test.
#include <string>
#include <vector>

namespace bv::testing {

struct ThrowawayCa {
  std::string ca_file;       // the authority that signed the server's certificate
  std::string ca_pem;        // its text
  std::string other_ca_pem;  // a second authority, which signed nothing the server shows
  std::string cert_file;     // the server's certificate and its key
  std::string key_file;
};

// Writes both authorities and a server certificate for `hosts` (the first
// one also its common name, all as DNS names) and, when `loopback_ip`, for
// IP 127.0.0.1 into the existing folder `dir`. Throws std::runtime_error when
// the openssl tool fails.
ThrowawayCa make_throwaway_ca(const std::string& dir, const std::vector<std::string>& hosts, bool loopback_ip);

}  // namespace bv::testing
