# Sourced by the set-up scripts: installs the Debian packages the build and
# the tests need, when some are missing. Recommended packages stay out: they
# bring GTK, Ghostscript's fonts and ImageMagick's extra coders, which nothing
# here uses, and about four times the download.
#
# The shipping build (the demo and release presets) builds SDL2 and libcurl
# from their Debian sources (tools/third-party: dpkg-dev unpacks them, and
# SDL2's video back ends need the display systems' headers, opened at run time
# but compiled against), cuts ICU's data with icu-devtools and links FreeType's
# brotli statically.
#
# tesseract reads the window's progress line off a picture, as a player
# reads it, for the test that holds its figures to what arrived.
#
# The scripts that remake the embedded fonts and art (tools/fonts, tools/art,
# tools/mascot) need Noto Sans, fontTools and Pillow as well; with
# OV_ASSET_TOOLS=1 they are installed too. The fuzz builds (tools/fuzz, and
# .ci/run, which compiles them) need clang 14 and its libFuzzer runtime; with
# OV_FUZZ_TOOLS=1 they are installed too.
OV_PACKAGES="build-essential cmake pkg-config git clang-format ca-certificates openssl curl
  libssl-dev libsodium-dev libcurl4-openssl-dev libzstd-dev zstd zlib1g-dev
  libfmt-dev libgtest-dev libpng-dev
  libjpeg62-turbo-dev libfreetype-dev libagg-dev libsdl2-dev libicu-dev
  xvfb openbox xdotool imagemagick x11-utils weston sway swaybg mutter dbus exfatprogs exfat-fuse dosfstools fusefat
  dpkg-dev icu-devtools libbrotli-dev libx11-dev libxext-dev libxcursor-dev libxi-dev libxrandr-dev libxfixes-dev
  libxss-dev libwayland-dev wayland-protocols libxkbcommon-dev libegl-dev libgl-dev libgles-dev
  tesseract-ocr tesseract-ocr-eng"
# The AppImage (tools/appimage): mksquashfs, and the static archives its
# runtime links (squashfuse on libfuse 3, and squashfuse's decompressors).
OV_APPIMAGE_PACKAGES="squashfs-tools libsquashfuse-dev libfuse3-dev liblzma-dev liblz4-dev liblzo2-dev"
OV_PACKAGES="$OV_PACKAGES $OV_APPIMAGE_PACKAGES"
if [ "${OV_ASSET_TOOLS:-0}" = 1 ]; then
  OV_PACKAGES="$OV_PACKAGES python3 python3-fonttools python3-pil fonts-noto-core fonts-noto-extra"
fi
if [ "${OV_FUZZ_TOOLS:-0}" = 1 ]; then
  OV_PACKAGES="$OV_PACKAGES clang-14 libclang-rt-14-dev"
fi
ov_missing=""
for p in $OV_PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || ov_missing="$ov_missing $p"
done
if [ -n "$ov_missing" ]; then
  echo "installing:$ov_missing"
  ov_sudo=""
  [ "$(id -u)" -eq 0 ] || ov_sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $ov_sudo apt-get update -q
  # shellcheck disable=SC2086
  $ov_sudo apt-get install -y -q --no-install-recommends $ov_missing
fi
