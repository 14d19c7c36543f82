#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sap_rfc {

// An Open SQL condition cut into the OPTIONS lines of RFC_READ_TABLE: lines of
// at most `width` characters (UTF-16 units, as the SDK counts them), cut at
// token boundaries and never inside a quoted literal, since the function
// module does not let a token continue on the next line. Runs of blanks
// between tokens become one. A single token longer than a line, or a quoted
// literal that is not closed, throws std::invalid_argument.
std::vector<std::string> option_lines(const std::string& condition, std::size_t width = 72);

}  // namespace sap_rfc
