// Copyright (c) the Orvex developers.
//
// One statement's whole result fetched over HiveServer2 by the npm package
// hive-driver (raw Thrift client, reading `rows`), for the fetch benchmark.
// Prints "<rows> <seconds> <bytes read>".
//
// node fetch-client.js PORT MAX_ROWS SQL   (hive-driver on NODE_PATH)
'use strict';
const net = require('net');
const hive = require('hive-driver');

const { TCLIService, TCLIService_types: T } = hive.thrift;
const [port, maxRows, sql] = process.argv.slice(2);
let received = 0;
const plainEmit = net.Socket.prototype.emit;
net.Socket.prototype.emit = function (event, data, ...rest) {
  if (event === 'data' && data) received += data.length;
  return plainEmit.call(this, event, data, ...rest);
};

function call(client, name, req) {
  return new Promise((resolve, reject) => client[name](req, (e, r) => (e ? reject(e) : resolve(r))));
}

async function main() {
  const hc = new hive.HiveClient(TCLIService, T);
  await hc.connect({ host: '127.0.0.1', port: Number(port) }, new hive.connections.TcpConnection(),
                   new hive.auth.NoSaslAuthentication());
  const c = hc.getClient();
  const open = await call(c, 'OpenSession', new T.TOpenSessionReq({ client_protocol: 4, username: 'bench' }));
  received = 0;
  const start = process.hrtime.bigint();
  const ex = await call(c, 'ExecuteStatement', new T.TExecuteStatementReq({
    sessionHandle: open.sessionHandle, statement: sql }));
  let rows = 0;
  for (;;) {
    const r = await call(c, 'FetchResults', new T.TFetchResultsReq({
      operationHandle: ex.operationHandle, orientation: 0, maxRows: Number(maxRows) }));
    if (r.status.statusCode !== 0) throw new Error(r.status.errorMessage);
    for (const row of r.results.rows) for (const v of row.colVals) { if (v === null) throw new Error('null'); }
    rows += r.results.rows.length;
    if (!r.hasMoreRows) break;
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  await call(c, 'CloseOperation', new T.TCloseOperationReq({ operationHandle: ex.operationHandle }));
  console.log(rows, seconds, received);
  process.exit(0);
}

main().catch((e) => { console.error(e); process.exit(1); });
