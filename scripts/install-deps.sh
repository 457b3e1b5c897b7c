#!/usr/bin/env bash
# Installs every Debian package that building ostel and running its tests needs.
# Usage: scripts/install-deps.sh [build|run|run-pg|all]   (default: all; run: build and the
# two clients of the README's quickstart commands; run-pg: run and the PostgreSQL server)
set -euo pipefail
what=${1:-all}
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
APT=(apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600)

BUILD_PKGS=(build-essential cmake ninja-build pkg-config ccache clang lld libclang-rt-14-dev
  libssl-dev libboost-dev libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libpq-dev libsqlite3-dev libldap-dev libc-ares-dev libspf2-dev libopendkim-dev libmilter-dev
  libgmime-3.0-dev libuchardet-dev libidn2-dev libical-dev libxml2-dev libre2-dev nlohmann-json3-dev
  libyaml-cpp-dev libinih-dev libcli11-dev libsystemd-dev libmagic-dev uuid-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev tzdata openssl)

TEST_PKGS=(postgresql-15 slapd ldap-utils dnsmasq-base python3 python3-dnslib python3-aiosmtpd swaks
  libnet-ssleay-perl libio-socket-ssl-perl
  postfix opendkim-tools miltertest python3-milter python3-dkim chromium python3-caldav vdirsyncer
  isync offlineimap3 mutt cadaver procps iproute2 curl python3-lxml)
RUN_PKGS=(swaks curl)

pkgs=("${BUILD_PKGS[@]}")
case $what in
  build) ;;
  run) pkgs+=("${RUN_PKGS[@]}") ;;
  run-pg) pkgs+=("${RUN_PKGS[@]}" postgresql-15) ;;
  *) pkgs+=("${TEST_PKGS[@]}") ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Only an install needs root: with everything in place nothing runs through sudo.
[ ${#missing[@]} -gt 0 ] || exit 0

# Runs as root, in a shell of its own: apt-get with the packages' services kept from
# starting. Debian 12's invoke-rc.d and deb-systemd-invoke ask /usr/sbin/policy-rc.d alone,
# so a guard is written there while apt-get runs and removed when the shell ends, by any
# exit or stop signal; a guard the machine had already is left as it is. $1 is "postfix"
# when postfix is to be installed (its question is answered first), the rest the command.
install_as_root() {
  local guard=/usr/sbin/policy-rc.d
  export DEBIAN_FRONTEND=noninteractive  # sudo does not pass the caller's on
  if (set -C && printf '#!/bin/sh\n# written by install-deps.sh while it installs\nexit 101\n' \
    >"$guard") 2>/dev/null; then
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
    chmod 755 "$guard"
  fi
  if [ "$1" = postfix ]; then
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  fi
  shift
  apt-get update -o DPkg::Lock::Timeout=600
  "$@"
}

postfix=no
for p in "${missing[@]}"; do [ "$p" != postfix ] || postfix=postfix; done
# Said before sudo asks for anything, so that a user who may not use it knows what to install.
echo "install-deps.sh: missing packages: ${missing[*]}" >&2
echo "install-deps.sh: running${SUDO:+ through sudo}: apt-get update && ${APT[*]}" \
  "${missing[*]}" >&2
$SUDO bash -c "set -euo pipefail; $(declare -f install_as_root); install_as_root \"\$@\"" install-deps \
  "$postfix" "${APT[@]}" "${missing[@]}"
