#!/usr/bin/python3
"""Independent UBX oracle for the GNSS tests (Debian's python3-gps).

Reads one JSON object on stdin:
  {"frames": [{"name", "cls", "id", "payload" (hex), "ours" (hex)}...],
   "keys": [{"name", "id"}...]}
and writes one JSON object on stdout:
  {"frames": {name: {"expected" (hex, made by make_pkt), "consumed", "text"}},
   "keys": {"unknown": [names], "mismatch": [text], "width": [text]}}
Exit status 3 when the module is missing, so the caller can skip.
"""
import contextlib
import io
import json
import sys

try:
    import gps.ubx
except ImportError:
    sys.exit(3)

WIDTHS = {'L': 1, 'U1': 1, 'I1': 1, 'E1': 1, 'X1': 1,
          'U2': 2, 'I2': 2, 'E2': 2, 'X2': 2,
          'U4': 4, 'I4': 4, 'E4': 4, 'X4': 4, 'R4': 4,
          'U8': 8, 'I8': 8, 'X8': 8, 'R8': 8}
SIZE_FIELD = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8}


def maker_name(ours):
    """CFG_GROUP_ITEM -> CFG-GROUP-ITEM: the first '_' after the group becomes '-'."""
    rest = ours[len('CFG_'):]
    group, _, item = rest.partition('_')
    return 'CFG-%s-%s' % (group, item)


def main():
    req = json.load(sys.stdin)
    u = gps.ubx.ubx()
    u.timestamp = 0  # decode_msg needs a time stamp to print
    out = {'frames': {}, 'keys': {'unknown': [], 'mismatch': [], 'width': []}}
    for f in req.get('frames', []):
        expected = u.make_pkt(f['cls'], f['id'], bytes.fromhex(f['payload']))
        text = io.StringIO()
        with contextlib.redirect_stdout(text):
            consumed = u.decode_msg(bytes.fromhex(f['ours']))
        out['frames'][f['name']] = {'expected': expected.hex(),
                                    'consumed': consumed,
                                    'text': text.getvalue()}
    # Looked up by name only: the module's table holds a few IDs under two names.
    by_name = {}
    for entry in u.cfgs:
        by_name.setdefault(entry[0], entry)
    for k in req.get('keys', []):
        entry = by_name.get(maker_name(k['name']))
        if entry is None:
            out['keys']['unknown'].append(k['name'])
            continue
        if entry[1] != k['id']:
            out['keys']['mismatch'].append('%s ours %#x theirs %#x' % (k['name'], k['id'], entry[1]))
        width = WIDTHS.get(entry[2])
        if width != SIZE_FIELD.get((k['id'] >> 28) & 7):
            out['keys']['width'].append('%s type %s' % (k['name'], entry[2]))
    json.dump(out, sys.stdout)


if __name__ == '__main__':
    main()
