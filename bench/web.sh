#!/usr/bin/env bash
# The web player: its first-load size, Lighthouse scores of the home and
# album pages, first contentful paint on loopback, and the time from a
# 100-track album's data to its last row. Starts a throwaway PostgreSQL and
# the server built in build-bench on a library made with ffmpeg.
#
#   bench/web.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/deps.sh"
source "$root/scripts/lib/postgres.sh"
source "$root/scripts/lib/web.sh"
source "$root/bench/lib.sh"

deps_install "${TAMBERLO_BUILD_PACKAGES[@]}" "${TAMBERLO_RUNTIME_PACKAGES[@]}" chromium fonts-dejavu-core
web_build "$root" 2>"${TMPDIR:-/tmp}/tamberlo-web-build.log"
build=${TAMBERLO_BENCH_BUILD_DIR:-$root/build-bench}
bench_build "$build" tamberlo
(cd "$root/bench/web" && { [[ -f node_modules/.package-lock.json && node_modules/.package-lock.json -nt package-lock.json ]] ||
  npm ci --no-audit --no-fund --loglevel=error; })

work=$(mktemp -d /tmp/tamberlo-web-bench.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pg_stop "$work/pg" || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "making a 100-track album and a few more..." >&2
ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=5 "$work/tone.mp3"
ffmpeg -nostdin -v error -y -f lavfi -i color=c=navy:s=600x600 -frames:v 1 "$work/cover.jpg"
for a in 1 2 3 4 5 6; do
  n=$((a == 1 ? 100 : 8))
  mkdir -p "$work/music/Artist $a/Album $a"
  cp "$work/cover.jpg" "$work/music/Artist $a/Album $a/cover.jpg"
  for ((t = 1; t <= n; t++)); do
    ffmpeg -nostdin -v error -y -i "$work/tone.mp3" -c copy -metadata artist="Artist $a" \
      -metadata album="Album $a" -metadata title="Track $t" -metadata track=$t \
      -metadata disc=$(((t - 1) / 50 + 1)) "$work/music/Artist $a/Album $a/$(printf %03d "$t").mp3"
  done
done

port=$((20000 + RANDOM % 20000))
password=web-bench-password
export VOLUTRA_WEB_DIR=$root/web/dist
bench_start_server "$build/tamberlo" "$work" "$port" "$password" "$work/music"
token=$(curl -fs -X POST -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$password\"}" "http://127.0.0.1:$port/api/auth/login" |
  sed 's/.*"token":"\([^"]*\)".*/\1/')
curl -fs -X POST -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/admin/scan" >/dev/null
album=$(curl -fs -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/search?q=album%201" |
  node -e 'let s = ""; process.stdin.on("data", (d) => (s += d)).on("end", () => {
    const albums = JSON.parse(s).albums; const list = albums.items ?? albums;
    console.log(list.find((a) => a.title === "Album 1")?.id ?? ""); })')
[[ -n $album ]] || { echo "the 100-track album was not found" >&2; exit 1; }

echo "first load (HTML + JS + CSS):"
for f in "$root/web/dist/index.html" "$root/web/dist"/assets/app-*.js "$root/web/dist"/assets/app-*.css; do
  printf '  %-28s %7d bytes, brotli %6d, gzip %6d\n' "$(basename "$f")" "$(stat -c %s "$f")" \
    "$(stat -c %s "$f.br")" "$(stat -c %s "$f.gz")"
done | tee "$work/sizes"
awk '{ br += $5 } END { printf "  total brotli %.1f KB (aim <= 120 KB)\n", br / 1024 }' "$work/sizes"

cd "$root/bench/web"
TAMBERLO_URL=http://127.0.0.1:$port TAMBERLO_USER=admin TAMBERLO_PASSWORD=$password \
  ALBUM_ID=$album CHROMIUM=/usr/bin/chromium node measure.mjs
