// The two ways the runtime runs AppRun: from the image mounted at a private
// folder, or from a private extracted copy, each undone when AppRun ends
// (and by a watcher when the runtime itself is killed).
#pragma once

#include "appimage/app_run.h"
#include "appimage/image.h"
#include "appimage/runtime_error.h"
#include "appimage/squashfs.h"

namespace ov::appimage {

// Takes away this user's dead mounts in the folders the mounts are made in
// (their runtime and its watcher killed together), when this machine
// mounts at all.
void remove_dead_mounts();

// Mounts the image at a new folder under $XDG_RUNTIME_DIR (else, or where
// another user could replace what is made there, /tmp), named ".mount_"
// and random letters, runs AppRun from it, then unmounts it and removes the
// folder; AppRun's raw wait status. NoFuse or MountRefused when this
// machine would not mount it, with nothing left behind.
Result<int> run_mounted(const Image& image, const Squashfs& files, AppStart start, Signals& signals);

// Mounts the image as run_mounted does, prints the folder on standard
// output, and serves it until the runtime is asked to stop (SIGINT, SIGTERM,
// SIGHUP or SIGQUIT, from anyone: a terminal's Ctrl-C reaches only the
// runtime here) or the mount is taken away from outside; then takes it
// down. 0 once the mount and its folder are gone; Stopped, with nothing
// left, when a stop came before the folder was printed; an error, the
// mount taken down, when the wait for its requests fails.
Result<int> hold_mounted(const Image& image, const Squashfs& files, Signals& signals);

// The same from a copy extracted into a new folder under $TMPDIR (else, or
// where another user could replace what is made there, /tmp), removed
// afterwards.
Result<int> run_extracted(const Squashfs& files, AppStart start, Signals& signals);

}  // namespace ov::appimage
