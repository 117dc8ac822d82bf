#!/usr/bin/env bash
# Real third-party programs through the exact mode: statically linked Debian
# arm64 packages (busybox-static, bash-static, sash, zsh-static), fetched with
# `apt-get download` into a cache at test time, recompiled with
# `halvarn-gen --exact`, built with the installed package, then each command
# of the table below runs under qemu-aarch64 and natively in a fresh
# directory. A case passes when stdout, stderr, the exit status and the files
# left in the directory (names and contents) are the same.
#
# Usage: scripts/exact-third-party.sh [--build DIR] [--cache DIR] [--programs "busybox bash sash zsh"]
#                                     [--build-type Release|RelWithDebInfo|...]
# (a lower optimisation level builds the large generated C several times faster)
# Prints one line per case, a count per program, and ends with
# "N passed, N failed". Slow (four large recompilations): not part of CI.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
cache=""
programs="busybox bash sash zsh"
build_type="Release"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --cache) cache="$2"; shift 2 ;;
    --programs) programs="$2"; shift 2 ;;
    --build-type) build_type="$2"; shift 2 ;;
    *) echo "exact-third-party: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$cache" ] || cache="$build/exact-third-party"
mkdir -p "$cache"
cache="$(cd "$cache" && pwd)"

package_of() {
  case "$1" in
    busybox) echo busybox-static ;;
    bash) echo bash-static ;;
    sash) echo sash ;;
    zsh) echo zsh-static ;;
  esac
}
binary_of() {
  case "$1" in
    busybox) echo bin/busybox ;;
    bash) echo bin/bash-static ;;
    sash) echo bin/sash ;;
    zsh) echo bin/zsh-static ;;
  esac
}

# shellcheck source=exact-common.sh
source "$root/scripts/exact-common.sh"

fetch() {  # program -> path of the arm64 binary
  local program="$1" root_dir
  root_dir="$cache/root/$program"
  fetch_packages "$root_dir" "$(package_of "$program"):arm64" >&2
  echo "$root_dir/$(binary_of "$program")"
}

install_prefix="$cache/prefix"
install_generator "$build" "$install_prefix"

recompile_program() {  # program binary -> executable on stdout (kept while generator and runtime are unchanged)
  local program="$1" binary="$2" work="$cache/work/$1"
  if [ -x "$work/build/recompiled" ] && [ "$work/build/recompiled" -nt "$install_prefix/lib/libhalvarn_runtime.a" ] \
     && [ "$work/build/recompiled" -nt "$install_prefix/bin/halvarn-gen" ]; then
    echo "$work/build/recompiled"
    return 0
  fi
  recompile "$binary" "$work" "$install_prefix" cc -DCMAKE_BUILD_TYPE="$build_type"
}

# program<TAB>arguments (shell words)<TAB>standard input. Every case runs in an
# empty directory holding one file, `input.txt`.
cases() {
  cat <<'EOT'
busybox	echo hello world	
busybox	sh -c 'echo hello | tr a-z A-Z'	
busybox	sh -c 'for i in 1 2 3; do echo $i; done | wc -l'	
busybox	sh -c 'false; echo status $?; (exit 3); echo sub $?'	
busybox	sh -c 'exit 7'	
busybox	seq 1 5	
busybox	sort -r input.txt	
busybox	sh -c 'printf "b\na\n" > f; sort f > g; cat g'	
busybox	sh -c 'mkdir d; echo x > d/a; tar -czf - d | tar -xzOf -'	
busybox	sh -c 'exec /bin/echo replaced by exec'	
busybox	sh -c 'trap "echo trapped" USR1; kill -USR1 $$; echo after'	
busybox	sh -c 'sleep 0.1 & wait $!; echo waited $?'	
busybox	sh -c 'echo data > a; cp -a a b; cat b'	
busybox	sed p input.txt	
busybox	md5sum input.txt	
busybox	wc input.txt	
busybox	head -n 2 input.txt	
busybox	expr 3 + 4	
busybox	basename /a/b/c.txt .txt	
busybox	printf %05d\n 42	
busybox	sh -c 'x=$((6*7)); echo $x'	
busybox	sh -c 'touch one two; ls -1'	
busybox	grep -n line input.txt	
busybox	awk 'BEGIN { print 1 + 2 }'	
busybox	sh -c 'yes | head -n 3'	
busybox	id -u	
busybox	sh -c 'cat input.txt | grep -c e'	
busybox	dc -e '1 p'	
busybox	cat	from standard input
bash	-c 'echo hello'	
bash	-c 'echo $((2**10))'	
bash	-c 'for i in a b c; do echo $i; done'	
bash	-c 'echo hi | cat'	
bash	-c 'f() { return 4; }; f; echo $?'	
bash	-c 'trap "echo T" USR1; kill -USR1 $$; echo after'	
bash	-c '(exit 5); echo $?'	
bash	-c 'echo text > out.txt; cat out.txt'	
bash	-c 'x=$(echo sub); echo $x'	
bash	-c 'read a b; echo "$b $a"'	one two
bash	-c 'declare -A m; m[k]=v; echo ${m[k]}'	
bash	-c 'set -e; false; echo not reached'	
bash	-c 'echo ${#BASH_VERSION} > /dev/null; printf "%s\n" a b | sort -r'	
bash	-c 'sleep 0.1 & wait; echo done'	
bash	-c 'case abc in a*) echo matched;; esac'	
sash	-c 'echo hi'	
sash	-c '/bin/echo external'	
sash	-c '-mkdir made'	
sash	-c '-cat input.txt'	
sash	-c 'exit 3'	
sash	-c '-gzip input.txt'	
zsh	-f -c 'echo hi'	
zsh	-f -c 'print $((3 + 4))'	
zsh	-f -c 'for i in 1 2; do echo $i; done'	
zsh	-f -c 'echo hi | cat'	
zsh	-f -c 'typeset -A m; m[k]=v; echo $m[k]'	
EOT
}

run_case() {  # dir stdin runner...
  local dir="$1" input="$2"; shift 2
  rm -rf "$dir"
  mkdir -p "$dir/files"
  printf 'first line\nsecond line with more words\nthird\n' >"$dir/files/input.txt"
  set +e
  (cd "$dir/files" && printf '%s' "$input" | timeout 60 env -i PATH=/usr/bin:/bin LANG=C HOME=/nonexistent "$@" \
     >"$dir/out" 2>"$dir/err")
  echo $? >"$dir/status"
  set -e
  (cd "$dir/files" && find . -mindepth 1 | sort | while read -r f; do
     if [ -f "$f" ]; then echo "$f $(sha256sum <"$f" | cut -c1-16)"; else echo "$f/"; fi
   done) >"$dir/files.list"
}

passed=0
failed=0
declare -A per_pass per_total
for program in $programs; do per_pass[$program]=0; per_total[$program]=0; done
for program in $programs; do
  binary="$(fetch "$program")" || { echo "FAIL $program: download failed"; continue; }
  if ! executable="$(recompile_program "$program" "$binary")"; then
    echo "FAIL $program: recompilation failed (logs in $cache/work/$program)"
    continue
  fi
  name="$(basename "$binary")"
  index=0
  while IFS=$'\t' read -r case_program arguments input; do
    [ "$case_program" = "$program" ] || continue
    index=$((index + 1))
    eval "words=($arguments)"
    case_dir="$cache/cases/$program.$index"
    run_case "$case_dir/expected" "$input" qemu-aarch64 -0 "$name" "$binary" "${words[@]}"
    run_case "$case_dir/actual" "$input" bash -c 'exec -a "$0" "$@"' "$name" "$executable" "${words[@]}"
    differences=""
    for stream in out err status files.list; do
      cmp -s "$case_dir/expected/$stream" "$case_dir/actual/$stream" || differences="$differences $stream"
    done
    per_total[$program]=$((per_total[$program] + 1))
    if [ -z "$differences" ]; then
      echo "PASS $program $arguments"
      passed=$((passed + 1))
      per_pass[$program]=$((per_pass[$program] + 1))
    else
      echo "FAIL $program $arguments: differs in$differences (under $case_dir)"
      for stream in $differences; do
        { diff "$case_dir/expected/$stream" "$case_dir/actual/$stream" | head -n 6 | sed 's/^/    /'; } || true
      done
      failed=$((failed + 1))
    fi
  done < <(cases)
done
for program in $programs; do echo "$program: ${per_pass[$program]} of ${per_total[$program]} cases pass"; done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
