# Sourced by the scripts: installs the Debian packages given as arguments when any is missing.
ensure_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "installing them needs root: ${missing[*]}" >&2; return 1; }
    sudo="sudo"
  fi
  $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# What the build and its programs need on a fresh Debian 12 machine (restic: the fleet backups;
# rclone: serves the fleet tests' repository over restic's REST protocol; go-md2man: the manual pages;
# libssl-dev: libcrypto's SHA-256 of the backup sets; nlohmann-json3-dev: the JSON of the programs without
# a window; libcli11-dev: every program's command line; libglib2.0-dev: the shell quoting of kestrel32's
# program lines).
BUILD_PACKAGES=(cmake g++ make pkg-config libinih-dev libsystemd-dev zlib1g-dev libssl-dev nlohmann-json3-dev libcli11-dev qt6-base-dev libgl-dev libglib2.0-dev
  libxkbcommon-dev xkb-data libevdev-dev libx11-dev libxtst-dev restic go-md2man)
# The demo: an X display of its own for the keyboard and the windows, its key window and screenshots.
DEMO_PACKAGES=(xvfb xauth x11-utils x11-apps netpbm rclone)
# scripts/package: the package tools (dpkg-buildpackage, debhelper) and checks (go-md2man, for the
# manual pages, is a build package).
PACKAGE_PACKAGES=(dpkg-dev debhelper lintian)
# python3: the layering check (scripts/check_layers); prometheus (with promtool) and
# prometheus-node-exporter: the alert rules' tests and the monitoring
# test end to end; openssl: the password hashes of the repository server's logins in the tests.
TEST_PACKAGES=(python3 googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev xvfb xauth x11-xkb-utils
  dbus-daemon rclone trayer prometheus prometheus-node-exporter openssl)
