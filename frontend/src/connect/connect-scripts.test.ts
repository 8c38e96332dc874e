// @vitest-environment node
// The manual connection scripts under /connect/, with a fake curl on PATH that answers the install-code
// exchange and serves the hook script: what they write into a home folder, and what they leave.
import { execFileSync, spawnSync } from "node:child_process";
import {
  chmodSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

const here = path.dirname(fileURLToPath(import.meta.url));
const hookSource = path.resolve(here, "../../../src/integrations/korvane-hook.sh");
const hasPython = (() => {
  try {
    execFileSync("python3", ["-c", "pass"]);
    return true;
  } catch {
    return false;
  }
})();

let root: string;
let home: string;
beforeEach(() => {
  root = mkdtempSync(path.join(tmpdir(), "korvane-connect-"));
  home = path.join(root, "home");
  mkdirSync(path.join(root, "bin"), { recursive: true });
  mkdirSync(home);
  // The fake curl: "-o FILE" gets the answer for the URL (the last argument); "-w" prints the status.
  writeFileSync(
    path.join(root, "bin", "curl"),
    `#!/bin/sh
out=; url=; for a in "$@"; do [ "$prev" = -o ] && out=$a; [ "$prev" = --data-binary ] && cp "\${a#@}" "$HOME/../request.json"; prev=$a; url=$a; done
case "$url" in
  */api/ai-handoff/install-code/exchange) printf '%s' "$EXCHANGE_ANSWER" > "$out"; printf '%s' "\${EXCHANGE_STATUS:-200}" ;;
  */connect/korvane-hook.sh) cp "$HOOK_SOURCE" "$out" ;;
  *) exit 6 ;;
esac
`,
  );
  chmodSync(path.join(root, "bin", "curl"), 0o755);
});
afterEach(() => rmSync(root, { recursive: true, force: true }));

function run(script: string, args: string[], env: Record<string, string> = {}): { status: number; stderr: string } {
  const result = spawnSync("/bin/sh", [path.join(here, script), ...args], {
    env: { PATH: `${path.join(root, "bin")}:/usr/bin:/bin`, HOME: home, HOOK_SOURCE: hookSource, ...env },
    encoding: "utf8",
  });
  return { status: result.status ?? -1, stderr: result.stderr };
}

const answer = JSON.stringify({ deviceId: "dev_1", deviceKey: "ak_live_ABC123", tools: ["claude", "codex"] });
const read = (rel: string) => readFileSync(path.join(home, rel), "utf8");
const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

/** Every entry under `dir` with its bytes (a folder as null), to see that nothing changed. */
function snapshot(dir: string): Record<string, string | null> {
  const entries: Record<string, string | null> = {};
  for (const name of readdirSync(dir, { recursive: true }) as string[]) {
    const full = path.join(dir, name);
    entries[name] = statSync(full).isDirectory() ? null : readFileSync(full, "utf8");
  }
  return entries;
}

// Each case starts several processes (sh, python3, the fake curl); the suite's time limit
// (test/limits.ts) leaves a loaded machine all the time it needs.
describe.skipIf(!hasPython)("connect scripts", () => {
  it("install.sh exchanges the code, writes the credentials, the hook and one entry per tool; uninstall.sh removes them", () => {
    mkdirSync(path.join(home, ".claude"));
    writeFileSync(path.join(home, ".claude/settings.json"), JSON.stringify({ theme: "dark", hooks: { Stop: [] } }));
    expect(
      run("install.sh", ["--code", "abc_DEF-123", "--site", "https://planner.example/", "--lang", "en"], {
        EXCHANGE_ANSWER: answer,
      }),
    ).toEqual({
      status: 0,
      stderr: "Korvane is connected.\n",
    });
    expect(JSON.parse(readFileSync(path.join(root, "request.json"), "utf8"))).toEqual({
      code: "abc_DEF-123",
      deviceName: expect.any(String),
    });
    const credentials = read(".korvane/credentials.json");
    expect(credentials).toMatch(
      /^\{\n {2}"apiBase": "https:\/\/planner.example",\n {2}"deviceId": "dev_1",\n {2}"deviceName": ".+",\n {2}"deviceKey": "ak_live_ABC123"\n\}\n$/,
    );
    expect(statSync(path.join(home, ".korvane/credentials.json")).mode & 0o777).toBe(0o600);
    expect(read(".korvane/hooks/korvane-hook.sh")).toBe(readFileSync(hookSource, "utf8"));
    expect(statSync(path.join(home, ".korvane/hooks/korvane-hook.sh")).mode & 0o777).toBe(0o755);
    const script = path.join(home, ".korvane/hooks/korvane-hook.sh");
    expect(JSON.parse(read(".claude/settings.json"))).toEqual({
      theme: "dark",
      hooks: {
        Stop: [],
        UserPromptSubmit: [{ hooks: [{ type: "command", command: `${script} claude`, timeout: 10, async: true }] }],
      },
    });
    expect(JSON.parse(read(".codex/hooks.json"))).toEqual({
      hooks: { UserPromptSubmit: [{ hooks: [{ type: "command", command: `${script} codex`, timeout: 10 }] }] },
    });
    expect(existsSync(path.join(home, ".workbuddy/settings.json"))).toBe(false);
    expect(
      readdirSync(path.join(home, ".claude")).filter((n) => n.startsWith("settings.json.korvane-backup-")),
    ).toHaveLength(1);

    // A second install for the same site offers the stored key and adds no second entry.
    run("install.sh", ["--code", "second1", "--site", "https://planner.example"], { EXCHANGE_ANSWER: answer });
    const request = JSON.parse(readFileSync(path.join(root, "request.json"), "utf8")) as { existingDeviceKey?: string };
    expect(request.existingDeviceKey).toBe("ak_live_ABC123");
    const settings = JSON.parse(read(".claude/settings.json")) as { hooks: { UserPromptSubmit: unknown[] } };
    expect(settings.hooks.UserPromptSubmit).toHaveLength(1);

    expect(run("uninstall.sh", [])).toEqual({ status: 0, stderr: "已断开 Korvane。\n" });
    expect(JSON.parse(read(".claude/settings.json"))).toEqual({ theme: "dark", hooks: { Stop: [] } });
    expect(JSON.parse(read(".codex/hooks.json"))).toEqual({});
    expect(existsSync(path.join(home, ".korvane/credentials.json"))).toBe(false);
  });

  it.each([
    [["--code", "abc", "--site", "https://planner.example"], "安装码无效"],
    [["--code", "abc def1", "--site", "https://planner.example"], "安装码无效"],
    [["--code", "abcdef", "--site", "http://planner.example"], "站点地址无效"],
    [["--code", "abcdef", "--site", "https://planner.example/?x=1"], "站点地址无效"],
  ])("install.sh %j refuses with its text", (args, text) => {
    expect(run("install.sh", args)).toEqual({ status: 1, stderr: `${text}\n` });
  });

  // Every file the installer will change is checked before it writes anything: one line says which
  // file is not as expected, and the home folder is left as it was (no credentials, no hook script, no
  // backup, no settings file touched).
  it.each([
    ["hooks that are a list", ".claude/settings.json", '{"hooks": []}', "配置里的 hooks 不是对象"],
    [
      "prompt hooks that are not a list",
      ".claude/settings.json",
      '{"hooks": {"UserPromptSubmit": {"hooks": []}}}',
      "配置里的 hooks.UserPromptSubmit 不是数组",
    ],
    ["broken JSON", ".claude/settings.json", '{"theme": "dark",', "不是合法的 JSON（"],
    ["a top level that is not an object", ".claude/settings.json", "[]", "顶层不是 JSON 对象"],
    ["the second tool's file broken", ".codex/hooks.json", "{hooks", "不是合法的 JSON（"],
    ["a settings path that is a folder", ".claude/settings.json", null, "不是普通文件"],
    ["a program folder that is a file", ".korvane", "", "不是文件夹"],
  ])("install.sh with %s says so in one line and writes nothing", (_name, rel, content, reason) => {
    const claude = JSON.stringify({ theme: "light" });
    mkdirSync(path.join(home, ".claude"));
    writeFileSync(path.join(home, ".claude/settings.json"), claude);
    const target = path.join(home, rel);
    mkdirSync(path.dirname(target), { recursive: true });
    rmSync(target, { recursive: true, force: true });
    if (content === null) mkdirSync(target);
    else writeFileSync(target, content);
    const before = snapshot(home);
    const result = run("install.sh", ["--code", "abcdef", "--site", "https://planner.example"], {
      EXCHANGE_ANSWER: answer,
    });
    expect(result.status).toBe(1);
    expect(result.stderr).toMatch(new RegExp(`^${escape(target)}：${escape(reason)}.*，未做任何修改\n$`));
    expect(snapshot(home)).toEqual(before);
  });

  it("install.sh says in English which file is not as expected", () => {
    mkdirSync(path.join(home, ".codex"));
    writeFileSync(path.join(home, ".codex/hooks.json"), '{"hooks": "none"}');
    const result = run("install.sh", ["--code", "abcdef", "--site", "https://planner.example", "--lang", "en"], {
      EXCHANGE_ANSWER: answer,
    });
    expect(result).toEqual({
      status: 1,
      stderr: `${path.join(home, ".codex/hooks.json")}: "hooks" is not an object; nothing was changed\n`,
    });
    expect(existsSync(path.join(home, ".korvane"))).toBe(false);
  });

  it.each([
    ["broken JSON", "{", "不是合法的 JSON（"],
    ["a top level that is not an object", '"text"', "顶层不是 JSON 对象"],
  ])("uninstall.sh with a settings file of %s says so in one line and changes nothing", (_name, content, reason) => {
    run("install.sh", ["--code", "abcdef", "--site", "https://planner.example"], { EXCHANGE_ANSWER: answer });
    // Claude's file broken after the install; Codex's still holds the entry.
    writeFileSync(path.join(home, ".claude/settings.json"), content);
    const before = snapshot(home);
    const result = run("uninstall.sh", []);
    expect(result.status).toBe(1);
    expect(result.stderr).toMatch(
      new RegExp(`^${escape(path.join(home, ".claude/settings.json"))}：${escape(reason)}.*，未做任何修改\n$`),
    );
    expect(snapshot(home)).toEqual(before);
  });

  it("uninstall.sh leaves a file whose hooks are of another shape alone and disconnects the others", () => {
    run("install.sh", ["--code", "abcdef", "--site", "https://planner.example"], { EXCHANGE_ANSWER: answer });
    writeFileSync(path.join(home, ".claude/settings.json"), '{"hooks": []}');
    expect(run("uninstall.sh", ["--lang", "en"])).toEqual({ status: 0, stderr: "Korvane is disconnected.\n" });
    expect(read(".claude/settings.json")).toBe('{"hooks": []}');
    expect(JSON.parse(read(".codex/hooks.json"))).toEqual({});
    expect(existsSync(path.join(home, ".korvane/credentials.json"))).toBe(false);
  });

  it.each([["not JSON"], ['{"deviceId": "dev_1", "deviceKey": "a.b"}']])(
    "an answer of the site that is not as expected (%s) is said in one line",
    (exchange) => {
      const result = run("install.sh", ["--code", "abcdef", "--site", "https://planner.example"], {
        EXCHANGE_ANSWER: exchange,
      });
      expect(result).toEqual({ status: 1, stderr: "站点的回答无效\n" });
      expect(existsSync(path.join(home, ".korvane"))).toBe(false);
    },
  );

  it("an answer whose tools are not a list connects every tool, as one without them", () => {
    const exchange = JSON.stringify({ deviceId: "d", deviceKey: "k", tools: 7 });
    expect(
      run("install.sh", ["--code", "abcdef", "--site", "https://planner.example"], { EXCHANGE_ANSWER: exchange }),
    ).toEqual({ status: 0, stderr: "已连接 Korvane。\n" });
    expect(existsSync(path.join(home, ".workbuddy/settings.json"))).toBe(true);
  });

  it("an exchange the site refuses writes nothing", () => {
    const result = run("install.sh", ["--code", "abcdef", "--site", "http://localhost:3000"], {
      EXCHANGE_ANSWER: "{}",
      EXCHANGE_STATUS: "410",
    });
    expect(result).toEqual({ status: 1, stderr: "安装码已失效或已使用（HTTP 410）\n" });
    expect(existsSync(path.join(home, ".korvane"))).toBe(false);
  });
});
