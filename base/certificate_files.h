// The program's own self-signed certificate and key files.
#pragma once

namespace qv {

// Creates WorkingFolder + "Quorvane.crt" and "Quorvane.key" when missing or
// expired; true when both are available afterwards.
bool CreateCertificateFiles();

}  // namespace qv
