# Set-up shared by the benchmark scripts; sourced after $root is set.

# bench_build DIR TARGET...: configures DIR as a release build with the
# benchmarks, then builds the targets (and only what they need), showing the
# end of the log if that fails.
bench_build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTAMBERLO_BENCH=ON -DTAMBERLO_TESTS=OFF \
    >/dev/null
  cmake --build "$dir" --target "$@" -j"$(nproc)" >"$dir/bench-build.log" 2>&1 || {
    tail -n 30 "$dir/bench-build.log" >&2
    exit 1
  }
}

# bench_library BENCH_SCAN DIR FILES SECONDS [GENERATE-FLAGS...]: four tagged
# seed tones of SECONDS (mp3, flac, ogg, m4a) in DIR, then FILES retagged
# copies of them under DIR/library, written out to disk so that what is timed
# next does not share the disk with the kernel flushing them.
bench_library() {
  local bench=$1 dir=$2 files=$3 secs=$4 ext
  shift 4
  for ext in mp3 flac ogg m4a; do
    ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:duration=$secs" \
      -metadata title=seed -metadata artist=seed -metadata album=seed "$dir/seed.$ext"
  done
  "$bench" generate --seeds "$dir" --out "$dir/library" --files "$files" "$@"
  sync
}
