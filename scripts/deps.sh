#!/bin/sh
# Installs the Debian packages the build and the tests need (clang and its
# libFuzzer runtime for the bounded fuzz run), when run as
# root; otherwise prints the command that would install the missing ones.
# Python's email and aiosmtpd are the real mail software the peer tests
# (tests/peers) check the Lua layer against; cqueues and luaossl carry the
# SMTP client's sockets and TLS (for 5.1-5.4 and LuaJIT), and openssl makes
# the test certificates.
set -eu
packages="cmake make g++ binutils pkg-config
  lua5.1 lua5.2 lua5.3 lua5.4 luajit
  liblua5.1-0-dev liblua5.2-dev liblua5.3-dev liblua5.4-dev libluajit-5.1-dev
  lua-busted luarocks lua-cqueues lua-luaossl openssl
  python3 python3-aiosmtpd clang libclang-rt-14-dev ${MIME_EXTRA_PACKAGES:-}"
# MIME_WINDOWS=1 adds the mingw-w64 cross compiler and Wine for the Windows
# DLL's tests (cmake/windows.cmake): large, so only when asked for.
if [ "${MIME_WINDOWS:-0}" = 1 ]; then
  packages="$packages g++-mingw-w64-x86-64-posix wine64"
fi
missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
else
  echo "missing packages; install them with:" >&2
  echo "  sudo apt-get install --no-install-recommends$missing" >&2
  exit 1
fi
