// The mesh's setup message written by an independent proto3 encoder of its own and signed or
// checked with @libp2p/crypto, to hold our codec and signatures against.
//   node mesh_codec.mjs '{"op":"sign","key":"<private key proto hex, or none: a new key>","msg":{...}}'
//     -> {"hex": signed message, "signingInput": hex, "nodeId", "nodePubKey"}
//   node mesh_codec.mjs '{"op":"verify","msg":{... messageData.sign ...}}'
//     -> {"ok": the signature verifies over our own encoding, "hex": that encoding with sign}
// `msg` mirrors PTPSetupPeerMessage: bytes as hex, clockid as 16 hex digits in wire order. With
// "kind":"announce" it mirrors PTPSetupCapacityAnnounceMessage instead: messageData,
// seatsAvailable, upstreamQuality and domainMinimumScores [{domain, minimumScore}].
import { generateKeyPair, privateKeyFromProtobuf, publicKeyFromProtobuf, publicKeyToProtobuf } from '@libp2p/crypto/keys'
import { peerIdFromPublicKey } from '@libp2p/peer-id'

const hex = (u8) => Buffer.from(u8).toString('hex')
const unhex = (s) => Buffer.from(s ?? '', 'hex')

// ---- proto3 writer ----
function varint (v) {
  let n = BigInt.asUintN(64, BigInt(v))
  const out = []
  do { let b = Number(n & 0x7fn); n >>= 7n; if (n) b |= 0x80; out.push(b) } while (n)
  return Buffer.from(out)
}
const tag = (f, w) => varint((f << 3) | w)
const len = (f, b) => Buffer.concat([tag(f, 2), varint(b.length), b])
const str = (f, s) => (s ? len(f, Buffer.from(s, 'utf8')) : Buffer.alloc(0))
const byt = (f, b) => (b && b.length ? len(f, b) : Buffer.alloc(0))
const num = (f, v) => (v && BigInt(v) !== 0n ? Buffer.concat([tag(f, 0), varint(v)]) : Buffer.alloc(0))
const bool = (f, v) => (v ? Buffer.concat([tag(f, 0), varint(1)]) : Buffer.alloc(0))
function flt (f, v) {
  const b = Buffer.alloc(4); b.writeFloatLE(v ?? 0)
  return b.readUInt32LE() === 0 ? Buffer.alloc(0) : Buffer.concat([tag(f, 5), b])
}
const msgData = (d) => Buffer.concat([str(1, d.clientVersion), num(2, d.timestamp), str(3, d.id),
  bool(4, d.gossip), str(5, d.nodeId), byt(6, unhex(d.nodePubKey)), byt(7, unhex(d.sign))])
const quality = (q) => Buffer.concat([flt(1, q.rootDistance), ...(q.capabilities ?? []).map((c) =>
  len(2, Buffer.concat([str(1, c.capabilityType), str(2, c.parameters)])))])
function encodePeerMessage (m) {
  const parts = []
  if (m.messageData) parts.push(len(1, msgData(m.messageData)))
  parts.push(num(2, m.cmd))
  if (m.domain?.length) parts.push(len(3, Buffer.concat(m.domain.map(varint))))
  for (const ip of m.srcip ?? []) parts.push(len(4, unhex(ip)))
  if (m.clockid && /[^0]/.test(m.clockid)) parts.push(Buffer.concat([tag(5, 1), unhex(m.clockid)]))
  parts.push(num(6, m.portid))
  if (m.upstreamQuality) parts.push(len(7, quality(m.upstreamQuality)))
  parts.push(num(8, m.preferencescore), bool(9, m.active), flt(10, m.reputationscore),
    str(11, m.friendlyName))
  return Buffer.concat(parts)
}

function encodeAnnounce (m) {
  const parts = []
  if (m.messageData) parts.push(len(1, msgData(m.messageData)))
  parts.push(num(2, m.seatsAvailable))
  if (m.upstreamQuality) parts.push(len(3, quality(m.upstreamQuality)))
  for (const d of m.domainMinimumScores ?? []) {
    parts.push(len(4, Buffer.concat([num(1, d.domain), num(2, d.minimumScore)])))
  }
  return Buffer.concat(parts)
}

const req = JSON.parse(process.argv[2])
const m = req.msg
const encode = req.kind === 'announce' ? encodeAnnounce : encodePeerMessage
let reply
if (req.op === 'sign') {
  const key = req.key ? privateKeyFromProtobuf(unhex(req.key)) : await generateKeyPair('secp256k1')
  m.messageData = { ...(m.messageData ?? {}), nodeId: peerIdFromPublicKey(key.publicKey).toString(),
    nodePubKey: hex(publicKeyToProtobuf(key.publicKey)), sign: '' }
  const input = encode(m)
  m.messageData.sign = hex(await key.sign(input))
  reply = { hex: hex(encode(m)), signingInput: hex(input), nodeId: m.messageData.nodeId,
    nodePubKey: m.messageData.nodePubKey }
} else {
  const sign = unhex(m.messageData.sign)
  const key = publicKeyFromProtobuf(unhex(m.messageData.nodePubKey))
  const idOk = peerIdFromPublicKey(key).toString() === m.messageData.nodeId
  const full = hex(encode(m))
  m.messageData.sign = ''
  reply = { ok: idOk && await key.verify(encode(m), sign), hex: full }
}
process.stdout.write(JSON.stringify(reply) + '\n')
