// An Aedes broker for the bridge's tests, on 127.0.0.1 only.
//   node aedes-broker.js PORT [--refuse-subscribe FILTER]... [--redis PORT] [--heartbeat MS]
// Prints "listening PORT" once it takes connections. --refuse-subscribe
// makes authorizeSubscribe refuse that filter (a SUBACK failure code);
// --redis shares subscriptions and retained messages with other instances
// through a Redis on 127.0.0.1:PORT; each instance publishes the stored
// last wills of one it finds dead (no heartbeat for 3 of --heartbeat MS).
'use strict'
const net = require('net')
const args = process.argv.slice(2)
const port = Number(args[0])
const refused = []
let redisPort = 0
let heartbeat = 0
for (let i = 1; i < args.length; ++i) {
  if (args[i] === '--refuse-subscribe') refused.push(args[++i])
  else if (args[i] === '--redis') redisPort = Number(args[++i])
  else if (args[i] === '--heartbeat') heartbeat = Number(args[++i])
}
const options = {}
if (heartbeat) options.heartbeatInterval = heartbeat
if (redisPort) {
  options.mq = require('mqemitter-redis')({ host: '127.0.0.1', port: redisPort })
  options.persistence = require('aedes-persistence-redis')({ host: '127.0.0.1', port: redisPort })
}
const aedes = require('aedes')(options)
aedes.authorizeSubscribe = (client, sub, callback) => {
  if (refused.includes(sub.topic)) {
    console.log('refused subscription ' + sub.topic)
    return callback(null, null) // a failure code in the SUBACK
  }
  callback(null, sub)
}
aedes.on('client', (client) => console.log('client ' + client.id))
aedes.on('clientDisconnect', (client) => console.log('gone ' + client.id))
aedes.on('connectionError', (client, error) => console.log('connection error: ' + error.message))
aedes.on('clientError', (client, error) => console.log('client error: ' + error.message))
aedes.on('publish', (packet, client) => {
  if (client) console.log('publish ' + packet.topic + ' ' + packet.payload.toString() + (packet.retain ? ' retained' : ''))
})
const server = net.createServer(aedes.handle)
server.listen(port, '127.0.0.1', () => console.log('listening ' + port))
process.on('SIGTERM', () => process.exit(0))
