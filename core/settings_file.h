// The settings file "Quorvane.ini": global settings and every item.
#pragma once

namespace qv {

// Reads WorkingFolder + "Quorvane.ini" into the settings and registries.
void ReadSettings();
// Writes the settings and registries back.
void WriteSettings();

}  // namespace qv
