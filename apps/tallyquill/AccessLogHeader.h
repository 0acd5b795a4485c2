#pragma once
// The access-log writer's two-line file header.

#include <string>
#include <thread>

// The proxy's access-log format string that the stored lines follow, newline included.
extern const std::string accessLogFormat;

// The Section line, then a line prefix naming `writer` followed by accessLogFormat.
std::string makeFileHeader(std::thread::id writer) noexcept;
