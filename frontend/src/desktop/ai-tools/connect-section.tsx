// The settings dialog's AI-tools tab: this computer's connection (the stored device, and whether the
// account still knows it), each tool with its hook's state, the files a connection would change, and
// connecting or disconnecting the chosen tools. Where the tools cannot be detected (this platform) the
// user chooses them.
import { useCallback, useEffect, useState } from "react";
import { useMessages } from "../../host/i18n/i18n";
import { aiHandoffLocalStatus, type HookKindName, planAiHookInstall, probeAiApps } from "./desktop-bridge";
import { connectAiTools, disconnectAiTools, HOOK_KINDS } from "./connect-flow";
import { listHandoffDevices } from "./handoff-service";

type LocalStatus = NonNullable<Awaited<ReturnType<typeof aiHandoffLocalStatus>>>;
type Probe = NonNullable<Awaited<ReturnType<typeof probeAiApps>>>;

const TOOL_NAMES: Record<HookKindName, string> = { claude: "Claude", codex: "Codex", workbuddy: "WorkBuddy" };

function detected(probe: Probe, kind: HookKindName): boolean {
  return kind === "claude" ? probe.claudeApp || probe.claudeCli : probe[kind];
}

/** What the account says of the stored device: unknown until (or unless) the service answered. */
type AccountDevice = "unknown" | "known" | "gone";

type Outcome = { kind: "done" | "failed"; text: string } | null;

export function AiToolsConnection() {
  const text = useMessages().aiTools;
  const [status, setStatus] = useState<LocalStatus | null>(null);
  const [accountDevice, setAccountDevice] = useState<AccountDevice>("unknown");
  const [probe, setProbe] = useState<Probe | null | undefined>(undefined);
  const [selected, setSelected] = useState<HookKindName[]>([]);
  const [plan, setPlan] = useState<string[] | null>(null);
  const [busy, setBusy] = useState<"connect" | "disconnect" | null>(null);
  const [outcome, setOutcome] = useState<Outcome>(null);

  const refresh = useCallback(async (live: () => boolean) => {
    const [local, devices] = await Promise.all([aiHandoffLocalStatus(), listHandoffDevices().catch(() => null)]);
    if (!live()) return;
    setStatus(local);
    const stored = local?.deviceId ?? null;
    setAccountDevice(
      stored === null || devices === null ? "unknown" : devices.some((d) => d.id === stored) ? "known" : "gone",
    );
  }, []);

  useEffect(() => {
    let live = true;
    void refresh(() => live);
    void probeAiApps().then((found) => live && setProbe(found));
    return () => {
      live = false;
    };
  }, [refresh]);

  useEffect(() => {
    let live = true;
    setPlan(null);
    if (selected.length > 0) void planAiHookInstall(selected).then((paths) => live && setPlan(paths));
    return () => {
      live = false;
    };
  }, [selected]);

  const toggle = (kind: HookKindName) =>
    setSelected((current) => HOOK_KINDS.filter((k) => (k === kind ? !current.includes(k) : current.includes(k))));

  const hooks = status?.hooks ?? { claude: false, codex: false, workbuddy: false };
  const act = async (action: "connect" | "disconnect") => {
    setBusy(action);
    setOutcome(null);
    const result = action === "connect" ? await connectAiTools(selected) : await disconnectAiTools(selected, hooks);
    await refresh(() => true);
    setBusy(null);
    if (result.ok) setOutcome({ kind: "done", text: action === "connect" ? text.connectDone : text.disconnectDone });
    else
      setOutcome({
        kind: "failed",
        text: (action === "connect" ? text.connectFailed : text.disconnectFailed).replace("{reason}", result.reason),
      });
  };

  const device =
    status?.deviceId == null
      ? text.deviceNone
      : accountDevice === "gone"
        ? text.deviceGone
        : text.deviceConnected.replace("{name}", status.deviceName ?? status.deviceId);
  return (
    <section className="ai-tools" aria-label={text.title}>
      <p className="hint">{text.description}</p>
      <p className="ai-tools-device">{status === null ? text.reading : device}</p>
      {probe === null && <p className="hint">{text.detectionUnavailable}</p>}
      <ul className="ai-tools-list">
        {HOOK_KINDS.map((kind) => (
          <li key={kind} data-tool={kind}>
            <label>
              <input
                type="checkbox"
                checked={selected.includes(kind)}
                disabled={busy !== null}
                onChange={() => toggle(kind)}
              />
              {TOOL_NAMES[kind]}
            </label>
            <span className={hooks[kind] ? "ai-tool-state connected" : "ai-tool-state"}>
              {hooks[kind] ? text.connected : text.notConnected}
              {probe && !detected(probe, kind) ? ` · ${text.notDetected}` : ""}
            </span>
          </li>
        ))}
      </ul>
      {plan !== null && plan.length > 0 && (
        <div className="ai-tools-plan">
          <p>{text.planTitle}</p>
          <ul>
            {plan.map((path) => (
              <li key={path}>
                <code>{path}</code>
              </li>
            ))}
          </ul>
        </div>
      )}
      <div className="ai-tools-actions">
        <button
          type="button"
          className="button primary"
          disabled={selected.length === 0 || busy !== null}
          onClick={() => void act("connect")}
        >
          {busy === "connect" ? text.connecting : text.connect}
        </button>
        <button
          type="button"
          className="button"
          disabled={!selected.some((kind) => hooks[kind]) || busy !== null}
          onClick={() => void act("disconnect")}
        >
          {busy === "disconnect" ? text.disconnecting : text.disconnect}
        </button>
      </div>
      {outcome && (
        <p role={outcome.kind === "failed" ? "alert" : "status"} className={`ai-tools-outcome ${outcome.kind}`}>
          {outcome.text}
        </p>
      )}
    </section>
  );
}
