/*
 * Carries out the snapshot and licence modes and turns their results into an exit status. A
 * snapshot request passes through preview_model, render_scene and write_snapshot_png in turn, and
 * the first step to fail ends the run through fail. The overloads that take streams do the work;
 * the others pass in the process's own.
 */
#include "snapshot/snapshot_mode.h"

#include <fmt/format.h>

#include <iostream>

#include "resources/resources.h"
#include "snapshot/checker.h"
#include "snapshot/png_writer.h"
#include "snapshot/preview.h"
#include "snapshot/render.h"

namespace ov {
namespace {

int fail(std::ostream& err, std::string_view text) {
  err << "launcher: " << text << '\n';
  err.flush();
  return 1;
}

}  // namespace

std::string no_platform_error(std::string_view value) { return fmt::format("no platform {}", value); }

std::string snapshot_failed_error() { return "could not make the image"; }

int run_snapshot_mode(const SnapshotRequest& request, std::ostream&, std::ostream& err) {
  if (!request.state) return fail(err, "--snapshot needs --state");
  const auto model = preview_model(*request.state, request.language, request.platform);
  if (!model) return fail(err, model.error().text());
  Skin skin = load_default_skin();
  const std::optional<RgbaImage> image = render_scene(skin, *model, request.scale);
  if (!image) return fail(err, snapshot_failed_error());
  // encode_error_message returns a text only for a failed write, so entering the branch means
  // failure.
  if (auto message = encode_error_message(write_snapshot_png(*image, request.output))) return fail(err, *message);
  // The main PNG is already on disk here. If the companion fails below, the status is 1 but that
  // first file stays.
  if (request.platform != PlatformLook::Windows) return 0;
  const std::optional<RgbaImage> checker = checker_composite(*image);
  if (!checker) return fail(err, snapshot_failed_error());
  if (auto message = encode_error_message(write_snapshot_png(*checker, checker_path(request.output)))) {
    return fail(err, *message);
  }
  return 0;
}

int run_snapshot_mode(const SnapshotRequest& request) { return run_snapshot_mode(request, std::cout, std::cerr); }

int run_licenses_mode(std::ostream& out) {
  out << resources::licence_notice_text();
  out.flush();
  return 0;
}

int run_licenses_mode() { return run_licenses_mode(std::cout); }

}  // namespace ov
