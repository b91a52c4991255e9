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

# Debian's own hardening flags (fortify, stack protector, relro and now), as its daemons are built.
# The build type's -O3 follows Debian's -O2 on the command line and wins; fortify holds at either.
# No -Werror here: a newer compiler's new warning must not stop a package build.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DMHAVEN_TESTS=OFF -DMHAVEN_BENCH=OFF -DMHAVEN_WERROR=OFF "-DMHAVEN_MAINTAINER=$maintainer" \
  "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" >/dev/null
cmake --build build/package --target mhavennode manpages changelog
rm -f build/package/*.deb
(cd build/package && cpack -G DEB >/dev/null)
ls build/package/*.deb
