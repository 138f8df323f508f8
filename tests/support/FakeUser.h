#pragma once
// The user group of the platform seam, faked: error boxes are recorded instead of shown,
// and the clock reads what the test sets.

#include <string>
#include <vector>

namespace kestrune::fake {

// Every error box text, in order.
std::vector<std::string>& ErrorBoxes();

void SetMonotonicSeconds(double now);

}  // namespace kestrune::fake
