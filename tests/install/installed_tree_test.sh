#!/usr/bin/env bash
# The installed tree as a host author and an administrator meet it: installed
# under a prefix and then moved, its tools register its own modules, `kvohost
# check` finds them all, a file streams to LPCM, and the example host builds
# against the tree alone (pkg-config and find_package) and streams the same.
#   installed_tree_test.sh BUILD_DIR EXAMPLE_SOURCE LIBDIR MODULE_DIR
# CMAKE and CXX name the build's own cmake and compiler.
set -euo pipefail
build=$1 example=$2 libdir=$3 moduledir=$4
cmake=${CMAKE:-cmake} cxx=${CXX:-c++}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$work/first" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
# Nothing may remember where it was installed.
mv "$work/first" "$work/tree"
tree=$work/tree
for f in bin/kvohost bin/kvoregsvr "$moduledir/KvoMp3Transcoder.so" "$moduledir/DorskWaveFitterFilter.ax" \
         "$moduledir/KvoFileSource.ax" "$moduledir/DlnaSrc.ax" "$moduledir/KvoHostObjects.so" \
         "$libdir/pkgconfig/kvoplatform.pc" "$libdir/pkgconfig/kvo-interfaces.pc" \
         "$libdir/cmake/KvoPlatform/KvoPlatformConfig.cmake" include/kvoplatform/win/platform.h \
         include/kvo-interfaces/kvo/MediaTranscoder.h; do
  [ -e "$tree/$f" ] || fail "$f is not installed"
done

export KVO_REGISTRY=$work/registry
modules=("$tree/$moduledir/KvoMp3Transcoder.so" "$tree/$moduledir/KvoHostObjects.so"
         "$tree/$moduledir/KvoFileSource.ax" "$tree/$moduledir/DlnaSrc.ax")
"$tree/bin/kvoregsvr" "${modules[@]}" >>"$work/log"
"$tree/bin/kvohost" check >"$work/check.txt" || { cat "$work/check.txt"; fail "kvohost check"; }
grep -q "^all modules are in place$" "$work/check.txt" || fail "check: $(cat "$work/check.txt")"
[ "$(grep -c "  ok  .*$tree/$moduledir/" "$work/check.txt")" -eq 7 ] || fail "not every module is the installed one: $(cat "$work/check.txt")"

"$tree/bin/kvotone" "$work/tone.mp3" --seconds 2 >>"$work/log"
"$tree/bin/kvohost" stream "$work/tone.mp3" --profile LPCM --container raw -o "$work/tone.pcm" 2>>"$work/log"
pcm_bytes=$(stat -c %s "$work/tone.pcm")
# 2 s of 44.1 kHz 16-bit stereo, and at most four frames of the encoder's padding.
[ "$pcm_bytes" -ge 352800 ] && [ "$pcm_bytes" -le 371232 ] || fail "LPCM of a 2 s tone is $pcm_bytes bytes"

# The example host, from a copy outside the source tree, finding the SDK only
# through the tree.
cp -r "$example" "$work/example"
export PKG_CONFIG_PATH=$tree/$libdir/pkgconfig
# shellcheck disable=SC2046
"$cxx" "$work/example/example_host.cpp" $(pkg-config --cflags --libs kvo-interfaces) -Wl,-rpath,"$tree/$libdir" \
    -o "$work/example-pkgconfig"
"$cmake" -S "$work/example" -B "$work/example-build" -DCMAKE_PREFIX_PATH="$tree" >"$work/example.log" 2>&1 \
  && "$cmake" --build "$work/example-build" >>"$work/example.log" 2>&1 || { cat "$work/example.log"; fail "find_package build"; }

expected="streamed $pcm_bytes bytes of PCM"
out=$("$work/example-pkgconfig" "$work/tone.mp3") || fail "example (pkg-config): $out"
grep -qx "$expected" <<<"$out" || fail "example (pkg-config) said: $out"
grep -q "^profile LPCM  audio/L16;rate=44100;channels=2  (converted)$" <<<"$out" || fail "example lists: $out"
# The other one registers the modules itself into a fresh registry.
export KVO_REGISTRY=$work/registry2
out=$("$work/example-build/kvo-example-host" --register "$tree/$moduledir" "$work/tone.mp3") || fail "example (find_package): $out"
grep -qx "$expected" <<<"$out" || fail "example (find_package) said: $out"
echo "installed tree: modules registered and checked, $pcm_bytes bytes of LPCM; example host built both ways"
