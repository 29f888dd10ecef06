#!/usr/bin/env bash
# ppc-libs.sh DIR: cross-builds for powerpc-linux-gnu the third-party libraries that the
# platform library and the updater link (Berkeley DB with its 1.85 interface, Nettle with
# its public-key half, libxcrypt, ICU),
# from Debian's source packages of exactly the versions installed on this machine, as
# small static libraries with their headers into DIR/prefix. A library is built again only
# when its version or this script changes (DIR/NAME.stamp). Needs the packages of
# scripts/setup.sh; the machine's apt configuration is only read, never changed.
set -euo pipefail
# A failure inside $(...) (a fetch, a version query) stops the script too.
shopt -s inherit_errexit

dir=$(mkdir -p "$1" && cd "$1" && pwd)
prefix=$dir/prefix
work=$dir/work
triplet=powerpc-linux-gnu
script_hash=$(sha256sum "${BASH_SOURCE[0]}" | cut -c1-16)
jobs=$(nproc)

# Position-independent (the shared platform library takes them in), small, and with
# sections apart so that a program's link keeps only what it calls.
target_flags="-Os -fPIC -ffunction-sections -fdata-sections"

log() { echo "ppc-libs: $*"; }

# Sets cpu to the processor seconds of the finished child processes so far (the build's
# real cost on a shared machine, where the wall time depends on the load). Not in a
# subshell: a forked shell counts none of its parent's children.
cpu_seconds() {
  times >"$work/times"
  cpu=$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
    printf "%d\n", t }' "$work/times")
}

# Runs a build step with its output in the library's log, shown only when it fails.
step() {
  if ! nice -n 19 "$@" >>"$logfile" 2>&1; then
    tail -n 40 "$logfile" >&2
    log "failed: $* (whole log: $logfile)" >&2
    exit 1
  fi
}

# The source package and version of an installed host package: the cross-built library
# is the same release as the one the host build links.
installed_source() {  # PACKAGE
  local status source version
  read -r status source version <<<"$(dpkg-query -W \
    -f='${db:Status-Status} ${source:Package} ${source:Version}' "$1" 2>/dev/null)"
  [ "$status" = installed ] ||
    { log "host package $1 is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
  echo "$source $version"
}

# A private apt state with Debian source entries for the suites this machine takes its
# packages from, so that `apt-get source` finds the installed versions.
apt_opts=()
apt_ready=
prepare_apt() {
  [ -n "$apt_ready" ] && return
  local a=$work/apt
  mkdir -p "$a/lists/partial" "$a/cache/archives/partial" "$a/parts"
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' | sort -u |
    awk '{print "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]", $0}' \
    >"$a/sources.list.new"
  # The main suite first: apt fetches a version found in several suites from the first.
  { grep -v -e '-security ' -e '-updates ' "$a/sources.list.new" || true
    grep -e '-security ' -e '-updates ' "$a/sources.list.new" || true; } >"$a/sources.list"
  apt_opts=(-q -o "Dir::Etc::SourceList=$a/sources.list" -o "Dir::Etc::SourceParts=$a/parts"
    -o "Dir::State::Lists=$a/lists" -o "Dir::Cache=$a/cache")
  [ "$(id -u)" -eq 0 ] && apt_opts+=(-o APT::Sandbox::User=root)
  logfile=$work/apt.log
  : >"$logfile"
  step apt-get "${apt_opts[@]}" update
  apt_ready=1
}

# Fetches and unpacks (with Debian's patches) one source package; prints the tree.
fetch_source() {  # SOURCE VERSION
  local dest=$work/src/$1
  rm -rf "$dest"
  mkdir -p "$dest"
  (cd "$dest" && step apt-get "${apt_opts[@]}" source "$1=$2")
  find "$dest" -mindepth 1 -maxdepth 1 -type d
}

build_db() {  # SOURCE_TREE BUILD_DIR
  cd "$2"
  step "$1/dist/configure" --host=$triplet --prefix="$prefix" --disable-shared --enable-static \
    --enable-compat185 --disable-cxx --disable-java --disable-tcl --disable-sql --disable-stl \
    --disable-replication --disable-verify --disable-statistics --disable-partition \
    --disable-compression --disable-heap --with-mutex=POSIX/pthreads/library \
    CC=$triplet-gcc CFLAGS="$target_flags"
  step make -j"$jobs" libdb.a
  install -m 644 db.h db_185.h "$prefix/include/"
  install -m 644 libdb.a "$prefix/lib/"
}

# With the public-key half (libhogweed: Ed25519 for the signed package manifest) on
# Nettle's own mini-gmp, so that the target needs no GMP.
build_nettle() {
  cd "$2"
  step "$1/configure" --host=$triplet --prefix="$prefix" --disable-shared \
    --enable-mini-gmp --disable-documentation --disable-openssl \
    CC=$triplet-gcc CFLAGS="$target_flags"
  step make -j"$jobs" libnettle.a libhogweed.a
  step make install-headers install-static install-pkgconfig
}

build_xcrypt() {
  # Debian's tree has no generated build files: it is made as Debian makes it.
  (cd "$1" && step autoreconf -fi)
  cd "$2"
  step "$1/configure" --host=$triplet --prefix="$prefix" --disable-shared --enable-static \
    --enable-hashes=md5crypt,descrypt --enable-obsolete-api=no --disable-werror \
    CC=$triplet-gcc CFLAGS="$target_flags"
  step make -j"$jobs" libcrypt.la
  step make install-libLTLIBRARIES install-nodist_includeHEADERS install-pkgconfigDATA
  ln -sf libxcrypt.pc "$prefix/lib/pkgconfig/libcrypt.pc"
}

# ICU's code: only the common and i18n parts that case mapping, collation and conversion
# need. ICU's data: the prebuilt package of the source tree cut down to the converters of
# the code-page table, their alias table and the root collation, turned big-endian and
# linked in as libicudata.a.
icu_data_items=(
  cnvalias.icu coll/ucadata.icu
  ibm-437_P100-1995.cnv ibm-737_P100-1997.cnv ibm-850_P100-1995.cnv ibm-852_P100-1995.cnv
  ibm-857_P100-1995.cnv ibm-861_P100-1995.cnv ibm-866_P100-1995.cnv
  ibm-943_P15A-2003.cnv windows-936-2000.cnv windows-949-2000.cnv windows-950-2000.cnv
  ibm-1386_P100-2001.cnv ibm-1363_P11B-1998.cnv ibm-1373_P100-2002.cnv
  ibm-5346_P100-1998.cnv ibm-5347_P100-1998.cnv ibm-5348_P100-1997.cnv
  ibm-5349_P100-1998.cnv ibm-5350_P100-1998.cnv
  macos-0_2-10.2.cnv macos-6_2-10.4.cnv macos-35-10.2.cnv macos-7_3-10.2.cnv
)
build_icu() {
  local src=$1/source major
  major=$(sed -n 's/^#define U_ICU_VERSION_MAJOR_NUM \([0-9]*\).*/\1/p' "$src/common/unicode/uvernum.h")
  # The host tools must read and write this release's data format.
  local tools
  tools=$(installed_source icu-devtools)
  [ "$tools" = "icu $version" ] || { log "icu-devtools is $tools, not icu $version" >&2; exit 1; }

  # A cross build of ICU takes the settings of a host build; configuring one is enough,
  # as the tools come from icu-devtools.
  mkdir -p "$2/host" "$2/target"
  cd "$2/host"
  step "$src/configure" --disable-tools --disable-tests --disable-samples --disable-extras
  step make config/icucross.mk config/icucross.inc

  # Of i18n only collation, set where ICU asks for it, so that the installed header
  # tells programs the same as the library was built with.
  local uconfig=$src/common/unicode/uconfig.h
  { echo '#define UCONFIG_ONLY_COLLATION 1'; cat "$uconfig"; } >"$uconfig.new"
  mv "$uconfig.new" "$uconfig"
  cd "$2/target"
  mkdir -p lib bin
  step "$src/configure" --host=$triplet --prefix="$prefix" --with-cross-build="$2/host" \
    --disable-shared --enable-static --disable-tools --disable-tests --disable-samples \
    --disable-extras --disable-icuio --disable-layoutex \
    CC=$triplet-gcc CXX=$triplet-g++ CFLAGS="$target_flags" CXXFLAGS="$target_flags"
  step make -j"$jobs" -C common
  step make -j"$jobs" -C i18n
  step make -C common install
  step make -C i18n install
  step make install-pkgconfig

  local name=icudt${major}
  printf '%s\n' "${icu_data_items[@]}" | sort >"$2/keep.lst"
  icupkg -l "$src/data/in/${name}l.dat" | sort | comm -23 - "$2/keep.lst" >"$2/drop.lst"
  step icupkg -tb -r "$2/drop.lst" "$src/data/in/${name}l.dat" "$2/${name}b.dat"
  # ICU looks for the symbol icudtNN_dat, and genccode names it after the file.
  mkdir -p "$2/data"
  cp "$2/${name}b.dat" "$2/data/$name.dat"
  step genccode -d "$2" "$2/data/$name.dat"
  step $triplet-gcc $target_flags -I"$prefix/include" -c "$2/${name}_dat.c" -o "$2/icudata.o"
  rm -f "$prefix/lib/libicudata.a"
  step $triplet-ar rcs "$prefix/lib/libicudata.a" "$2/icudata.o"
}

# name, host package of the same source, build function
libraries=(
  "db:libdb5.3-dev:build_db"
  "nettle:nettle-dev:build_nettle"
  "xcrypt:libcrypt-dev:build_xcrypt"
  "icu:libicu-dev:build_icu"
)

mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$work"
for entry in "${libraries[@]}"; do
  IFS=: read -r name package build <<<"$entry"
  installed=$(installed_source "$package")
  read -r source version <<<"$installed"
  stamp="$source $version $script_hash"
  if [ "$(cat "$dir/$name.stamp" 2>/dev/null)" = "$stamp" ]; then
    log "$source $version: up to date"
    continue
  fi
  rm -f "$dir/$name.stamp"
  start=$SECONDS
  cpu_seconds
  cpu_start=$cpu
  prepare_apt
  logfile=$work/$name.log
  : >"$logfile"
  tree=$(fetch_source "$source" "$version")
  rm -rf "$work/build/$name"
  mkdir -p "$work/build/$name"
  (set -e; $build "$tree" "$work/build/$name")
  # Libraries only: no debugging data, no libtool archives.
  $triplet-strip --strip-debug "$prefix"/lib/*.a
  rm -f "$prefix"/lib/*.la
  rm -rf "$work/src/$source" "$work/build/$name"
  echo "$stamp" >"$dir/$name.stamp"
  cpu_seconds
  log "$source $version: built in $((SECONDS - start)) s ($((cpu - cpu_start)) s of processor time)"
done
