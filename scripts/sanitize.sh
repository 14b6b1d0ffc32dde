#!/usr/bin/env bash
# Builds the extension and the toolkit's self-test module with AddressSanitizer and
# UndefinedBehaviorSanitizer in build/asan, runs the whole test suite against that build with the
# sanitizer runtimes preloaded (the Python interpreter itself is not instrumented), and prints a
# summary: tests run and sanitizer reports found.  Exits non-zero when there is any report.
#
# Usage: scripts/sanitize.sh [pytest arguments ...]     (default: the whole suite)
# Environment: VELMORATH_JOBS (build jobs), SANITIZE_LOG (report folder, default build/asan/logs).
# Not part of CI: the build takes about ten minutes, the tests several more.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
py="$here/.venv/bin/python"
dir=build/asan
log=${SANITIZE_LOG:-$dir/logs}

flags="-fsanitize=address,undefined -fno-omit-frame-pointer -g -O1"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORATH_SELFTEST=ON \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null || exit 2
fi
cmake --build "$dir" -- -j"${VELMORATH_JOBS:-$(nproc)}" || exit 2

rm -rf "$log"
mkdir -p "$log"
log=$(cd "$log" && pwd)
# The runtimes as gcc provides them; ASan must come first in the process's library list.
asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
# Leak detection off: a Python host keeps its objects to the end on purpose.  ASan stops at its
# first report (that is how it is built); UBSan reports and goes on.  Reports go to files, since a
# report written to a descriptor that pytest captured is lost when the process ends; worker
# processes of the simulated lab inherit all of this, so their reports land here too.
export ASAN_OPTIONS="detect_leaks=0:log_path=$log/asan:handle_segv=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=0:log_path=$log/ubsan"

set +e
LD_PRELOAD="$asan $ubsan" VELMORATH_BUILD_DIR="$dir" PYTHONPATH="$here/standins${PYTHONPATH:+:$PYTHONPATH}" \
  MPLBACKEND=Agg "$py" -m pytest -q -p no:randomly -s -p no:cacheprovider "$@" 2>&1 | tee "$log/pytest.txt"
status=${PIPESTATUS[0]}
set -e

summary=$(grep -E "^(=+ )?[0-9]+ (passed|failed)|[0-9]+ passed|[0-9]+ failed" "$log/pytest.txt" | tail -1)
reports=0
for f in "$log"/asan.* "$log"/ubsan.*; do
  [ -e "$f" ] || continue
  n=$(grep -cE "ERROR: AddressSanitizer|runtime error:" "$f")
  reports=$((reports + n))
done
echo
echo "sanitizer run: tests: ${summary:-no summary (see $log/pytest.txt)}"
echo "sanitizer run: reports: $reports (logs in $log)"
if [ "$reports" -gt 0 ]; then
  # One line per distinct report: what it is, and the first frame in our own sources.
  for f in "$log"/asan.* "$log"/ubsan.*; do
    [ -e "$f" ] || continue
    awk -v here="$here/" '
      /ERROR: AddressSanitizer|runtime error:/ {
        if (what != "") print what " @ " (where != "" ? where : "?")
        what = $0; where = ""
        sub(/^==[0-9]+==/, "", what); gsub(/0x[0-9a-f]+/, "0x…", what)
        if (what ~ /runtime error:/) { where = what; sub(/: runtime error:.*/, "", where); sub(/^.*src\//, "src/", where) }
        next
      }
      what != "" && where == "" && /#[0-9]+ .* in .*src\/(velmorath|support|entry)\// {
        where = $0; sub(/^.* in /, "", where); sub(/ \.\.\/\.\.\//, " ", where)
      }
      END { if (what != "") print what " @ " (where != "" ? where : "?") }' "$f"
  done | sed "s|$here/||g" | sort | uniq -c | sort -rn | head -40
  exit 1
fi
exit "$status"
