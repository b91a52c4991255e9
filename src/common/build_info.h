#pragma once

namespace mhaven {

// Stamped at build time: version "YYYY.MM.DD.HHMM", build time "YYYY-MM-DDTHH:MM:SS", and the
// 7-hex commit ("unknown" when built outside a git checkout).
extern const char* const kVersion;
extern const char* const kBuildTime;
extern const char* const kCommit;

}  // namespace mhaven
