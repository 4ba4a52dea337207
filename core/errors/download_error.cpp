/*
 * Builds the two download errors that carry text from outside and turns each kind into a message.
 * text() reads only the fields its kind uses, so whoever makes an error must fill those.
 */
#include "errors/download_error.h"

#include <fmt/format.h>

#include "base/text.h"

namespace ov {

DownloadError DownloadError::tls(std::string_view text) {
  auto e = of(Kind::Tls);
  // Cleaned and cut here, once: text() prints detail as it stands.
  e.detail = printable_text(text, 200);
  return e;
}

DownloadError DownloadError::network(std::string_view text) {
  auto e = of(Kind::Network);
  e.detail = printable_text(text, 200);
  return e;
}

std::string DownloadError::text() const {
  switch (kind) {
    case Kind::BadAddress:
      return fmt::format("bad download address: {}", detail);
    case Kind::Disk:
      return fmt::format("disk error: {}", io.text());
    case Kind::Cancelled:
      return "download cancelled";
    case Kind::VerificationFailed:
      return "downloaded file failed verification";
    case Kind::EndedEarly:
      return fmt::format("download ended early: {} of {} bytes", got, expected);
    case Kind::Stalled:
      return "download stalled";
    case Kind::Busy:
      return "another download is writing this file";
    case Kind::RangeRefused:
      return "the host can't serve part of a file";
    case Kind::TooMuch:
      return "the host sent more than expected";
    case Kind::Redirect:
      return fmt::format("the host sent a redirect ({}), which is refused", status);
    case Kind::Status:
      return fmt::format("the host answered with status {}", status);
    case Kind::Tls:
      return fmt::format("secure connection failed: {}", detail);
    case Kind::Network:
      return fmt::format("network error: {}", detail);
  }
  // Reached only if kind holds a value outside the enum. With no default above, compilers can warn
  // when a new kind has no message.
  return {};
}

}  // namespace ov
