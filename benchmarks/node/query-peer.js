// A DuckDB process for the benchmarks that pair a query of ours with the
// same query in DuckDB: one in-memory database on as many threads as the
// first argument says (default 1). Each line it
// reads from stdin is one SQL statement; it answers each with one line,
// "<rows> <first value of the first row>" ("<rows> -" when there is none),
// or "error <message>". It announces itself with "ready".
// "#prepare <n> <statement>" prepares the statement n times and answers
// "<n> <ns>,<ns>,...": each prepare's time, measured here so that the pipe
// does not count.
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
      const prepare = /^#prepare (\d+) (.*)$/.exec(line);
      if (prepare) {
        const times = [];
        for (let i = 0; i < Number(prepare[1]); ++i) {
          const start = process.hrtime.bigint();
          const statement = await con.prepare(prepare[2]);
          times.push(Number(process.hrtime.bigint() - start));
          statement.destroySync();
        }
        process.stdout.write(`${times.length} ${times.join(',')}\n`);
        continue;
      }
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
