# Shared by the side-by-side scripts (source it): a chronyd binary and a private network namespace.

# Sets CHRONYD to chronyd from Debian's package, unpacked into the peer cache on first use. It is
# never installed: the package scripts would start a clock-steering daemon.
fetch_chronyd() {
  local cache=${QUORVANE_PEER_CACHE:-/var/tmp/quorvane-peer-cache}/chrony
  CHRONYD=$cache/root/usr/sbin/chronyd
  if [ ! -x "$CHRONYD" ]; then
    mkdir -p "$cache"
    (cd "$cache" && apt-get download chrony >/dev/null 2>&1 &&
      dpkg -x "$(ls -1 chrony_*.deb | head -n1)" root)
  fi
}

# Makes a network namespace NS with loopback up and a work directory WORK, named after `prefix`;
# `cleanup` (run on exit) kills the processes listed in PIDS and removes both.
private_namespace() {
  local prefix=$1
  NS=$prefix-$$
  WORK=$(mktemp -d "/tmp/$prefix.XXXXXX")
  PIDS=()
  trap cleanup EXIT
  ip netns add "$NS"
  ip netns exec "$NS" ip link set lo up
}

cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$WORK"
}
