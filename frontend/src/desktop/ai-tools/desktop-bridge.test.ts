// The AI-tool command wrappers: what each answers on success, on a missing command and on any other
// failure, and the console line of a failed read.
import { describe, expect, it, vi } from "vitest";
import { installFakePageApi } from "../../../test/fake-page-api";
import {
  aiHandoffDeviceName,
  aiHandoffLocalStatus,
  aiHandoffMachineId,
  installAiHooks,
  openAiToolLink,
  planAiHookInstall,
  probeAiApps,
  uninstallAiHooks,
} from "./desktop-bridge";

const reads: [string, () => Promise<unknown>, unknown][] = [
  ["ai_handoff_probe_apps", probeAiApps, { claudeApp: false, claudeCli: true, codex: false, workbuddy: false }],
  [
    "ai_handoff_local_status",
    aiHandoffLocalStatus,
    { deviceId: null, deviceName: null, hooks: { claude: true, codex: false, workbuddy: false } },
  ],
  [
    "ai_handoff_plan_install",
    () => planAiHookInstall(["codex", "claude"]),
    ["/h/.codex/hooks.json", "/h/.claude/settings.json"],
  ],
  ["ai_handoff_device_name", aiHandoffDeviceName, "Mac"],
  ["ai_handoff_machine_id", aiHandoffMachineId, null],
];

describe("reading wrappers", () => {
  it.each(reads)("%s answers the command's value", async (command, call, value) => {
    const api = installFakePageApi({ [command]: () => value });
    expect(await call()).toEqual(value);
    if (command === "ai_handoff_plan_install") expect(api.calls[0].args).toEqual({ hooks: ["codex", "claude"] });
  });

  it.each(reads)("%s: a missing command is silent, another failure a warning, both null", async (command, call) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    installFakePageApi({});
    expect(await call()).toBeNull();
    expect(warn).not.toHaveBeenCalled();
    installFakePageApi({ [command]: () => Promise.reject("当前系统暂不支持检测 AI 工具") });
    expect(await call()).toBeNull();
    expect(warn).toHaveBeenCalledWith(`[ai-handoff] ${command} 失败`, "当前系统暂不支持检测 AI 工具");
  });

  it("outside the desktop they answer null", async () => {
    expect(await probeAiApps()).toBeNull();
    expect(await aiHandoffDeviceName()).toBeNull();
  });
});

describe("acting wrappers", () => {
  const acts: [string, () => Promise<unknown>, unknown][] = [
    ["ai_handoff_open", () => openAiToolLink("codex://new?prompt=x"), { url: "codex://new?prompt=x" }],
    [
      "ai_handoff_install",
      () =>
        installAiHooks({
          hooks: ["claude"],
          deviceId: "d",
          deviceName: "n",
          deviceKey: "",
          apiBase: "https://planner.example",
        }),
      { hooks: ["claude"], deviceId: "d", deviceName: "n", deviceKey: "", apiBase: "https://planner.example" },
    ],
    [
      "ai_handoff_uninstall",
      () => uninstallAiHooks({ hooks: ["codex"], removeKey: true }),
      { hooks: ["codex"], removeKey: true },
    ],
  ];

  it.each(acts)("%s: ok, the refusal's text, null without the command or the desktop", async (command, call, args) => {
    expect(await call()).toBeNull();
    const api = installFakePageApi({ [command]: () => null });
    expect(await call()).toEqual({ ok: true });
    expect(api.calls[0].args).toEqual(args);
    installFakePageApi({ [command]: () => Promise.reject("只有 Korvane 自己的页面可以调用这个命令") });
    expect(await call()).toEqual({ ok: false, reason: "只有 Korvane 自己的页面可以调用这个命令" });
    installFakePageApi({ [command]: () => Promise.reject(new Error(`Command ${command} NOT FOUND`)) });
    expect(await call()).toBeNull();
  });
});
