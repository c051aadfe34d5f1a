// A DuckDB process for the benchmarks that pair a query of ours with the
// same query in DuckDB: one in-memory database on as many threads as the
// first argument says (default 1). Each line it
// reads from stdin is one SQL statement; it answers each with one line,
// "<rows> <first value of the first row>" ("<rows> -" when there is none),
// or "error <message>". It announces itself with "ready".
//
//   node query-peer.js [threads]     (with @duckdb/node-api on NODE_PATH)
'use strict';
const { DuckDBInstance } = require('@duckdb/node-api');
const readline = require('readline');

async function main() {
  const threads = String(parseInt(process.argv[2] || '1', 10) || 1);
  const db = await DuckDBInstance.create(':memory:', { threads });
  const con = await db.connect();
  process.stdout.write('ready\n');
  const rl = readline.createInterface({ input: process.stdin });
  for await (const line of rl) {
    try {
      const reader = await con.runAndReadAll(line);
      const rows = reader.getRows();
      const first = rows.length > 0 && rows[0].length > 0 ? String(rows[0][0]) : '-';
      process.stdout.write(`${rows.length} ${first}\n`);
    } catch (e) {
      process.stdout.write(`error ${String(e.message).replace(/\n/g, ' ')}\n`);
    }
  }
}

main().catch((e) => {
  process.stdout.write(`error ${String(e.message).replace(/\n/g, ' ')}\n`);
  process.exit(1);
});
