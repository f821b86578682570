/*
 * Drains the calling thread's OpenSSL error queue, oldest code first, into one text joined by ";
 * ".
 */
#include "base/openssl_errors.h"

#include <openssl/err.h>

namespace qv {

std::string TakeOpenSslErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

}  // namespace qv
