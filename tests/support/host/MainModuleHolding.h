#pragma once
// For a test that scans "the main module" for its own fixtures: whichever host-process
// group the test program links, after this call the scanner's main module holds
// [begin, end). With the fake group the range becomes the image; with the real one the
// program's own image must already hold it.

namespace kestrune::testing {

// False when the range is not inside the image (real group only).
bool MainModuleHolding(const void* begin, const void* end);

}  // namespace kestrune::testing
