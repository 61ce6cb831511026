#!/usr/bin/env bash
# Compression level of the patch builder: size and build time of the file
# patch at each level on the synthetic game update (bench/patch/gen_update.cpp),
# and the level the default follows from: the smallest patch within 2 % of the
# best one, and of those the one built in the least time.
#   QX_BENCH_LEVELS   levels to try (default "1 3 6 9 12 15 16 17 18 19 22")
#   QX_BENCH_RUNS     builds per level; the fastest counts (default 1)
# Needs QX_BUILD (a Release build with QX_BENCH=ON). High levels take minutes.
set -euo pipefail
QX_BUILD=${QX_BUILD:?set QX_BUILD to a build folder}
LEVELS=${QX_BENCH_LEVELS:-1 3 6 9 12 15 16 17 18 19 22}
RUNS=${QX_BENCH_RUNS:-1}
author="$QX_BUILD/bin/qxauthor"
gen="$QX_BUILD/bin/qx_bench_patch_gen"
for tool in "$author" "$gen"; do [ -x "$tool" ] || { echo "missing $tool (build with -DQX_BENCH=ON)" >&2; exit 2; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/qx-bench-levels.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$gen" "$work" >/dev/null
now() { date +%s.%N; }

results="$work/results"
for level in $LEVELS; do
  best=""
  for run in $(seq "$RUNS"); do
    t0=$(now)
    "$author" rtpatch --quiet --level "$level" "$work/old" "$work/new" "$work/p.rtp"
    t=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
    best=$(awk -v a="$best" -v b="$t" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  echo "$level $(stat -c %s "$work/p.rtp") $best" >>"$results"
done

awk '{ level[NR] = $1; size[NR] = $2; secs[NR] = $3; if (min == "" || $2 < min) min = $2 }
  END {
    printf "%6s %12s %9s %9s\n", "level", "bytes", "vs best", "seconds"
    for (i = 1; i <= NR; i++) {
      printf "%6d %12d %8.1f%% %9.2f\n", level[i], size[i], (size[i] / min - 1) * 100, secs[i]
      if (size[i] <= min * 1.02 && (pick == "" || secs[i] < secs[pick])) pick = i
    }
    printf "note: smallest patch within 2%% of the best in the least time: level %d\n", level[pick]
  }' "$results"
echo "note: update of $(du -sb "$work/old" | cut -f1) bytes old, $(du -sb "$work/new" | cut -f1) bytes new; load $(cut -d' ' -f1-3 /proc/loadavg)"
