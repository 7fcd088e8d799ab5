#!/usr/bin/env bash
# Wraps every message our encoders produce (golden_packets) in UDP/IPv4 with text2pcap and checks
# that tshark reads back the values we wrote and reports nothing malformed, no warning and no
# error about it. Exit 77 (skipped) without tshark or text2pcap.
# Usage: golden_tshark_test.sh <golden_packets binary>
set -uo pipefail
gen=$1
command -v tshark >/dev/null && command -v text2pcap >/dev/null || {
  echo "tshark or text2pcap missing: skipped"
  exit 77
}
work=$(mktemp -d /tmp/qv-ptp-golden.XXXXXX)
trap 'rm -rf "$work"' EXIT

"$gen" >"$work/table" || { echo "golden_packets failed"; exit 1; }
fail=0
count=0
names=()
while IFS=$'\t' read -r -a cols; do
  name=${cols[0]} port=${cols[1]} hex=${cols[2]}
  count=$((count + 1))
  # text2pcap's input: offset, then the bytes, 16 a line.
  for ((i = 0; i < ${#hex}; i += 32)); do
    chunk=${hex:i:32}
    printf '%06x  %s\n' $((i / 2)) "$(echo "$chunk" | sed 's/../& /g')"
  done >"$work/$name.txt"
  text2pcap -q -4 10.77.0.1,10.77.0.2 -u "$port,$port" "$work/$name.txt" "$work/$name.pcap" >/dev/null ||
    { echo "$name: text2pcap failed"; fail=1; continue; }

  fields=() want=()
  for kv in "${cols[@]:3}"; do
    fields+=(-e "${kv%%=*}")
    want+=("${kv#*=}")
  done
  got=$(tshark -r "$work/$name.pcap" -T fields -E occurrence=a -E aggregator=, -E separator=";" \
          "${fields[@]}" 2>/dev/null)
  # A non-blank separator keeps empty columns (a missing field) in their place.
  IFS=';' read -r -a have <<<"$got"
  for ((k = 0; k < ${#want[@]}; k++)); do
    if [ "${have[k]-}" != "${want[k]}" ]; then
      echo "$name: ${fields[2 * k + 1]} = '${have[k]-}', want '${want[k]}'"
      fail=1
    fi
  done

  cat "$work/$name.txt" >>"$work/all.txt"  # offset 0 starts the next packet
  names+=("$name")
done <"$work/table"

# One expert pass over all packets: notes (the TTL of text2pcap's IP header) are fine; anything
# malformed, any warning or error is not.
text2pcap -q -4 10.77.0.1,10.77.0.2 -u 320,320 "$work/all.txt" "$work/all.pcap" >/dev/null
expert=$(tshark -r "$work/all.pcap" -q -z expert 2>/dev/null)
if grep -qE 'Malformed|^Errors|^Warns|^Warnings' <<<"$expert"; then
  echo "tshark reports:"
  echo "$expert"
  tshark -r "$work/all.pcap" -Y '_ws.malformed || _ws.expert.severity >= 6291456' \
    -T fields -e frame.number 2>/dev/null | while read -r f; do echo "in ${names[f - 1]}"; done
  fail=1
fi

[ "$count" -gt 0 ] || { echo "no packets"; exit 1; }
[ "$fail" -eq 0 ] && echo "$count packets read back by tshark"
exit $fail
