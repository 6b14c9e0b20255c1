# Sourced by the scripts: apt_install <package>... installs Debian packages, as root or
# through sudo.
apt_install() {
  echo "setup: installing $*"
  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
      echo "setup: these Debian packages are missing and I am neither root nor able to use sudo:" >&2
      echo "  $*" >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"
}
