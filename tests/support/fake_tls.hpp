#pragma once
// A throwaway certificate authority and a server certificate for 127.0.0.1 and localhost,
// made at test time.

#include <filesystem>
#include <string>

namespace nk::test {

struct TestPki {
    std::filesystem::path ca_cert;      // PEM: the root to trust
    std::filesystem::path server_cert;  // PEM: leaf signed by the root
    std::filesystem::path server_key;   // PEM: the leaf's private key
};

// Writes "<prefix>ca.pem", "<prefix>server.pem" and "<prefix>server.key" into `dir`.
// Throws std::runtime_error when OpenSSL refuses.
[[nodiscard]] TestPki make_test_pki(std::filesystem::path const& dir,
                                    std::string const& prefix = "",
                                    std::string const& ca_name = "NK Test Root");

}  // namespace nk::test
