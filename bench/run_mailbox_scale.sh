#!/bin/sh
# How mailhost view scales with the mailbox: mailboxes of distinct senders (1,000 and 10,000 by
# default) where every source answers with a picture: a contact card with a photo for every
# sender, and a local picture server on 127.0.0.1 standing in for Gravatar and AvatarsIo. Each
# run starts with a fresh home (empty caches), and prints the wall time, the peak resident
# memory and how many rows ended with a picture.
#
#   bench/run_mailbox_scale.sh [build-dir-or-mailhost] [senders...]
#
# With CONTACTS=no the senders have no contact cards, so the two web services' pictures are
# the ones shown (AvatarsIo over Gravatar).
# Defaults: build/default, 1000 10000. Needs python3 and /usr/bin/time (package time). The
# targets, with CONTACTS=no: wall time of the largest run / the smallest at most their sender
# ratio x 1.1, peak memory at most 45 KB x senders + 60 MB, and under 1 GB for 100,000 senders
# (pictures not drawn lately keep only their compressed bytes).
set -eu

TARGET=${1:-build/default}
shift 2>/dev/null || true
[ $# -gt 0 ] || set -- 1000 10000
if [ -d "$TARGET" ]; then MAILHOST="$TARGET/mailhost/mailhost"; else MAILHOST=$TARGET; fi
[ -x "$MAILHOST" ] || { echo "missing $MAILHOST: cmake --build build/default --target mailhost" >&2; exit 1; }
command -v python3 >/dev/null 2>&1 || { echo "missing python3" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time: apt-get install -y time" >&2; exit 1; }

WORK=$(mktemp -d)
SERVER_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# The picture server: every GET answers the same 64 x 64 PNG; it writes its port to a file.
cat >"$WORK/server.py" <<'EOF'
import http.server, socketserver, struct, sys, zlib

def png(side, rgb):
    raw = b"".join(b"\x00" + bytes(rgb) * side for _ in range(side))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))

BODY = png(64, (40, 120, 200))

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)
    def log_message(self, *args):
        pass

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 128

server = Server(("127.0.0.1", 0), Handler)
with open(sys.argv[1], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
EOF

# A mailbox of N distinct senders and a contact card with a photo for each.
cat >"$WORK/make.py" <<'EOF'
import base64, os, struct, sys, zlib
n, mbox, cards = int(sys.argv[1]), sys.argv[2], sys.argv[3]
os.makedirs(cards, exist_ok=True)

def png(side, rgb):
    raw = b"".join(b"\x00" + bytes(rgb) * side for _ in range(side))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))

with open(mbox, "w") as out:
    for i in range(n):
        address = "sender%05d@scale.example" % i
        out.write("From %s Mon Mar  3 09:12:44 2025\n" % address)
        out.write("From: Sender %d <%s>\nTo: me@example.org\nSubject: Message %d\n" % (i, address, i))
        out.write("Date: Mon, 03 Mar 2025 09:12:44 +0100\nMessage-ID: <m%d@scale.example>\n\nHello.\n\n" % i)
        photo = base64.b64encode(png(48, (i % 251, 80, 160))).decode()
        with open(os.path.join(cards, "sender%05d.vcf" % i), "w") as card:
            card.write("BEGIN:VCARD\nVERSION:3.0\nN:%d;Sender;;;\nFN:Sender %d\n" % (i, i))
            card.write("EMAIL;TYPE=INTERNET:%s\nPHOTO;ENCODING=b;TYPE=PNG:%s\nEND:VCARD\n" % (address, photo))
EOF

python3 "$WORK/server.py" "$WORK/port" &
SERVER_PID=$!
i=0
while [ ! -s "$WORK/port" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
PORT=$(cat "$WORK/port")
BASE="http://127.0.0.1:$PORT"

printf '%8s %10s %12s %10s %12s\n' senders wall_s peak_rss_MB pictures rss_limit_MB
for N in "$@"; do
  RUN="$WORK/run-$N"
  mkdir -p "$RUN/home"
  python3 "$WORK/make.py" "$N" "$RUN/inbox.mbox" "$RUN/cards"
  export HOME="$RUN/home"
  "$MAILHOST" defaults write MRVGravatarURL -string "$BASE" >/dev/null
  "$MAILHOST" defaults write MRVAvatarsIoURL -string "$BASE" >/dev/null
  [ "${CONTACTS:-yes}" = no ] && rm -rf "$RUN/cards" && mkdir -p "$RUN/cards"
  "$MAILHOST" defaults write MRVAddressBookPath -string "$RUN/cards" >/dev/null
  "$MAILHOST" defaults write MRVUseCompany -bool NO >/dev/null
  # Brand logos ask DNS for every new domain; without a resolver each waits for its time-out.
  "$MAILHOST" defaults write MRVUseBIMI -bool NO >/dev/null
  # 900 s, or a second for every 50 senders for the largest mailboxes (100,000: 2,000 s).
  LIMIT=$((N / 50 > 900 ? N / 50 : 900))
  /usr/bin/time -f '%e %M' -o "$RUN/time" "$MAILHOST" view "$RUN/inbox.mbox" --timeout "$LIMIT" >"$RUN/out" 2>"$RUN/err" || true
  # time(1) puts "Command exited with non-zero status N" first when the view was cut off.
  sed -n 's/^Command exited with non-zero status \([0-9]*\)/view exited with status \1 (cut off?)/p' "$RUN/time" >&2
  read -r WALL KB <<EOT
$(tail -n 1 "$RUN/time")
EOT
  PICTURES=$(grep -c '^\[[^ ]' "$RUN/out" || true)
  printf '%8s %10s %12s %10s %12s\n' "$N" "$WALL" $((KB / 1024)) "$PICTURES" $(((45 * N + 60 * 1024) / 1024))
  rm -rf "$RUN"
done
