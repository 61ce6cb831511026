#!/usr/bin/env bash
# Compression settings of the patch builder: size and build time of the file
# patch per setting on updates a game team publishes (bench/patch/
# gen_update.cpp): the synthetic game update of about 100 files ("update"),
# and one archive of 30 MB ("archive") or 160 MB ("big") with entries
# replaced, added, removed and edited. The default follows the rule: on
# every data set a patch within 2 % of the smallest one, and of the settings
# that manage that, the one built in the least processor time in all
# (processor time, since the machine may be shared while this runs).
#   QX_BENCH_SETTINGS  the settings, separated by blanks, each as
#                      "qxauthor rtpatch --zstd" takes it ("default": none)
#   QX_BENCH_DATA      the data sets (default "update archive big")
# Needs QX_BUILD (a Release build with QX_BENCH=ON). The plain optimal parser
# (levels 16 and up) takes minutes on the large archive: run this once, on a
# quiet machine.
set -euo pipefail
QX_BUILD=${QX_BUILD:?set QX_BUILD to a build folder}
tuned=ldmHashLog=22,ldmMinMatch=32,ldmHashRateLog=2
SETTINGS=${QX_BENCH_SETTINGS:-default plain,level=3 plain,level=12 plain,level=12,$tuned plain,level=16
  plain,level=16,hashLog=20,chainLog=20,$tuned}
DATA=${QX_BENCH_DATA:-update archive big}
author="$QX_BUILD/bin/qxauthor"
gen="$QX_BUILD/bin/qx_bench_patch_gen"
for tool in "$author" "$gen"; do [ -x "$tool" ] || { echo "missing $tool (build with -DQX_BENCH=ON)" >&2; exit 2; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/qx-bench-levels.XXXXXX")
trap 'rm -rf "$work"' EXIT
results="$work/results"
for data in $DATA; do
  case "$data" in
    update) "$gen" "$work/$data" >/dev/null ;;
    archive) "$gen" --big "$work/$data" 30 >/dev/null ;;
    big) "$gen" --big "$work/$data" >/dev/null ;;
    *) echo "unknown data set $data (update, archive, big)" >&2; exit 2 ;;
  esac
  for setting in $SETTINGS; do
    zstd=(); [ "$setting" = default ] || zstd=(--zstd "$setting")
    TIMEFORMAT="%R %U %S"
    times=$( { time "$author" rtpatch --quiet "${zstd[@]}" "$work/$data/old" "$work/$data/new" "$work/p.rtp"; } 2>&1 )
    read -r wall user sys <<<"$times"
    echo "$data $setting $(stat -c %s "$work/p.rtp") $wall $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" >>"$results"
  done
  echo "note: $data: $(du -sb "$work/$data/old" | cut -f1) bytes old, $(du -sb "$work/$data/new" | cut -f1) bytes new"
  rm -rf "${work:?}/$data"
done

awk -v sets="$DATA" '
  { data[NR] = $1; setting[NR] = $2; size[NR] = $3; wall[NR] = $4; cpu[NR] = $5
    if (!($1 in best) || $3 < best[$1]) best[$1] = $3 }
  END {
    printf "%-8s %-58s %11s %8s %8s %8s\n", "data", "setting", "bytes", "vs best", "wall s", "cpu s"
    for (i = 1; i <= NR; i++) {
      over = (size[i] / best[data[i]] - 1) * 100
      printf "%-8s %-58s %11d %7.1f%% %8.2f %8.2f\n", data[i], setting[i], size[i], over, wall[i], cpu[i]
      if (over > 2) missed[setting[i]] = 1
      total[setting[i]] += cpu[i]
    }
    for (s in total) if (!(s in missed) && (pick == "" || total[s] < total[pick])) pick = s
    if (pick == "") print "note: no setting is within 2% of the best on every data set"
    else printf "note: within 2%% of the best on every data set, in the least processor time: %s (%.1f s)\n", pick, total[pick]
  }' "$results"
echo "note: load $(cut -d' ' -f1-3 /proc/loadavg)"
