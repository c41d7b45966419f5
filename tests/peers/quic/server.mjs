// A scripted QUIC alert server for the end-to-end tests, on an independent QUIC implementation.
//
//   node server.mjs --cert FILE --key FILE --script FILE [--host 127.0.0.1] [--port 0]
//                   [--alpn quorvalin-alerts] [--control-window BYTES] [--max-idle-ms MS]
//                   [--bench 1]
//
// --control-window is the flow-control credit the server grants each stream the client opens
// (the control stream); 0 lets the client open it but never write a byte on it.
// --max-idle-ms is the idle timeout the server asks for (default 20000).
//
// The script is JSON: {"connections": [[step, ...], ...]}. Connection i runs script i (the last
// script again for any later connection). Each connection first waits for the client's control
// stream and its first line (the authentication line), then runs its steps in order.
//
// What the server sees goes to standard output, one event per line, binary-safe as hex:
//   listening PORT
//   connection INDEX
//   auth INDEX HEX              the authentication line's exact bytes, without its line feed
//   line INDEX HEX              every later line on the control stream (pongs)
//   sent INDEX COUNT            a send or bulk step finished; COUNT streams so far
//   closed INDEX APP CODE HEX   the connection ended: by the client when APP is 0 or 1, with its
//                               code and reason; "closed INDEX local" when this server ended it
//   restarted PORT
//   done INDEX                  the connection's steps are finished
//
// Steps:
//   {"op":"reply","text":T}                  write T and a line feed on the control stream
//   {"op":"reply_raw","hex":H,"end":B}       write raw bytes; end the control stream when B
//   {"op":"send","text":T,"pad_to":N}        one uni stream: 4-byte big-endian length + T, padded
//                                            with blanks to N bytes when given
//   {"op":"stream","prefix":N,"hex":H,"fill":K,"fin":B,"reset":B,"raw":B}
//                                            one uni stream with a raw length prefix N (none
//                                            when "raw"), then H and K bytes of blanks; finished
//                                            when B (default true), reset instead when "reset"
//   {"op":"bulk","count":N,"size":S}         N streams of Status messages padded to S bytes,
//                                            connected true/false alternating, the last true
//   {"op":"flood","count":N,"texts":[T,...]} N streams cycling through the texts, many at once
//   {"op":"wait_lines","count":N}            wait for N more lines on the control stream
//   {"op":"sleep","ms":N}
//   {"op":"close","code":N,"reason":R}       close the connection with an application error
//   {"op":"restart","down_ms":N}             stop the whole server, stay away N ms, listen again
//                                            on the same port
//   {"op":"hang"}                            do nothing more (the client decides what follows)

import fs from 'node:fs';
import crypto from 'node:crypto';
import { QUICServer, events } from '@matrixai/quic';
import Logger, { LogLevel } from '@matrixai/logger';

function parseArgs(argv) {
  const args = { host: '127.0.0.1', port: 0, alpn: 'quorvalin-alerts' };
  for (let i = 2; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    args[key] = argv[i + 1];
  }
  for (const required of ['cert', 'key', 'script']) {
    if (!args[required]) {
      process.stderr.write(`server.mjs: --${required} is required\n`);
      process.exit(2);
    }
  }
  args.port = Number(args.port);
  return args;
}

const args = parseArgs(process.argv);
const script = JSON.parse(fs.readFileSync(args.script, 'utf8'));
const cert = fs.readFileSync(args.cert, 'utf8');
const key = fs.readFileSync(args.key, 'utf8');

// With --bench only "PORT n" is printed, for the benchmark's reader of one line.
const bench = args.bench === '1';
function emit(line) {
  if (!bench) process.stdout.write(line + '\n');
}
const hex = (bytes) => Buffer.from(bytes).toString('hex');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const hmacKey = crypto.randomBytes(32);
const serverCrypto = {
  key: hmacKey,
  ops: {
    async sign(k, data) {
      const mac = crypto.createHmac('sha256', Buffer.from(k)).update(Buffer.from(data)).digest();
      return mac.buffer.slice(mac.byteOffset, mac.byteOffset + mac.byteLength);
    },
    async verify(k, data, sig) {
      const mac = crypto.createHmac('sha256', Buffer.from(k)).update(Buffer.from(data)).digest();
      const other = Buffer.from(sig);
      return other.length === mac.length && crypto.timingSafeEqual(mac, other);
    },
  },
};

const config = {
  key,
  cert,
  applicationProtos: [args.alpn],
  maxIdleTimeout: args['max-idle-ms'] !== undefined ? Number(args['max-idle-ms']) : 20000,
  verifyPeer: false,
};
if (args['control-window'] !== undefined) {
  config.initialMaxStreamDataBidiRemote = Number(args['control-window']);
}

let server;
let port = args.port;
let connectionCount = 0;
let streamsSent = 0;

function prefixed(prefix, body) {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(prefix >>> 0, 0);
  return Buffer.concat([head, body]);
}

function padded(text, padTo) {
  const body = Buffer.from(text, 'utf8');
  if (padTo === undefined || padTo <= body.length) {
    return body;
  }
  return Buffer.concat([body, Buffer.alloc(padTo - body.length, 0x20)]);
}

// The library refuses a stream beyond the client's limit (and cannot retry that id) instead
// of waiting for more credit: wait until the client allows one more, as a patient server does.
async function openUni(conn) {
  for (let tries = 0; conn.conn.peerStreamsLeftUni() === 0; tries++) {
    if (tries > 4000) throw new Error('the client never allowed another stream');
    await sleep(5);
  }
  return conn.newStream('uni');
}

async function writeUni(conn, bytes, { fin = true, reset = false } = {}) {
  const stream = await openUni(conn);
  const writer = stream.writable.getWriter();
  // Large payloads go in slices so flow control paces them instead of one huge buffer.
  const slice = 64 * 1024;
  streamsSent += 1;
  try {
    for (let off = 0; off < bytes.length; off += slice) {
      await writer.write(bytes.subarray(off, Math.min(bytes.length, off + slice)));
    }
    if (reset) {
      await writer.abort(new Error('reset by script'));
    } else if (fin) {
      await writer.close();
    } else {
      writer.releaseLock();
    }
  } catch {
    // The client asked us to stop sending on this stream: that is its right, go on.
    emit(`stopped ${stream.streamId}`);
  }
}

// Reads the control stream and hands out its lines in order.
function lineReader(stream) {
  const lines = [];
  const waiters = [];
  let pending = Buffer.alloc(0);
  let ended = false;
  const wake = () => {
    while (waiters.length && (lines.length || ended)) {
      waiters.shift()();
    }
  };
  (async () => {
    const reader = stream.readable.getReader();
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        pending = Buffer.concat([pending, Buffer.from(value)]);
        let nl;
        while ((nl = pending.indexOf(0x0a)) >= 0) {
          lines.push(pending.subarray(0, nl));
          pending = pending.subarray(nl + 1);
        }
        wake();
      }
    } catch {
      // The client went away; the connection's own events say how.
    }
    ended = true;
    wake();
  })();
  return {
    async next() {
      while (!lines.length) {
        if (ended) return null;
        await new Promise((resolve) => waiters.push(resolve));
      }
      return lines.shift();
    },
  };
}

async function runSteps(index, conn, control, steps) {
  const writer = control.writable.getWriter();
  const lines = lineReader(control);
  const auth = await lines.next();
  if (auth === null) return;
  emit(`auth ${index} ${hex(auth)}`);
  const readLines = async (count) => {
    for (let i = 0; i < count; i++) {
      const line = await lines.next();
      if (line === null) return;
      emit(`line ${index} ${hex(line)}`);
    }
  };
  for (const step of steps) {
    switch (step.op) {
      case 'reply':
        await writer.write(Buffer.from(step.text + '\n', 'utf8'));
        break;
      case 'reply_raw':
        await writer.write(Buffer.from(step.hex, 'hex'));
        if (step.end) await writer.close();
        break;
      case 'send':
        await writeUni(conn, prefixed(padded(step.text, step.pad_to).length, padded(step.text, step.pad_to)));
        emit(`sent ${index} ${streamsSent}`);
        break;
      case 'stream': {
        const body = Buffer.concat([Buffer.from(step.hex ?? '', 'hex'), Buffer.alloc(step.fill ?? 0, 0x20)]);
        const bytes = step.raw ? body : prefixed(step.prefix, body);
        await writeUni(conn, bytes, { fin: step.fin ?? true, reset: step.reset ?? false });
        emit(`sent ${index} ${streamsSent}`);
        break;
      }
      case 'bulk':
        for (let i = 0; i < step.count; i++) {
          const connected = (step.count - 1 - i) % 2 === 0;
          const body = padded(`{"type":"Status","data":{"connected":${connected}}}`, step.size);
          await writeUni(conn, prefixed(body.length, body));
        }
        emit(`sent ${index} ${streamsSent}`);
        break;
      case 'flood': {
        // As fast as the client allows: many streams in flight, ids (and so the order the
        // client reads them in) assigned as they open.
        const messages = step.texts.map((t) => {
          const body = Buffer.from(t, 'utf8');
          return prefixed(body.length, body);
        });
        const inflight = new Set();
        for (let i = 0; i < step.count; i++) {
          while (inflight.size >= 256) await Promise.race(inflight);
          const p = writeUni(conn, messages[i % messages.length]).finally(() => inflight.delete(p));
          inflight.add(p);
        }
        await Promise.all(inflight);
        emit(`sent ${index} ${streamsSent}`);
        break;
      }
      case 'wait_lines':
        await readLines(step.count);
        break;
      case 'sleep':
        await sleep(step.ms);
        break;
      case 'close':
        emit(`closed ${index} local`);
        await conn.stop({ isApp: true, errorCode: step.code ?? 0, reason: Buffer.from(step.reason ?? ''), force: true });
        return;
      case 'restart':
        await restart(step.down_ms ?? 0);
        return;
      case 'hang':
        await new Promise(() => {});
        break;
      default:
        throw new Error(`unknown step ${step.op}`);
    }
  }
  emit(`done ${index}`);
  // Later lines (pongs the script did not wait for) are still recorded.
  await readLines(Infinity);
}

function onConnection(evt) {
  const conn = evt.detail;
  const index = connectionCount++;
  emit(`connection ${index}`);
  const scripts = script.connections ?? [[]];
  const steps = scripts[Math.min(index, scripts.length - 1)];
  let reported = false;
  conn.addEventListener(events.EventQUICConnectionError.name, (e) => {
    const err = e.detail;
    if (reported) return;
    reported = true;
    const data = err?.data;
    if (data && typeof data.errorCode === 'number' && !String(err.message).startsWith('Locally')) {
      emit(`closed ${index} ${data.isApp ? 1 : 0} ${data.errorCode} ${hex(data.reason ?? [])}`);
    } else {
      emit(`closed ${index} local`);
    }
  });
  let started = false;
  conn.addEventListener(events.EventQUICConnectionStream.name, (e) => {
    const stream = e.detail;
    if (started) return;
    started = true;
    runSteps(index, conn, stream, steps).catch((error) => {
      process.stderr.write(`server.mjs: connection ${index}: ${error?.stack ?? error}\n`);
    });
  });
}

async function listen() {
  server = new QUICServer({ crypto: serverCrypto, config, logger: new Logger('peer', LogLevel.WARN) });
  server.addEventListener(events.EventQUICServerConnection.name, onConnection);
  await server.start({ host: args.host, port });
  port = server.port;
}

async function restart(downMs) {
  await server.stop({ isApp: true, errorCode: 0, reason: Buffer.from('restart'), force: true });
  await sleep(downMs);
  await listen();
  emit(`restarted ${port}`);
}

process.on('SIGTERM', async () => {
  try {
    await server.stop({ force: true });
  } finally {
    process.exit(0);
  }
});

await listen();
if (bench) {
  process.stdout.write(`PORT ${port}\n`);
} else {
  emit(`listening ${port}`);
}
