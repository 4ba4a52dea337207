// Certificates made on the fly for the loopback HTTPS test server.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ov::test {

enum class CertKind {
  P256,            // self-signed P-256 for 127.0.0.1, ::1 and localhost
  P256Compressed,  // the same, its key written as a compressed point
  P384,            // self-signed P-384
  Rsa,             // self-signed RSA 2048
  ExpiredOther,    // self-signed P-256, expired, issued for another name only
  UnderTestRoot,   // P-256 leaf for 127.0.0.1, ::1 and localhost, signed by test_root()
};

struct TestCert {
  std::string key_pem;
  std::string cert_pem;   // the leaf
  std::string chain_pem;  // intermediates sent after the leaf (empty here)
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> spki_der;  // the whole SubjectPublicKeyInfo
  std::array<std::uint8_t, 32> pin{};  // SHA-256 of the uncompressed P-256 point (zero for other keys)
  std::array<std::uint8_t, 32> spki_sha256{};
};

// A fresh certificate of the kind (keys are made anew for each call, except
// the RSA key, which is made once per process: it is slow to make).
TestCert make_cert(CertKind kind);

// The root that signs UnderTestRoot certificates, PEM; the same for the whole process.
const std::string& test_root_pem();

// Key and certificate read from PEM files.
TestCert load_cert(const std::filesystem::path& key_file, const std::filesystem::path& cert_file);
// The build tree's OV_TEST_KEYS_DIR host.key and host.crt (pinned by the test builds).
TestCert keys_dir_cert();

}  // namespace ov::test
