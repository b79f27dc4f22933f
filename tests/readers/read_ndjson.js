// Reads an NDJSON file with DuckDB's read_json, as a DuckDB user would, and prints JSON: the column names,
// their DuckDB types, and the rows with each value converted to JSON by DuckDB's own client.
"use strict";
const {DuckDBInstance} = require("@duckdb/node-api");

(async () => {
  const path = process.argv[2];
  const instance = await DuckDBInstance.create(":memory:");
  const connection = await instance.connect();
  const quoted = "'" + path.replace(/'/g, "''") + "'";
  const reader = await connection.runAndReadAll(
      "SELECT * FROM read_json(" + quoted + ", format = 'newline_delimited')");
  process.stdout.write(JSON.stringify({
    columns: reader.columnNames(),
    types: reader.columnTypes().map((t) => t.toString()),
    rows: reader.getRowsJson(),
  }));
})().catch((error) => {
  process.stderr.write(String(error && error.stack || error) + "\n");
  process.exit(1);
});
