// An operating-system failure as the launcher carries it inside its errors.
#pragma once
#include <string>
#include <system_error>

namespace ov {

struct IoError {
  int code = 0;         // errno; 0 when the failure has no number
  std::string message;  // used only when code is 0

  static IoError from_errno(int errnum) { return IoError{errnum, {}}; }
  static IoError last() { return from_errno(errno); }
  static IoError from(const std::error_code& ec) {
    return IoError{ec.value(), ec.value() ? std::string{} : ec.message()};
  }
  static IoError other(std::string text) { return IoError{0, std::move(text)}; }

  // "<system message> (os error N)", or the message when there is no number.
  std::string text() const;
  bool operator==(const IoError&) const = default;
};

}  // namespace ov
