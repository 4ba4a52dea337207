// The art thread: fetches the manifest's art into the install's "config"
// folder, shows it, and only then tells the engine the art is in place.
//
// One thread per download, detached; it touches nothing shared but the
// EventSink, the engine channel, the log and the file it downloads. The
// download client's cancel flag is the engine's art-stop flag, raised before
// an uninstall; the launcher's closing flag does not stop it.
#pragma once
#include <memory>

#include "engine/commands.h"
#include "errors/errors.h"
#include "manifest/manifest.h"
#include "net/download.h"

namespace ov {

struct ArtJob {
  EngineChannel::Sender engine;  // for ArtReady
  DownloadClient client;         // cancel: the art-stop flag
  FileRef art;                   // its sha256 text is the art's key
  Path destination;              // config/art-<sha256>
  std::shared_ptr<EventSink> sink;
};

// Downloads, decodes and posts the art, then sends ArtReady with its key.
// Art that downloads but does not decode is removed at once, so the next
// manifest fetch tries again instead of keeping a bad cached file; art whose
// listed size is over the decoder's file limit is not downloaded at all.
void run_art_download(ArtJob job);

}  // namespace ov
