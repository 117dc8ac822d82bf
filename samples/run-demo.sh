#!/usr/bin/env bash
# The demo: builds the sample game from source, runs halvarn-gen on it, then
# compiles every generated file against runtime/, links and runs the result.
# Usage: samples/run-demo.sh <build-dir>   (the CMake build directory)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
demo="$build/demo"
game="$demo/game"    # the sample's ExeFS, RomFS and prod.keys
out="$demo/out"      # what halvarn-gen writes
work="$demo/work"    # intermediate files: AArch64 objects, host objects

for tool in "$build/halvarn-gen" "$build/mknso" "$build/libhalvarn_runtime.a"; do
  [ -e "$tool" ] || { echo "run-demo: $tool is missing; build the project first (make build)" >&2; exit 1; }
done

rm -rf "$demo"
mkdir -p "$game/exefs" "$game/romfs/shader" "$game/romfs/nvn" "$work"

echo "== Building the sample game (AArch64, freestanding)"
for module in main subsdk0; do
  clang --target=aarch64-linux-gnu -O2 -ffreestanding -nostdlib \
    -c "$root/samples/game/$module.c" -o "$work/$module.o"
  llvm-objcopy -O binary --only-section=.text "$work/$module.o" "$work/$module.text"
done
# ExeFS/main: compressed, .text encrypted under the made-up demo key of the
# sample's prod.keys. ExeFS/subsdk0: compressed only.
demo_key="$(sed -n 's/^key_area_key_application_00[[:space:]]*=[[:space:]]*//p' "$root/samples/prod.keys")"
"$build/mknso" --text "$work/main.text" --compress --encrypt-text "$demo_key" -o "$game/exefs/main"
"$build/mknso" --text "$work/subsdk0.text" --compress -o "$game/exefs/subsdk0"
cp "$root/samples/prod.keys" "$game/prod.keys"
# RomFS: files kept in samples/romfs, then whatever samples/build-romfs.sh
# makes from source (shader archives, recorded command buffers), if present;
# it is called with the build directory and the RomFS directory to fill.
if [ -d "$root/samples/romfs" ]; then cp -R "$root/samples/romfs/." "$game/romfs/"; fi
if [ -f "$root/samples/build-romfs.sh" ]; then bash "$root/samples/build-romfs.sh" "$build" "$game/romfs"; fi
echo "   $game"

echo "== Running halvarn-gen"
"$build/halvarn-gen" --exefs "$game/exefs" --romfs "$game/romfs" --keys "$game/prod.keys" --out "$out"

echo "== Building the generated output against runtime/"
# Generated code prints large constants as plain decimal literals (compilers
# warn and accept them) and reaches memory through uint64_t pointers, so it is
# built quietly and without strict aliasing.
cxx=(g++ -std=c++20 -O1 -fno-strict-aliasing -w -I "$root/runtime/include")
objects=()
modules=()
for header in "$out"/*/*.h; do
  module_dir="$(dirname "$header")"
  module="$(basename "$module_dir")"
  [ "$(basename "$header")" = "$module.h" ] || continue
  modules+=("$module")
  for source in "$module_dir"/*.c; do
    object="$work/$module-$(basename "$source" .c).o"
    "${cxx[@]}" -x c++ -c "$source" -o "$object"
    objects+=("$object")
  done
done
# registration.h after every module header, so its declarations keep C linkage.
registration="$work/registration.cpp"
{
  for module in "${modules[@]}"; do echo "#include \"$module/$module.h\""; done
  echo '#include "registration.h"'
  echo 'void halvarn_demo_register_all() { RegisterAllFunctions(); }'
} > "$registration"
"${cxx[@]}" -I "$out" -c "$registration" -o "$work/registration.o"
objects+=("$work/registration.o")
"${cxx[@]}" -x c++ -c "$out/main.c" -o "$work/main.o"
objects+=("$work/main.o")
libraries=()
for replay in "$out"/nvn_replay_*.cpp; do
  [ -e "$replay" ] || continue
  object="$work/$(basename "$replay" .cpp).o"
  "${cxx[@]}" -c "$replay" -o "$object"
  objects+=("$object")
  libraries=(-lvulkan)
done
executable="$demo/harrowmere-demo"
g++ "${objects[@]}" "$build/libhalvarn_runtime.a" "${libraries[@]}" -o "$executable"
echo "   ${#objects[@]} objects linked into $executable"

echo "== Running $executable"
"$executable"

echo
echo "Generated output: $out"
echo "Executable built from it: $executable"
