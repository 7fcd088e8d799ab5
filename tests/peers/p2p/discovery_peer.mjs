// A js-libp2p node with mDNS discovery and/or the Kademlia DHT, driven like peer.mjs (JSON lines:
// requests on stdin, replies and events on stdout; first line {"event":"ready",...}).
//   node --import ./polyfill.mjs discovery_peer.mjs <options JSON>
// options: { listen: "/ip4/127.0.0.1/tcp/0", mdnsPort: 15353, dht: true, clientMode: false }
import { createInterface } from 'node:readline'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { mdns } from '@libp2p/mdns'
import { kadDHT } from '@libp2p/kad-dht'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { CID } from 'multiformats/cid'

const opts = JSON.parse(process.argv[2] || '{}')
const services = { identify: identify(), ping: ping() }
if (opts.dht) {
  services.dht = kadDHT({
    protocol: '/quorvane/kad/1.0.0',
    clientMode: opts.clientMode === true,
    peerInfoMapper: (p) => p
  })
}
const node = await createLibp2p({
  privateKey: await generateKeyPair('secp256k1'),
  addresses: { listen: [opts.listen || '/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  peerDiscovery: opts.mdnsPort
    ? [mdns({ serviceTag: 'quorvane.local', port: opts.mdnsPort, interval: 2000 })]
    : [],
  services
})

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')

node.addEventListener('peer:discovery', (evt) => {
  out({ event: 'discovery', peerId: evt.detail.id.toString(), addrs: evt.detail.multiaddrs.map(String) })
})

const commands = {
  async dial ({ addr }) {
    const conn = await node.dial(multiaddr(addr), { signal: AbortSignal.timeout(5000) })
    return { remotePeer: conn.remotePeer.toString() }
  },
  async connections () {
    return { peers: node.getConnections().map((c) => c.remotePeer.toString()) }
  },
  async routingTable () {
    return { size: node.services.dht.routingTable.size }
  },
  async provide ({ cid }) {
    const key = CID.parse(cid)
    for await (const ev of node.services.dht.provide(key, { signal: AbortSignal.timeout(20000) })) {
      void ev
    }
    return {}
  },
  async findProviders ({ cid }) {
    const providers = {}
    const key = CID.parse(cid)
    for await (const ev of node.services.dht.findProviders(key, { signal: AbortSignal.timeout(20000) })) {
      if (ev.name !== 'PROVIDER') continue
      for (const p of ev.providers) providers[p.id.toString()] = p.multiaddrs.map(String)
    }
    return { providers }
  },
  async protocols ({ peer }) {
    const p = await node.peerStore.get(peerIdFromString(peer))
    return { protocols: p.protocols }
  },
  async stop () {
    await node.stop()
    setTimeout(() => process.exit(0), 10)
    return {}
  }
}

out({ event: 'ready', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
const rl = createInterface({ input: process.stdin })
rl.on('line', async (line) => {
  let req
  try { req = JSON.parse(line) } catch { return }
  try {
    out({ id: req.id, ok: true, ...(await commands[req.cmd](req)) })
  } catch (e) {
    out({ id: req.id, ok: false, error: String(e && e.message ? e.message : e) })
  }
})
rl.on('close', async () => { await node.stop(); process.exit(0) })
