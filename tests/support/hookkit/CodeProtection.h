#pragma once
// What the system says about a page, for tests that check the code memory's protections
// with the system's own records rather than with the seam under test.

#include <string>

namespace kestrune::hookkit::testing {

// "r-x", "rw-", "rwx", "r--", "---" for the page that holds `address`; empty when no
// mapping (Linux) or no committed region (Windows) holds it.
std::string Protection(const void* address);

}  // namespace kestrune::hookkit::testing
