// Copyright (c) the Orvex developers.
//
// The Parquet table of the end-to-end tests, written by parquet-wasm (an
// independent writer): node write-parquet.js OUT ROWS
// Columns: id BIGINT, customer_id INT, qty INT, price DOUBLE, note STRING
// (NULL every 17th row). The values are a function of the row number, so
// the test's DuckDB reads exactly what the daemon reads.
'use strict';
const arrow = require('apache-arrow');
const pw = require('parquet-wasm/node');
const { tableOf, writeParquet } = require('../../benchmarks/node/arrow-table');

const [out, rowsText] = process.argv.slice(2);
const rows = Number(rowsText);
const id = [], customer = [], qty = [], price = [], note = [];
for (let i = 0; i < rows; ++i) {
  id.push(BigInt(i) + 1000000000000n);
  customer.push(i % 211);
  qty.push((i * 7) % 13 + 1);
  price.push(((i * 37) % 1000) / 8);
  note.push(i % 17 === 0 ? null : 'n' + (i % 23));
}
const cols = [
  ['id', new arrow.Int64(), id, false],
  ['customer_id', new arrow.Int32(), customer, false],
  ['qty', new arrow.Int32(), qty, false],
  ['price', new arrow.Float64(), price, false],
  ['note', new arrow.Utf8(), note, true],
];
const table = tableOf(cols, rows);
const props = new pw.WriterPropertiesBuilder()
  .setDictionaryEnabled(false)
  .setCompression(pw.Compression.SNAPPY)
  .setMaxRowGroupSize(Math.max(1, Math.floor(rows / 3)));
writeParquet(out, table, props);
