// An independent HiveServer2 client (the npm package hive-driver, its own
// generated bindings and Thrift library) running a whole session against a
// server of ours. Prints what it read, one "key: value" line each, and
// "hs2-session: ok" at the end; any failure exits 1.
//
// node hs2-session.js PORT nosasl|plain [USER PASSWORD]
'use strict';

const assert = require('assert');
const hive = require('hive-driver');
const HiveDriver = require('hive-driver/dist/hive/HiveDriver').default;

const { TCLIService, TCLIService_types: T } = hive.thrift;
const [port, mode, user, password] = process.argv.slice(2);

function out(key, value) {
  console.log(key + ': ' + value);
}

function int64(v) {
  if (v === null || v === undefined) return 'NULL';
  return typeof v === 'number' ? String(v) : String(v.toNumber(true));
}

// The text of one value: the member that is set, NULL without value.
function valueText(colVal) {
  for (const member of ['boolVal', 'byteVal', 'i16Val', 'i32Val', 'i64Val', 'doubleVal',
                        'stringVal']) {
    const v = colVal[member];
    if (v === null || v === undefined) continue;
    if (v.value === null || v.value === undefined) return 'NULL';
    if (member === 'i64Val') return int64(v.value);
    return String(v.value);
  }
  return '<no member>';
}

// A call this server lacks: an application exception of type 1, and the
// connection stays usable.
async function lacking(name, call) {
  try {
    await call();
    out('lacking ' + name, 'answered');
  } catch (e) {
    out('lacking ' + name, 'type ' + e.type + ' ' + e.message);
  }
}

async function main() {
  const client = new hive.HiveClient(TCLIService, T);
  const auth = mode === 'plain'
    ? new hive.auth.PlainTcpAuthentication({ username: user, password: password })
    : new hive.auth.NoSaslAuthentication();
  await client.connect({ host: '127.0.0.1', port: Number(port) },
                       new hive.connections.TcpConnection(), auth);
  const driver = new HiveDriver(T, client.getClient());

  // A newer client's protocol number and settings.
  const opened = await driver.openSession({
    client_protocol: T.TProtocolVersion.HIVE_CLI_SERVICE_PROTOCOL_V10,
    username: 'peer-user',
    configuration: { 'orvex.doas.user': 'bob', 'mem_limit': '1g' },
  });
  out('open status', opened.status.statusCode);
  out('server protocol', opened.serverProtocolVersion);
  out('guid bytes', opened.sessionHandle.sessionId.guid.length);
  out('secret bytes', opened.sessionHandle.sessionId.secret.length);
  const conf = opened.configuration;
  out('configuration', Object.keys(conf).sort().map(k => k + '=' + conf[k]).join(','));
  const sessionHandle = opened.sessionHandle;

  let info = await driver.getInfo({ sessionHandle, infoType: T.TGetInfoType.CLI_DBMS_NAME });
  out('dbms name', info.status.statusCode + ' ' + info.infoValue.stringValue);
  info = await driver.getInfo({ sessionHandle, infoType: T.TGetInfoType.CLI_MAX_ROW_SIZE });
  out('unsupported info', info.status.statusCode + ' ' + info.status.sqlState + ' ' +
      info.status.errorMessage);

  await lacking('GetQueryId', () => driver.getQueryId({ operationHandle: {
    operationId: { guid: Buffer.alloc(16), secret: Buffer.alloc(16) },
    operationType: 0, hasResultSet: false } }));
  await lacking('SetClientInfo', () => client.getClient().SetClientInfo(
      new T.TSetClientInfoReq({ sessionHandle, configuration: { a: 'b' } })));
  await lacking('GetPrimaryKeys', () => driver.getPrimaryKeys({ sessionHandle }));
  await lacking('GetCrossReference', () => driver.getCrossReference({ sessionHandle }));

  // The package's own session and operation objects from here on.
  const session = new (require('hive-driver/dist/HiveSession').default)(
      driver, sessionHandle, T);
  const op = await session.executeStatement('select * from toy', { runAsync: true });
  // Polled here: the package's wait helper treats some states as failures.
  let polls = 0;
  for (;;) {
    const status = await op.status(false);
    polls++;
    if (status.operationState === T.TOperationState.FINISHED_STATE) break;
    assert(polls < 10, 'never finished');
  }
  out('polls', polls);

  op.setMaxRows(3);
  let fetches = 0;
  do {
    const status = await op.fetch(fetches === 0 ? 4 /* FETCH_FIRST */ : 0);
    assert(status.success(), 'fetch failed');
    fetches++;
  } while (op.hasMoreRows() && fetches < 10);
  const schema = op.getSchema();
  for (const col of schema.columns) {
    const entry = col.typeDesc.types[0].primitiveEntry;
    const q = entry.typeQualifiers ? entry.typeQualifiers.qualifiers : {};
    const quals = Object.keys(q).sort().map(k => k + '=' + q[k].i32Value).join(',');
    out('column', col.position + ' ' + col.columnName + ' ' + entry.type +
        (quals ? ' ' + quals : ''));
  }
  for (const rowSet of op.getData()) {
    out('row set', 'offset ' + int64(rowSet.startRowOffset) + ' rows ' + rowSet.rows.length);
    for (const row of rowSet.rows) out('row', row.colVals.map(valueText).join('|'));
  }
  out('fetches', fetches);
  // An orientation the server does not serve.
  const prior = await driver.fetchResults({ operationHandle: op.operationHandle,
                                            orientation: T.TFetchOrientation.FETCH_PRIOR,
                                            maxRows: 1 });
  out('fetch prior', prior.status.statusCode + ' ' + prior.status.sqlState);
  out('close operation', (await op.close()).success());

  // Metadata: a handle of the call's type, with rows.
  const tables = await driver.getTables({ sessionHandle, schemaName: 'db',
                                          tableTypes: ['TABLE', 'VIEW'] });
  out('get tables', tables.status.statusCode + ' type ' + tables.operationHandle.operationType +
      ' results ' + tables.operationHandle.hasResultSet);
  const columns = await driver.getColumns({ sessionHandle, tableName: 't' });
  out('get columns', columns.status.statusCode + ' type ' + columns.operationHandle.operationType);
  const token = await driver.getDelegationToken({ sessionHandle, owner: 'a', renewer: 'b' });
  out('delegation token', token.status.statusCode + ' ' + token.status.errorMessage);

  out('close session', (await session.close()).success());
  client.close();
  out('hs2-session', 'ok');
}

main().catch(e => {
  console.log('hs2-session failed: ' + (e && e.stack ? e.stack : e));
  process.exit(1);
});
