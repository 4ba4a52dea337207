// The image's files written out as a folder tree, for a machine that cannot
// mount it (or a user who asks): regular files with their content, modes
// (the set-id bits dropped) and times, folders, and links as links.
//
// Everything is written below the folder given, relative to descriptors of
// folders opened without following links: a name that could leave its
// folder ("..", one holding "/") is refused, and a link already written is
// never written through, whatever comes after it in a crafted image.
#pragma once
#include <optional>
#include <string>

#include "appimage/runtime_error.h"
#include "appimage/squashfs.h"

namespace ov::appimage {

struct ExtractOptions {
  // Only paths that match (fnmatch, where "*" also matches "/"), with what
  // lies below a folder that matches and the folders above; all when empty.
  std::optional<std::string> pattern;
  // Each path written, printed on standard output after this prefix.
  std::optional<std::string> list_as;
};

// Writes into the folder open at `into`; an entry already there is
// replaced, a folder already there is written into. A stop asked (a
// pending SIGINT, SIGTERM or SIGHUP) ends it between files as Stopped.
Result<void> extract(const Squashfs& files, int into, const ExtractOptions& options = {});

}  // namespace ov::appimage
