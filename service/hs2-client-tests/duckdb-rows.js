// Copyright (c) the Orvex developers.
//
// DuckDB's rows of one statement, for the end-to-end tests' comparison:
// node duckdb-rows.js SQL  ->  one JSON array of rows, each value its text
// (String() of what @duckdb/node-api returns) or null.
'use strict';
const { DuckDBInstance } = require('@duckdb/node-api');

async function main() {
  const db = await DuckDBInstance.create(':memory:', { threads: '1' });
  const con = await db.connect();
  const reader = await con.runAndReadAll(process.argv[2]);
  const rows = reader.getRows().map((r) => r.map((v) => (v === null ? null : String(v))));
  process.stdout.write(JSON.stringify(rows) + '\n');
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ error: String(e.message) }) + '\n');
  process.exit(1);
});
