// The two print-and-exit modes that need no data folder: "--snapshot", which
// renders a demo state to a PNG file, and "--licenses", which prints the
// embedded fonts' licence notice. Each returns the process's exit status and
// writes its messages ("launcher: " and the text) itself. Neither reads or
// writes anything under the data folder.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "common/language.h"
#include "ui/model.h"

namespace ov {

struct SnapshotRequest {
  std::filesystem::path output;      // written exactly as typed
  std::optional<std::string> state;  // a preview state name; absent is an error
  float scale = 1.0F;                // already checked to lie in 0.5..4 by the command line
  Language language = Language::En;  // the print-mode language, decided by the command line
  PlatformLook platform = PlatformLook::Linux;
};

// Renders the state and writes the PNG; with the Windows look also its
// checkerboard companion beside it (shot.png gives shot.checker.png).
// 0 on success with nothing written to either stream; 1 with one line on
// `err` otherwise.
int run_snapshot_mode(const SnapshotRequest& request, std::ostream& out, std::ostream& err);
int run_snapshot_mode(const SnapshotRequest& request);  // standard output and error

// The licence notice, unchanged, on `out`; always 0.
int run_licenses_mode(std::ostream& out);
int run_licenses_mode();

// "no platform {}" with the value the command line could not read.
std::string no_platform_error(std::string_view value);
// "could not make the image".
std::string snapshot_failed_error();

}  // namespace ov
