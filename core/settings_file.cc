// Settings file reader and writer.
#include "core/settings_file.h"

namespace qv {

void ReadSettings() {}
void WriteSettings() {}

}  // namespace qv
