// The emulator's TLS identity: a certificate and key read from files, or a CA
// and a server certificate for 127.0.0.1 and localhost made at start.
#pragma once

#include <string>

namespace atmossim {

struct TlsIdentity {
  std::string certificatePem;  // the server certificate (and chain)
  std::string keyPem;
  std::string caPem;  // the CA that signed it; empty when given from files
};

// Throws std::runtime_error when OpenSSL fails.
TlsIdentity makeTlsIdentity();
// Throws std::runtime_error when a file cannot be read.
TlsIdentity loadTlsIdentity(const std::string& certFile, const std::string& keyFile);

}  // namespace atmossim
