"""The programs users read downloads with, run on saved answers: LibreOffice headless, exceljs and DuckDB
(npm, tests/node_modules), pandas, unzip; and the OData clients that read the feed (@sap-ux/edmx-parser on a
saved metadata document, @odata/client against the running service).

scripts/install-deps.sh brings them all. A reader that cannot be run raises ReaderMissing, which the tests
let fail with its message: a download format is never taken as read when its reader was not there.
"""

import glob
import json
import os
import shutil
import subprocess
import tempfile

_HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(_HERE)
NODE_MODULES = os.path.join(TESTS, "node_modules")
INSTALL_HINT = "run scripts/install-deps.sh"

# LibreOffice's CSV filter: "," between fields, '"' around texts, UTF-8, the cells' full values rather than
# as shown, every sheet to a file of its own ("-1", named FILE-SHEET.csv).
LIBREOFFICE_CSV_EXPORT = "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1"


class ReaderMissing(AssertionError):
    """A reader the test needs is not installed."""


def _need(program):
    path = shutil.which(program)
    if path is None:
        raise ReaderMissing("%s is not installed (%s)" % (program, INSTALL_HINT))
    return path


def _need_node_module(name):
    _need("node")
    if not os.path.isdir(os.path.join(NODE_MODULES, name)):
        raise ReaderMissing("the npm package %s is not in tests/node_modules (%s)" % (name, INSTALL_HINT))


def pandas():
    try:
        import pandas as pd
    except ImportError as error:
        raise ReaderMissing("pandas is not installed (%s): %s" % (INSTALL_HINT, error))
    return pd


def _run(args, timeout, **kwargs):
    done = subprocess.run(args, capture_output=True, timeout=timeout, **kwargs)
    if done.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (args[0], done.returncode,
                                                       done.stderr.decode("utf-8", "replace")[-2000:]))
    return done.stdout


def unzip_test(path):
    """`unzip -t`: every entry's CRC and sizes checked; returns its report."""
    return _run([_need("unzip"), "-t", path], 600).decode("utf-8", "replace")


def exceljs_sheets(path, stream=False):
    """The workbook as exceljs reads it (tests/readers/read_xlsx.js)."""
    _need_node_module("exceljs")
    args = [_need("node"), os.path.join(TESTS, "readers", "read_xlsx.js"), path]
    if stream:
        args.append("--stream")
    return json.loads(_run(args, 900, env=dict(os.environ, NODE_OPTIONS="--max-old-space-size=4096")))


def duckdb_table(path):
    """The NDJSON file as DuckDB's read_json reads it (tests/readers/read_ndjson.js)."""
    _need_node_module("@duckdb/node-api")
    return json.loads(_run([_need("node"), os.path.join(TESTS, "readers", "read_ndjson.js"), path], 300))


def edmx_model(path):
    """The metadata document as @sap-ux/edmx-parser reads it (tests/readers/read_edmx.js)."""
    _need_node_module("@sap-ux/edmx-parser")
    return json.loads(_run([_need("node"), os.path.join(TESTS, "readers", "read_edmx.js"), path], 300))


def odata2ts_model(path):
    """What a client model generated from the metadata document by @odata2ts/odata2ts declares
    (tests/readers/read_odata2ts.js)."""
    _need_node_module("@odata2ts/odata2ts")
    _need_node_module("typescript")
    return json.loads(_run([_need("node"), os.path.join(TESTS, "readers", "read_odata2ts.js"), path], 300))


def odata_client_rows(root, username, password, entity_set, options):
    """The entity set as @odata/client reads it, its next links followed (tests/readers/read_odata.js)."""
    _need_node_module("@odata/client")
    return json.loads(_run([_need("node"), os.path.join(TESTS, "readers", "read_odata.js"), root, username,
                            password, entity_set, json.dumps(options)], 300))


def _soffice(args, workdir, timeout):
    program = shutil.which("soffice") or shutil.which("libreoffice")
    if program is None:
        raise ReaderMissing("LibreOffice (soffice) is not installed (%s)" % INSTALL_HINT)
    # A profile of its own, so that runs in parallel do not share (and lock) one.
    profile = "file://" + os.path.join(workdir, "profile")
    _run([program, "-env:UserInstallation=" + profile, "--headless", "--norestore"] + args, timeout,
         cwd=workdir)


def libreoffice_sheets(path, timeout=600):
    """Each worksheet of an .xlsx file as LibreOffice reads it, exported to CSV: [(sheet name, text)]."""
    workdir = tempfile.mkdtemp(prefix="btxgate-lo-")
    try:
        source = os.path.join(workdir, "book.xlsx")
        shutil.copyfile(path, source)
        out = os.path.join(workdir, "out")
        _soffice(["--convert-to", LIBREOFFICE_CSV_EXPORT, "--outdir", out, source], workdir, timeout)
        sheets = []
        for name in sorted(glob.glob(os.path.join(out, "book*.csv")), key=_sheet_order):
            with open(name, encoding="utf-8", newline="") as f:
                sheets.append((os.path.basename(name)[len("book-"):-len(".csv")], f.read()))
        if not sheets:
            raise AssertionError("LibreOffice wrote no sheet of %s" % path)
        return sheets
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def _sheet_order(name):
    """Sheets in workbook order: "TABLE" before "TABLE (2)" before "TABLE (10)"."""
    stem = os.path.basename(name)[:-len(".csv")]
    if stem.endswith(")") and " (" in stem:
        number = stem.rsplit(" (", 1)[1][:-1]
        if number.isdigit():
            return (int(number), stem)
    return (1, stem)


def libreoffice_import_csv(data, separator=","):
    """A CSV or TSV file as LibreOffice imports it with the character set left for it to find (as its Text
    Import dialog starts), exported again as UTF-8 CSV."""
    workdir = tempfile.mkdtemp(prefix="btxgate-lo-")
    try:
        source = os.path.join(workdir, "table.csv")
        with open(source, "wb") as f:
            f.write(data)
        out = os.path.join(workdir, "out")
        infilter = "Text - txt - csv (StarCalc):%d,34,0" % ord(separator)
        _soffice(["--infilter=" + infilter, "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76",
                  "--outdir", out, source], workdir, 300)
        with open(os.path.join(out, "table.csv"), encoding="utf-8", newline="") as f:
            return f.read()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
