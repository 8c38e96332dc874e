// Builds the embedded front end into one folder that the native build embeds as the asset table of
// the app's own origin (korvane://localhost):
//
//   /index.html                 the page shell every desktop window loads (written here: esbuild
//                               writes no HTML)
//   /globals.css                the global styles, copied as they are (a fixed name the shell names)
//   /chunk-<hash>.css           the shared stylesheet (src/styles/shared.css)
//   /entry-<hash>.css           the entry's own stylesheet (fonts and what the entry imports)
//   /entry-<hash>.js            the entry module; /chunk-<hash>.js its code-split modules
//   /asset-<hash>.<ext>         fonts and images the stylesheets and modules refer to
//   /manifest.json              {schemaVersion, fixture, qualified, entry, files, totalBytes}
//   /metafile.json              esbuild's record of which source went into which output
//   /connect/                   the AI-tool hooks' manual connection scripts and the hook script
//   /migration-target.html      the migration target page, with its classic scripts under fixed
//   /migration-database.js      names: the migration library and the target page's driver
//   /migration-target.js
//
// Beside it, <outdir>-dev/migration-dev-source.js: the dev service's migration source page script
// (not embedded).
//
//   node build.mjs [--outdir DIR] [--quiet] [--report]
//
// --report prints the Brotli size of what "/today" loads before its first render and the largest
// modules. Runs on Node 18 and newer.
import { build } from "esbuild";
import { mkdir, readFile, rm, writeFile, copyFile, readdir, stat } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants as zlibConstants } from "node:zlib";

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const option = (name) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
};
const outdir = path.resolve(option("--outdir") ?? path.join(here, "host-dist"));
const quiet = args.includes("--quiet");
const report = args.includes("--report");

await rm(outdir, { recursive: true, force: true });
await mkdir(outdir, { recursive: true });

const result = await build({
  absWorkingDir: here,
  entryPoints: { entry: "src/desktop/entry.tsx", chunk: "src/styles/shared.css" },
  outdir,
  bundle: true,
  splitting: true,
  format: "esm",
  target: ["es2022"],
  platform: "browser",
  minify: true,
  metafile: true,
  // The hashed names of the layout above; "/" makes every reference absolute, so a route such as
  // "/list/inbox" (answered with the same shell) loads the same files.
  entryNames: "[name]-[hash]",
  chunkNames: "chunk-[hash]",
  assetNames: "asset-[hash]",
  publicPath: "/",
  loader: { ".woff2": "file", ".svg": "file", ".png": "file", ".jpg": "file" },
  jsx: "automatic",
  define: { "process.env.NODE_ENV": '"production"' },
  legalComments: "eof",
  charset: "utf8",
  logLevel: quiet ? "warning" : "info",
});

const outputs = result.metafile.outputs;
const key = (file) => "/" + path.relative(outdir, path.resolve(here, file)).split(path.sep).join("/");
let entryScript;
let entryStyle;
let sharedStyle;
for (const [file, output] of Object.entries(outputs)) {
  if (output.entryPoint === "src/desktop/entry.tsx" && file.endsWith(".js")) {
    entryScript = key(file);
    entryStyle = output.cssBundle ? key(output.cssBundle) : undefined;
  }
  if (output.entryPoint === "src/styles/shared.css" && file.endsWith(".css")) sharedStyle = key(file);
}
if (!entryScript || !entryStyle || !sharedStyle) throw new Error("the build made no entry script or stylesheet");
// A stylesheet of a lazily loaded module would never be linked: every style is imported by the
// entry or lives in the shared or global stylesheet.
for (const [file, output] of Object.entries(outputs)) {
  if (file.endsWith(".css") && key(file) !== entryStyle && key(file) !== sharedStyle) {
    throw new Error(`${key(file)}: styles of a lazily loaded module (${Object.keys(output.inputs).join(", ")})`);
  }
}
// The shared stylesheet's entry module is empty JavaScript that nothing loads.
for (const [file, output] of Object.entries(outputs)) {
  if (output.entryPoint === "src/styles/shared.css" && file.endsWith(".js")) {
    await rm(path.resolve(here, file));
    delete outputs[file];
  }
}

// The migration pages: classic scripts under fixed names (the native side and the service's source
// page name them), neither bundled with the entry nor hashed. "/migration-database.js" is the library,
// the first script of its pages; "/migration-target.js" the target page's driver. The dev service's
// source page script goes to the dev folder beside the bundle (<outdir>-dev), which is not embedded.
const devdir = `${outdir}-dev`;
await rm(devdir, { recursive: true, force: true });
const classicScript = (entryPoints, folder) =>
  build({
    absWorkingDir: here,
    entryPoints,
    outdir: folder,
    bundle: true,
    format: "iife",
    target: ["es2022"],
    platform: "browser",
    minify: true,
    entryNames: "[name]",
    legalComments: "eof",
    charset: "utf8",
    logLevel: quiet ? "warning" : "info",
  });
await classicScript(
  { "migration-database": "src/migration/database-global.ts", "migration-target": "src/migration/target-entry.ts" },
  outdir,
);
await classicScript({ "migration-dev-source": "src/migration/dev-source.ts" }, devdir);
// Script messages are not subject to connect-src, so the page API works with no connection allowed.
const migrationCsp = "default-src 'none'; script-src 'self'; connect-src 'none'; base-uri 'none'";
await writeFile(
  path.join(outdir, "migration-target.html"),
  '<!DOCTYPE html><html><head><meta charset="utf-8">' +
    '<meta name="viewport" content="width=device-width,initial-scale=1">' +
    `<meta http-equiv="Content-Security-Policy" content="${migrationCsp}">` +
    '<title>Korvane</title></head><body><p id="status" role="status"></p>' +
    '<script src="/migration-database.js"></script><script src="/migration-target.js"></script></body></html>',
);

await copyFile(path.join(here, "src/styles/globals.css"), path.join(outdir, "globals.css"));
const shell =
  '<!DOCTYPE html><html lang="zh-CN" data-desktop=""><head><meta charset="utf-8">' +
  '<meta name="viewport" content="width=device-width,initial-scale=1">' +
  `<link rel="stylesheet" href="/globals.css"><link rel="stylesheet" href="${sharedStyle}">` +
  `<link rel="stylesheet" href="${entryStyle}"><script type="module" src="${entryScript}"></script>` +
  '</head><body class="flex min-h-screen flex-col"><div id="root"></div></body></html>';
await writeFile(path.join(outdir, "index.html"), shell);
await writeFile(path.join(outdir, "metafile.json"), JSON.stringify(result.metafile));

// The manual connection scripts of the AI-tool hooks under "/connect/": the installer and the
// uninstaller of src/connect/, and the hook script itself, byte for byte the native side's one source
// file (the program writes the same bytes when it installs the hook).
await mkdir(path.join(outdir, "connect"), { recursive: true });
for (const [from, name] of [
  ["src/connect/install.sh", "install.sh"],
  ["src/connect/uninstall.sh", "uninstall.sh"],
  ["../src/integrations/korvane-hook.sh", "korvane-hook.sh"],
]) {
  await copyFile(path.join(here, from), path.join(outdir, "connect", name));
}

async function listFiles(folder, prefix = "") {
  const found = [];
  for (const entry of await readdir(folder, { withFileTypes: true })) {
    const rel = prefix + "/" + entry.name;
    if (entry.isDirectory()) found.push(...(await listFiles(path.join(folder, entry.name), rel)));
    else found.push(rel);
  }
  return found;
}
const files = [];
for (const file of (await listFiles(outdir)).sort()) {
  if (file === "/manifest.json" || file === "/metafile.json") continue;
  files.push({ path: file, bytes: (await stat(path.join(outdir, file))).size });
}
const manifest = {
  schemaVersion: 1,
  fixture: false,
  qualified: false,
  entry: entryScript,
  files,
  totalBytes: files.reduce((sum, file) => sum + file.bytes, 0),
};
await writeFile(path.join(outdir, "manifest.json"), JSON.stringify(manifest, null, 2) + "\n");

const brotli = (bytes) => brotliCompressSync(bytes, { params: { [zlibConstants.BROTLI_PARAM_QUALITY]: 11 } }).length;

if (report) {
  // What the shell loads before the first render: the entry, its static imports, the stylesheets.
  const needed = new Set();
  const visit = (file) => {
    if (needed.has(file)) return;
    needed.add(file);
    for (const imported of outputs[file]?.imports ?? []) {
      if (imported.kind === "import-statement") visit(imported.path);
    }
  };
  const outFile = (k) => path.relative(here, path.join(outdir, k.slice(1)));
  visit(outFile(entryScript));
  let firstRender = 0;
  for (const file of [...needed, outFile(sharedStyle), outFile(entryStyle), outFile("/globals.css")]) {
    firstRender += brotli(await readFile(path.resolve(here, file)));
  }
  let total = 0;
  for (const file of files) total += brotli(await readFile(path.join(outdir, file.path)));
  console.log(`files: ${files.length}, ${manifest.totalBytes} bytes, ${total} bytes of Brotli`);
  console.log(
    `before the first render of /today: ${needed.size} scripts + 3 stylesheets, ${firstRender} bytes of Brotli`,
  );
  const modules = new Map();
  for (const output of Object.values(outputs)) {
    for (const [input, { bytesInOutput }] of Object.entries(output.inputs)) {
      const name = input.replace(/^node_modules\/((@[^/]+\/)?[^/]+).*/, "$1");
      modules.set(name, (modules.get(name) ?? 0) + bytesInOutput);
    }
  }
  console.log("largest modules (minified bytes, packages summed):");
  for (const [name, bytes] of [...modules].sort((a, b) => b[1] - a[1]).slice(0, 12)) {
    console.log(`  ${String(bytes).padStart(8)}  ${name}`);
  }
} else if (!quiet) {
  console.log(`${files.length} files, ${manifest.totalBytes} bytes in ${outdir}`);
}
