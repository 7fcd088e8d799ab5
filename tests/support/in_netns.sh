#!/bin/sh
# Runs a test in a network namespace of its own with only loopback, up, and the multicast route
# on it, so that agents it starts may bind the PTP ports and join their groups without any of
# that reaching the host's network. Where namespaces cannot be made (no root), the test runs as
# it is and its PTP cases see the host's namespace.
if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec "$@"' sh "$@"
fi
exec "$@"
