#!/bin/sh
# Builds the NIF with CMake and installs it as priv/yew_nif.so, and writes
# yew_nif's -export and -nifs attributes from the NIF's function list
# (c_src/yew/nif_list.h) into _build/gen/yew_nif_functions.hrl, which
# src/yew_nif.erl includes: rebar3 runs this before it compiles the module.
# YEW_SANITIZE=1 selects the sanitizer build, YEW_TSAN=1 the ThreadSanitizer
# build (each in its own build directory).
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
gen="$top/_build/gen"
mkdir -p "$gen"
${CXX:-c++} -E -P -x c++ "$top/c_src/yew/nif_attributes.h" >"$gen/nif_attributes.i"
{
  echo "%% Written by c_src/build.sh from c_src/yew/nif_list.h: do not edit."
  sed -n 's/)\. /).\n/g; /^-/p' "$gen/nif_attributes.i"
} >"$gen/yew_nif_functions.hrl.tmp"
mv -f "$gen/yew_nif_functions.hrl.tmp" "$gen/yew_nif_functions.hrl"
if [ "${YEW_SANITIZE:-0}" = 1 ]; then
  dir="$top/_build/cmake-asan"; flags="-DYEW_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo"
elif [ "${YEW_TSAN:-0}" = 1 ]; then
  dir="$top/_build/cmake-tsan"; flags="-DYEW_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo"
else
  dir="$top/_build/cmake"; flags="-DCMAKE_BUILD_TYPE=Release"
fi
cmake -S "$top/c_src" -B "$dir" $flags >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)"
mkdir -p "$top/priv"
cp "$dir/yew_nif.so" "$top/priv/yew_nif.so.tmp"
mv -f "$top/priv/yew_nif.so.tmp" "$top/priv/yew_nif.so"
