# Sourced by the scripts that install what they need (bash only).
#
# apt_install [--quiet] PACKAGE...
#   Installs those of the Debian packages that are not installed yet, through sudo unless running
#   as root; does nothing (and needs no network) when all are there. A package may name another
#   architecture ("libssl-dev:arm64"); that architecture is added to dpkg first. --quiet keeps
#   apt-get's own output off the terminal; the list of what is installed is always printed.
# apt_architecture ARCH
#   Makes the packages of ARCH known to apt, to install or to download: adds ARCH to dpkg's
#   architectures and updates the package lists, unless it is the machine's own or already known.
apt_architecture() {
  local arch=$1 sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  [ "$arch" = "$(dpkg --print-architecture)" ] && return 0
  apt-cache show "libc6:$arch" >/dev/null 2>&1 && return 0
  dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
  $sudo apt-get update -qq
}

apt_install() {
  local quiet=0
  if [ "${1:-}" = "--quiet" ]; then
    quiet=1
    shift
  fi
  local missing=() package arch
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing: ${missing[*]}" >&2
  for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/^[^:]*:\(.*\)$/\1/p' | sort -u); do
    apt_architecture "$arch"
  done
  $sudo apt-get update -qq
  if [ $quiet -eq 1 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  else
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      "${missing[@]}"
  fi
}
