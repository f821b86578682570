// TLS configurations: one SSL_CTX per configuration, shared by its connections.
#pragma once

#include <memory>
#include <string>

#include "base/openssl_errors.h"  // the errors of a TLS step, for messages

typedef struct ssl_ctx_st SSL_CTX;

namespace qv::net {

// Lowest accepted protocol version by level: 1 TLS 1.0, 2 TLS 1.1, 3 TLS 1.2,
// 4 TLS 1.3; any other positive level leaves OpenSSL's default.
class TlsContext {
 public:
  // Server side: certificate and key files (PEM), no peer verification.
  // Throws NetError with OpenSSL's reason when the files cannot be used.
  static std::shared_ptr<TlsContext> Server(const std::string& cert_file,
                                            const std::string& key_file, int level);
  // Client side: the peer's chain must lead to a root of the system store
  // (OpenSSL's default verify paths, so SSL_CERT_FILE works); optional
  // client certificate and key (empty for none).
  static std::shared_ptr<TlsContext> Client(int level, const std::string& cert_file,
                                            const std::string& key_file);

  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* get() const { return ctx_; }
  bool is_server() const { return server_; }

 private:
  TlsContext(SSL_CTX* ctx, bool server) : ctx_(ctx), server_(server) {}
  SSL_CTX* ctx_;
  bool server_;
};

}  // namespace qv::net
