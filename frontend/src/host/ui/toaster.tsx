// A small toaster: toast.error / toast.success from anywhere, shown by <Toaster /> (bottom right). A
// failure toast carries its reason in words as a second line (`failureReason`).
import { useSyncExternalStore } from "react";

export { failureReason } from "./failure-reason";

export interface Toast {
  id: number;
  kind: "error" | "success" | "info";
  text: string;
  /** A second line: for a failure, why it failed. */
  detail: string | null;
}

let toasts: Toast[] = [];
let nextId = 1;
const listeners = new Set<() => void>();
const TOAST_MS = 5000;

function publish(next: Toast[]): void {
  toasts = next;
  for (const listener of [...listeners]) listener();
}

function show(kind: Toast["kind"], text: string, detail: string | null = null): number {
  const id = nextId++;
  publish([...toasts, { id, kind, text, detail: detail || null }]);
  setTimeout(() => dismiss(id), TOAST_MS);
  return id;
}

export function dismiss(id: number): void {
  publish(toasts.filter((t) => t.id !== id));
}

export const toast = {
  error: (text: string, detail?: string | null) => show("error", text, detail),
  success: (text: string, detail?: string | null) => show("success", text, detail),
  info: (text: string, detail?: string | null) => show("info", text, detail),
};

export function currentToasts(): Toast[] {
  return toasts;
}

export function subscribeToasts(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function Toaster() {
  const shown = useSyncExternalStore(subscribeToasts, currentToasts, currentToasts);
  return (
    <div className="toaster" aria-live="polite">
      {shown.map((t) => (
        <div key={t.id} className={`toast toast-${t.kind}`} role={t.kind === "error" ? "alert" : "status"}>
          {t.text}
          {t.detail && <span className="toast-detail">{t.detail}</span>}
        </div>
      ))}
    </div>
  );
}
