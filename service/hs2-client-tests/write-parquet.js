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
const fs = require('fs');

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
const fields = cols.map(([name, type, , nullable]) => new arrow.Field(name, type, nullable));
const vectors = cols.map(([, type, values]) => arrow.vectorFromArray(values, type));
const schema = new arrow.Schema(fields);
const data = arrow.makeData({
  type: new arrow.Struct(fields), length: rows, nullCount: 0,
  children: vectors.map((v) => v.data[0]),
});
const table = new arrow.Table(schema, new arrow.RecordBatch(schema, data));
const props = new pw.WriterPropertiesBuilder()
  .setDictionaryEnabled(false)
  .setCompression(pw.Compression.SNAPPY)
  .setMaxRowGroupSize(Math.max(1, Math.floor(rows / 3)));
fs.writeFileSync(out, pw.writeParquet(pw.Table.fromIPCStream(arrow.tableToIPC(table, 'stream')),
                                      props.build()));
