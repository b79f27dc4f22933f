"use strict";
// Reads an entity set with @odata/client and follows its next links to the end, printing the rows and the
// number of pages as JSON. Arguments: the service root, the user name, the password, the entity set, and a
// JSON object of the options ({"select": [...], "filter": "...", "top": N}).
const { OData } = require("@odata/client");

async function main() {
  const [root, username, password, collection, optionText] = process.argv.slice(2);
  const options = JSON.parse(optionText || "{}");
  const client = OData.New4({ serviceEndpoint: root, credential: { username, password } });
  const rows = [];
  let pages = 0;
  let link;  // the next link, followed as it is: its own options, none of ours
  for (;;) {
    const params = client.newParam();
    if (link === undefined) {
      if (options.select) params.select(options.select);
      if (options.filter) params.filter(options.filter);
      if (options.top !== undefined) params.top(options.top);
    } else {
      const url = new URL(link, root);
      if (!url.pathname.endsWith("/" + collection)) throw new Error("a next link to another set: " + link);
      for (const [name, value] of url.searchParams) params.custom(name, value);
    }
    const answer = await client.newRequest({ collection, params });
    if (answer.error) throw new Error(JSON.stringify(answer.error));
    rows.push(...answer.value);
    pages += 1;
    link = answer["@odata.nextLink"];
    if (!link) break;
    if (pages > 1000) throw new Error("the next links do not end");
  }
  process.stdout.write(JSON.stringify({ rows, pages }));
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack ? error.stack : error));
  process.exit(1);
});
