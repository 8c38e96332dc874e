// Runs first-sync.ts (beside this file) for each size, over this tree's sources and over those of the
// commits named, interleaved (round by round, size by size, tree by tree), each run a Node process of
// its own; prints each run's line and then the medians. A benchmark, not a test.
//   node test/bench/first-sync-bench.mjs [--rounds N] [--sizes 1000,50000] [--commit REV]...
import { execFileSync, spawnSync } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, rmSync, symlinkSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";

const here = path.dirname(fileURLToPath(import.meta.url));
const frontend = path.resolve(here, "../..");
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
};
const rounds = Number(option("--rounds", "3"));
const sizes = option("--sizes", "1000,50000").split(",").map(Number);
const commits = args.flatMap((arg, i) => (args[i - 1] === "--commit" ? [arg] : []));

const work = mkdtempSync(path.join(tmpdir(), "korvane-first-sync-"));
async function bundle(name, root) {
  const outfile = path.join(work, `${name}.mjs`);
  await build({
    entryPoints: [path.join(root, "test/bench/first-sync.ts")],
    bundle: true,
    platform: "node",
    format: "esm",
    outfile,
    logLevel: "error",
  });
  return outfile;
}

try {
  const trees = [{ name: "this tree", bundle: await bundle("this-tree", frontend) }];
  for (const commit of commits) {
    // The commit's sources, with this benchmark and the packages of this tree.
    const root = path.join(work, commit);
    mkdirSync(root);
    const archive = execFileSync(
      "git",
      ["-C", path.dirname(frontend), "archive", `${commit}:frontend`, "src", "test"],
      {
        maxBuffer: 1 << 30,
      },
    );
    execFileSync("tar", ["-x", "-C", root], { input: archive });
    cpSync(path.join(here, "first-sync.ts"), path.join(root, "test/bench/first-sync.ts"));
    symlinkSync(path.join(frontend, "node_modules"), path.join(root, "node_modules"));
    trees.push({ name: commit, bundle: await bundle(commit, root) });
  }
  const results = [];
  const loadBefore = loadavg()[0];
  for (let round = 0; round < rounds; round++)
    for (const size of sizes)
      for (const tree of trees) {
        const run = spawnSync(process.execPath, [tree.bundle, String(size)], { encoding: "utf8" });
        if (run.status !== 0) throw new Error(`${tree.name} at ${size}: ${run.stderr}`);
        const figures = JSON.parse(run.stdout.trim().split("\n").at(-1));
        results.push({ tree: tree.name, ...figures });
        console.log(JSON.stringify({ tree: tree.name, ...figures }));
      }
  const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const middle = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  };
  const loads = results.map((result) => result.load);
  console.log(
    `medians of ${rounds} rounds; load average ${loadBefore.toFixed(1)} before, ` +
      `${Math.min(...loads).toFixed(1)}-${Math.max(...loads).toFixed(1)} during, ${loadavg()[0].toFixed(1)} after`,
  );
  for (const size of sizes)
    for (const tree of trees) {
      const of = results.filter((result) => result.tree === tree.name && result.count === size);
      const get = (pick) => median(of.map(pick)).toFixed(1);
      console.log(
        `${tree.name.padEnd(10)} ${String(size).padStart(6)} rows: wall ${get((r) => r.wallMs)} ms, CPU ${get((r) => r.cpuMs)} ms,` +
          ` longest task ${get((r) => r.longestTaskMs)} ms (over 100 ms: ${get((r) => r.tasksOver100)}),` +
          ` confirmations' writes ${get((r) => r.writeMs)} ms in ${get((r) => r.writes)},` +
          ` key delay median ${get((r) => r.keyDelayMs.median)}, 90% ${get((r) => r.keyDelayMs.p90)}, max ${get((r) => r.keyDelayMs.max)} ms`,
      );
    }
} finally {
  rmSync(work, { recursive: true, force: true });
}
