#!/bin/bash
# run_start_time.sh BUILD [BUILD...]: how fast mailhost starts and how much memory it takes at
# most, for each build directory given (for example one of main and one of a branch): the
# time of `mailhost --version` and of `mailhost view` on an empty Maildir, each run with a
# fresh HOME (hyperfine -N, 3 warm-up runs), their peak resident memory (GNU time), and how
# many shared libraries the program loads. Needs hyperfine and /usr/bin/time
# (scripts/setup --bench installs them).
set -euo pipefail
if [[ $# -lt 1 ]]; then
  echo "usage: $0 BUILD [BUILD...]" >&2
  exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Mail/cur" "$work/Mail/new" "$work/Mail/tmp"
# Every run starts with no settings and no cache, as a first start does.
cat >"$work/fresh-home" <<SCRIPT
#!/bin/sh
rm -rf "$work/home" && mkdir "$work/home"
SCRIPT
chmod +x "$work/fresh-home"

for build in "$@"; do
  mailhost="$(cd "$build" && pwd)/mailhost/mailhost"
  echo "== $build: $(ldd "$mailhost" | wc -l) shared libraries loaded," \
       "$(ldd "$mailhost" | grep -c 'libgtk-4' || true) of them GTK 4"
  HOME="$work/home" hyperfine -N --warmup 3 --prepare "$work/fresh-home" \
    -n "mailhost --version" "$mailhost --version" \
    -n "mailhost view (empty Maildir)" "$mailhost view $work/Mail"
  for args in "--version" "view $work/Mail"; do
    "$work/fresh-home"
    # shellcheck disable=SC2086  # the arguments are split on purpose
    peak=$(HOME="$work/home" /usr/bin/time -f '%M' "$mailhost" $args 2>&1 >/dev/null | tail -n 1)
    echo "peak RSS of mailhost ${args%% *}: ${peak} KB"
  done
done
