// The shell's IPC relay. Runs in an isolated script world of the top frame only, which is the one
// place that can reach the native message handler. It forwards requests that the page dispatches
// on its own window (which a cross-origin frame cannot do) and hands the native answers back.
(() => {
    "use strict";
    const handler = window.webkit.messageHandlers.korvane;
    window.addEventListener("korvane-ipc-request", (event) => {
        const detail = event.detail;
        if (typeof detail !== "string") return;
        const newline = detail.indexOf("\n");
        if (newline <= 0) return;
        const id = detail.slice(0, newline);
        const answer = (text) => {
            window.dispatchEvent(new CustomEvent("korvane-ipc-response", { detail: id + "\n" + text }));
        };
        handler.postMessage(detail.slice(newline + 1)).then(
            (reply) => answer(String(reply)),
            (error) => answer("0" + JSON.stringify(String(error && error.message ? error.message : error))));
    });
})();
