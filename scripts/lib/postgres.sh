# Private PostgreSQL clusters for the scripts (bash library: source it).
#
#   pg_install_if_missing      installs the server and libpq-dev when absent
#   pg_start_throwaway DIR     fresh cluster in DIR for one test run; exports
#                              TAMBERLO_TEST_DATABASE_URL (database tamberlo_test)
#   pg_stop DIR                stops the cluster in DIR (throwaway or private)
#   pg_ensure_private DATADIR  starts (or reuses) a persistent cluster in DATADIR
#                              with a database tamberlo; exports and prints
#                              VOLUTRA_DATABASE_URL
#
# Each cluster listens on a Unix socket inside its own directory and on
# 127.0.0.1 at a free port, trusts local connections (nothing else can reach
# it) and has the superuser "tamberlo". The server refuses to run as root, so
# under root it runs as the system user tamberlo-pg (created on first use).
# Messages go to standard error; only pg_ensure_private prints on standard output.

TAMBERLO_PG_USER=${TAMBERLO_PG_USER:-tamberlo-pg}

_pg_log() { echo "postgres: $*" >&2; }

_pg_bindir() {
  if [[ -n "${TAMBERLO_PG_BIN:-}" ]]; then
    echo "$TAMBERLO_PG_BIN"
    return
  fi
  if [[ -x /usr/lib/postgresql/15/bin/initdb ]]; then
    echo /usr/lib/postgresql/15/bin
    return
  fi
  local dir
  dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [[ -n "$dir" ]] || { _pg_log "no PostgreSQL server binaries found"; return 1; }
  echo "$dir"
}

pg_install_if_missing() {
  local need=()
  [[ -x /usr/lib/postgresql/15/bin/initdb ]] || need+=(postgresql postgresql-contrib)
  dpkg-query -W -f='${Status}' libpq-dev 2>/dev/null | grep -q "install ok installed" || need+=(libpq-dev)
  ((${#need[@]} == 0)) && return 0
  _pg_log "installing ${need[*]}"
  local sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" >&2
}

# Runs a command as the cluster owner.
_pg_as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u "$TAMBERLO_PG_USER" -- "$@"
  else
    "$@"
  fi
}

_pg_ensure_owner() {
  [[ $(id -u) -eq 0 ]] || return 0
  if ! id -u "$TAMBERLO_PG_USER" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
      "$TAMBERLO_PG_USER"
  fi
}

# True when something listens on 127.0.0.1/0.0.0.0 TCP port $1.
_pg_port_busy() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" 'NR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { found = 1 }
    END { exit !found }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

_pg_free_port() {
  local port tries=0
  while ((tries++ < 200)); do
    port=$((20000 + RANDOM % 40000))
    _pg_port_busy "$port" || { echo "$port"; return 0; }
  done
  _pg_log "no free port found"
  return 1
}

# _pg_start DIR PORT EXTRA_OPTIONS: starts the cluster in DIR/data.
_pg_start() {
  local dir=$1 port=$2 extra=$3 bindir
  bindir=$(_pg_bindir) || return 1
  _pg_as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $dir $extra" start >/dev/null || {
    _pg_log "server in $dir failed to start; log follows"
    tail -n 20 "$dir/server.log" >&2
    return 1
  }
  echo "$port" >"$dir/port"
}

# _pg_check_reachable DIR: the cluster user must be able to enter every
# folder on the way to DIR; otherwise says which one stops it and what to do.
_pg_check_reachable() {
  local dir=$1 path="" part
  local -a parts
  IFS=/ read -ra parts <<<"${dir#/}"
  for part in "" "${parts[@]}"; do
    path+="${part:+/$part}"
    runuser -u "$TAMBERLO_PG_USER" -- test -x "${path:-/}" && continue
    _pg_log "the database user $TAMBERLO_PG_USER cannot enter ${path:-/}" \
      "(mode $(stat -c %a "${path:-/}"), owner $(stat -c %U "${path:-/}")), so it cannot reach $dir." \
      "Choose a data folder it can reach, for example TAMBERLO_DATA_DIR=/var/lib/tamberlo," \
      "or let that user pass with: setfacl -m u:$TAMBERLO_PG_USER:x ${path:-/} (package acl)"
    return 1
  done
}

# _pg_init DIR [secure]: a new cluster in DIR/data owned by the cluster user.
# A secure cluster (the long-lived private one) asks for a random password on
# TCP, kept in DIR/password, so other local users cannot reach its data.
_pg_init() {
  local dir=$1 secure=${2:-} bindir
  bindir=$(_pg_bindir) || return 1
  _pg_ensure_owner
  mkdir -p "$dir"
  if [[ $(id -u) -eq 0 ]]; then
    chown "$TAMBERLO_PG_USER" "$dir"
    chmod 700 "$dir"
    _pg_check_reachable "$dir" || return 1
  fi
  local auth=(--auth=trust)
  if [[ -n "$secure" ]]; then
    (umask 077 && od -An -N24 -tx1 /dev/urandom | tr -d ' \n' >"$dir/password")
    [[ $(id -u) -eq 0 ]] && chown "$TAMBERLO_PG_USER" "$dir/password"
    auth=(--auth-local=trust --auth-host=scram-sha-256 --pwfile="$dir/password")
  fi
  _pg_as_owner "$bindir/initdb" -D "$dir/data" -U tamberlo "${auth[@]}" -E UTF8 \
    --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 || {
    _pg_log "initdb in $dir failed; log follows"
    cat "$dir/initdb.log" >&2
    return 1
  }
}

# _pg_userinfo DIR: "tamberlo" or "tamberlo:PASSWORD" for URLs.
_pg_userinfo() {
  if [[ -f "$1/password" ]]; then
    echo "tamberlo:$(cat "$1/password")"
  else
    echo tamberlo
  fi
}

# _pg_create_db DIR NAME: creates the database unless it exists.
_pg_create_db() {
  local dir=$1 name=$2 port bindir
  port=$(cat "$dir/port")
  [[ -f "$dir/password" ]] && local -x PGPASSWORD=$(cat "$dir/password")
  bindir=$(_pg_bindir) || return 1
  local exists
  exists=$("$bindir/psql" -X -q -t -A -h 127.0.0.1 -p "$port" -U tamberlo -d postgres \
    -c "SELECT 1 FROM pg_database WHERE datname = '$name'") || return 1
  [[ "$exists" == 1 ]] && return 0
  "$bindir/psql" -X -q -h 127.0.0.1 -p "$port" -U tamberlo -d postgres \
    -c "CREATE DATABASE \"$name\"" >/dev/null
}

_pg_running() {
  local dir=$1 bindir
  bindir=$(_pg_bindir) || return 1
  [[ -f "$dir/data/postmaster.pid" ]] &&
    _pg_as_owner "$bindir/pg_ctl" -D "$dir/data" status >/dev/null 2>&1
}

pg_start_throwaway() {
  local dir=${1:?usage: pg_start_throwaway DIR}
  dir=$(cd "$(dirname "$dir")" && pwd)/$(basename "$dir")
  _pg_init "$dir" || return 1
  local port
  port=$(_pg_free_port) || return 1
  # Durability buys nothing for a cluster that lives one run.
  _pg_start "$dir" "$port" "-c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300" ||
    return 1
  _pg_create_db "$dir" tamberlo_test || return 1
  export TAMBERLO_TEST_DATABASE_URL="postgres://tamberlo@127.0.0.1:$port/tamberlo_test?sslmode=disable"
  _pg_log "throwaway server on 127.0.0.1:$port ($dir)"
}

pg_stop() {
  local dir=${1:?usage: pg_stop DIR} bindir
  [[ -d "$dir/data" ]] || return 0
  bindir=$(_pg_bindir) || return 1
  if _pg_running "$dir"; then
    _pg_as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null
  fi
}

pg_ensure_private() {
  local dir=${1:?usage: pg_ensure_private DATADIR}
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if ! _pg_running "$dir"; then
    [[ -f "$dir/data/PG_VERSION" ]] || _pg_init "$dir" secure || return 1
    local port=""
    [[ -f "$dir/port" ]] && port=$(cat "$dir/port")
    if [[ -z "$port" ]] || _pg_port_busy "$port"; then
      port=$(_pg_free_port) || return 1
    fi
    _pg_start "$dir" "$port" "" || return 1
    _pg_log "private server on 127.0.0.1:$port ($dir)"
  fi
  _pg_create_db "$dir" tamberlo || return 1
  export VOLUTRA_DATABASE_URL="postgres://$(_pg_userinfo "$dir")@127.0.0.1:$(cat "$dir/port")/tamberlo?sslmode=disable"
  echo "$VOLUTRA_DATABASE_URL"
}
