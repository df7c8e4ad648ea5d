#pragma once
// The caller's TLS server context. The program that offers TLS builds an
// OpenSSL server context (certificate, key, protocol versions, ciphers)
// and hands it to its sockets through this object; the socket layer uses
// nothing of it but the SSL_CTX.

#include <openssl/types.h>

namespace yal {
namespace tcpip {

class secure_context {
 public:
  // No context: sockets built with it carry no TLS.
  secure_context() = default;
  // Takes a reference of its own on ctx, so the caller may free its own.
  explicit secure_context(SSL_CTX* ctx);
  secure_context(const secure_context& other);
  secure_context& operator=(const secure_context& other);
  virtual ~secure_context();

  // Replaces the context; sockets opened afterwards use the new one.
  void set_context(SSL_CTX* ctx);
  SSL_CTX* get_context() const { return context; }

 private:
  SSL_CTX* context = nullptr;
};

}  // namespace tcpip
}  // namespace yal
