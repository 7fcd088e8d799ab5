// Node 20 lacks Promise.withResolvers, which the js-libp2p packages call.
if (typeof Promise.withResolvers !== 'function') Promise.withResolvers = function () {
  let resolve, reject; const promise = new Promise((a, b) => { resolve = a; reject = b }); return { promise, resolve, reject } }
