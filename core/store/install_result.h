// What the store's operations return: nothing, or the store's error.
#pragma once
#include "base/expected.h"
#include "errors/errors.h"

namespace ov {

using InstallResult = ov::expected<void, InstallError>;

}  // namespace ov
