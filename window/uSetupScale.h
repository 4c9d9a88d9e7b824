#pragma once
// Scaling of design sizes to device pixels, rounded as the Windows MulDiv.

namespace korvane {

// number * numerator / denominator rounded half away from zero; -1 for a
// zero denominator or a result outside 32 bits.
int MulDiv(int number, int numerator, int denominator);

}  // namespace korvane
