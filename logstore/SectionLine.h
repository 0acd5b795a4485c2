#pragma once
// The first line of every log file of both writers:
//   <timestamp> Section for Korvex OrbitalKeeper, pid=<pid>, version=<v>, build=<b>, option=Release

#include <ostream>

// Inserts the Section line for a fresh clock reading, newline included.
void writeSectionLine(std::ostream& out);
