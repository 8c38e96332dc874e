// @vitest-environment node
// scripts/bench-frontend-start without a display runs itself again under Xvfb: the run there gets the
// arguments as they were given and the script by a path that holds wherever it was started from (a
// fake xvfb-run on PATH records them and runs nothing).
import { spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

const script = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../scripts/bench-frontend-start");
const repositoryRoot = path.dirname(path.dirname(script));

let root: string;
beforeEach(() => {
  root = mkdtempSync(path.join(tmpdir(), "korvane-bench-start-"));
  mkdirSync(path.join(root, "bin"));
  mkdirSync(path.join(root, "build"));
  const fake = path.join(root, "bin", "xvfb-run");
  writeFileSync(fake, `#!/bin/sh\nprintf '%s\\n' "$@" > "${path.join(root, "argv")}"\n`);
  chmodSync(fake, 0o755);
});
afterEach(() => rmSync(root, { recursive: true, force: true }));

const runUnderFakeXvfb = (command: string, given: string[], cwd?: string) => {
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    PATH: `${path.join(root, "bin")}:${process.env.PATH ?? ""}`,
    KORVANE_BENCH_BUILD: path.join(root, "build"),
  };
  delete env.DISPLAY;
  const run = spawnSync(command, given, { env, cwd, encoding: "utf8" });
  expect(run.stderr).toBe("");
  expect(run.status).toBe(0);
  const argv = readFileSync(path.join(root, "argv"), "utf8").split("\n").slice(0, -1);
  // xvfb-run's own options, then "dbus-run-session -- <the script> <its arguments>".
  const after = argv.indexOf("--");
  return { self: argv[after + 1], args: argv.slice(after + 2) };
};

describe("the front-end start benchmark under Xvfb", () => {
  it.each<[string, string[]]>([
    ["the runs and the sizes", ["10", "1000", "10000", "50000"]],
    ["the runs alone", ["12"]],
    ["nothing", []],
  ])("gets %s again", (_name, given) => {
    expect(runUnderFakeXvfb("bash", [script, ...given]).args).toEqual(given);
  });

  // The run under Xvfb starts from the repository root: a path relative to where it was started from
  // would name nothing there.
  it.each<[string, string, string]>([
    ["inside scripts/", "./bench-frontend-start", path.dirname(script)],
    ["the repository root", "scripts/bench-frontend-start", repositoryRoot],
  ])("started from %s, runs itself again by a path that exists", (_name, command, cwd) => {
    const { self, args } = runUnderFakeXvfb(command, ["10", "1000"], cwd);
    expect(realpathSync(path.resolve(repositoryRoot, self))).toBe(realpathSync(script));
    expect(args).toEqual(["10", "1000"]);
  });
});
