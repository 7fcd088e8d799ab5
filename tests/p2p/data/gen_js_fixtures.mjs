// Makes js_fixtures.json with @libp2p/crypto, @libp2p/peer-id and @multiformats/multiaddr (the
// versions of tests/peers/p2p): node --import ../../peers/p2p/polyfill.mjs gen_js_fixtures.mjs
// run from a directory whose node_modules holds them. The output is committed; tests need no Node.
import { generateKeyPair, generateKeyPairFromSeed, privateKeyFromProtobuf, privateKeyToProtobuf, publicKeyToProtobuf, privateKeyFromRaw } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey, peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
const hex = (u) => Buffer.from(u).toString('hex')
const msg = new TextEncoder().encode('quorvane test vector')
const out = { keys: [], multiaddrs: [] }
async function add(name, priv) {
  let id = null
  try { id = peerIdFromPrivateKey(priv) } catch {}
  out.keys.push({ name, private_proto: hex(privateKeyToProtobuf(priv)), public_proto: hex(publicKeyToProtobuf(priv.publicKey)),
    peer_id: id ? id.toString() : '', peer_id_bytes: id ? hex(id.toMultihash().bytes) : '', signature: hex(await priv.sign(msg)) })
}
await add('secp256k1', privateKeyFromRaw(Buffer.from('11'.repeat(32), 'hex')))
await add('ed25519', await generateKeyPairFromSeed('Ed25519', Buffer.from('22'.repeat(32), 'hex')))
await add('ecdsa', await generateKeyPair('ECDSA'))
await add('rsa', await generateKeyPair('RSA', 2048))
const id = out.keys[0].peer_id
for (const t of ['/ip4/127.0.0.1/tcp/65107', '/ip6/::1/tcp/4001', '/ip6/2001:db8::1/udp/53', '/dns4/example.com/tcp/443',
  '/dns6/host.example/tcp/1', '/dns/a.b/tcp/2', '/dnsaddr/bootstrap.libp2p.io', `/ip4/10.0.0.1/tcp/1/p2p/${id}`, `/p2p/${out.keys[1].peer_id}`,
  `/p2p/${out.keys[3].peer_id}`]) {
  const m = multiaddr(t)
  out.multiaddrs.push({ text: m.toString(), bytes: hex(m.bytes) })
}
console.log(JSON.stringify(out, null, 1))
