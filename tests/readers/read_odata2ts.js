"use strict";
// Turns a metadata document (the file named by the first argument) into a TypeScript client model with
// @odata2ts/odata2ts, as a developer would with its command line, and prints, as JSON, what that model
// declares: each entity type's members with their TypeScript types, and each key type.
const childProcess = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const ts = require("typescript");

const directory = fs.mkdtempSync(path.join(os.tmpdir(), "btxgate-odata2ts-"));
try {
  fs.copyFileSync(process.argv[2], path.join(directory, "metadata.xml"));
  // The generator reads the compiler options of the project it runs in.
  fs.writeFileSync(path.join(directory, "tsconfig.json"),
                   JSON.stringify({ compilerOptions: { target: "ES2020", module: "commonjs", strict: true } }));
  const cli = path.join(path.dirname(require.resolve("@odata2ts/odata2ts/package.json")), "lib", "run-cli.js");
  childProcess.execFileSync(process.execPath,
                            [cli, "--source", "metadata.xml", "--output", "out", "--mode", "models",
                             "--emit-mode", "ts"],
                            { cwd: directory, stdio: ["ignore", "ignore", "inherit"] });
  const generated = fs.readdirSync(path.join(directory, "out")).filter((name) => name.endsWith(".ts"));
  if (generated.length !== 1) throw new Error("expected one generated model file, got " + generated);
  const file = path.join(directory, "out", generated[0]);
  const source = ts.createSourceFile(file, fs.readFileSync(file, "utf8"), ts.ScriptTarget.ES2020, true);
  const types = {};
  const keys = {};
  for (const statement of source.statements) {
    if (ts.isInterfaceDeclaration(statement) && !statement.heritageClauses) {
      types[statement.name.text] = statement.members.map((m) => [m.name.getText(source), m.type.getText(source)]);
    } else if (ts.isTypeAliasDeclaration(statement) && statement.name.text.endsWith("Id")) {
      keys[statement.name.text.slice(0, -2)] = statement.type.getText(source);
    }
  }
  process.stdout.write(JSON.stringify({ types, keys }));
} finally {
  fs.rmSync(directory, { recursive: true, force: true });
}
