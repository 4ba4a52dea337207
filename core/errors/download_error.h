// Why a download, or the building of a download client, failed.
#pragma once
#include <cstdint>
#include <string>

#include "base/io_error.h"

namespace ov {

struct DownloadError {
  enum class Kind {
    BadAddress,  // text: the reason
    Disk,        // io
    Cancelled,
    VerificationFailed,
    EndedEarly,  // got, expected
    Stalled,
    Busy,
    RangeRefused,
    TooMuch,
    Redirect,  // status
    Status,    // status
    Tls,       // text (already through printable_text)
    Network,   // text (already through printable_text)
  };
  Kind kind = Kind::Network;
  std::string detail;
  IoError io;
  std::uint64_t got = 0, expected = 0;
  std::uint16_t status = 0;

  static DownloadError bad_address(std::string reason) { return {Kind::BadAddress, std::move(reason), {}, 0, 0, 0}; }
  static DownloadError disk(IoError e) { return {Kind::Disk, {}, std::move(e), 0, 0, 0}; }
  static DownloadError of(Kind k) { return {k, {}, {}, 0, 0, 0}; }
  static DownloadError ended_early(std::uint64_t got, std::uint64_t expected) {
    return {Kind::EndedEarly, {}, {}, got, expected, 0};
  }
  static DownloadError redirect(std::uint16_t s) { return {Kind::Redirect, {}, {}, 0, 0, s}; }
  static DownloadError bad_status(std::uint16_t s) { return {Kind::Status, {}, {}, 0, 0, s}; }
  // Both cut the text with printable_text(…, 200).
  static DownloadError tls(std::string_view text);
  static DownloadError network(std::string_view text);

  std::string text() const;
  bool operator==(const DownloadError&) const = default;
};

}  // namespace ov
