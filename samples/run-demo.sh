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

# The generator reports a shader or command buffer it could not use and goes
# on, so the demo counts what came out against what the RomFS holds.
echo "== Checking the SPIR-V modules with spirv-dis"
shader_inputs="$(find -L "$game/romfs/shader" -name '*.bfsha' 2>/dev/null | wc -l)"
modules_checked=0
for module in "$out"/shaders/*.spv; do
  [ -e "$module" ] || continue
  spirv-dis --no-color -o "$work/$(basename "$module" .spv).spvasm" "$module"
  modules_checked=$((modules_checked + 1))
done
if [ "$modules_checked" -ne "$shader_inputs" ]; then
  echo "run-demo: $modules_checked SPIR-V modules for $shader_inputs shader files" >&2
  exit 1
fi
echo "   $modules_checked SPIR-V modules disassemble (listings: $work/*.spvasm)"

# Compile only: nothing in the demo executable has a Vulkan device to replay into.
echo "== Compiling the NVN replay sources (C++17)"
command_inputs="$(find "$game/romfs/nvn" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)"
replays_compiled=0
for replay in "$out"/nvn_replay_*.cpp; do
  [ -e "$replay" ] || continue
  g++ -std=c++17 -Wall -Wextra -pedantic -I "$root/runtime/include" -c "$replay" -o "$work/$(basename "$replay" .cpp).o"
  replays_compiled=$((replays_compiled + 1))
done
if [ "$replays_compiled" -ne "$command_inputs" ]; then
  echo "run-demo: $replays_compiled replay sources for $command_inputs command buffers" >&2
  exit 1
fi
echo "   $replays_compiled replay sources compile against <vulkan/vulkan.h> and runtime/include"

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
executable="$demo/harrowmere-demo"
g++ "${objects[@]}" "$build/libhalvarn_runtime.a" -o "$executable"
echo "   ${#objects[@]} objects linked into $executable"

echo "== Running $executable"
"$executable"

# Exact mode: the game's main module, linked with a small entry that prints
# the simulation's checksum through Linux system calls, runs under
# qemu-aarch64 and, recompiled by halvarn-gen --exact, natively.
echo "== Exact mode: building the linked sample game"
exact="$demo/exact"
mkdir -p "$exact/exefs" "$exact/romfs" "$exact/work"
for module in main start; do
  clang --target=aarch64-linux-gnu -O2 -ffreestanding -nostdlib -fno-pic \
    -c "$root/samples/game/$module.c" -o "$exact/work/$module.o"
done
ld.lld -T "$root/samples/game/exact.ld" -static "$exact/work/main.o" "$exact/work/start.o" -o "$exact/work/game.elf"
for section in text rodata data; do
  llvm-objcopy -O binary --only-section=".$section" "$exact/work/game.elf" "$exact/work/$section.bin"
done
# The .bss follows .data inside the last segment: its size is what the segment adds in memory.
read -r data_file_size data_memory_size < <(llvm-readelf -lW "$exact/work/game.elf" | awk '$1 == "LOAD" { file = $5; memory = $6 } END { print file, memory }')
bss_size=$((data_memory_size - data_file_size))
"$build/mknso" --text "$exact/work/text.bin" --rodata "$exact/work/rodata.bin" --rodata-offset 0x1000 \
  --data "$exact/work/data.bin" --data-offset 0x2000 --bss "$bss_size" --compress \
  --encrypt-text "$demo_key" -o "$exact/exefs/main"
echo "== Exact mode: running halvarn-gen --exact"
"$build/halvarn-gen" --exefs "$exact/exefs" --romfs "$exact/romfs" --keys "$game/prod.keys" --out "$exact/out" --exact \
  >"$exact/work/generate.log"
tail -n 1 "$exact/work/generate.log"
echo "== Exact mode: building the recompiled game (C11, -O2)"
exact_executable="$demo/harrowmere-exact"
gcc -std=c11 -O2 -I "$root/runtime/include" -I "$exact/out" "$exact/out"/*/*.c "$exact/out/main.c" \
  "$build/libhalvarn_runtime.a" -lstdc++ -lm -o "$exact_executable"
echo "== Exact mode: the original under qemu-aarch64, then the recompiled game"
reference_output="$(qemu-aarch64 "$exact/work/game.elf")"
exact_output="$("$exact_executable")"
echo "   qemu-aarch64: $reference_output"
echo "   recompiled:   $exact_output"
if [ "$reference_output" != "$exact_output" ]; then
  echo "run-demo: the recompiled game printed something else than the original under qemu-aarch64" >&2
  exit 1
fi
echo "   identical"

# Exact mode's graphics half: the frame's shaders and command buffer through
# halvarn-gen --exact, every module checked by spirv-val, the generated replay
# compiled into a renderer that draws on a Vulkan device (lavapipe here) with
# the validation layer on, writes a PNG and compares the frame with the CPU
# interpreter's rasterisation.
echo "== Exact mode: rendering the sample frame through Vulkan"
frame="$demo/frame"
rm -rf "$frame"
mkdir -p "$frame/romfs"
"$build/mkframe-romfs" "$frame/romfs" >/dev/null
"$build/halvarn-gen" --exefs "$exact/exefs" --romfs "$frame/romfs" --keys "$game/prod.keys" --out "$frame/out" --exact \
  >"$frame/generate.log"
validated=0
# The sample RomFS's own shaders (the three the default translation writes) as well.
"$build/halvarn-gen" --exefs "$exact/exefs" --romfs "$game/romfs" --keys "$game/prod.keys" --out "$frame/sample-out" \
  --exact >"$frame/sample-generate.log"
for module in "$frame/out"/shaders/*.spv "$frame/sample-out"/shaders/*.spv; do
  spirv-val --target-env vulkan1.1 "$module"
  validated=$((validated + 1))
done
echo "   $validated SPIR-V modules (the frame's and the sample RomFS's) pass spirv-val --target-env vulkan1.1"
g++ -std=c++23 -O1 -I "$root" -I "$root/runtime/include" "$root/samples/frame/render_frame.cpp" \
  "$frame/out/nvn_replay_0.cpp" "$build/libhalvarn_fixtures.a" "$build/libhalvarn_shader.a" \
  "$build/libhalvarn_device.a" "$build/libhalvarn_common.a" -lvulkan -llz4 -lcrypto -lz -o "$frame/render-frame"
"$frame/render-frame" "$frame/out" "$frame/romfs" "$frame/harrowmere-frame.png"

echo
echo "Generated output: $out"
echo "Executable built from it: $executable"
echo "Exact-mode output: $exact/out"
echo "Recompiled game: $exact_executable"
echo "Rendered frame: $frame/harrowmere-frame.png"
