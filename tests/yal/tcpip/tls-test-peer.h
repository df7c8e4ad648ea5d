#pragma once
// TLS for the tests: a throw-away key and self-signed certificate made at
// run time, a server context over them, and a blocking OpenSSL client.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "loopback.h"

namespace tls_test {

class certificate {
 public:
  certificate() : key(EVP_EC_gen("P-256")), cert(X509_new()) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~certificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  certificate(const certificate&) = delete;
  certificate& operator=(const certificate&) = delete;

  // A new server context; the caller frees it.
  SSL_CTX* server_context() const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    return ctx;
  }
  // A new client context that trusts this certificate alone.
  SSL_CTX* client_context() const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ctx;
  }

 private:
  EVP_PKEY* key;
  X509* cert;
};

// A blocking TLS client on a connected descriptor whose waits are bounded.
class client {
 public:
  client(const certificate& c, loopback::fd_guard fd) : ctx(c.client_context()), fd_(std::move(fd)) {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd_.get());
  }
  ~client() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
  }
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  bool handshake() { return SSL_connect(ssl) == 1; }
  bool send(const std::string& text) {
    return SSL_write(ssl, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
  }
  // Reads until n bytes came or the session ended.
  std::string receive(size_t n) {
    std::string text;
    char buf[4096];
    while (text.size() < n) {
      int r = SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, n - text.size())));
      if (r <= 0) {
        last_error = SSL_get_error(ssl, r);
        break;
      }
      text.append(buf, static_cast<size_t>(r));
    }
    return text;
  }
  int fd() const { return fd_.get(); }
  SSL* handle() const { return ssl; }
  int last_error = 0;

 private:
  SSL_CTX* ctx;
  loopback::fd_guard fd_;
  SSL* ssl;
};

}  // namespace tls_test
