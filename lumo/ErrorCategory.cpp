/*
 * Names the category "lumo" and gives each of the six Error values a fixed message; 0, negative
 * values and values above 6 all get "Unrecognized error".
 */
#include "lumo/ErrorCategory.h"

namespace Lumo {

const ErrorCategory errorCategory{};

const char* ErrorCategory::name() const noexcept { return "lumo"; }

std::string ErrorCategory::message(int value) const {
    switch (value) {
        case 1: return "Unsupported file extension";
        case 2: return "Unsupported file format";
        case 3: return "Unsupported file version";
        case 4: return "Corrupted file";
        case 5: return "Unsupported data format";
        case 6: return "Incomplete data";
        default: return "Unrecognized error";
    }
}

}  // namespace Lumo
