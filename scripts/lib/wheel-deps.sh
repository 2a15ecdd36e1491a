# Sourced by scripts/build-wheels (bash only): how the static libraries of the release wheels are
# configured and built. The dependency cache key covers this file, so any change here rebuilds them.
#
# Every function runs in the unpacked source tree of its library and expects:
#   CC CXX AR RANLIB   the target's compiler wrappers (zig cc / c++ / ar / ranlib)
#   DEPS_CFLAGS        flags for every object of the libraries
#   DEPS_PREFIX        where headers, static archives and pkg-config files are installed
#   DEPS_JOBS          make's -j
#   TARGET_OPENSSL     OpenSSL's Configure target (linux-x86_64, linux-aarch64)
#   TARGET_TRIPLE      the GNU triple autoconf is told (x86_64-linux-gnu, aarch64-linux-gnu)

# Every object is position-independent (it ends up in a shared module), in its own section (the
# module links with --gc-sections, so what we never call is dropped) and hidden (nothing of the
# libraries is exported; the module's version script also makes everything but its init function
# local). -O2: zig's compiler driver enables UBSan traps in unoptimised builds.
wheel_deps_cflags() {
  echo "-O2 -fPIC -ffunction-sections -fdata-sections -fvisibility=hidden"
}

# OpenSSL: libcrypto and libssl only, no shared objects, no loadable modules or engines. The
# default configuration file is not loaded automatically, and OPENSSLDIR is /etc/ssl, where most
# distributions keep cert.pem or the hashed certs/ directory; the module chooses its CA store
# itself, so this is only the last fallback.
build_openssl() {
  ./Configure "$TARGET_OPENSSL" --prefix="$DEPS_PREFIX" --libdir=lib --openssldir=/etc/ssl \
    no-shared no-module no-engine no-dso no-legacy no-tests no-autoload-config no-comp \
    no-ssl3 no-srp no-ui-console \
    CC="$CC" AR="$AR" RANLIB="$RANLIB" CFLAGS="$DEPS_CFLAGS" >/dev/null
  make -j"$DEPS_JOBS" build_libs >/dev/null
  make install_dev >/dev/null
}

# libcurl: HTTP/1.1 and HTTPS over OpenSSL, through proxies (Basic, Digest and NTLM proxy
# authentication need no extra library). No other protocol, no compression, IDN, public-suffix
# list, HTTP/2 or GSS. No built-in CA bundle or directory: the module passes its own.
build_curl() {
  ./configure --host="$TARGET_TRIPLE" --prefix="$DEPS_PREFIX" --libdir="$DEPS_PREFIX/lib" \
    --disable-shared --enable-static --with-pic --enable-symbol-hiding \
    --with-openssl="$DEPS_PREFIX" --without-ca-bundle --without-ca-path --with-ca-fallback \
    --enable-http --enable-proxy --enable-ipv6 --enable-threaded-resolver \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smtp \
    --disable-gopher --disable-mqtt --disable-smb --disable-manual \
    --disable-ntlm-wb --disable-alt-svc --disable-websockets \
    --without-zlib --without-brotli --without-zstd --without-libpsl --without-libidn2 \
    --without-nghttp2 --without-nghttp3 --without-ngtcp2 --without-quiche --without-librtmp \
    --without-libssh2 --without-libssh --without-wolfssh --without-gssapi --without-libgsasl \
    CC="$CC" AR="$AR" RANLIB="$RANLIB" CFLAGS="$DEPS_CFLAGS" \
    PKG_CONFIG_LIBDIR="$DEPS_PREFIX/lib/pkgconfig" PKG_CONFIG_PATH= LIBS="-ldl -lpthread" \
    >/dev/null
  make -j"$DEPS_JOBS" -C lib >/dev/null
  make -C lib install >/dev/null
  make -C include install >/dev/null
  make install-pkgconfigDATA >/dev/null
}

# zstd: the single-threaded static library (the IPC reader decompresses one buffer at a time).
build_zstd() {
  local args=(CC="$CC" AR="$AR" RANLIB="$RANLIB" CFLAGS="$DEPS_CFLAGS" PREFIX="$DEPS_PREFIX"
              LIBDIR="$DEPS_PREFIX/lib")
  make -j"$DEPS_JOBS" -C lib libzstd.a "${args[@]}" >/dev/null
  make -C lib install-static install-includes install-pc "${args[@]}" >/dev/null
}

build_lz4() {
  local args=(CC="$CC" AR="$AR" RANLIB="$RANLIB" CFLAGS="$DEPS_CFLAGS" PREFIX="$DEPS_PREFIX"
              LIBDIR="$DEPS_PREFIX/lib" BUILD_SHARED=no)
  make -j"$DEPS_JOBS" -C lib liblz4.a "${args[@]}" >/dev/null
  make -C lib install "${args[@]}" >/dev/null
}
