#!/usr/bin/env bash
# Cross-builds the three libraries that Debian packages for Linux only (libsodium, libzip and
# libcurl with Schannel) as static mingw-w64 libraries under <prefix>, from their Debian source
# packages. The sources are fetched through a private apt configuration (its own sources list,
# lists and archives), so the machine's own apt state is left alone.
#
# Idempotent: when <prefix>/versions.txt names the versions below, nothing is fetched or built.
#   build-deps.sh <prefix>
set -euo pipefail
prefix=$(realpath -m "$1")
host=x86_64-w64-mingw32
jobs=${LENSDECK_DEPS_JOBS:-3}
# Debian 12's versions; the stamp keeps a build only while they stay the same.
declare -A want=([libsodium]=1.0.18 [libzip]=1.7.3 [curl]=7.88.1)
stamp="libsodium ${want[libsodium]} libzip ${want[libzip]} curl ${want[curl]} recipe 1"
if [ -f "$prefix/versions.txt" ] && [ "$(cat "$prefix/versions.txt")" = "$stamp" ]; then
  exit 0
fi

work="$prefix/.work"
rm -rf "$prefix" && mkdir -p "$work/apt/lists/partial" "$work/apt/archives/partial" "$work/src"
# One deb-src line for the archive and suite of the machine's own list.
uri=$(awk '/^URIs:/ {print $2; exit} /^deb / {print $2; exit}' \
      /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list 2>/dev/null | head -1)
suite=$(awk '/^Suites:/ {print $2; exit} /^deb / {print $3; exit}' \
        /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list 2>/dev/null | head -1)
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${uri:-http://deb.debian.org/debian} ${suite:-bookworm} main" \
  >"$work/apt/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$work/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache::Archives=$work/apt/archives"
          -o "Dir::Cache=$work/apt" -o Debug::NoLocking=1 -o APT::Sandbox::User=root -qq)
apt-get "${apt_opts[@]}" update
(cd "$work/src" && apt-get "${apt_opts[@]}" source --download-only libsodium libzip curl >/dev/null)

unpack() {  # unpack <name>: the upstream tarball, without Debian's packaging
  local tarball
  tarball=$(ls "$work/src/$1"_"${want[$1]}"*.orig.tar.* | head -1)
  mkdir -p "$work/$1" && tar -xf "$tarball" -C "$work/$1" --strip-components=1
}

unpack libsodium
# The upstream tarball is a snapshot without a generated configure script.
(cd "$work/libsodium" && autoreconf -fi >/dev/null 2>&1 && ./configure -q --host=$host --prefix="$prefix" --disable-shared \
   --enable-static --disable-dependency-tracking --disable-pie && make -s -j"$jobs" install) >/dev/null

unpack libzip
cmake -S "$work/libzip" -B "$work/libzip/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$host-gcc -DCMAKE_RC_COMPILER=$host-windres \
  -DCMAKE_FIND_ROOT_PATH=/usr/$host -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
  -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DENABLE_COMMONCRYPTO=OFF \
  -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF \
  -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
  -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF >/dev/null
cmake --build "$work/libzip/build" -j"$jobs" --target install >/dev/null

unpack curl
(cd "$work/curl" && ./configure -q --host=$host --prefix="$prefix" --disable-shared \
   --enable-static --disable-dependency-tracking --with-schannel --without-zlib --without-brotli \
   --without-zstd --without-libpsl --without-libidn2 --without-nghttp2 --without-libssh2 \
   --without-librtmp --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
   --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smtp \
   --disable-gopher --disable-mqtt --disable-smb --disable-ftp --disable-file --disable-manual \
   --disable-ntlm --disable-alt-svc && make -s -C lib -j"$jobs" && make -s -C lib install &&
   make -s -C include install && make -s install-pkgconfigDATA) >/dev/null

# The libraries are linked statically: their private flags become the public ones, so that a
# plain pkg-config query gives the whole link line.
for pc in "$prefix"/lib/pkgconfig/*.pc; do
  libs_private=$(sed -n 's/^Libs.private: *//p' "$pc")
  sed -i -e "s|^Libs: \(.*\)|Libs: \1 ${libs_private//|/\\|}|" -e '/^Libs.private:/d' \
      -e '/^Requires.private:/d' "$pc"
done
sed -i 's|^Cflags: \(.*\)|Cflags: \1 -DCURL_STATICLIB|' "$prefix/lib/pkgconfig/libcurl.pc"
sed -i 's|^Cflags: \(.*\)|Cflags: \1 -DSODIUM_STATIC|' "$prefix/lib/pkgconfig/libsodium.pc"
grep -q -- '-lz' "$prefix/lib/pkgconfig/libzip.pc" ||
  sed -i 's|^Libs: \(.*\)|Libs: \1 -lz|' "$prefix/lib/pkgconfig/libzip.pc"
rm -rf "$work"
echo "$stamp" >"$prefix/versions.txt"
