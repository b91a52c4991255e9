'use strict';
// A small stateful controller for tests and the demo. It serves the node's API over TLS on
// 127.0.0.1 (HTTP/2 and HTTP/1.1, or HTTP/1.1 only with --http1), checks the token, records what
// it was sent, and can be told to misbehave. A test-only admin API lives under /_admin/ (no token).
//
//   node server.js --cert C --key K [--token T] [--http1] [--host 127.0.0.1]
//
// Prints one JSON line once listening: {"port":N,"hangPort":N,"proxyPort":N,"slowHandshakePort":N}
//   port               the controller
//   hangPort           accepts TCP connections and never says a word (a TLS handshake that never
//                      ends)
//   proxyPort          an HTTP proxy that only tunnels (CONNECT), to loopback targets only
//   slowHandshakePort  the controller behind a relay that holds back its first bytes (its part of
//                      the TLS handshake) for state.handshakeDelayMs: a handshake that is slow

const fs = require('fs');
const http = require('http');
const http2 = require('http2');
const https = require('https');
const net = require('net');
const zlib = require('zlib');

function arg(name, def) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : def;
}
const flag = (name) => process.argv.includes(name);

const state = {
  token: arg('--token', 'test-token'),
  agents: [],
  zones: {},      // server_name -> [zone objects]
  excluded: [],
  changes: [],    // returned once by /api/logs/changes, then cleared
  messages: [],   // one-shot heartbeat messages
  gzip: true,     // compress answers when the client accepts gzip
  raw: {},        // path -> raw answer text, in place of the built-in answer
  rawBase64: {},  // path -> raw answer bytes in base64, for answers that are not valid UTF-8
  rawFile: {},    // path -> a file whose bytes are the answer, for answers too large to post
  handshakeDelayMs: 0,  // how long slowHandshakePort holds back the controller's first bytes
};
let recorded = { versions: [], counts: [], lastSeen: 0, changesPolled: 0 };
let requests = [];
let faults = {};  // path -> [fault], consumed in order
const counters = { tcp: 0, tls: 0, hang: 0, proxyTunnels: 0 };

function takeFault(path) {
  const list = faults[path];
  if (!list || list.length === 0) return null;
  const f = list[0];
  if (f.count > 0) {
    f.count--;
    if (f.count === 0) list.shift();
  }
  return f;
}

function send(req, res, status, body, extraHeaders) {
  if (res.destroyed || res.writableEnded) return;
  let buf = Buffer.isBuffer(body) ? body : Buffer.from(body);
  const headers = Object.assign({ 'content-type': 'application/json' }, extraHeaders || {});
  const ae = String(req.headers['accept-encoding'] || '');
  if (state.gzip && buf.length > 0 && /\bgzip\b/.test(ae)) {
    buf = zlib.gzipSync(buf);
    headers['content-encoding'] = 'gzip';
  }
  headers['content-length'] = buf.length;
  res.writeHead(status, headers);
  res.end(buf);
}

function sendJSON(req, res, status, value) {
  send(req, res, status, JSON.stringify(value));
}

function dropConnection(req, res) {
  if (req.httpVersion === '2.0') {
    res.stream.session.destroy();
  } else {
    res.socket.destroy();
  }
}

function applyFault(req, res, f) {
  const status = f.status || 200;
  let body = f.body !== undefined ? String(f.body) : '';
  if (f.bodyBytes !== undefined) {
    // A JSON object padded with spaces, so the answer stays readable at any size.
    body = '{"message":"ok"}'.padEnd(f.bodyBytes, ' ').slice(0, f.bodyBytes);
  }
  if (f.closeMidBody) {
    const buf = Buffer.from(body.length > 0 ? body : 'x'.repeat(4096));
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': buf.length });
    res.write(buf.subarray(0, Math.floor(buf.length / 2)));
    setTimeout(() => dropConnection(req, res), 50);
    return;
  }
  if (f.stallBodyMs) {
    // The head at once, then half the body, then nothing for a while.
    const buf = Buffer.from(body.length > 0 ? body : 'x'.repeat(4096));
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': buf.length });
    res.write(buf.subarray(0, Math.floor(buf.length / 2)));
    setTimeout(() => { if (!res.destroyed) res.end(buf.subarray(Math.floor(buf.length / 2))); },
               f.stallBodyMs);
    return;
  }
  const headers = {};
  if (f.location) headers.location = f.location;
  send(req, res, status, body, headers);
}

function parseForm(body) {
  const out = {};
  for (const [k, v] of new URLSearchParams(body)) out[k] = v;
  return out;
}

function api(req, res, path, body) {
  if (state.raw[path] !== undefined) {
    send(req, res, 200, String(state.raw[path]));
    return;
  }
  if (state.rawBase64[path] !== undefined) {
    send(req, res, 200, Buffer.from(String(state.rawBase64[path]), 'base64'));
    return;
  }
  if (state.rawFile[path] !== undefined) {
    send(req, res, 200, fs.readFileSync(String(state.rawFile[path])));
    return;
  }
  const want = {
    '/api/servers/agents': 'GET', '/api/zones/agent': 'POST', '/api/zones/list_excluded': 'GET',
    '/api/logs/changes': 'GET', '/api/last_seen': 'GET', '/api/version': 'POST',
    '/api/zones/count': 'POST',
  }[path];
  if (!want) return sendJSON(req, res, 404, { message: 'Not Found' });
  if (req.method !== want) return sendJSON(req, res, 405, { message: 'Method Not Allowed' });
  const form = parseForm(body);
  switch (path) {
    case '/api/servers/agents':
      return sendJSON(req, res, 200, state.agents);
    case '/api/zones/agent':
      return sendJSON(req, res, 200, state.zones[form.server_name] || []);
    case '/api/zones/list_excluded':
      return sendJSON(req, res, 200, state.excluded);
    case '/api/logs/changes': {
      recorded.changesPolled++;
      const out = state.changes;
      state.changes = [];
      return sendJSON(req, res, 200, out);
    }
    case '/api/last_seen':
      recorded.lastSeen++;
      return sendJSON(req, res, 200, { message: state.messages.shift() || '' });
    case '/api/version':
      recorded.versions.push(form.version);
      return sendJSON(req, res, 200, { ok: true });
    case '/api/zones/count':
      recorded.counts.push(form.count);
      return sendJSON(req, res, 200, { ok: true });
  }
}

function admin(req, res, path, body) {
  let data = null;
  try { data = body ? JSON.parse(body) : null; } catch (e) {
    return sendJSON(req, res, 400, { error: String(e) });
  }
  switch (`${req.method} ${path}`) {
    case 'POST /_admin/state':
      Object.assign(state, data);
      return sendJSON(req, res, 200, state);
    case 'GET /_admin/state':
      return sendJSON(req, res, 200, state);
    case 'POST /_admin/changes':
      // A test's mistake must fail that test, not take the controller down for the next ones.
      if (!Array.isArray(data)) return sendJSON(req, res, 400, { error: 'changes: want an array' });
      state.changes.push(...data);
      return sendJSON(req, res, 200, { pending: state.changes.length });
    case 'POST /_admin/message':
      state.messages.push(data.message);
      return sendJSON(req, res, 200, { queued: state.messages.length });
    case 'POST /_admin/fault': {
      const f = Object.assign({ count: 1 }, data);
      (faults[f.path] = faults[f.path] || []).push(f);
      return sendJSON(req, res, 200, { ok: true });
    }
    case 'POST /_admin/reset':
      requests = [];
      faults = {};
      recorded = { versions: [], counts: [], lastSeen: 0, changesPolled: 0 };
      return sendJSON(req, res, 200, { ok: true });
    case 'GET /_admin/requests':
      return sendJSON(req, res, 200, requests);
    case 'GET /_admin/connections':
      return sendJSON(req, res, 200, counters);
    case 'GET /_admin/recorded':
      return sendJSON(req, res, 200, recorded);
  }
  return sendJSON(req, res, 404, { error: 'no such admin call' });
}

function handler(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const path = req.url.split('?')[0];
    if (path.startsWith('/_admin/')) return admin(req, res, path, body);
    const tls = req.httpVersion === '2.0' ? req.stream.session.socket : req.socket;
    const headers = {};
    for (const [k, v] of Object.entries(req.headers)) if (!k.startsWith(':')) headers[k] = v;
    requests.push({
      method: req.method, url: req.url, path, headers, body, httpVersion: req.httpVersion,
      remoteAddress: tls.remoteAddress, conn: tls.connId || 0,
    });
    const f = takeFault(path);
    const go = () => {
      if (f && (f.status || f.bodyBytes !== undefined || f.body !== undefined || f.closeMidBody ||
                f.stallBodyMs)) {
        return applyFault(req, res, f);
      }
      if (req.headers.authorization !== state.token) {
        return sendJSON(req, res, 401, { message: 'Unauthenticated.' });
      }
      api(req, res, path, body);
    };
    if (f && f.delayMs) setTimeout(go, f.delayMs); else go();
  });
}

const tlsOpts = { key: fs.readFileSync(arg('--key')), cert: fs.readFileSync(arg('--cert')) };
const server = flag('--http1')
  ? https.createServer(tlsOpts, handler)
  : http2.createSecureServer(Object.assign({ allowHTTP1: true }, tlsOpts), handler);
server.on('connection', () => { counters.tcp++; });
// Numbered on the socket itself: HTTP/2 requests see a proxy of it, through which a property
// read passes where a lookup by identity would miss.
server.on('secureConnection', (s) => { counters.tls++; s.connId = counters.tls; });
// Requests left hanging by a test must not keep the process from being killed or spam errors.
server.on('sessionError', () => {});
server.on('tlsClientError', () => {});

const hangSockets = [];
const hang = net.createServer((s) => { counters.hang++; hangSockets.push(s); s.on('error', () => {}); });

const slowHandshake = net.createServer((client) => {
  const up = net.connect(server.address().port, server.address().address);
  client.pipe(up);
  up.once('data', (first) => {
    up.pause();
    setTimeout(() => {
      client.write(first);
      up.pipe(client);
    }, state.handshakeDelayMs);
  });
  up.on('error', () => client.destroy());
  client.on('error', () => up.destroy());
  up.on('close', () => client.destroy());
  client.on('close', () => up.destroy());
});

const proxy = http.createServer((req, res) => { res.writeHead(405); res.end(); });
proxy.on('connect', (req, client, head) => {
  const [host, port] = req.url.split(/:(?=\d+$)/);
  const target = host.replace(/^\[|\]$/g, '');
  if (!(target === 'localhost' || target.startsWith('127.') || target === '::1')) {
    client.end('HTTP/1.1 403 Forbidden\r\n\r\n');
    return;
  }
  counters.proxyTunnels++;
  const up = net.connect(Number(port), target === 'localhost' ? '127.0.0.1' : target, () => {
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head && head.length) up.write(head);
    up.pipe(client);
    client.pipe(up);
  });
  up.on('error', () => client.destroy());
  client.on('error', () => up.destroy());
});

const host = arg('--host', '127.0.0.1');
let pending = 4;
const ready = () => {
  if (--pending > 0) return;
  process.stdout.write(JSON.stringify({
    port: server.address().port, hangPort: hang.address().port, proxyPort: proxy.address().port,
    slowHandshakePort: slowHandshake.address().port,
  }) + '\n');
};
server.listen(0, host, ready);
hang.listen(0, host, ready);
proxy.listen(0, host, ready);
slowHandshake.listen(0, host, ready);
process.on('SIGTERM', () => process.exit(0));
