// The DuckDB side of decimal-benchmark: 16-byte DECIMAL(38, 10) columns a
// and b of the benchmark's rows (the same unscaled integers), on one
// thread; prints "<op> <ns per row>" for max(a + b), max(a * b) and
// max(a / b) over the table, each the best of three runs.
//
//   node decimal-peer.js <rows>
'use strict';
const { DuckDBInstance } = require('@duckdb/node-api');

async function main() {
  const rows = Number(process.argv[2] || 10000000);
  const instance = await DuckDBInstance.create(':memory:');
  const c = await instance.connect();
  await c.run('SET threads = 1');
  // a = (i * 2654435761 mod 10^15 + 1) / 10^10, b = (i * 40503 mod 10^15 + 1) / 10^10.
  const col = (mul) => `CAST(CAST((i * ${mul}) % 1000000000000000 + 1 AS DECIMAL(38, 0)) *
      CAST(0.0000000001 AS DECIMAL(11, 10)) AS DECIMAL(38, 10))`;
  await c.run(`CREATE TABLE t AS SELECT ${col(2654435761)} AS a, ${col(40503)} AS b
               FROM range(${rows}) r(i)`);
  for (const [op, expr] of [['add', 'a + b'], ['multiply', 'a * b'], ['divide', 'a / b']]) {
    let best = Infinity;
    for (let k = 0; k < 3; ++k) {
      const start = process.hrtime.bigint();
      const reader = await c.runAndReadAll(`SELECT max(${expr}) FROM t`);
      reader.getRows();
      best = Math.min(best, Number(process.hrtime.bigint() - start));
    }
    console.log(`${op} ${(best / rows).toFixed(3)}`);
  }
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
