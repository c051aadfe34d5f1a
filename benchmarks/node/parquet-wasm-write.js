// Writes a Parquet file with parquet-wasm (an independent writer) for the
// scanner's tests: node parquet-wasm-write.js OUT ROWS DICTIONARY CODEC
// [CREATED_BY [ROW_GROUP_ROWS]]. Non-nullable columns come out REQUIRED, the nullable one
// OPTIONAL; DICTIONARY is "on" or "off"; CODEC "none" or "snappy".
'use strict';
const arrow = require('apache-arrow');
const pw = require('parquet-wasm/node');
const { tableOf, writeParquet } = require('./arrow-table');

const [out, rowsText, dictionary, codec, createdBy, groupText] = process.argv.slice(2);
const rows = Number(rowsText);
const b = [], i8 = [], i16 = [], i32 = [], i64 = [], f32 = [], f64 = [], s = [], opt = [];
for (let i = 0; i < rows; ++i) {
  b.push(i % 3 === 0);
  i8.push((i % 200) - 100);
  i16.push((i * 7 % 60000) - 30000);
  i32.push(i * 37 - 1000000);
  i64.push(BigInt(i) * 1234567891n - 3000000000000n);
  f32.push(i / 3);
  f64.push(i % 11 === 0 ? -0 : i / 7);
  s.push(i % 5 === 0 ? '' : 'r' + i + 'x'.repeat(i % 13));
  opt.push(i % 4 === 0 ? null : i % 9);
}
const cols = [
  ['c_bool', new arrow.Bool(), b, false],
  ['c_tiny', new arrow.Int8(), i8, false],
  ['c_small', new arrow.Int16(), i16, false],
  ['c_int', new arrow.Int32(), i32, false],
  ['c_big', new arrow.Int64(), i64, false],
  ['c_flt', new arrow.Float32(), f32, false],
  ['c_dbl', new arrow.Float64(), f64, false],
  ['c_str', new arrow.Utf8(), s, false],
  ['c_opt', new arrow.Int32(), opt, true],
];
const table = tableOf(cols, rows);
let props = new pw.WriterPropertiesBuilder()
  .setDictionaryEnabled(dictionary === 'on')
  .setCompression(codec === 'snappy' ? pw.Compression.SNAPPY : pw.Compression.UNCOMPRESSED)
  .setMaxRowGroupSize(groupText ? Number(groupText) : Math.max(1, Math.floor(rows / 3)));
if (createdBy) props = props.setCreatedBy(createdBy);
writeParquet(out, table, props);
