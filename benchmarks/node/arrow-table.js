// Copyright (c) the Orvex developers.
//
// An Arrow table from columns given as [name, Arrow type, values, nullable],
// and that table written as one Parquet file by parquet-wasm; shared by the
// scripts that write Parquet files for tests and benchmarks.
'use strict';
const arrow = require('apache-arrow');
const pw = require('parquet-wasm/node');
const fs = require('fs');

function tableOf(cols, rows) {
  const fields = cols.map(([name, type, , nullable]) => new arrow.Field(name, type, nullable));
  const vectors = cols.map(([, type, values]) => arrow.vectorFromArray(values, type));
  const schema = new arrow.Schema(fields);
  const data = arrow.makeData({
    type: new arrow.Struct(fields), length: rows, nullCount: 0,
    children: vectors.map((v) => v.data[0]),
  });
  return new arrow.Table(schema, new arrow.RecordBatch(schema, data));
}

function writeParquet(out, table, props) {
  fs.writeFileSync(out, pw.writeParquet(pw.Table.fromIPCStream(arrow.tableToIPC(table, 'stream')),
                                        props.build()));
}

module.exports = { tableOf, writeParquet };
