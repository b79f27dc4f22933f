"use strict";
// Reads a metadata document (the file named by the first argument) with @sap-ux/edmx-parser and prints,
// as JSON, what a client generated from it would see: each entity type's keys and its properties' types and
// nullability, and the entity sets.
const fs = require("fs");
const { parse } = require("@sap-ux/edmx-parser");

const parsed = parse(fs.readFileSync(process.argv[2], "utf8"));
const types = {};
for (const type of parsed.schema.entityTypes) {
  types[type.name] = {
    keys: type.keys.map((key) => key.name),
    properties: type.entityProperties.map((p) => [p.name, p.type, p.nullable !== false]),
  };
}
const sets = parsed.schema.entitySets.map((set) => [set.name, set.entityTypeName]);
process.stdout.write(JSON.stringify({ namespace: parsed.schema.namespace, types, sets }));
