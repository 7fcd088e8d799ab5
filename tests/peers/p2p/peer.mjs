// One js-libp2p node driven by JSON lines: requests on stdin ({"id":1,"cmd":"dial",...}),
// replies and events on stdout. The first line is {"event":"ready","peerId":...,"addrs":[...]}.
//   node --import ./polyfill.mjs peer.mjs [secp256k1|ed25519] [pubsub | options JSON]
// With "pubsub" (or {"pubsub": true}) the node runs gossipsub (which falls back to floodsub) and
// reports every message as {"event":"pubsub-message",...}.
// Options shorten js's idle timers for tests: {"keepAliveMs": yamux keep-alive ping interval (0:
// off), "monitorPingMs": connection monitor ping interval (0: off), "inactivityMs": TCP socket
// inactivity time-out, "dialTimeoutMs": js's limit on one dial and on one address, upgrade
// included}. "spawn" starts more nodes in this process (same options) that the
// "spawn*" commands drive together.
import { createInterface } from 'node:readline'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { gossipsub } from '@libp2p/gossipsub'
import { generateKeyPair, publicKeyToProtobuf } from '@libp2p/crypto/keys'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'

const keyType = process.argv[2] === 'ed25519' ? 'Ed25519' : 'secp256k1'
const mode = process.argv[3] ?? ''
const opts = mode.startsWith('{') ? JSON.parse(mode) : {}
const withPubsub = mode === 'pubsub' || opts.pubsub === true

// Each node's identity key, for messages the node signs as itself.
const identityKeys = new WeakMap()

async function makeNode () {
  const tcpInit = {}
  if (opts.inactivityMs !== undefined) {
    tcpInit.inboundSocketInactivityTimeout = opts.inactivityMs
    tcpInit.outboundSocketInactivityTimeout = opts.inactivityMs
  }
  const yamuxInit = {}
  if (opts.keepAliveMs !== undefined) {
    yamuxInit.enableKeepAlive = opts.keepAliveMs > 0
    if (opts.keepAliveMs > 0) yamuxInit.keepAliveInterval = opts.keepAliveMs
  }
  const privateKey = await generateKeyPair(keyType)
  const init = {
    privateKey,
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp(tcpInit)],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux(yamuxInit)],
    services: { identify: identify(), ping: ping() }
  }
  if (withPubsub) init.services.pubsub = gossipsub({ allowPublishToZeroTopicPeers: true })
  if (opts.monitorPingMs !== undefined) {
    init.connectionMonitor = opts.monitorPingMs > 0
      ? { pingInterval: opts.monitorPingMs }
      : { enabled: false }
  }
  if (opts.dialTimeoutMs !== undefined) {
    init.connectionManager = { dialTimeout: opts.dialTimeoutMs, addressDialTimeout: opts.dialTimeoutMs }
  }
  const made = await createLibp2p(init)
  identityKeys.set(made, privateKey)
  return made
}

const node = await makeNode()
const spawned = []

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')
const hex = (u8) => Buffer.from(u8).toString('hex')

async function readAll (stream) {
  const parts = []
  for await (const c of stream) parts.push(c.subarray())
  return Buffer.concat(parts)
}

async function sendAll (stream, data) {
  const chunk = 16 * 1024
  for (let i = 0; i < data.length; i += chunk) {
    if (!stream.send(data.subarray(i, i + chunk))) await stream.onDrain()
  }
  await stream.close()
}

const commands = {
  async dial ({ addr }) {
    const conn = await node.dial(multiaddr(addr), { signal: AbortSignal.timeout(5000) })
    return { remotePeer: conn.remotePeer.toString() }
  },
  async protocols ({ peer }) {
    // Identify runs right after the connection opens; wait for its answer to reach the store.
    const id = peerIdFromString(peer)
    const until = Date.now() + 5000
    for (;;) {
      try {
        const p = await node.peerStore.get(id)
        if (p.protocols.length > 0 || Date.now() > until) {
          const agent = p.metadata.get('AgentVersion')
          return { protocols: p.protocols, agent: agent ? Buffer.from(agent).toString() : '' }
        }
      } catch (e) { if (Date.now() > until) throw e }
      await new Promise((resolve) => setTimeout(resolve, 20))
    }
  },
  // Signs with the node's own identity key: {signature, publicKey} (the key proto), in hex.
  async sign ({ hexData }) {
    const key = identityKeys.get(node)
    const signature = await key.sign(Buffer.from(hexData, 'hex'))
    return { signature: hex(signature), publicKey: hex(publicKeyToProtobuf(key.publicKey)) }
  },
  async ping ({ peer }) {
    return { rtt: await node.services.ping.ping(peerIdFromString(peer)) }
  },
  // With `full` the event carries the whole message as `data` (hex).
  async handle ({ protocol, echoSize, full }) {
    await node.handle(protocol, async (stream, conn) => {
      try {
        const data = await readAll(stream)
        out({ event: 'message', protocol, from: conn.remotePeer.toString(), size: data.length,
          head: hex(data.subarray(0, 64)), sum: data.reduce((a, b) => (a + b) % 65536, 0),
          ...(full ? { data: hex(data) } : {}) })
        await stream.close()
      } catch (e) {
        out({ event: 'message-error', protocol, error: String(e) })
      }
    }, { maxInboundStreams: 64 })
    return {}
  },
  async send ({ peer, protocol, size, hexData }) {
    const data = hexData !== undefined ? Buffer.from(hexData, 'hex') : Buffer.alloc(size, 0x5a)
    const stream = await node.dialProtocol(peerIdFromString(peer), protocol,
      { signal: AbortSignal.timeout(5000) })
    await sendAll(stream, data)
    // The other side closes once it has the message (or resets the stream).
    const reply = await readAll(stream)
    return { replyBytes: reply.length }
  },
  async sendMany ({ peer, protocol, size, count }) {
    const data = Buffer.alloc(size, 0x5a)
    await Promise.all(Array.from({ length: count }, () => commands.send({ peer, protocol, size })))
    return { sent: count * data.length }
  },
  async connections () {
    return { count: node.getConnections().length, peers: node.getConnections().map((c) => c.remotePeer.toString()) }
  },
  async hangup ({ peer }) {
    await node.hangUp(peerIdFromString(peer))
    return {}
  },
  async spawn ({ count }) {
    const made = await Promise.all(Array.from({ length: count }, () => makeNode()))
    spawned.push(...made)
    return { peers: made.map((n) => n.peerId.toString()) }
  },
  async spawnDial ({ addr, timeoutMs }) {
    const started = Date.now()
    const results = await Promise.allSettled(spawned.map((n) =>
      n.dial(multiaddr(addr), { signal: AbortSignal.timeout(timeoutMs ?? 10000) })))
    return { dialled: results.filter((r) => r.status === 'fulfilled').length,
      elapsedMs: Date.now() - started,
      errors: results.filter((r) => r.status === 'rejected').map((r) => String(r.reason)) }
  },
  async spawnConnections () {
    return { counts: spawned.map((n) => n.getConnections().length) }
  },
  async subscribe ({ topic }) {
    node.services.pubsub.subscribe(topic)
    return {}
  },
  async publish ({ topic, hexData, size }) {
    const data = hexData !== undefined ? Buffer.from(hexData, 'hex') : Buffer.alloc(size, 0x5a)
    const r = await node.services.pubsub.publish(topic, data)
    return { recipients: r.recipients.map(String) }
  },
  async meshPeers ({ topic }) {
    return { peers: node.services.pubsub.getMeshPeers(topic) }
  },
  async topicPeers ({ topic }) {
    return { peers: node.services.pubsub.getSubscribers(topic).map(String) }
  },
  async pubsubProtocol ({ peer }) {
    // The protocol of our outbound pubsub stream to `peer`.
    for (const c of node.getConnections(peerIdFromString(peer))) {
      for (const s of c.streams) {
        if (s.direction === 'outbound' && /sub/.test(s.protocol ?? '')) return { protocol: s.protocol }
      }
    }
    return { protocol: '' }
  },
  async rawStream ({ peer, protocol, hexData }) {
    // Writes bytes on a fresh stream of `protocol` (crafted pubsub frames) and closes it.
    const stream = await node.dialProtocol(peerIdFromString(peer), protocol,
      { signal: AbortSignal.timeout(5000) })
    await sendAll(stream, Buffer.from(hexData, 'hex'))
    return {}
  },
  async stop () {
    await Promise.all(spawned.map((n) => n.stop()))
    await node.stop()
    setTimeout(() => process.exit(0), 10)
    return {}
  }
}

if (withPubsub) {
  node.services.pubsub.addEventListener('message', (evt) => {
    const m = evt.detail
    out({ event: 'pubsub-message', topic: m.topic, data: hex(m.data),
      from: m.type === 'signed' ? m.from.toString() : '' })
  })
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
rl.on('close', async () => {
  await Promise.all([node, ...spawned].map((n) => n.stop()))
  process.exit(0)
})
