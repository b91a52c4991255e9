#!/usr/bin/env bash
# Builds the Debian package build/package/mhavennode_<version>_<arch>.deb.
#
# The version comes from the checkout (git tag or commit, see cmake/PackageVersion.cmake). The
# maintainer field is MHAVEN_MAINTAINER ("Name <address>") when set, else git's user.name and
# user.email; the build stops when neither gives one.
set -euo pipefail
cd "$(dirname "$0")/.."

maintainer=${MHAVEN_MAINTAINER:-}
if [[ -z $maintainer ]]; then
  name=$(git config user.name 2>/dev/null || true)
  email=$(git config user.email 2>/dev/null || true)
  if [[ -n $name && -n $email ]]; then
    maintainer="$name <$email>"
  fi
fi
pattern='^[^<>]+ <[^<> ]+@[^<> ]+>$'
if [[ ! $maintainer =~ $pattern ]]; then
  echo "package: set MHAVEN_MAINTAINER=\"Name <address>\" (or git's user.name and user.email) for the package's Maintainer field" >&2
  exit 1
fi

# Relocations resolved and made read-only at start-up, as Debian links its daemons; a link flag
# only, so the objects stay the ones the other builds share through ccache.
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DMHAVEN_TESTS=OFF -DMHAVEN_BENCH=OFF "-DMHAVEN_MAINTAINER=$maintainer" \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro,-z,now" >/dev/null
cmake --build build/package --target mhavennode manpages changelog
rm -f build/package/*.deb
(cd build/package && cpack -G DEB >/dev/null)
ls build/package/*.deb
