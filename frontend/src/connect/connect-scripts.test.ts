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
    expect(JSON.parse(readFileSync(path.join(root, "request.json"), "utf8")).existingDeviceKey).toBe("ak_live_ABC123");
    expect(JSON.parse(read(".claude/settings.json")).hooks.UserPromptSubmit).toHaveLength(1);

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

  it("an exchange the site refuses writes nothing", () => {
    const result = run("install.sh", ["--code", "abcdef", "--site", "http://localhost:3000"], {
      EXCHANGE_ANSWER: "{}",
      EXCHANGE_STATUS: "410",
    });
    expect(result).toEqual({ status: 1, stderr: "安装码已失效或已使用（HTTP 410）\n" });
    expect(existsSync(path.join(home, ".korvane"))).toBe(false);
  });
});
