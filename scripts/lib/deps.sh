# Debian packages the build, the tests and the server need; installed only
# when missing so that repeated runs stay fast and offline.
TAMBERLO_BUILD_PACKAGES=(
  build-essential cmake pkg-config
  libboost-dev libpq-dev libyaml-cpp-dev libtag1-dev nlohmann-json3-dev
  libssl-dev libcrypt-dev libvips-dev zlib1g-dev libicu-dev
)
TAMBERLO_RUNTIME_PACKAGES=(ffmpeg postgresql curl)
# chromium and a font for the web player's browser test.
TAMBERLO_TEST_PACKAGES=(libgtest-dev googletest nginx-light libexpat1-dev chromium fonts-dejavu-core)

deps_install() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  if ((${#missing[@]} > 0)); then
    echo "installing: ${missing[*]}" >&2
    local sudo=()
    [[ $(id -u) -ne 0 ]] && sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
  fi
}
