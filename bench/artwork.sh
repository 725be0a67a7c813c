#!/usr/bin/env bash
# The work behind the first answer of getCoverArt?size=300 for a cover
# embedded in an MP3: extracting a 1500x1500 JPEG and resizing it, beside
# reading the whole file.
#
#   bench/artwork.sh [--size N] [--rounds R]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/deps.sh"
source "$root/bench/lib.sh"
deps_install "${TAMBERLO_BUILD_PACKAGES[@]}" "${TAMBERLO_RUNTIME_PACKAGES[@]}"

size=300 rounds=21
while (($#)); do
  case $1 in
  --size) size=$2; shift 2 ;;
  --rounds) rounds=$2; shift 2 ;;
  *) echo "usage: $0 [--size N] [--rounds R]" >&2; exit 2 ;;
  esac
done

build=${TAMBERLO_BENCH_BUILD_DIR:-$root/build-bench}
bench_build "$build" bench_artwork

work=$(mktemp -d /tmp/tamberlo-artwork-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
# A photo-like cover (noise compresses as badly as a scan does) in a 30 s MP3.
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=1500x1500,noise=alls=30:allf=t" \
  -frames:v 1 -q:v 2 "$work/cover.jpg"
ffmpeg -nostdin -v error -f lavfi -i "sine=duration=30" -i "$work/cover.jpg" -map 0:a -map 1 \
  -c:v copy -disposition:v attached_pic -id3v2_version 3 "$work/song.mp3"
echo "cover: $(stat -c %s "$work/cover.jpg") bytes, 1500x1500 JPEG" >&2
"$build/bench/bench_artwork" --file "$work/song.mp3" --size "$size" --rounds "$rounds"
