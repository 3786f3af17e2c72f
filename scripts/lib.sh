# Steps the scripts share; sourced (". scripts/lib.sh") from the repository's top folder.

# The version in CMakeLists.txt's project(), the one place it is written.
project_version() {
  sed -n -E 's/^project\([^)]* VERSION ([0-9.]+).*/\1/p' CMakeLists.txt
}

# Configures and builds the folder $1 with g++ or what CC/CXX name; further arguments go to cmake.
# KALMENO_TARGETS (a space-separated list) limits the build to those targets.
configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$dir" -j2 ${KALMENO_TARGETS:+--target $KALMENO_TARGETS}
}

# Installs the Debian packages among the arguments that are missing, quietly (root, or sudo).
install_missing() {
  local missing=() package sudo=""
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The first Debian archive the machine's apt sources name, one-line or deb822.
debian_archive() {
  local archive
  archive=$(sed -n -E 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]*debian)\/?[[:space:]].*/\2/p' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | grep -v security | head -n 1 || true)
  if [ -z "$archive" ]; then
    archive=$(sed -n -E 's/^URIs:[[:space:]]*([^[:space:]]*debian)\/?$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
      head -n 1 || true)
  fi
  echo "${archive:-http://deb.debian.org/debian}"
}

# Starts build/kalmeno-sim on a free loopback port with the given options, its log in $sim_log
# (set by the caller), in this shell (not a command substitution, so that the caller's clean-up
# knows it: its process id is appended to the array sim_pids), and sets $port.
start_simulator() {
  build/kalmeno-sim --tcp 127.0.0.1:0 "$@" >"$sim_log" 2>&1 &
  sim_pids+=($!)
  port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^kalmeno-sim: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$sim_log")
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "The simulated module did not start:" >&2
  cat "$sim_log" >&2
  return 1
}

# Writes to $2 the example config.json pointed at the simulated module on 127.0.0.1:$1.
write_loopback_config() {
  sed -e 's/"ipv4_address": "[^"]*"/"ipv4_address": "127.0.0.1"/' -e "s/\"port\": [0-9]*/\"port\": $1/" \
    examples/config.json >"$2"
}
