// The settings dialog's AI-tools tab against a fake page API: the native hook commands and the
// service's device procedures (through the desktop fetch and the HTTP bridge). Which key an install
// gets (the stored connection's or a new device's), what it shows, and disconnecting.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { type FakePageApi, installFakePageApi, settle } from "../../../test/fake-page-api";
import { reactRootPerTest } from "../../../test/react-root";
import { setLocale } from "../../host/i18n/i18n";
import { commandInvocation } from "../../native/ipc";
import { installDesktopRuntime, uninstallDesktopRuntimeForTesting } from "../runtime/runtime";
import { AiToolsConnection } from "./connect-section";

const API_ORIGIN = "https://api.korvane.test";
type Hooks = { claude: boolean; codex: boolean; workbuddy: boolean };

interface Service {
  devices: { id: string; name: string }[];
  issued: number;
  /** Set: every bridged request fails with this native error. */
  down?: string;
}

let service: Service;
let local: { deviceId: string | null; deviceName: string | null; hooks: Hooks };
let api: FakePageApi;

function bytes(text: string): number[] {
  return [...new TextEncoder().encode(text)];
}

/** The service's answer to one bridged request: the two device procedures, 503 for the rest. */
function answer(request: { path: string; body: number[] | null }) {
  if (service.down) return Promise.reject(service.down);
  const match = /^\/api\/trpc\/([^?]+)\?batch=1$/.exec(request.path);
  if (!match) return { status: 503, headers: [], body: [] };
  const input = JSON.parse(new TextDecoder().decode(new Uint8Array(request.body ?? []))) as Record<
    string,
    { json: { deviceName?: string } }
  >;
  const envelopes = match[1].split(",").map((procedure, i) => {
    if (procedure === "aiHandoff.devices") return { result: { data: { json: { devices: service.devices } } } };
    if (procedure === "aiHandoff.createDevice") {
      service.issued += 1;
      const device = { id: `dev_${service.issued}`, name: input[String(i)].json.deviceName ?? "" };
      service.devices.push(device);
      return { result: { data: { json: { deviceId: device.id, deviceKey: `key_${service.issued}` } } } };
    }
    return { error: { json: { message: `no procedure ${procedure}`, data: { code: "NOT_FOUND" } } } };
  });
  return { status: 200, headers: [["content-type", "application/json"]], body: bytes(JSON.stringify(envelopes)) };
}

beforeEach(async () => {
  setLocale("zh-CN", false);
  window.history.replaceState(null, "", "korvane://localhost/today");
  service = { devices: [{ id: "dev_other", name: "Laptop" }], issued: 0 };
  local = { deviceId: null, deviceName: null, hooks: { claude: false, codex: false, workbuddy: false } };
  api = installFakePageApi({
    desktop_get_app_offline: () => ({ enabled: false, available: false }),
    desktop_http_request: (args) => answer((args as { request: { path: string; body: number[] | null } }).request),
    ai_handoff_local_status: () => local,
    ai_handoff_probe_apps: () => Promise.reject("当前系统暂不支持检测 AI 工具"),
    ai_handoff_device_name: () => "workstation",
    ai_handoff_plan_install: (args) => [
      ...(args as { hooks: string[] }).hooks.map((kind) => `/home/u/.${kind}/settings.json`),
      "/home/u/.korvane/credentials.json",
    ],
    ai_handoff_install: (args) => {
      const { hooks, deviceId, deviceName } = args as { hooks: (keyof Hooks)[]; deviceId: string; deviceName: string };
      for (const kind of hooks) local.hooks[kind] = true;
      local = { ...local, deviceId, deviceName };
      return null;
    },
    ai_handoff_uninstall: (args) => {
      const { hooks, removeKey } = args as { hooks: (keyof Hooks)[]; removeKey: boolean };
      for (const kind of hooks) local.hooks[kind] = false;
      if (removeKey) local = { ...local, deviceId: null, deviceName: null };
      return null;
    },
  });
  installDesktopRuntime({ ownerId: "user-1", generation: 1, apiOrigin: API_ORIGIN }, commandInvocation()!);
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  uninstallDesktopRuntimeForTesting();
});
const rendered = reactRootPerTest();

async function open() {
  await act(async () => rendered.root.render(<AiToolsConnection />));
  await act(() => settle());
}

const calls = (command: string) => api.calls.filter((c) => c.command === command).map((c) => c.args);
const button = (label: string) =>
  [...rendered.container.querySelectorAll("button")].find((b) => b.textContent === label)!;
async function choose(...kinds: string[]) {
  for (const kind of kinds)
    await act(async () => rendered.container.querySelector<HTMLInputElement>(`[data-tool="${kind}"] input`)!.click());
  await act(() => settle());
}
async function press(label: string) {
  await act(async () => button(label).click());
  await act(() => settle(10));
}
const outcome = () => rendered.container.querySelector(".ai-tools-outcome")?.textContent;

describe("the AI-tools tab", () => {
  it("offers the tools to choose where they cannot be detected, and shows the files a connection changes", async () => {
    await open();
    expect(rendered.container.textContent).toContain("这台电脑还没有连接。");
    expect(rendered.container.textContent).toContain("无法自动检测这台电脑上的 AI 工具，请选择要连接的工具。");
    expect(button("连接").disabled).toBe(true);
    expect(button("断开").disabled).toBe(true);
    await choose("codex", "claude");
    // In the tools' own order, whatever the order of the clicks.
    expect(calls("ai_handoff_plan_install").at(-1)).toEqual({ hooks: ["claude", "codex"] });
    expect([...rendered.container.querySelectorAll(".ai-tools-plan code")].map((c) => c.textContent)).toEqual([
      "/home/u/.claude/settings.json",
      "/home/u/.codex/settings.json",
      "/home/u/.korvane/credentials.json",
    ]);
    expect(button("连接").disabled).toBe(false);
  });

  it("connects a computer without a stored device with the key the service issues", async () => {
    await open();
    await choose("claude");
    await press("连接");
    expect(calls("ai_handoff_install")).toEqual([
      { hooks: ["claude"], deviceId: "dev_1", deviceName: "workstation", deviceKey: "key_1", apiBase: API_ORIGIN },
    ]);
    expect(outcome()).toBe("已连接。");
    expect(rendered.container.querySelector('[data-tool="claude"] .ai-tool-state')!.textContent).toBe("已连接");
    expect(rendered.container.textContent).toContain("这台电脑已作为「workstation」连接。");
  });

  it("re-uses the stored connection (an empty key) while the account still has this computer's device", async () => {
    local = { deviceId: "dev_other", deviceName: "Laptop", hooks: { claude: true, codex: false, workbuddy: false } };
    await open();
    expect(rendered.container.textContent).toContain("这台电脑已作为「Laptop」连接。");
    await choose("codex");
    await press("连接");
    expect(calls("ai_handoff_install")).toEqual([
      { hooks: ["codex"], deviceId: "dev_other", deviceName: "workstation", deviceKey: "", apiBase: API_ORIGIN },
    ]);
    expect(service.issued).toBe(0);
    expect(outcome()).toBe("已连接。");
  });

  it.each([
    ["a stored device the account no longer has", "dev_gone", null],
    ["a stored connection the native side cannot re-use", "dev_other", "本机没有可用的 Korvane 连接，请重新连接"],
  ])("%s gets a new device from the service", async (_name, stored, refusal) => {
    local = { deviceId: stored, deviceName: "Old", hooks: { claude: false, codex: false, workbuddy: false } };
    if (refusal)
      api.handle("ai_handoff_install", (args) =>
        (args as { deviceKey: string }).deviceKey === "" ? Promise.reject(refusal) : null,
      );
    await open();
    if (!refusal)
      expect(rendered.container.textContent).toContain("这台电脑保存的连接已不在你的账号里，连接时会重新登记。");
    await choose("workbuddy");
    await press("连接");
    expect(calls("ai_handoff_install").at(-1)).toEqual({
      hooks: ["workbuddy"],
      deviceId: "dev_1",
      deviceName: "workstation",
      deviceKey: "key_1",
      apiBase: API_ORIGIN,
    });
    expect(outcome()).toBe("已连接。");
  });

  it("says why a connection failed: the service out of reach, or the native install's refusal", async () => {
    await open();
    await choose("claude");
    service.down = "DESKTOP_NETWORK_FAILED";
    await press("连接");
    expect(calls("ai_handoff_install")).toEqual([]);
    expect(outcome()).toBe("连接失败：无法连接到服务器");
    expect(rendered.container.querySelector('[role="alert"]')).not.toBeNull();

    service.down = undefined;
    const refusal = "/home/u/.claude/settings.json：配置里的 hooks 不是对象，未做任何修改";
    api.handle("ai_handoff_install", () => Promise.reject(refusal));
    await press("连接");
    expect(outcome()).toBe(`连接失败：${refusal}`);
  });

  // Where the install fails: before it writes anything, or after it stored the credentials (a
  // settings file's write failed: the native install rolls the settings files back, and the hook
  // script and the credentials it wrote stay); the keys the three tries installed with, and the
  // devices they leave on the account. A device is only ever issued and listed here, never removed.
  it.each<[string, boolean, string[], number]>([
    ["before it writes anything", false, ["key_1", "key_2", "key_3"], 3],
    ["after it stored the credentials", true, ["key_1", "", ""], 1],
  ])(
    "three connections whose install fails %s issue a device only while none is stored",
    async (_name, stored, keys, left) => {
      const refusal = "/home/u/.claude/settings.json：配置里的 hooks 不是对象，未做任何修改";
      api.handle("ai_handoff_install", (args) => {
        const { deviceId, deviceName } = args as { deviceId: string; deviceName: string };
        if (stored) local = { ...local, deviceId, deviceName };
        return Promise.reject(refusal);
      });
      await open();
      await choose("claude");
      for (let i = 0; i < 3; i++) await press("连接");
      expect(outcome()).toBe(`连接失败：${refusal}`);
      expect(calls("ai_handoff_install").map((args) => (args as { deviceKey: string }).deviceKey)).toEqual(keys);
      expect(service.devices.filter((device) => device.id !== "dev_other")).toHaveLength(left);
      const procedures = calls("desktop_http_request").map(
        (args) => /^\/api\/trpc\/([^?]+)/.exec((args as { request: { path: string } }).request.path)?.[1],
      );
      expect(new Set(procedures)).toEqual(new Set(["aiHandoff.devices", "aiHandoff.createDevice"]));
    },
  );

  it("names the computer Mac when it does not tell its own name", async () => {
    api.handle("ai_handoff_device_name", () => Promise.reject("boom"));
    await open();
    await choose("claude");
    await press("连接");
    expect(calls("ai_handoff_install")[0]).toMatchObject({ deviceName: "Mac" });
  });

  it.each([
    ["the only connected tools: the key goes too", ["claude", "codex"], true],
    ["one of two connected tools: the key stays for the other", ["claude"], false],
  ])("disconnecting %s", async (_name, kinds, removeKey) => {
    local = { deviceId: "dev_other", deviceName: "Laptop", hooks: { claude: true, codex: true, workbuddy: false } };
    await open();
    await choose(...kinds);
    await press("断开");
    expect(calls("ai_handoff_uninstall")).toEqual([{ hooks: kinds, removeKey }]);
    expect(outcome()).toBe("已断开。");
    for (const kind of kinds)
      expect(rendered.container.querySelector(`[data-tool="${kind}"] .ai-tool-state`)!.textContent).toBe("未连接");
  });
});
