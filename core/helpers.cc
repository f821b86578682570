// Address, size, number and password helpers.
#include "core/helpers.h"

namespace qv {
}  // namespace qv
