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

# One question to dpkg's database for all of them: it names those it knows, with their state.
declare -A installed=()
while read -r name state; do
  [ "$state" != "install ok installed" ] || installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${pkgs[@]}" 2>/dev/null || true)
missing=()
for p in "${pkgs[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

# Runs as root, in a shell of its own: apt-get with the packages' services kept from
# starting. Debian 12's invoke-rc.d and deb-systemd-invoke ask /usr/sbin/policy-rc.d alone,
# so a guard is put there while apt-get runs and taken out when the shell ends, by any exit
# or stop signal. Its second line names the shell that wrote it (pid, start time, boot): a
# guard of a run that was killed, whose writer is gone, is taken for this run's own. Only
# the file it wrote is taken out; whatever else is at that name is the machine's and is left
# as it is: a guard it had already, one a package or an administrator writes while apt-get
# runs, a link of any kind (the guard is linked into place, which never follows an existing
# name). Runs take turns through a lock held around the guarded part, waited for as long as
# apt-get waits for dpkg's. $1 is "postfix" when postfix is to be installed (its question is
# answered first), the rest the command; with no arguments, only what a killed run left is
# taken out.
install_as_root() {
  local guard=/usr/sbin/policy-rc.d id marker f
  export DEBIAN_FRONTEND=noninteractive  # sudo does not pass the caller's on
  own="" new=""
  # Once ending, a further stop signal does not cut the guard's taking out short.
  trap 'trap "" HUP INT TERM; guard_take_out "$own"; rm -f ${new:+"$new"}' EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  exec 9>>/run/ostel-install-deps.lock  # in /run, where only root makes files
  if ! flock -n 9; then
    echo "install-deps.sh: waiting for another install-deps.sh to end" >&2
    if ! flock -w 600 9; then
      echo "install-deps.sh: another install-deps.sh still runs after 600 s" >&2
      exit 100
    fi
  fi
  # What a killed run left: its guard, and a file of its own that never got into place.
  for f in /usr/sbin/.install-deps-guard.*; do
    if id=$(guard_identity "$f") && { [ -z "${id#* }" ] || guard_writer_gone "${id#* }"; }; then
      rm -f "$f"
    fi
  done
  if id=$(guard_identity "$guard") && guard_writer_gone "${id#* }"; then
    guard_take_out "$id"
  fi
  [ $# -gt 0 ] || return 0
  marker="# written by install-deps.sh while it installs: pid $$, started"
  marker+=" $(guard_start_time $$), boot $(cat /proc/sys/kernel/random/boot_id)"
  if new=$(mktemp /usr/sbin/.install-deps-guard.XXXXXXXX) &&
      printf '#!/bin/sh\n%s\nexit 101\n' "$marker" >"$new" && chmod 755 "$new"; then
    own="$(stat -c %d:%i "$new") $marker"
    ln -PT "$new" "$guard" 2>/dev/null || own=""
    rm -f "$new"
  fi
  new=""
  if [ "$1" = postfix ]; then
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  fi
  shift
  apt-get update -o DPkg::Lock::Timeout=600
  "$@"
}

# The start time of process $1 as /proc gives it (clock ticks since boot); fails if it is gone.
guard_start_time() {
  local s f
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  read -ra f <<<"${s##*) }"
  echo "${f[19]}"
}

# Prints "<device>:<inode> <second line>" of $1 if $1 names a regular file (not a link), both
# read from one open file that the name still named after it was opened.
guard_identity() {
  local id line=""
  [ -f "$1" ] && [ ! -L "$1" ] || return 1
  {
    id=$(stat -L -c %d:%i /dev/fd/8) && [ -f /dev/fd/8 ] &&
      [ "$(stat -c %d:%i "$1")" = "$id" ] || return 1
    { read -r line && read -r line; } <&8 || true
  } 2>/dev/null 8<"$1" || return 1
  echo "$id $line"
}

# Whether $1 is the second line of a guard of ours whose writer is gone: no process has its
# pid and start time in this boot. The guard of the script's earlier form named no writer;
# that form took its guard out at every end but a kill, so one found now is a killed run's.
guard_writer_gone() {
  local re='^# written by install-deps\.sh while it installs: ' pid start boot
  [ "$1" != "# written by install-deps.sh while it installs" ] || return 0
  re+='pid ([0-9]+), started ([0-9]+), boot ([0-9a-f-]+)$'
  [[ $1 =~ $re ]] || return 1
  pid=${BASH_REMATCH[1]} start=${BASH_REMATCH[2]} boot=${BASH_REMATCH[3]}
  [ "$boot" != "$(cat /proc/sys/kernel/random/boot_id)" ] ||
    [ "$(guard_start_time "$pid")" != "$start" ]
}

# Takes the guard out if it is the file identified by $1 (as guard_identity prints it): it is
# renamed aside, so that nothing put in its place meanwhile goes with it, and removed if what
# was renamed is that file; anything else is linked back unless the name was taken again.
guard_take_out() {
  local guard=/usr/sbin/policy-rc.d aside id
  [ -n "$1" ] && id=$(guard_identity "$guard") && [ "$id" = "$1" ] || return 0
  aside=$(mktemp /usr/sbin/.install-deps-guard.XXXXXXXX) || return 0
  if mv -T "$guard" "$aside" 2>/dev/null; then
    id=$(guard_identity "$aside") || id=""
    [ "$id" = "$1" ] || ln -PT "$aside" "$guard" 2>/dev/null || true
  fi
  rm -f "$aside"
}

# What a killed run left, as far as the caller may read it: a file beside the guard that only
# root may read (as mktemp makes it) is left for root to judge.
left=()
for f in /usr/sbin/.install-deps-guard.*; do
  [ -f "$f" ] && [ ! -L "$f" ] || continue
  if ! id=$(guard_identity "$f") || [ -z "${id#* }" ] || guard_writer_gone "${id#* }"; then
    left+=("$f")
  fi
done
if id=$(guard_identity /usr/sbin/policy-rc.d) && guard_writer_gone "${id#* }"; then
  left=(/usr/sbin/policy-rc.d "${left[@]}")
fi
# Only an install, or what a killed run left, needs root: with everything in place and nothing
# left, nothing runs through sudo.
[ ${#missing[@]} -gt 0 ] || [ ${#left[@]} -gt 0 ] || exit 0
as_root=$(declare -f install_as_root guard_start_time guard_identity guard_writer_gone \
  guard_take_out)
# Said before sudo asks for anything, as what to install is below.
if [ ${#left[@]} -gt 0 ]; then
  echo "install-deps.sh: left by a run of install-deps.sh that was killed, to be taken" \
    "out${SUDO:+ through sudo}: ${left[*]}" >&2
fi
if [ ${#missing[@]} -eq 0 ]; then
  # Nothing to install: a caller who may not use sudo is told what stays, and the run succeeds.
  if ! $SUDO bash -c "set -euo pipefail; $as_root; install_as_root" install-deps; then
    echo "install-deps.sh: not taken out, so these stay: ${left[*]} (to take them out, run" \
      "install-deps.sh as root, or as root: rm -f ${left[*]})" >&2
  fi
  exit 0
fi
postfix=no
for p in "${missing[@]}"; do [ "$p" != postfix ] || postfix=postfix; done
# Said before sudo asks for anything, so that a user who may not use it knows what to install.
echo "install-deps.sh: missing packages: ${missing[*]}" >&2
echo "install-deps.sh: running${SUDO:+ through sudo}: apt-get update && ${APT[*]}" \
  "${missing[*]}" >&2
$SUDO bash -c "set -euo pipefail; $as_root; install_as_root \"\$@\"" install-deps \
  "$postfix" "${APT[@]}" "${missing[@]}"
