// Copyright (c) the Orvex developers.
//
// The same result read by DuckDB's Node client (@duckdb/node-api) from the
// same files, for the fetch benchmark: "<rows> <seconds>" of running the
// statement and reading every value.
//
// node duckdb-fetch.js SQL   (@duckdb/node-api on NODE_PATH)
'use strict';
const { DuckDBInstance } = require('@duckdb/node-api');

async function main() {
  const db = await DuckDBInstance.create(':memory:', { threads: '1' });
  const con = await db.connect();
  const start = process.hrtime.bigint();
  const reader = await con.runAndReadAll(process.argv[2]);
  let rows = 0;
  for (const row of reader.getRows()) {
    for (const v of row) { if (v === undefined) throw new Error('undefined'); }
    ++rows;
  }
  console.log(rows, Number(process.hrtime.bigint() - start) / 1e9);
}

main().catch((e) => { console.error(e); process.exit(1); });
