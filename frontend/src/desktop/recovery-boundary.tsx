// The error boundary around each window's root and each lazily loaded page: a render error or a page
// whose code failed to load shows a small recovery view ("出错了" and a reload button) in its place,
// never an empty window. The reload first saves the local things' queued writes, so what the user
// typed survives it.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { useMessages } from "../host/i18n/i18n";
import { appendLocalLog } from "../host/local-log";
import { flushLocalWrites } from "./local-writes";

/** Saves what is queued (a failure is logged: the reload must still happen), then reloads the page. */
export async function reloadAfterSaving(): Promise<void> {
  try {
    await flushLocalWrites();
  } catch (error) {
    console.warn("[recovery] saving before the reload failed", error);
  }
  window.location.reload();
}

export function RecoveryView({ scope }: { scope: "window" | "page" }) {
  const text = useMessages().recovery;
  return (
    <div role="alert" className={`recovery-view recovery-${scope}`}>
      <h2>{text.title}</h2>
      <p>{text.description}</p>
      <button type="button" className="button primary" onClick={() => void reloadAfterSaving()} autoFocus>
        {text.reload}
      </button>
    </div>
  );
}

interface RecoveryBoundaryProps {
  scope: "window" | "page";
  children: ReactNode;
}

export class RecoveryBoundary extends Component<RecoveryBoundaryProps, { failed: boolean }> {
  override state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error(`[recovery] the ${this.props.scope} failed to render`, error, info.componentStack);
    appendLocalLog("recovery.render-failed", {
      scope: this.props.scope,
      message: error instanceof Error ? error.message : String(error),
    });
  }

  override render(): ReactNode {
    return this.state.failed ? <RecoveryView scope={this.props.scope} /> : this.props.children;
  }
}
