#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need. Idempotent.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libdb5.3-dev libicu-dev libcrypt-dev nettle-dev
  mtd-utils valgrind clang libclang-rt-14-dev openssl
  passwd samba-common-bin
  g++-powerpc-linux-gnu qemu-user
  dpkg-dev autoconf automake libtool icu-devtools
  qemu-system-x86 busybox-static mdadm cpio kmod xz-utils iproute2 libelf1
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
[ "$(id -u)" -ne 0 ] && SUDO=sudo
echo "Installing: ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
