#pragma once
// The library's own error category, "lumo", for files or data it cannot accept.
// Nothing in the log writers produces these codes.

#include <string>
#include <system_error>

namespace Lumo {

enum class Error : int {
    UnsupportedFileExtension = 1,
    UnsupportedFileFormat = 2,
    UnsupportedFileVersion = 3,
    CorruptedFile = 4,
    UnsupportedDataFormat = 5,
    IncompleteData = 6,
};

class ErrorCategory : public std::error_category {
public:
    constexpr ErrorCategory() noexcept = default;
    const char* name() const noexcept override;
    // "Unrecognized error" for every value outside 1..6.
    std::string message(int value) const override;
};

// Constant-initialised, so usable from any static initialiser.
extern const ErrorCategory errorCategory;

inline std::error_code makeErrorCode(Error e) noexcept { return {static_cast<int>(e), errorCategory}; }

}  // namespace Lumo
