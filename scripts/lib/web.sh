# The web player: built from web/ with the npm toolchain its lock file pins,
# into web/dist, where the server finds it.
web_build() {
  local root=$1
  if ! command -v npm >/dev/null; then
    deps_install nodejs npm
  fi
  (
    cd "$root/web"
    # A fresh install only when the lock file changed since the last one.
    if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
      npm ci --no-audit --no-fund --loglevel=error >&2
    fi
    # A build only when a source changed since the last complete one: a
    # rebuild empties dist/, which a server started by a running test (the
    # browser test beside the run script's own test) may be reading.
    local stamp=node_modules/.tamberlo-web-built
    if [[ -f $stamp && -f dist/index.html ]] &&
      [[ -z $(find src build.mjs package.json package-lock.json -newer "$stamp" -print -quit) ]]; then
      return 0
    fi
    npm run --silent build >&2
    touch "$stamp"
  )
}
