// Reference side of the URL differential test: parses every [input, base] pair of the JSON file
// named on the command line with the runtime's URL class and prints one JSON array of results
// (null where parsing throws).
'use strict';
const fs = require('fs');

const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const results = cases.map(([input, base]) => {
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    return {
      href: url.href,
      origin: url.origin,
      host: url.host,
      hostname: url.hostname,
      port: url.port,
      pathname: url.pathname,
      search: url.search,
      hash: url.hash,
    };
  } catch (e) {
    return null;
  }
});
process.stdout.write(JSON.stringify(results));
