/*
 * Keeps one counted OpenSSL reference for each object that has a context.
 */
#include "yal/tcpip/secure-context.h"

#include <openssl/ssl.h>

namespace yal {
namespace tcpip {

secure_context::secure_context(SSL_CTX* ctx) { set_context(ctx); }

secure_context::secure_context(const secure_context& other) { set_context(other.context); }

secure_context& secure_context::operator=(const secure_context& other) {
  if (this != &other) set_context(other.context);
  return *this;
}

secure_context::~secure_context() { SSL_CTX_free(context); }

void secure_context::set_context(SSL_CTX* ctx) {
  // Taking the new reference first keeps the context alive when ctx is the one already held;
  // SSL_CTX_free accepts null.
  if (ctx) SSL_CTX_up_ref(ctx);
  SSL_CTX_free(context);
  context = ctx;
}

}  // namespace tcpip
}  // namespace yal
