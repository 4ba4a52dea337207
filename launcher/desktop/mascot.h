// The launcher's mascot as the menu entry uses it: the embedded PNG from the
// program's resources and its size.
#pragma once
#include "resources/resources.h"

namespace ov {

inline constexpr unsigned kMascotWidth = 210;
inline constexpr unsigned kMascotHeight = 129;

}  // namespace ov
