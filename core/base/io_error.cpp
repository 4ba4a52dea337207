/*
 * Turns an IoError into text, using the system's wording for nonzero codes.
 */
#include "base/io_error.h"

#include "base/text.h"

namespace ov {

std::string IoError::text() const {
  if (code == 0) return message;
  return os_error_text(code);
}

}  // namespace ov
