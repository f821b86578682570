// OpenSSL reports failures through a per-thread queue of codes.
#pragma once

#include <string>

namespace qv {

// Text of OpenSSL's error queue, which it empties; "" when it holds none.
std::string TakeOpenSslErrors();

}  // namespace qv
