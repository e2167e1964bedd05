#!/usr/bin/env bash
# The Debian package as a user gets it: builds it from BUILD_DIR (a configured
# and built tree) into a temporary folder, then checks its control fields and
# file list with dpkg-deb, unpacks it with dpkg -x and runs the unpacked
# programs' --version; checks the unit with systemd-analyze when that is here.
#
#   packaging/package_test.sh BUILD_DIR [PACKAGE.deb]
#
# With PACKAGE.deb, checks that package instead of building one. KELVO_GATEWAY=1
# (or 0) says whether the package must (or must not) hold kelvo-gateway and its
# unit; unset, the package's own file list decides.
set -euo pipefail

build="$(cd "$1" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if [ $# -ge 2 ]; then
  deb="$2"
else
  if ! cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
    cat "$tmp/cpack.log"
    echo "FAIL: cpack"
    exit 1
  fi
  deb="$(echo "$tmp"/out/*.deb)"
fi
[ -f "$deb" ] || { echo "FAIL: no package at $deb"; exit 1; }
echo "package: $(basename "$deb")"

static=no
grep -q '^KELVO_STATIC:BOOL=ON$' "$build/CMakeCache.txt" && static=yes
project_version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"

dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$tmp/files"
gateway="${KELVO_GATEWAY:-}"
if [ -z "$gateway" ]; then
  gateway=0
  grep -qx './usr/bin/kelvo-gateway' "$tmp/files" && gateway=1
fi

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kelvo ] || fail "Package is '$(field Package)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
  fail "Architecture is '$(field Architecture)'"
version="$(field Version)"
[[ "$version" =~ ^${project_version//./\\.}(\+[A-Za-z0-9.]+)?$ ]] ||
  fail "Version '$version' is not $project_version[+git describe]"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends="$(field Depends)"
[[ "$depends" == *libc6* ]] || fail "Depends '$depends' does not name libc6"
if [ "$static" = yes ]; then
  # Statically linked: the C library and nothing else, but for the gateway's
  # ACME client, whose libcurl (with its Kerberos, LDAP, SSH and IDN libraries)
  # Debian ships in a form that cannot be linked statically.
  pattern='^libc6( \([^)]*\))?$'
  [ "$gateway" = 1 ] && pattern='^libc6( \([^)]*\))?, libcurl4( \([^)]*\))?$'
  [[ "$depends" =~ $pattern ]] || fail "static package depends on '$depends'"
else
  [[ "$depends" == *libssl3* ]] || fail "Depends '$depends' does not name libssl3"
fi

# File list: exactly these files (folders aside).
programs=(kelvo kelvo-ca)
{
  cat <<'LIST'
./usr/bin/kelvo
./usr/bin/kelvo-ca
./usr/lib/systemd/system/kelvo@.service
./usr/share/doc/kelvo/README.md
./usr/share/doc/kelvo/kelvo.env.example
LIST
  if [ "$gateway" = 1 ]; then
    programs+=(kelvo-gateway)
    cat <<'LIST'
./usr/bin/kelvo-gateway
./usr/lib/systemd/system/kelvo-gateway.service
./usr/share/doc/kelvo/kelvo-gateway.env.example
LIST
  fi
} | sort >"$tmp/want"
if ! diff -u "$tmp/want" "$tmp/files"; then
  fail "file list differs (- wanted, + in the package)"
fi

# The unpacked programs run and say their version.
dpkg -x "$deb" "$tmp/root"
for program in "${programs[@]}"; do
  out="$("$tmp/root/usr/bin/$program" --version 2>&1)" || fail "$program --version: status $?"
  [[ "$out" =~ ^$program\ version\ ${project_version//./\\.}(\ \(.+\))?$ ]] ||
    fail "$program --version printed '$out'"
done

unit="$tmp/root/usr/lib/systemd/system/kelvo@.service"
grep -qx 'ExecStart=/usr/bin/kelvo tunnel --secrets ${CREDENTIALS_DIRECTORY}/secrets --url ${KELVO_URL}' \
  "$unit" || fail "the unit does not start /usr/bin/kelvo: $(grep ExecStart "$unit")"
gateway_unit="$tmp/root/usr/lib/systemd/system/kelvo-gateway.service"
if [ "$gateway" = 1 ]; then
  grep -qx 'ExecStart=/usr/bin/kelvo-gateway --authority /etc/kelvo/authority.pem --cert-dir ${STATE_DIRECTORY} $KELVO_GATEWAY_FLAGS' \
    "$gateway_unit" || fail "the gateway unit does not start /usr/bin/kelvo-gateway: $(grep ExecStart "$gateway_unit")"
fi
if command -v systemd-analyze >/dev/null; then
  # Each unit as packaged, except that it starts the unpacked program: verify
  # checks that the command exists.
  mkdir "$tmp/unit"
  units=("kelvo@.service")
  [ "$gateway" = 1 ] && units+=("kelvo-gateway.service")
  for name in "${units[@]}"; do
    sed -E "s#=/usr/bin/(kelvo[a-z-]*) #=$tmp/root/usr/bin/\1 #" \
      "$tmp/root/usr/lib/systemd/system/$name" >"$tmp/unit/$name"
    if ! out="$(systemd-analyze verify "$tmp/unit/$name" 2>&1)" || [ -n "$out" ]; then
      echo "$out"
      fail "systemd-analyze verify $name"
    fi
  done
else
  echo "systemd-analyze is not installed: the unit was not verified"
fi

if [ "$failures" -ne 0 ]; then
  echo "package: $failures check(s) failed"
  exit 1
fi
echo "package: all checks passed"
