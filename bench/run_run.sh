#!/usr/bin/env bash
# Main-job benchmark: the demo's three-hop update (scripts/demo: 15.1 -> 15.4,
# about 340 MB of files and 40,000 records) done by QuorvexPatcher.exe against
# the same update done by hand with the usual tools, both downloading from the
# same nginx on loopback:
#  - ours: the whole QuorvexPatcher.exe run as the demo runs it (console,
#    unattended answers), from its start to the status line "Patching all
#    done.": the window with its news page and fixed page-load wait, server
#    lookup, map, downloads, signature and digest checks, resource and file
#    patches of the three sets. qx_bench_run times it and reads its peak
#    resident memory;
#  - manual: per hop, one curl fetches the lists and then, in one session, the
#    xdelta3 patches of every file the hop changes or adds (the resource
#    database's two files included); md5sum -c checks them, xdelta3 -d makes
#    each new file, md5sum -c checks the results, then they are moved into
#    place and the removed files deleted. The patches (xdelta3 -e -9, source
#    window over the whole file) are made beforehand and kept with the demo data.
# Each side runs RUNS times (default 3) on a fresh copy of 15.1, taking turns,
# and its result must equal 15.4 (files, and records by rdbtool) to count.
# The line gives the medians; ratio = manual / ours (R > 1: ours is faster).
# Needs QX_BUILD (a Release build with QX_BENCH=ON), nginx, curl, xdelta3, md5sum.
set -euo pipefail
QX_BUILD=${QX_BUILD:?set QX_BUILD to a build folder}
RUNS=${QX_BENCH_RUNS:-3}
stopwatch="$QX_BUILD/bin/qx_bench_run"
[ -x "$stopwatch" ] || { echo "missing $stopwatch (build with -DQX_BENCH=ON)" >&2; exit 2; }
for tool in curl xdelta3 md5sum; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 2; }; done
bench_dir=$(cd "$(dirname "$0")" && pwd)
source "$bench_dir/nginx.sh"
source "$bench_dir/../scripts/demo"

data="$QX_BUILD/demo"
work=$(mktemp -d "${TMPDIR:-/tmp}/qx-bench-run.XXXXXX")
cleanup() {
  qx_bench_nginx_stop
  rm -rf "$work"
}
trap cleanup EXIT

# --- the manual side's patches, made once per demo data ----------------------
# DATA/manual/<patch name>/: pNNNN.xd3 patches, files.list ("pNNNN.xd3 d|a path":
# a delta of the old file or an added file), removed.list, patches.md5 (of the
# patches) and result.md5 (of the new files).
manual_patches() {
  local stamp
  stamp="$(cat "$data/stamp") $(xdelta3 -V 2>&1 | head -n 1)"
  if [ -f "$data/manual/stamp" ] && [ "$(cat "$data/manual/stamp")" = "$stamp" ]; then return 0; fi
  qx_log "manual side: making xdelta3 patches of every changed file (once)"
  rm -rf "$data/manual" "$data/manual.new"
  local from to hop out old new rel n size window name
  while read -r from to; do
    hop=$(qx_demo_patch_name "$from" "$to")
    out="$data/manual.new/$hop"
    old="$data/versions/$from"
    new="$data/versions/$to"
    mkdir -p "$out"
    : >"$out/files.list"
    : >"$out/result.md5"
    n=0
    while IFS= read -r -d '' rel; do
      rel=${rel#./}
      if [ -f "$old/$rel" ] && { [ "$old/$rel" -ef "$new/$rel" ] || cmp -s "$old/$rel" "$new/$rel"; }; then continue; fi
      n=$((n + 1))
      name=$(printf 'p%04d.xd3' "$n")
      if [ -f "$old/$rel" ]; then
        size=$(stat -c %s "$old/$rel")
        window=1048576
        while [ "$window" -lt "$size" ]; do window=$((window * 2)); done
        xdelta3 -e -9 -f -B "$window" -s "$old/$rel" "$new/$rel" "$out/$name"
        echo "$name d $rel" >>"$out/files.list"
      else
        xdelta3 -e -9 -f "$new/$rel" "$out/$name"
        echo "$name a $rel" >>"$out/files.list"
      fi
      (cd "$new" && md5sum "./$rel") >>"$out/result.md5"
    done < <(cd "$new" && find . -type f -print0 | LC_ALL=C sort -z)
    (cd "$old" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >"$work/old.list"
    (cd "$new" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >"$work/new.list"
    LC_ALL=C comm -23 "$work/old.list" "$work/new.list" >"$out/removed.list"
    (cd "$out" && md5sum p*.xd3 >patches.md5)
  done < <(qx_demo_hops "$data")
  echo "$stamp" >"$data/manual.new/stamp"
  mv "$data/manual.new" "$data/manual"
}

# One hop by hand on INSTALL; the work files in SCRATCH.
manual_hop() {
  local install=$1 scratch=$2 hop=$3 base="http://127.0.0.1:$QX_NGINX_PORT/manual/$3"
  local name kind rel
  rm -rf "$scratch"
  mkdir -p "$scratch/dl" "$scratch/stage"
  curl -s --fail -o "$scratch/dl/files.list" "$base/files.list" -o "$scratch/dl/removed.list" "$base/removed.list" \
    -o "$scratch/dl/patches.md5" "$base/patches.md5" -o "$scratch/dl/result.md5" "$base/result.md5"
  while read -r name kind rel; do
    printf 'url = "%s/%s"\noutput = "%s/dl/%s"\n' "$base" "$name" "$scratch" "$name"
  done <"$scratch/dl/files.list" >"$scratch/curl.config"
  curl -s --fail --config "$scratch/curl.config"
  (cd "$scratch/dl" && md5sum -c --quiet patches.md5)
  while read -r name kind rel; do
    mkdir -p "$(dirname "$scratch/stage/$rel")"
    if [ "$kind" = d ]; then
      xdelta3 -d -f -s "$install/$rel" "$scratch/dl/$name" "$scratch/stage/$rel"
    else
      xdelta3 -d -f "$scratch/dl/$name" "$scratch/stage/$rel"
    fi
  done <"$scratch/dl/files.list"
  (cd "$scratch/stage" && md5sum -c --quiet ../dl/result.md5)
  while read -r name kind rel; do
    mkdir -p "$(dirname "$install/$rel")"
    mv -f "$scratch/stage/$rel" "$install/$rel"
  done <"$scratch/dl/files.list"
  while IFS= read -r rel; do rm -f "$install/$rel"; done <"$scratch/dl/removed.list"
}

# One manual update of a fresh copy of the first version; sets manual_seconds.
manual_run() {
  local install="$work/manual-install" t0 from to
  qx_demo_install "$data" "$install"
  sync
  t0=$(qx_demo_now)
  while read -r from to; do
    manual_hop "$install" "$work/manual-scratch" "$(qx_demo_patch_name "$from" "$to")"
  done < <(qx_demo_hops "$data")
  manual_seconds=$(awk -v a="$t0" -v b="$(qx_demo_now)" 'BEGIN { printf "%.3f", b - a }')
  qx_demo_verify "$data" "$install" "$QX_DEMO_TO" "manual" >"$work/manual.verdict" ||
    { cat "$work/manual.verdict" >&2; exit 1; }
}

# One run of ours on a fresh copy; sets ours_seconds and ours_rss (KiB), or
# ours_failure with the reason.
ours_run() {
  local install="$work/ours-install" out="$work/ours"
  rm -rf "$out"
  mkdir -p "$out/appdata"
  qx_demo_install "$data" "$install"
  qx_demo_point "$install" "$data/site" "127.0.0.1:$QX_NGINX_PORT/site"
  export XDG_DATA_HOME="$out/appdata"
  qx_demo_user_folder "$install" >/dev/null
  sync
  local result status=0
  result=$(QX_RENDERER=console QX_ANSWERS="$QX_DEMO_ANSWERS" QX_TRANSCRIPT="$out/transcript.txt" \
    QX_LAUNCHER_RECORD="$out/launcher.record" "$stopwatch" --in "$install" --transcript "$out/transcript.txt" \
    --until "Patching all done." --output "$out/console.txt" --timeout 900 "$install/QuorvexPatcher.exe" \
    "$QX_DEMO_TO") || status=$?
  ours_seconds=$(awk '$1 == "seconds" { print $2 }' <<<"$result")
  ours_rss=$(awk '$1 == "peak-rss-kib" { print $2 }' <<<"$result")
  if [ "$status" -ne 0 ]; then
    ours_failure="the run ended without \"Patching all done.\" (last status: \"$(sed -n 's/^last-status //p' <<<"$result")\", exit status $(awk '$1 == "exit" { print $2 }' <<<"$result"))"
    tail -n 5 "$out/console.txt" | sed 's/^/  console: /' >&2
  elif ! qx_demo_verify "$data" "$install" "$QX_DEMO_TO" "ours" >"$out/verdict"; then
    ours_failure=$(cat "$out/verdict")
  fi
}

stats() { sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
  printf "%.2f %.2f %.2f\n", m, v[1], v[NR] }'; }

# --- set-up ---------------------------------------------------------------------
qx_demo_data "$data"
manual_patches
qx_bench_nginx_start "$data" "$work/nginx"
set_bytes=$(cat "$data"/sets/*.RTP "$data"/sets/*.RES | wc -c)
manual_bytes=$(cat "$data"/manual/*/*.xd3 | wc -c)

ours=(); manual=(); rss=(); ours_failure=""
for run in $(seq "$RUNS"); do
  if [ -z "$ours_failure" ]; then
    ours_run
    if [ -z "$ours_failure" ]; then
      ours+=("$ours_seconds")
      rss+=("$ours_rss")
    fi
  fi
  manual_run
  manual+=("$manual_seconds")
done

read -r m_t m_lo m_hi < <(printf '%s\n' "${manual[@]}" | stats)
hops="$(qx_demo_hops "$data" | wc -l) hops $QX_DEMO_FROM -> $QX_DEMO_TO"
if [ -n "$ours_failure" ]; then
  echo "bench: run-vs-manual: ours FAILED, manual $m_t s"
  echo "note: ours: $ours_failure"
  echo "note: $hops; manual seconds (median, min, max): $m_t $m_lo $m_hi"
  exit 1
fi
read -r o_t o_lo o_hi < <(printf '%s\n' "${ours[@]}" | stats)
read -r _ _ rss_hi < <(printf '%s\n' "${rss[@]}" | stats)
echo "bench: run-vs-manual: ours $o_t s, manual $m_t s, ratio $(awk -v a="$m_t" -v b="$o_t" 'BEGIN { printf "%.2f", a / b }')"
echo "note: $hops, $RUNS runs each; seconds (median, min, max): ours $o_t $o_lo $o_hi; manual $m_t $m_lo $m_hi; goal ratio >= 1.5"
echo "note: downloads: ours $(qx_demo_mb "$set_bytes") of patch sets, manual $(qx_demo_mb "$manual_bytes") of xdelta3 patches"
echo "note: ours includes the window's fixed page-load wait (51 x 100 ms) before the run starts"
echo "note: our run's peak resident memory $(awk -v k="$rss_hi" 'BEGIN { printf "%.1f", k / 1024 }') MiB (max over runs; goal <= 300 MiB)"
