#!/bin/sh
# Times the avatar picture pipeline (bench_pipeline) against vipsthumbnail making 100x100
# thumbnails of the same files: a batch of 1024x1024 JPEGs and a batch of 200x200 PNGs,
# generated fresh in a private temporary directory. Both are timed as whole processes.
#
#   bench/run_pipeline_comparison.sh [build-dir] [runs] [files-per-batch]
#
# Defaults: build/default, 5 runs, 50 files. Needs vips and vipsthumbnail (libvips-tools).
set -eu

BUILD=${1:-build/default}
RUNS=${2:-5}
COUNT=${3:-50}
PIPELINE="$BUILD/bench/bench_pipeline"

for tool in vips vipsthumbnail; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool: apt-get install -y libvips-tools" >&2; exit 1; }
done
[ -x "$PIPELINE" ] || { echo "missing $PIPELINE: cmake --build $BUILD --target bench_pipeline" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT INT TERM
mkdir -p "$WORK/jpg" "$WORK/png" "$WORK/thumbs"

# One RGB picture per file: a sine pattern, a zone plate and seeded noise in the three bands,
# so that every file differs and compresses like a photograph rather than a flat colour.
make_picture() { # out size index
  t="$WORK/tmp"
  mkdir -p "$t"
  vips sines "$t/s.v" "$2" "$2" --hfreq $(( $3 % 7 + 1 )) --vfreq $(( $3 % 5 + 1 ))
  vips linear "$t/s.v" "$t/r.v" 127 128 --uchar
  vips gaussnoise "$t/n.v" "$2" "$2" --mean 128 --sigma 12 --seed "$3"
  vips cast "$t/n.v" "$t/g.v" uchar
  vips zone "$t/z.v" "$2" "$2"
  vips linear "$t/z.v" "$t/b.v" 127 128 --uchar
  vips bandjoin "$t/r.v $t/g.v $t/b.v" "$t/rgb.v"
  vips copy "$t/rgb.v" "$1"
}

echo "generating $COUNT 1024x1024 JPEGs and $COUNT 200x200 PNGs in $WORK" >&2
i=0
while [ "$i" -lt "$COUNT" ]; do
  make_picture "$WORK/jpg/p$i.jpg[Q=85]" 1024 "$i"
  make_picture "$WORK/png/p$i.png" 200 "$i"
  i=$((i + 1))
done
rm -rf "$WORK/tmp"

now() { date +%s.%N; }

# Runs a command RUNS times; prints the best and the median wall time in seconds.
time_runs() { # label command...
  label=$1
  shift
  times=""
  r=0
  while [ "$r" -lt "$RUNS" ]; do
    rm -f "$WORK"/thumbs/*
    start=$(now)
    "$@" >/dev/null
    end=$(now)
    times="$times $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')"
    r=$((r + 1))
  done
  echo "$times" | tr ' ' '\n' | grep . | sort -n | awk -v label="$label" '
    { t[NR] = $1 }
    END { printf "%-44s best %.3f s  median %.3f s  (%d runs)\n", label, t[1], t[int((NR + 1) / 2)], NR }'
}

for batch in jpg png; do
  files=$(ls "$WORK/$batch"/*)
  # shellcheck disable=SC2086
  time_runs "bench_pipeline ($batch)" "$PIPELINE" $files
  # shellcheck disable=SC2086
  time_runs "vipsthumbnail -s 100x100 ($batch)" vipsthumbnail -s 100x100 -o "$WORK/thumbs/%s.tif" $files
  # shellcheck disable=SC2086
  time_runs "vipsthumbnail, VIPS_CONCURRENCY=1 ($batch)" \
    env VIPS_CONCURRENCY=1 vipsthumbnail -s 100x100 -o "$WORK/thumbs/%s.tif" $files
done
