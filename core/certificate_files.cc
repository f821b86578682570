// Certificate and key files.
#include "core/certificate_files.h"

namespace qv {

bool CreateCertificateFiles() { return false; }

}  // namespace qv
