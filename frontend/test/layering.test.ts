// The front end's import graph: folders import one way (docs/frontend.md, "Import direction") and no
// module imports itself back through others. Read from the sources with the TypeScript compiler's own
// import scanner, so static, type-only and dynamic imports all count.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const SRC = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../src");

/** The folders of src/ each folder may import, besides itself. */
const MAY_IMPORT: Record<string, readonly string[]> = {
  native: [],
  styles: [],
  host: ["native", "styles"],
  desktop: ["host", "native", "styles"],
  app: ["desktop", "host", "native", "styles"],
  migration: ["host", "native"],
};

/** The bundle's entry script, named by the page shell: the one module that may import app/ from below. */
const ENTRY = "desktop/entry.tsx";

const isTest = (file: string) => /\.test\.tsx?$/.test(file);

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) return sources(full);
    return /\.(ts|tsx)$/.test(name) ? [full] : [];
  });
}

interface Edge {
  from: string; // relative to src/
  to: string; // relative to src/ (beginning "../" when it leaves src/)
  specifier: string;
  line: number;
}

function resolve(from: string, specifier: string): string {
  const base = path.resolve(path.dirname(from), specifier);
  const found = [base, `${base}.ts`, `${base}.tsx`, `${base}.d.ts`].find(
    (candidate) => existsSync(candidate) && statSync(candidate).isFile(),
  );
  return found ?? base;
}

function importGraph(): Edge[] {
  return sources(SRC).flatMap((file) => {
    const text = readFileSync(file, "utf8");
    const { importedFiles } = ts.preProcessFile(text, true, true);
    const source = ts.createSourceFile(file, text, ts.ScriptTarget.Latest);
    const lineOf = (pos: number) => source.getLineAndCharacterOfPosition(pos).line + 1;
    return importedFiles
      .filter(({ fileName }) => fileName.startsWith("."))
      .map(({ fileName, pos }) => ({
        from: path.relative(SRC, file),
        to: path.relative(SRC, resolve(file, fileName)),
        specifier: fileName,
        line: lineOf(pos),
      }));
  });
}

const folderOf = (file: string) => file.split(path.sep)[0];

/** Each import that runs against the direction, as "file:line imports specifier (why)". */
function wrongWayImports(edges: readonly Edge[]): string[] {
  return edges
    .filter((edge) => !isTest(edge.from) && !(edge.from === ENTRY && folderOf(edge.to) === "app"))
    .flatMap((edge) => {
      const from = folderOf(edge.from);
      const to = folderOf(edge.to);
      if (to === "..") return [`src/${edge.from}:${edge.line} imports "${edge.specifier}", outside src/`];
      const allowed = MAY_IMPORT[from];
      if (!allowed) return [`src/${edge.from}: the folder "${from}" has no place in the direction`];
      if (from === to || allowed.includes(to)) return [];
      return [
        `src/${edge.from}:${edge.line} imports "${edge.specifier}" (${from} may import ${allowed.join(", ") || "nothing"})`,
      ];
    });
}

/** Each module cycle, as its files in import order with the first repeated at the end. */
function moduleCycles(edges: readonly Edge[]): string[][] {
  const next = new Map<string, string[]>();
  for (const edge of edges) if (!isTest(edge.from)) next.set(edge.from, [...(next.get(edge.from) ?? []), edge.to]);
  // Tarjan's strongly connected components; a component of more than one module holds a cycle.
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const cycles: string[][] = [];
  const visit = (node: string) => {
    index.set(node, index.size);
    low.set(node, index.get(node)!);
    stack.push(node);
    onStack.add(node);
    for (const to of next.get(node) ?? []) {
      if (!index.has(to)) {
        visit(to);
        low.set(node, Math.min(low.get(node)!, low.get(to)!));
      } else if (onStack.has(to)) low.set(node, Math.min(low.get(node)!, index.get(to)!));
    }
    if (low.get(node) !== index.get(node)) return;
    const component: string[] = [];
    for (let top = stack.pop()!; ; top = stack.pop()!) {
      onStack.delete(top);
      component.push(top);
      if (top === node) break;
    }
    if (component.length > 1 || (next.get(node) ?? []).includes(node)) cycles.push(cycleThrough(component, next));
  };
  for (const node of [...next.keys()].sort()) if (!index.has(node)) visit(node);
  return cycles;
}

/** One cycle inside a strongly connected component, found by a walk from its first module. */
function cycleThrough(component: string[], next: Map<string, string[]>): string[] {
  const members = new Set(component);
  const start = [...component].sort()[0];
  const seen = new Map<string, string>();
  const queue = [start];
  while (queue.length > 0) {
    const node = queue.shift()!;
    for (const to of next.get(node) ?? []) {
      if (!members.has(to)) continue;
      if (to === start) {
        const cycle = [start];
        for (let at = node; at !== start; at = seen.get(at)!) cycle.splice(1, 0, at);
        return [...cycle, start];
      }
      if (!seen.has(to)) {
        seen.set(to, node);
        queue.push(to);
      }
    }
  }
  return [start, start];
}

describe("the front end's import graph", () => {
  const edges = importGraph();

  it("reads the sources", () => {
    expect(edges.length).toBeGreaterThan(100);
  });

  it("runs one way between folders", () => {
    expect(wrongWayImports(edges)).toEqual([]);
  });

  it("has no module cycles", () => {
    expect(moduleCycles(edges).map((cycle) => cycle.join(" → "))).toEqual([]);
  });

  it("names a planted wrong-way import and a planted cycle", () => {
    const planted = [
      { from: "host/a.ts", to: "desktop/b.ts", specifier: "../desktop/b", line: 3 },
      { from: "desktop/b.ts", to: "desktop/c.ts", specifier: "./c", line: 1 },
      { from: "desktop/c.ts", to: "desktop/b.ts", specifier: "./b", line: 2 },
    ];
    expect(wrongWayImports(planted)).toEqual([
      'src/host/a.ts:3 imports "../desktop/b" (host may import native, styles)',
    ]);
    expect(moduleCycles(planted)).toEqual([["desktop/b.ts", "desktop/c.ts", "desktop/b.ts"]]);
  });
});
