/*
 * Scales number by numerator over denominator in 64-bit arithmetic, rounding half away from zero,
 * and returns -1 for a zero denominator or a result outside int.
 */
#include "window/uSetupScale.h"

#include <cstdlib>
#include <limits>

namespace korvane {

int MulDiv(int number, int numerator, int denominator) {
    if (denominator == 0) return -1;
    const long long product = static_cast<long long>(number) * numerator;
    const long long divisor = std::llabs(static_cast<long long>(denominator));
    // Example: MulDiv(-5, 1, 2) gives magnitude (5 + 1) / 2 = 3, then the sign flips it to -3.
    const long long magnitude = (std::llabs(product) + divisor / 2) / divisor;
    const long long result = (product < 0) != (denominator < 0) ? -magnitude : magnitude;
    if (result > std::numeric_limits<int>::max() || result < std::numeric_limits<int>::min()) return -1;
    return static_cast<int>(result);
}

}  // namespace korvane
