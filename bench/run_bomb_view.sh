#!/bin/sh
# Runs `mailhost view` on a mailbox of 10 senders whose picture services (and contact cards)
# all answer with one hostile picture, once per picture, and prints the wall time and peak
# memory of each run. The pictures are those of tests/support/ImageBombs.h (written by
# bench_make_image_bombs), then a valid flat 8192 x 4882 PNG, which must still give avatars.
#
#   bench/run_bomb_view.sh [build-dir]
#
# Default build/default. Needs python3 (the local picture server), vips (the valid PNG) and
# GNU time (/usr/bin/time).
set -eu

BUILD=${1:-build/default}
MAILHOST="$BUILD/mailhost/mailhost"
BOMBS="$BUILD/bench/bench_make_image_bombs"
for f in "$MAILHOST" "$BOMBS"; do
  [ -x "$f" ] || { echo "missing $f: cmake --build $BUILD --target mailhost bench_make_image_bombs" >&2; exit 1; }
done
for tool in python3 vips /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool" >&2; exit 1; }
done

WORK=$(mktemp -d)
SERVER=""
cleanup() {
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

mkdir -p "$WORK/pictures"
"$BOMBS" "$WORK/pictures"
vips black "$WORK/pictures/valid-8192x4882.png[compression=9]" 8192 4882 --bands 4

# Ten senders, each at its own company.
i=0
while [ "$i" -lt 10 ]; do
  printf 'From sender%d@bomb%d.example Mon Mar  3 09:00:00 2025\nFrom: Sender %d <sender%d@bomb%d.example>\nTo: me@example.org\nSubject: Picture %d\nDate: Mon, 03 Mar 2025 09:00:00 +0000\nMessage-ID: <m%d@bomb%d.example>\n\nHello\n\n' \
    "$i" "$i" "$i" "$i" "$i" "$i" "$i" "$i" >>"$WORK/inbox.mbox"
  i=$((i + 1))
done

# Answers every request with the file named in $WORK/current.
python3 - "$WORK" <<'PY' &
import http.server, sys
work = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = open(open(work + "/current").read().strip(), "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
open(work + "/port", "w").write(str(server.server_address[1]))
server.serve_forever()
PY
SERVER=$!
n=0
while [ ! -s "$WORK/port" ] && [ "$n" -lt 100 ]; do sleep 0.05; n=$((n + 1)); done
BASE="http://127.0.0.1:$(cat "$WORK/port")"

printf '%-22s %10s %9s %9s %12s  %s\n' picture bytes seconds "CPU s" "peak RSS MB" "rows with a picture"
for picture in "$WORK"/pictures/*; do
  echo "$picture" >"$WORK/current"
  export HOME="$WORK/home-$(basename "$picture")"
  mkdir -p "$HOME/.local/share/contacts"
  # The same picture as every sender's contact photo.
  photo=$(base64 -w0 "$picture")
  i=0
  while [ "$i" -lt 10 ]; do
    printf 'BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Sender %d\r\nEMAIL:sender%d@bomb%d.example\r\nPHOTO;ENCODING=b:%s\r\nEND:VCARD\r\n' \
      "$i" "$i" "$i" "$photo" >"$HOME/.local/share/contacts/sender$i.vcf"
    i=$((i + 1))
  done
  for key in MRVGravatarURL MRVAvatarsIoURL MRVFlickrAPIURL MRVFlickrWebURL MRVGoogleProfilesURL \
             MRVGooglePlusURL MRVFacebookURL MRVFacebookGraphURL; do
    "$MAILHOST" defaults write "$key" -string "$BASE" >/dev/null
  done
  /usr/bin/time -f '%e %U %S %M' -o "$WORK/time" "$MAILHOST" view "$WORK/inbox.mbox" --timeout 60 >"$WORK/out" 2>"$WORK/err" || true
  read -r seconds user system kb <"$WORK/time"
  shown=$(grep -c '^\[picture\]' "$WORK/out" || true)
  cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
  printf '%-22s %10s %9s %9s %12s  %s\n' "$(basename "$picture")" "$(wc -c <"$picture")" "$seconds" "$cpu" "$((kb / 1024))" "$shown of 10"
done
