// Copyright (c) the Orvex developers.
//
// The second independent HiveServer2 client of the end-to-end tests: the npm
// package hive-driver (its own bindings of a newer definition and its own
// Thrift library), over plain TCP without SASL or over TLS with SASL PLAIN.
// It runs the steps of scenario.json exactly as hs2-scenario.py does and
// prints the same JSON lines: the response with every set field, binary
// fields as their length. The package's helpers read only `columns` and its
// wait helper throws on state 6, so the steps call the raw Thrift client,
// read `rows` and poll GetOperationStatus themselves.
//
// A step with "metric" reads that metric from the daemon's /jsonmetrics page.
//
// node hs2-scenario.js PORT WEB_PORT SCENARIO_FILE nosasl|plain [USER PASSWORD CA_FILE
//     [USER2 PASSWORD2]] [-- CASE ...]
// A step with "conn": "other" goes over a second connection, authenticated as
// USER2.
// (NODE_PATH must hold hive-driver.)
'use strict';

const fs = require('fs');
const http = require('http');
const hive = require('hive-driver');
const Int64 = require('node-int64');

const { TCLIService, TCLIService_types: T } = hive.thrift;
const argv = process.argv.slice(2);
const dash = argv.indexOf('--');
const args = dash < 0 ? argv : argv.slice(0, dash);
const wanted = new Set(dash < 0 ? [] : argv.slice(dash + 1));
const [portText, webPortText, scenarioFile, mode, user, password, caFile, user2, password2] = args;
const POLL_DEADLINE_MS = 300000;
const SAFE_INT = 2n ** 53n;

function out(obj) {
  process.stdout.write(JSON.stringify(sortKeys(obj)) + '\n');
}

function sortKeys(v) {
  if (Array.isArray(v)) return v.map(sortKeys);
  if (v !== null && typeof v === 'object') {
    const r = {};
    for (const k of Object.keys(v).sort()) r[k] = sortKeys(v[k]);
    return r;
  }
  return v;
}

function i64Value(v) {
  const big = BigInt.asIntN(64, BigInt('0x' + v.toOctetString()));
  return big >= -SAFE_INT && big <= SAFE_INT ? Number(big) : big.toString();
}

// The common JSON form of a value read by the package's bindings.
function normalize(v) {
  if (v === null || v === undefined) return null;
  if (v instanceof Int64) return i64Value(v);
  if (Buffer.isBuffer(v)) return { bytes: v.length };
  if (Array.isArray(v)) return v.map(normalize);
  if (typeof v === 'object') {
    const r = {};
    for (const k of Object.keys(v)) {
      if (v[k] === null || v[k] === undefined || typeof v[k] === 'function') continue;
      r[k] = normalize(v[k]);
    }
    return r;
  }
  return v;
}

class MissingValue extends Error {}

function getPath(saved, path) {
  const parts = path.split('.');
  let v = saved.values[parts[0]];
  for (const p of parts.slice(1)) v = v === null || v === undefined ? v : v[p];
  return v;
}

function clone(v) {
  if (v === null || v === undefined) return v;
  if (Buffer.isBuffer(v)) return Buffer.from(v);
  if (v instanceof Int64) return new Int64(v.toOctetString());
  if (Array.isArray(v)) return v.map(clone);
  if (typeof v === 'object') {
    const r = {};
    for (const k of Object.keys(v)) r[k] = clone(v[k]);
    return r;
  }
  return v;
}

function setPath(obj, path, value) {
  const parts = path.split('.');
  for (const p of parts.slice(0, -1)) obj = obj[p];
  obj[parts[parts.length - 1]] = value;
}

// A request value from the scenario's JSON (same forms as the Python client).
function build(v, saved) {
  if (Array.isArray(v)) return v.map((e) => build(e, saved));
  if (v === null || typeof v !== 'object') return v;
  if ('$ref' in v) {
    const r = clone(getPath(saved, v.$ref));
    if (r === null || r === undefined) throw new MissingValue(v.$ref);
    for (const [path, nv] of Object.entries(v.set || {})) setPath(r, path, build(nv, saved));
    return r;
  }
  if ('$path' in v) return clone(getPath(saved, v.$path));
  if ('$hex' in v) return Buffer.from(v.$hex, 'hex');
  if ('$zeros' in v) return Buffer.alloc(v.$zeros);
  if ('$repeat' in v) return v.$repeat[0].repeat(v.$repeat[1]);
  if ('$b64' in v) return Buffer.from(v.$b64, 'base64').toString('utf8');
  if ('$i64' in v) {
    const big = BigInt.asUintN(64, BigInt(v.$i64));
    return new Int64(big.toString(16).padStart(16, '0'));
  }
  if ('$many' in v) {
    const [n, keyLen, valueLen] = v.$many;
    const r = {};
    for (let i = 0; i < n; ++i) r[('k' + i).padEnd(keyLen, 'k')] = 'v'.repeat(valueLen);
    return r;
  }
  const r = {};
  for (const [k, e] of Object.entries(v)) r[k] = build(e, saved);
  return r;
}

function call(client, name, req) {
  return new Promise((resolve, reject) => {
    client[name](req, (err, resp) => (err ? reject(err) : resolve(resp)));
  });
}

async function connect(port, other) {
  const hc = new hive.HiveClient(TCLIService, T);
  const auth = mode === 'plain'
    ? new hive.auth.PlainTcpAuthentication(other ? { username: user2, password: password2 }
                                                 : { username: user, password: password })
    : new hive.auth.NoSaslAuthentication();
  const options = { host: '127.0.0.1', port };
  if (caFile) options.options = { ssl: true, ca: fs.readFileSync(caFile), rejectUnauthorized: true };
  await hc.connect(options, new hive.connections.TcpConnection(), auth);
  return hc;
}

function rememberSecrets(resp, saved) {
  for (const name of ['sessionHandle', 'operationHandle']) {
    const h = resp[name];
    if (!h) continue;
    const id = name === 'sessionHandle' ? h.sessionId : h.operationId;
    if (id && id.secret && id.secret.length > 0) saved.secrets.add(id.secret.toString('hex'));
  }
}

function metric(name) {
  const url = 'http://127.0.0.1:' + webPortText + '/jsonmetrics?metric=' + name;
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => {
        try { resolve(JSON.parse(body)[name]); } catch (e) { reject(e); }
      });
    }).on('error', reject);
  });
}

async function closeQuietly(hc) {
  try {
    await hc.close();
  } catch (e) {
    // The connection is gone already.
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function runStep(client, step, saved) {
  const name = step.call;
  const req = new T['T' + name + 'Req'](build(step.req || {}, saved));
  const result = { id: step.id };
  let resp;
  if (step.poll) {
    const deadline = Date.now() + POLL_DEADLINE_MS;
    for (;;) {
      resp = await call(client, name, req);
      if (resp.status.statusCode !== 0 || step.poll.includes(resp.operationState) ||
          Date.now() > deadline) break;
      await sleep(20);
    }
  } else if (step.fetch_all) {
    const pages = [];
    let rows = [];
    for (;;) {
      resp = await call(client, name, req);
      const page = { status: normalize(resp.status) };
      if (resp.results) {
        page.startRowOffset = normalize(resp.results.startRowOffset);
        page.rows = resp.results.rows.length;
        rows = rows.concat(resp.results.rows.map(normalize));
      }
      if (resp.hasMoreRows !== null && resp.hasMoreRows !== undefined) page.hasMoreRows = resp.hasMoreRows;
      pages.push(page);
      if (resp.status.statusCode !== 0 || !resp.hasMoreRows || pages.length > 100000) break;
    }
    result.resp = { pages, rows };
    return result;
  } else {
    resp = await call(client, name, req);
  }
  rememberSecrets(resp, saved);
  for (const [key, path] of Object.entries(step.save || {})) {
    let v = resp;
    for (const p of path.split('.')) v = v === null || v === undefined ? v : v[p];
    saved.values[key] = v;
  }
  result.resp = normalize(resp);
  return result;
}

async function main() {
  const port = Number(portText);
  const scenario = JSON.parse(fs.readFileSync(scenarioFile, 'utf8'));
  const saved = { values: {}, secrets: new Set() };
  for (const c of scenario.cases) {
    if (wanted.size > 0 && !wanted.has(c.case)) continue;
    if (!(c.clients || ['python', 'node']).includes('node')) continue;
    if (c.auth && c.auth !== mode) continue;
    let hc = await connect(port);
    let other = null;
    for (const step of c.steps) {
      if (!(step.clients || ['node']).includes('node')) continue;
      if ('metric' in step) {
        out({ id: step.id, resp: await metric(step.metric) });
        continue;
      }
      if (step.reconnect) {
        await closeQuietly(hc);
        hc = await connect(port);
        continue;
      }
      try {
        if (step.conn === 'other' && !other) other = await connect(port, true);
        out(await runStep((step.conn === 'other' ? other : hc).getClient(), step, saved));
      } catch (e) {
        if (e instanceof MissingValue || e instanceof TypeError) {
          out({ id: step.id, failure: 'no saved value ' + e.message });
          continue;
        }
        out({ id: step.id, failure: e.name || 'Error' });
        await closeQuietly(hc);
        hc = await connect(port);
      }
    }
    await closeQuietly(hc);
    if (other) await closeQuietly(other);
  }
  out({ id: 'secrets', resp: [...saved.secrets].sort() });
}

main().then(() => process.exit(0), (e) => {
  process.stderr.write('hs2-scenario failed: ' + (e.stack || e) + '\n');
  process.exit(1);
});
