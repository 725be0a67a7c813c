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

# bench_start_server BINARY WORK PORT PASSWORD MUSIC: the server on
# 127.0.0.1:PORT over a throwaway PostgreSQL in WORK/pg, watching MUSIC,
# logging JSON to WORK/tamberlo.log, with the administrator "admin" and
# PASSWORD. Sets server_pid, adds it to the caller's pids (which its clean-up
# kills) and waits until the folder watch has started.
bench_start_server() {
  local binary=$1 work=$2 port=$3 password=$4 music=$5
  pg_start_throwaway "$work/pg" >/dev/null
  VOLUTRA_DATABASE_URL=$TAMBERLO_TEST_DATABASE_URL VOLUTRA_SERVER_ADDRESS=127.0.0.1:$port \
    VOLUTRA_AUTH_SECRET_KEY_FILE=$work/secret.key VOLUTRA_LOG_FORMAT=json \
    VOLUTRA_AUTH_ADMIN_USERNAME=admin VOLUTRA_AUTH_ADMIN_PASSWORD=$password \
    VOLUTRA_LIBRARY_SCAN_PATHS=$music VOLUTRA_LIBRARY_WATCH=true \
    "$binary" >"$work/tamberlo.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  local _
  for _ in $(seq 600); do
    grep -q '"library watch started"' "$work/tamberlo.log" && return 0
    sleep 0.1
  done
  tail -n 20 "$work/tamberlo.log" >&2
  return 1
}

# bench_make_albums WORK ROUNDS FILES: WORK/albums/"Latency R" for each round,
# FILES tagged 2 s MP3 tones by "Bench Band" each, to copy into a watched
# folder.
bench_make_albums() {
  local work=$1 rounds=$2 files=$3 r i
  ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:duration=2" "$work/tone.wav"
  for ((r = 1; r <= rounds; r++)); do
    mkdir -p "$work/albums/Latency $r"
    for ((i = 1; i <= files; i++)); do
      ffmpeg -nostdin -v error -y -i "$work/tone.wav" -metadata title="Song $i" \
        -metadata artist="Bench Band" -metadata album="Latency $r" -metadata track="$i" \
        "$work/albums/Latency $r/$(printf %02d "$i").mp3"
    done
  done
}

# bench_start_nginx WORK: nginx serving WORK/www with sendfile on a random
# loopback port (set in nginx_port), its files and temporary folders under
# WORK. Adds it to the caller's pids (which its clean-up kills); the caller
# waits for it to answer.
bench_start_nginx() {
  local work=$1
  mkdir -p "$work/www" "$work/tmp"
  nginx_port=$((20000 + RANDOM % 20000))
  cat >"$work/nginx.conf" <<CONF
daemon off;
user root;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
  nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" &
  pids+=($!)
}

# bench_rss_kb PID: the process's resident memory now, in kB (0 once gone).
bench_rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# bench_peak_rss_start PID FILE ... bench_peak_rss_stop: the highest resident
# memory (kB) of PID in between, sampled every 10 ms, printed by the stop.
bench_peak_rss_start() {
  peak_file=$2
  touch "$peak_file.sampling"
  (
    local peak=0 rss
    while [[ -e "$peak_file.sampling" ]]; do
      rss=$(bench_rss_kb "$1")
      ((rss > peak)) && peak=$rss
      sleep 0.01
    done
    echo "$peak" >"$peak_file"
  ) &
}
bench_peak_rss_stop() { # run in $(...): waits for the sampler's file, not the sampler
  rm -f "$peak_file.sampling"
  until [[ -s "$peak_file" ]]; do sleep 0.01; done
  cat "$peak_file"
}
