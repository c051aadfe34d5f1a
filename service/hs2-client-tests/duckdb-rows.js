// Copyright (c) the Orvex developers.
//
// DuckDB's rows of statements, for the end-to-end tests' comparison:
// node duckdb-rows.js SQL  ->  one JSON array of rows, each value its text
// (String() of what @duckdb/node-api returns) or null.
// node duckdb-rows.js < STATEMENTS.json  ->  for each statement of the JSON
// list one line: its array of rows, or {"error"} (one process for many
// statements; a failing one does not end the others).
'use strict';
const { DuckDBInstance } = require('@duckdb/node-api');

async function rowsOf(con, sql) {
  const reader = await con.runAndReadAll(sql);
  return reader.getRows().map((r) => r.map((v) => (v === null ? null : String(v))));
}

async function main() {
  const db = await DuckDBInstance.create(':memory:', { threads: '1' });
  const con = await db.connect();
  if (process.argv.length > 2) {
    process.stdout.write(JSON.stringify(await rowsOf(con, process.argv[2])) + '\n');
    return;
  }
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  for (const sql of JSON.parse(Buffer.concat(chunks).toString('utf8'))) {
    let line;
    try {
      line = JSON.stringify(await rowsOf(con, sql));
    } catch (e) {
      line = JSON.stringify({ error: String(e.message) });
    }
    process.stdout.write(line + '\n');
  }
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ error: String(e.message) }) + '\n');
  process.exit(1);
});
