// Update check.
#include "core/update_check.h"

namespace qv {

void CheckUpdate() {}

}  // namespace qv
