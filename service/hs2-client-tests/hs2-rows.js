// Copyright (c) the Orvex developers.
//
// hs2-rows.py's statements through the other independent client, the npm
// package hive-driver (its own bindings and Thrift library, no SASL):
//
//   node hs2-rows.js PORT < STATEMENTS.json
//
// prints for each statement the line hs2-rows.py prints ("sql", "status",
// "error", "state", "rows" with each value its text, a DOUBLE a JSON number,
// NULL null, "pages"). The raw Thrift client is called, since the package's
// helpers read only columnar results. (NODE_PATH must hold hive-driver.)
'use strict';

const fs = require('fs');
const hive = require('hive-driver');
const Int64 = require('node-int64');

const { TCLIService, TCLIService_types: T } = hive.thrift;
const POLL_DEADLINE_MS = 600000;
const STATES = Object.fromEntries(Object.entries(T.TOperationState).map(([k, v]) => [v, k]));

function call(client, name, req) {
  return new Promise((resolve, reject) => {
    client[name](req, (err, resp) => (err ? reject(err) : resolve(resp)));
  });
}

function cell(v) {
  for (const name of ['boolVal', 'byteVal', 'i16Val', 'i32Val', 'i64Val', 'doubleVal', 'stringVal']) {
    const x = v[name];
    if (x === null || x === undefined) continue;
    if (x.value === null || x.value === undefined) return null;
    if (name === 'boolVal') return x.value ? 'true' : 'false';
    if (name === 'doubleVal') return Number(x.value);
    if (x.value instanceof Int64) return BigInt.asIntN(64, BigInt('0x' + x.value.toOctetString())).toString();
    if (Buffer.isBuffer(x.value)) return x.value.toString('utf8');
    return String(x.value);
  }
  return null;
}

async function run(client, session, sql) {
  const result = { sql, status: 0, error: null, rows: [], pages: 0 };
  const note = (status) => {
    if (status.statusCode !== 0 && status.statusCode !== 1 && result.status === 0) {
      result.status = status.statusCode;
      result.error = status.errorMessage;
    }
    return result.status === 0;
  };
  const exec = await call(client, 'ExecuteStatement',
                          new T.TExecuteStatementReq({ sessionHandle: session, statement: sql }));
  if (!note(exec.status) || !exec.operationHandle) return result;
  const op = exec.operationHandle;
  const deadline = Date.now() + POLL_DEADLINE_MS;
  // Waits for the statement to end or its rows to be there, as the
  // package's own helpers do.
  for (;;) {
    const st = await call(client, 'GetOperationStatus', new T.TGetOperationStatusReq({ operationHandle: op }));
    if (!note(st.status)) break;
    const state = STATES[st.operationState];
    result.state = state;
    if (state === 'FINISHED_STATE') break;
    if (['ERROR_STATE', 'CANCELED_STATE', 'CLOSED_STATE', 'UKNOWN_STATE'].includes(state)) {
      if (result.status === 0) {
        result.status = 3;
        result.error = st.errorMessage || state;
      }
      break;
    }
    if (Date.now() > deadline) {
      result.status = 3;
      result.error = 'still running';
      break;
    }
    await new Promise((r) => setTimeout(r, 10));
  }
  if (result.status === 0 && op.hasResultSet) {
    for (let more = true; more;) {
      const fr = await call(client, 'FetchResults',
                            new T.TFetchResultsReq({ operationHandle: op, orientation: 0, maxRows: 1024 }));
      if (!note(fr.status)) break;
      result.pages += 1;
      for (const r of (fr.results && fr.results.rows) || []) result.rows.push(r.colVals.map(cell));
      more = Boolean(fr.hasMoreRows);
    }
  }
  await call(client, 'CloseOperation', new T.TCloseOperationReq({ operationHandle: op }));
  return result;
}

async function main() {
  const port = Number(process.argv[2]);
  const statements = JSON.parse(fs.readFileSync(0, 'utf8'));
  const hc = new hive.HiveClient(TCLIService, T);
  await hc.connect({ host: '127.0.0.1', port }, new hive.connections.TcpConnection(),
                   new hive.auth.NoSaslAuthentication());
  const client = hc.getClient();
  const open = await call(client, 'OpenSession', new T.TOpenSessionReq({ client_protocol: 5, username: 'e2e' }));
  if (open.status.statusCode !== 0) throw new Error('OpenSession: ' + open.status.errorMessage);
  for (const sql of statements) {
    process.stdout.write(JSON.stringify(await run(client, open.sessionHandle, sql)) + '\n');
  }
  await call(client, 'CloseSession', new T.TCloseSessionReq({ sessionHandle: open.sessionHandle }));
  await hc.close();
}

main().then(() => process.exit(0), (e) => {
  process.stderr.write('hs2-rows failed: ' + (e.stack || e) + '\n');
  process.exit(1);
});
