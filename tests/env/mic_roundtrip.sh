#!/usr/bin/env bash
# Speech written into the virtual microphone comes back through ALSA's default device.
set -euo pipefail
: "${MURMELIX_MIC_INPUT:?run inside scripts/testenv}"
T="$(mktemp -d)"; trap 'rm -rf "$T"' EXIT
espeak-ng -w "$T/say.wav" "testing the virtual microphone"
sox "$T/say.wav" -t raw -r 16000 -c 1 -b 16 -e signed-integer "$T/say.raw"
# Speech queued by an earlier test must not leak into this recording.
"$(dirname "$0")/../../scripts/mic-wait-idle"
arecord -q -D default -f S16_LE -r 16000 -c 1 -d 4 "$T/rec.wav" &
rec=$!
sleep 1
cat "$T/say.raw" >"$MURMELIX_MIC_INPUT"
wait $rec
rms="$(sox "$T/rec.wav" -n stat 2>&1 | awk '/RMS +amplitude/ {print $3}')"
echo "recorded RMS: $rms"
awk -v r="$rms" 'BEGIN { exit !(r > 0.01) }' || { echo "microphone stayed silent" >&2; exit 1; }
# Before the speech starts the microphone must hear silence, not stall.
sox "$T/rec.wav" "$T/head.wav" trim 0 0.2
head_rms="$(sox "$T/head.wav" -n stat 2>&1 | awk '/RMS +amplitude/ {print $3}')"
awk -v r="$head_rms" 'BEGIN { exit !(r < 0.001) }' || { echo "expected silence before speech, RMS $head_rms" >&2; exit 1; }
