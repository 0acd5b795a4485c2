#pragma once
// The diagnostics of both writers: one line each on standard error, composed
// first and written with one call, so lines of the main and archive threads
// never mix.

#include <exception>
#include <string>

#include <boost/filesystem/path.hpp>

// A path as fatal lines show it: in double quotes, with '&' before every '"'
// and '&' inside ("a\"b" -> "a&"b").
std::string quotedPath(const boost::filesystem::path& path);

// The system's text for an errno value (the generic category's message).
std::string reasonText(int err);

// Writes `line` and a newline to standard error and goes on.
void reportLine(const std::string& line) noexcept;

// Writes `line` and a newline to standard error, then std::terminate().
[[noreturn]] void fatalLine(const std::string& line) noexcept;

// The line of an exception that nothing caught: "Fatal error: " and its what()
// text, or a fixed text for one that is no std::exception. Allocates nothing,
// so it works when memory is exhausted.
void reportUncaught(std::exception_ptr pending) noexcept;
