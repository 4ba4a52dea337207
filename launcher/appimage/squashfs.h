// The image's squashfs, opened and checked before anything is mounted or
// written: a file system that is there in full, that squashfuse can read,
// and that holds an AppRun. Damage found here ends the start with one line
// and nothing made; damage deeper inside (a bad block of a file) shows as a
// read error of the program that reads it.
#pragma once
#include <memory>

#include "appimage/image.h"
#include "appimage/runtime_error.h"

struct sqfs_ll;
struct sqfs;

namespace ov::appimage {

class Squashfs {
 public:
  // Reads the image's file system. The image's descriptor must outlive it.
  static Result<Squashfs> open(const Image& image);

  // squashfuse's reader, and its inode mapping for the FUSE operations.
  sqfs* fs() const;
  sqfs_ll* ll() const { return ll_.get(); }

 private:
  struct Close {
    void operator()(sqfs_ll* ll) const;
  };
  explicit Squashfs(std::unique_ptr<sqfs_ll, Close> ll) : ll_(std::move(ll)) {}
  std::unique_ptr<sqfs_ll, Close> ll_;
};

}  // namespace ov::appimage
