#pragma once
// The one entry of both writers; each program supplies its profile.

#include "logstore/LogFile.h"

struct WriterProfile {
    const char* usageText;         // written when the command line is refused
    const char* logBaseName;       // names the log files and the link
    bool prefixLines;              // whether every chunk gets the timestamp prefix
    HeaderBuilder makeFileHeader;  // the header of every new log file
};

// The terminate handler: ends the process with status 1 at once.
[[noreturn]] void exitOnTerminate() noexcept;

// Runs a writer on `DIRECTORY MAXFILENUM MAXFILESIZE` until the end of its input
// or a stop request (status 0) or a fatal error (status 1). Never returns.
[[noreturn]] void runWriter(const WriterProfile& profile, int argc, char** argv) noexcept;
