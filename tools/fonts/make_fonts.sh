#!/bin/sh
# Makes the launcher's three embedded faces and their licence notice from the
# Debian-packaged Noto Sans (fonts-noto-core, fonts-noto-extra):
#   launcher/resources/fonts/noto-sans-{regular,bold,black}.ttf
#   launcher/resources/licence.txt
# The subsets hold exactly the characters the window's texts use, plus the
# missing-glyph glyph with its outline, so a character from outside the set
# (a news post's emoji, say) is still drawn as a visible box. Hinting and the
# layout tables go: the launcher places glyphs by their advances alone.
#
# usage: tools/fonts/make_fonts.sh   (from anywhere; writes into the tree)
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
noto=/usr/share/fonts/truetype/noto
out=$root/launcher/resources/fonts
python=/usr/bin/python3  # the interpreter Debian's python3-fonttools belongs to
mkdir -p "$out"

unicodes="U+0020-007E,U+00A0-017F,U+2013,U+2014,U+2018,U+2019,U+201C,U+201D,U+2022,U+2026,U+20AC"

for weight in Regular Bold Black; do
  lower=$(echo "$weight" | tr 'A-Z' 'a-z')
  "$python" -m fontTools.subset "$noto/NotoSans-$weight.ttf" \
    --unicodes="$unicodes" \
    --output-file="$out/noto-sans-$lower.ttf" \
    --no-hinting --desubroutinize \
    --layout-features='' --drop-tables+=GSUB,GPOS,GDEF,kern,DSIG \
    --notdef-glyph --notdef-outline \
    --name-IDs='*' --name-languages=0x409 --name-legacy \
    --no-glyph-names
done

# The notice: the faces' own copyright line and project link, the licence
# grant with the licence's own link, then the licence text as Debian ships it
# in the package's copyright file (one line feed at the end).
"$python" - "$noto/NotoSans-Regular.ttf" /usr/share/doc/fonts-noto-core/copyright \
  "$root/launcher/resources/licence.txt" <<'PY'
import sys
from fontTools.ttLib import TTFont

font_path, copyright_path, out_path = sys.argv[1:]
names = TTFont(font_path)["name"]
def name(i):
    return str(names.getName(i, 3, 1, 0x409))

lines = []
lines.append(f"{name(0)} ({name(11)})")
lines.append("")
lines.append("This Font Software is licensed under the SIL Open Font License, Version 1.1.")
lines.append("This license is copied below, and is also available with a FAQ at:")
lines.append(name(14))
lines.append("")
lines.append("-----------------------------------------------------------")
lines.append("SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007")
lines.append("-----------------------------------------------------------")
lines.append("")

body = []
inside = False
for raw in open(copyright_path, encoding="utf-8").read().split("\n"):
    if raw == "License: OFL-1.1":
        inside = True
        continue
    if inside:
        if not raw.startswith(" "):
            if body:
                break
            inside = False  # a Files stanza naming the licence, not its text
            continue
        text = raw[1:]
        body.append("" if text == "." else text)
if not body:
    sys.exit("no OFL-1.1 licence text in " + copyright_path)
lines.extend(body)
with open(out_path, "w", encoding="utf-8", newline="\n") as f:
    f.write("\n".join(lines) + "\n")
PY

ls -l "$out" "$root/launcher/resources/licence.txt"
