// A small toaster: toast.error / toast.success from anywhere, shown by <Toaster /> (bottom right).
import { useSyncExternalStore } from "react";

export interface Toast {
  id: number;
  kind: "error" | "success" | "info";
  text: string;
}

let toasts: Toast[] = [];
let nextId = 1;
const listeners = new Set<() => void>();
const TOAST_MS = 5000;

function publish(next: Toast[]): void {
  toasts = next;
  for (const listener of [...listeners]) listener();
}

function show(kind: Toast["kind"], text: string): number {
  const id = nextId++;
  publish([...toasts, { id, kind, text }]);
  setTimeout(() => dismiss(id), TOAST_MS);
  return id;
}

export function dismiss(id: number): void {
  publish(toasts.filter((t) => t.id !== id));
}

export const toast = {
  error: (text: string) => show("error", text),
  success: (text: string) => show("success", text),
  info: (text: string) => show("info", text),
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
        </div>
      ))}
    </div>
  );
}
