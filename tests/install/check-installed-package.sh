#!/usr/bin/env bash
# check-installed-package.sh <build dir> <source dir> <cmake> <cpack> <work dir>
#
# Installs the build into a staging prefix and uses it as a parent
# application's developer would: the example in examples/ is configured with
# find_package(TarvelPluginBridge CONFIG) against that prefix only, built and
# run on ZamComp; pkg-config gives flags a program builds with; and cpack
# makes a .deb that holds the helper, tarvel, the headers, the CMake and
# pkg-config files and the man pages. Every failure names what was missing.
set -euo pipefail
build=$1 source=$2 cmake=$3 cpack=$4 work=$5
fail() { echo "FAILED: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
stage=$work/stage

"$cmake" --install "$build" --prefix "$stage" >"$work/install.log" || fail "cmake --install (see $work/install.log)"
for f in bin/tarvel libexec/tarvel/TarvelVST3Host lib/libTarvelPluginBridge.a \
         include/TarvelPluginBridge/PluginBridgeClient.h \
         lib/cmake/TarvelPluginBridge/TarvelPluginBridgeConfig.cmake \
         lib/pkgconfig/tarvelpluginbridge.pc share/man/man1/tarvel.1 share/man/man1/TarvelVST3Host.1; do
  [[ -e $stage/$f ]] || fail "the staged install has no $f"
done
[[ ! -e $stage/bin/TarvelVST3Host ]] || fail "the helper is installed as a command in bin/"

# The installed tarvel finds the installed helper by itself, with the build
# tree's helper out of reach.
out=$(cd / && env -i PATH=/usr/bin:/bin "$stage/bin/tarvel" scan /usr/lib/vst3/ZamComp.vst3) ||
  fail "the installed tarvel could not scan ZamComp: $out"
grep -q "ZamComp" <<<"$out" || fail "the installed tarvel's scan lists no ZamComp: $out"

# The example, against the staging prefix alone.
"$cmake" -S "$source/examples" -B "$work/example" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$stage" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/example-configure.log" 2>&1 ||
  fail "configuring the example with find_package (see $work/example-configure.log)"
"$cmake" --build "$work/example" >"$work/example-build.log" 2>&1 ||
  fail "building the example (see $work/example-build.log)"
example_out=$("$work/example/tarvel-example" /usr/lib/vst3/ZamComp.vst3 "$work/settings.tvst3" 2>&1) ||
  fail "the example failed on ZamComp: $example_out"
echo "$example_out"
grep -q "Threshold" <<<"$example_out" || fail "the example listed no Threshold parameter"
[[ -s $work/settings.tvst3 ]] || fail "the example saved no settings"

# pkg-config: the flags build and link a program against the staged library.
export PKG_CONFIG_PATH=$stage/lib/pkgconfig
flags=$(pkg-config --cflags --libs tarvelpluginbridge) || fail "pkg-config knows no tarvelpluginbridge"
helper=$(pkg-config --variable=helper tarvelpluginbridge)
[[ -x $helper ]] || fail "pkg-config's helper variable names no program: $helper"
cat >"$work/pc.cpp" <<'CPP'
#include <TarvelPluginBridge/PluginBridgeClient.h>
#include <cstdio>
int main(int, char** argv) {
    auto client = PluginBridgeClient::start(argv[1]);
    if (!client) return 1;
    auto reply = (*client)->request(PluginBridgeMessage::init(PluginBridgeMessage::Op::status), {}, 10);
    if (!reply || !reply->message.editCount) return 2;
    std::printf("status answered\n");
    return (*client)->quit(5).exitedWith(0) ? 0 : 3;
}
CPP
# shellcheck disable=SC2086
c++ "$work/pc.cpp" -o "$work/pc" $flags || fail "a program would not build with pkg-config's flags: $flags"
"$work/pc" "$helper" | grep -q "status answered" || fail "the program built with pkg-config could not talk to the helper"

# The Debian package.
(cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1) ||
  fail "cpack -G DEB (see $work/cpack.log)"
deb=$(ls "$work"/deb/*.deb) || fail "cpack made no .deb"
listing=$(dpkg-deb -c "$deb")
for f in ./usr/bin/tarvel ./usr/libexec/tarvel/TarvelVST3Host ./usr/include/TarvelPluginBridge/PluginBridgeClient.h \
         ./usr/lib/libTarvelPluginBridge.a ./usr/lib/cmake/TarvelPluginBridge/TarvelPluginBridgeConfig.cmake \
         ./usr/lib/pkgconfig/tarvelpluginbridge.pc ./usr/share/man/man1/tarvel.1 ./usr/share/man/man1/TarvelVST3Host.1; do
  grep -q " $f\$" <<<"$listing" || fail "the .deb holds no $f"
done
depends=$(dpkg-deb -f "$deb" Depends)
for p in libc6 libstdc++6 libsndfile1 libxcb1; do
  grep -q "\\b$p\\b" <<<"$depends" || fail "the .deb does not depend on $p: $depends"
done
