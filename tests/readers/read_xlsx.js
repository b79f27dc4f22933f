// Reads an .xlsx file with exceljs and prints what a spreadsheet user gets from it, as JSON: per worksheet
// its name, whether the first row is frozen, the autofilter, and the rows, each cell as [kind, value]
// ("s" text, "n" number, "b" boolean, "d" date as its ISO text in UTC, "f" date format code), null for no
// cell; with --bold, whether the header cells are bold. With --stream the file is read by exceljs's
// streaming reader and only the rows' count, first and last rows of each worksheet are printed.
"use strict";
const ExcelJS = require("exceljs");

function cellOf(cell) {
  const v = cell.value;
  if (v === null || v === undefined) return null;
  if (typeof v === "number") return ["n", v];
  if (typeof v === "boolean") return ["b", v];
  if (v instanceof Date) return ["d", v.toISOString(), cell.numFmt || ""];
  if (typeof v === "string") return ["s", v];
  if (v.richText) return ["s", v.richText.map((r) => r.text).join("")];
  return ["?", JSON.stringify(v)];
}

function rowOf(row, width) {
  const cells = [];
  for (let c = 1; c <= width; c++) cells.push(cellOf(row.getCell(c)));
  return cells;
}

async function readWhole(path) {
  const workbook = new ExcelJS.Workbook();
  await workbook.xlsx.readFile(path);
  const sheets = [];
  workbook.eachSheet((sheet) => {
    const width = sheet.columnCount;
    const rows = [];
    for (let r = 1; r <= sheet.rowCount; r++) rows.push(rowOf(sheet.getRow(r), width));
    const view = (sheet.views || [])[0] || {};
    const header = sheet.rowCount > 0 ? sheet.getRow(1) : null;
    const bold = [];
    if (header) for (let c = 1; c <= width; c++) bold.push(!!(header.getCell(c).font || {}).bold);
    sheets.push({
      name: sheet.name,
      frozen: view.state === "frozen" && view.ySplit === 1,
      autofilter: sheet.autoFilter || null,
      header_bold: bold,
      rows,
    });
  });
  return sheets;
}

async function readStreamed(path) {
  const reader = new ExcelJS.stream.xlsx.WorkbookReader(path, {worksheets: "emit", sharedStrings: "cache"});
  const sheets = [];
  for await (const sheet of reader) {
    const summary = {name: sheet.name, rows: 0, first: null, second: null, last: null};
    for await (const row of sheet) {
      summary.rows++;
      const cells = (row.values || []).slice(1).map((v) => (v === undefined ? null : v));
      if (summary.rows === 1) summary.first = cells;
      if (summary.rows === 2) summary.second = cells;
      summary.last = cells;
    }
    sheets.push(summary);
  }
  return sheets;
}

(async () => {
  const path = process.argv[2];
  const streamed = process.argv.includes("--stream");
  const sheets = streamed ? await readStreamed(path) : await readWhole(path);
  process.stdout.write(JSON.stringify(sheets));
})().catch((error) => {
  process.stderr.write(String(error && error.stack || error) + "\n");
  process.exit(1);
});
