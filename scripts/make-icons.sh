#!/usr/bin/env bash
# Draws the application picture (a human head in profile, facing left, in
# glowing gold lines on dark teal) and writes every icon file made from it:
#   icons/icon.ico (16, 32, 48, 64, 128 as 32-bit images with a mask; 256 as
#   an 8-bit RGB PNG), icons/32x32.png, icons/128x128.png,
#   icons/tray-normal.png, icons/tray-attention.png,
#   loader/morvek-solvane-icon.png.
# Run by hand when the picture changes; the images are committed and the build
# never runs this script. Needs ImageMagick 6 (convert) and Python 3.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

S=512
teal_inner='#0e4a4f'
teal_outer='#05262a'
gold='#ffc857'
gold_core='#fff1c2'

# The profile outline, back of the neck round the skull and down the face to
# the front of the neck, on a 512 by 512 canvas.
head="M 300,478 C 300,425 306,388 332,356 C 382,298 404,230 382,168 C 356,98 282,66 220,92 C 174,112 156,158 162,196 C 164,212 158,224 148,236 L 124,274 C 120,282 132,288 150,289 C 147,297 149,303 153,307 C 144,312 144,320 154,325 C 150,333 152,343 161,352 C 172,364 196,364 212,361 C 217,392 220,432 216,478"
# Lines inside the head: the ear, and thought paths across the skull.
ear="M 298,222 C 318,214 332,232 326,252 C 322,268 306,272 300,262"
paths=(
  "M 206,140 C 240,120 290,118 330,140"
  "M 196,180 C 236,160 292,162 346,190"
  "M 250,200 C 270,214 300,206 318,196"
  "M 226,236 C 252,226 272,238 280,258 C 286,276 276,296 258,306"
  "M 338,228 C 354,246 356,276 342,300"
)
dot_points=("330,140" "346,190" "258,306" "342,300" "206,140")

lines() {
  local width=$1 color=$2
  local cap="stroke-linecap round stroke-linejoin round"
  local args=(-fill none -stroke "$color" -strokewidth "$width"
    -draw "$cap path '$head'" -draw "$cap path '$ear'")
  for p in "${paths[@]}"; do args+=(-draw "$cap path '$p'"); done
  for d in "${dot_points[@]}"; do
    local x=${d%,*} y=${d#*,}
    args+=(-fill "$color" -stroke none -draw "circle $x,$y $((x + width + 3)),$y" -fill none -stroke "$color")
  done
  convert -size ${S}x${S} xc:none "${args[@]}" "$3"
}

# Background: a radial teal gradient.
convert -size ${S}x${S} radial-gradient:"$teal_inner"-"$teal_outer" "$work/bg.png"
# Glow: thick gold lines, blurred; then the lines themselves and a pale core.
lines 22 "$gold" "$work/glow-wide.png"
convert "$work/glow-wide.png" -channel A -blur 0x18 +channel "$work/glow-wide.png"
lines 12 "$gold" "$work/glow.png"
convert "$work/glow.png" -channel A -blur 0x6 +channel "$work/glow.png"
lines 8 "$gold" "$work/line.png"
lines 3 "$gold_core" "$work/core.png"
convert "$work/bg.png" \
  \( "$work/glow-wide.png" -channel A -evaluate multiply 0.55 +channel \) -compose screen -composite \
  "$work/glow.png" -compose screen -composite \
  "$work/line.png" -compose over -composite \
  "$work/core.png" -compose over -composite \
  -alpha off "$work/master.png"

size() { convert "$work/master.png" -filter Lanczos -resize "$1x$1" -alpha off "$2"; }

mkdir -p icons loader
strip=(-define png:exclude-chunks=date,time -strip)
size 256 "$work/256.png"
convert "$work/256.png" "${strip[@]}" PNG24:"$work/256-rgb.png"
size 128 "$work/128.png"
convert "$work/128.png" "${strip[@]}" PNG24:loader/morvek-solvane-icon.png
convert "$work/128.png" "${strip[@]}" PNG24:icons/128x128.png
size 32 "$work/32.png"
convert "$work/32.png" "${strip[@]}" PNG24:icons/32x32.png

# Tray pictures: 32 by 32. The plain one is RGB; the attention one is RGBA,
# fully opaque, with a red disc ringed in white over the top-right quarter
# (rows 1-17, columns 15-31) and a one-pixel white exclamation mark in column
# 25 (bar in rows 4-11, dot in row 14). Both keep ImageMagick's ancillary
# chunks (gAMA, cHRM, bKGD, tIME, tEXt).
convert "$work/32.png" PNG24:icons/tray-normal.png
convert "$work/32.png" \
  -fill white -stroke none -draw "circle 23,9 23,1" \
  -fill '#FF3B30' -draw "circle 23,9 23,2.6" \
  +antialias -fill white -draw "line 25,4 25,11" -draw "point 25,14" \
  -alpha set -channel A -evaluate set 100% +channel \
  -define png:color-type=6 PNG32:icons/tray-attention.png

# icon.ico: the small sizes as 32-bit images with a mask, written by
# ImageMagick; the 256 entry as the RGB PNG itself, which ImageMagick's writer
# would turn into a palette image.
small=()
for s in 16 32 48 64 128; do
  size "$s" "$work/$s.png"
  convert "$work/$s.png" -alpha on PNG32:"$work/$s-rgba.png"
  small+=("$work/$s-rgba.png")
done
convert "${small[@]}" "$work/small.ico"
python3 - "$work/small.ico" "$work/256-rgb.png" icons/icon.ico <<'PY'
import struct, sys
small, png, out = sys.argv[1:]
data = open(small, 'rb').read()
_, _, count = struct.unpack('<HHH', data[:6])
entries = []
for i in range(count):
    w, h, c, r, planes, bits, size, off = struct.unpack('<BBBBHHII', data[6 + 16 * i:22 + 16 * i])
    entries.append(((w, h, c, r, planes, bits), data[off:off + size]))
entries.append(((0, 0, 0, 0, 1, 32), open(png, 'rb').read()))
offset = 6 + 16 * len(entries)
head = struct.pack('<HHH', 0, 1, len(entries))
body = b''
for (w, h, c, r, planes, bits), blob in entries:
    head += struct.pack('<BBBBHHII', w, h, c, r, planes, bits, len(blob), offset + len(body))
    body += blob
open(out, 'wb').write(head + body)
PY
echo "icons written" >&2
