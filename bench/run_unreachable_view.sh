#!/bin/sh
# How long mailhost view takes to settle when the picture services cannot be reached, with an
# empty cache each time:
#   refused     Gravatar at a name that does not resolve (pictures.invalid), AvatarsIo, Flickr,
#               Google+ and Facebook at a port on 127.0.0.1 where nothing listens
#   silent      all of them at a server on 127.0.0.1 that accepts and never answers
# on examples/inbox.mbox and on a generated mailbox of 500 distinct senders. The company
# icons stay on (their sites are whatever the machine's network makes of example.com and the
# like). Prints the wall time, the exit code and what the run said it could not reach.
#
#   bench/run_unreachable_view.sh [build-dir-or-mailhost] [refused|silent ...]
#
# Defaults: build/default, refused silent. LONGEST=SECONDS caps every load's time-out
# (the setting PlatformLongestURLTimeout); unset, the platform's own time-out (60 s) applies.
# Targets: refused at most 3 s on the example mailbox and 10 s on 500 senders; silent at most
# one time-out plus 3 s. Needs python3 and /usr/bin/time (package time).
set -eu

TARGET=${1:-build/default}
shift 2>/dev/null || true
[ $# -gt 0 ] || set -- refused silent
if [ -d "$TARGET" ]; then MAILHOST="$TARGET/mailhost/mailhost"; else MAILHOST=$TARGET; fi
[ -x "$MAILHOST" ] || { echo "missing $MAILHOST: cmake --build build/default --target mailhost Mirovia" >&2; exit 1; }
command -v python3 >/dev/null 2>&1 || { echo "missing python3" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time: apt-get install -y time" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")/.." && pwd)

WORK=$(mktemp -d)
SILENT_PID=
cleanup() {
  [ -n "$SILENT_PID" ] && kill "$SILENT_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# A listener that accepts every connection and never answers; it writes its port to a file.
cat >"$WORK/silent.py" <<'PY'
import socket, sys, threading
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(512)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
held = []
while True:
    c, _ = s.accept()
    held.append(c)
PY
python3 "$WORK/silent.py" "$WORK/silent-port" &
SILENT_PID=$!
i=0
while [ ! -s "$WORK/silent-port" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
SILENT="http://127.0.0.1:$(cat "$WORK/silent-port")"
REFUSED="http://127.0.0.1:$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"

python3 - "$WORK/senders500.mbox" <<'PY'
import sys
with open(sys.argv[1], "w") as out:
    for i in range(500):
        a = "sender%03d@unreachable.example" % i
        out.write("From %s Mon Mar  3 09:12:44 2025\nFrom: Sender %d <%s>\nSubject: Message %d\n"
                  "Date: Mon, 03 Mar 2025 09:%02d:44 +0100\n\nHello.\n\n" % (a, i, a, i, i % 60))
PY

printf '%-8s %-14s %8s %5s  %s\n' mode mailbox wall_s exit "not reached"
for MODE in "$@"; do
  for BOX in "$HERE/examples/inbox.mbox" "$WORK/senders500.mbox"; do
    RUN="$WORK/run"
    rm -rf "$RUN"
    mkdir -p "$RUN/home"
    export HOME="$RUN/home"
    if [ "$MODE" = silent ]; then GRAVATAR=$SILENT; OTHER=$SILENT; else GRAVATAR=http://pictures.invalid; OTHER=$REFUSED; fi
    "$MAILHOST" defaults write MRVGravatarURL -string "$GRAVATAR" >/dev/null 2>&1
    for key in MRVAvatarsIoURL MRVFlickrAPIURL MRVFlickrWebURL MRVGoogleProfilesURL MRVGooglePlusURL MRVFacebookURL MRVFacebookGraphURL; do
      "$MAILHOST" defaults write "$key" -string "$OTHER" >/dev/null 2>&1
    done
    for key in MRVUseFlickr MRVUseGooglePlus MRVUseFacebook; do "$MAILHOST" defaults write "$key" -bool YES >/dev/null 2>&1; done
    [ -n "${LONGEST:-}" ] && "$MAILHOST" defaults write PlatformLongestURLTimeout -float "$LONGEST" >/dev/null 2>&1
    CODE=0
    /usr/bin/time -f '%e' -o "$RUN/time" "$MAILHOST" view "$BOX" --timeout 900 >"$RUN/out" 2>"$RUN/err" || CODE=$?
    SAID=$(sed -n 's/^mailhost: could not reach //p' "$RUN/err" | paste -sd ';' -)
    printf '%-8s %-14s %8s %5s  %s\n' "$MODE" "$(basename "$BOX")" "$(cat "$RUN/time")" "$CODE" "$SAID"
  done
done
