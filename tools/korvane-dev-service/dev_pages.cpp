// The dev service's remote pages. Each page calls a few of the shell's commands through
// window.__KORVANE__, shows every answer (or error) on the page and posts them to /report. The
// sign-in page of the login window also signs in against the dev service itself.
#include "dev_migration.h"
#include "dev_service.h"

namespace korvane::devservice {
namespace {

// Shared page script: run(page, calls) invokes each [command, args] pair in order and reports.
constexpr const char* kPageScript = R"JS(
async function korvaneDevRun(page, calls, extra) {
  const out = document.getElementById("answers");
  const results = {};
  const api = window.__KORVANE__;
  for (const [cmd, args] of calls) {
    let entry;
    if (!api) {
      entry = { ok: false, error: "window.__KORVANE__ is missing" };
    } else {
      try { entry = { ok: true, value: await api.invoke(cmd, args) }; }
      catch (e) { entry = { ok: false, error: e }; }
    }
    results[cmd] = entry;
    const li = document.createElement("li");
    li.textContent = cmd + ": " + JSON.stringify(entry);
    out.appendChild(li);
  }
  const report = Object.assign({ page, desktop: !!api, results }, extra ? await extra() : {});
  await fetch("/report", { method: "POST", headers: { "Content-Type": "application/json" },
                           body: JSON.stringify(report) });
  document.getElementById("status").textContent = "reported";
}
)JS";

// The main page's side of a notification click: on the event it reads the click, reports it and
// acknowledges it, as the planner's own page does.
constexpr const char* kNotificationClickScript = R"JS(
async function korvaneListenForNotificationClicks() {
  const api = window.__KORVANE__;
  if (!api) return;
  await api.event.listen("korvane:notification-click", async () => {
    let ready;
    try { ready = { ok: true, value: await api.invoke("desktop_notification_ready", {}) }; }
    catch (e) { ready = { ok: false, error: e }; }
    await fetch("/report", { method: "POST", headers: { "Content-Type": "application/json" },
                             body: JSON.stringify({ page: "notification-click", ready }) });
    if (ready.ok && ready.value) {
      await api.invoke("desktop_notification_acknowledge", { token: ready.value.token });
    }
  });
}
)JS";

// The main page's side of "设置…" in the tray menu: the tab arrives as `menu:open-settings`, or, when
// it was chosen before the page listened, as the answer of `desktop_settings_ready`. The page shows
// the tab it received and reports it, as the planner's page would open its settings there.
constexpr const char* kOpenSettingsScript = R"JS(
async function korvaneListenForSettings() {
  const api = window.__KORVANE__;
  if (!api) return;
  const received = async (tab, via) => {
    document.getElementById("settings").textContent = "已收到“设置”：" + tab;
    await fetch("/report", { method: "POST", headers: { "Content-Type": "application/json" },
                             body: JSON.stringify({ page: "open-settings", tab, via }) });
  };
  await api.event.listen("menu:open-settings", (event) => received(event.payload && event.payload.tab, "event"));
  const pending = await api.invoke("desktop_settings_ready", {});
  if (pending) await received(pending.tab, "ready");
}
)JS";

// What the front end's update manager does at start: asks for a newer version and, when one is
// offered, downloads and installs it (progress on a channel) and restarts into it. Each step is
// reported to /update-report. The install's answer and its channel's messages travel separately, so
// the report waits (bounded) for the "Finished" message that the answer may overtake.
constexpr const char* kUpdateManagerScript = R"JS(
async function korvaneRunUpdateManager() {
  const api = window.__KORVANE__;
  if (!api) return;
  const report = (body) => fetch("/update-report", {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  let offer;
  try { offer = await api.invoke("plugin:updater|check", {}); }
  catch (e) { await report({ page: "update-check", ok: false, error: e }); return; }
  await report({ page: "update-check", ok: true, value: offer });
  if (offer === null) return;

  const events = [];
  let finished;
  const finishedSeen = new Promise((resolve) => { finished = resolve; });
  const channel = new api.Channel();
  channel.onmessage = (message) => {
    events.push(message);
    if (message && message.event === "Finished") finished();
  };
  let installed;
  try {
    await api.invoke("plugin:updater|download_and_install", { rid: offer.rid, onEvent: channel });
    await Promise.race([finishedSeen, new Promise((resolve) => setTimeout(resolve, 10000))]);
    installed = { ok: true };
  } catch (e) {
    installed = { ok: false, error: e };
  }
  await report(Object.assign({ page: "update-installed", events }, installed));
  // The restart's promise never settles (the page goes with the process); a refusal is reported.
  if (installed.ok) {
    api.invoke("plugin:process|restart")
      .catch((e) => report({ page: "update-restart", ok: false, error: e }));
  }
}
)JS";

// A frame of an opaque (foreign) origin tries every way a page could reach the native side and
// tells its parent what happened. None of them may produce an answer.
constexpr const char* kForeignFrame = R"HTML(<script>
(async () => {
  const tried = {};
  tried.ownApi = typeof window.__KORVANE__;
  try { await parent.__KORVANE__.invoke("desktop_set_tray_visible", { visible: false }); tried.parentApi = "answered"; }
  catch (e) { tried.parentApi = String(e && e.name || e); }
  try {
    parent.dispatchEvent(new CustomEvent("korvane-ipc-request", { detail: "1\n{\"cmd\":\"desktop_set_tray_visible\",\"kind\":\"json\",\"payload\":{\"visible\":false}}" }));
    tried.parentEvent = "dispatched";
  } catch (e) { tried.parentEvent = String(e && e.name || e); }
  try {
    window.webkit.messageHandlers.korvane.postMessage("{}");
    tried.handler = "posted";
  } catch (e) { tried.handler = String(e && e.name || e); }
  parent.postMessage({ korvaneForeignFrame: tried }, "*");
})();
</script>)HTML";

std::string escape_attribute(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"')
            out += "&quot;";
        else if (c == '&')
            out += "&amp;";
        else
            out += c;
    }
    return out;
}

// A JS string literal that is safe inside a <script> element: "</" would end the element early.
std::string script_literal(const std::string& text) {
    std::string json = Json(text).dump();
    std::string out;
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] == '<' && i + 1 < json.size() && json[i + 1] == '/')
            out += "<\\";
        else
            out += json[i];
    }
    return out;
}

std::string page(const std::string& title, const std::string& body_script,
                 const std::string& body_html = {}) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title +
           "</title><style>body{font-family:sans-serif;margin:2em}li{font-family:monospace;margin:.3em 0}"
           "label{display:block;margin:.5em 0}</style></head><body><h1>" +
           title + "</h1>" + body_html + "<p id=\"status\">running</p><ul id=\"answers\"></ul><script>" +
           kPageScript + "</script><script>" + body_script + "</script></body></html>";
}

constexpr const char* kSignInForm = R"HTML(<form id="sign-in">
<label>User name <input id="name" autocomplete="username" required></label>
<label>Password (any) <input id="password" type="password" autocomplete="current-password"></label>
<button type="submit">Sign in</button>
</form>)HTML";

// The login window's page: asks for the login context, signs in against the dev service with fetch()
// (the login window may not navigate anywhere but this page), then asks the native side to confirm the
// session and reports all three answers. `korvaneAutoSignIn` (a name or null) skips the form.
constexpr const char* kSignInScript = R"JS(
(async () => {
  const api = window.__KORVANE__;
  const out = document.getElementById("answers");
  const status = document.getElementById("status");
  const results = {};
  const show = (name, entry) => {
    results[name] = entry;
    const li = document.createElement("li");
    li.textContent = name + ": " + JSON.stringify(entry);
    out.appendChild(li);
  };
  const call = async (cmd) => {
    if (!api) return { ok: false, error: "window.__KORVANE__ is missing" };
    try { return { ok: true, value: await api.invoke(cmd, {}) }; }
    catch (e) { return { ok: false, error: e }; }
  };
  show("desktop_login_context", await call("desktop_login_context"));

  let busy = false;
  async function signIn(name, password) {
    if (busy) return;
    busy = true;
    status.textContent = "signing in";
    let entry;
    try {
      const answer = await fetch("/desktop-login/sign-in", {
        method: "POST", credentials: "same-origin", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ name, password }) });
      const body = await answer.json().catch(() => null);
      entry = answer.ok ? { ok: true, value: body }
                        : { ok: false, error: (body && body.error) || ("HTTP " + answer.status) };
    } catch (e) {
      entry = { ok: false, error: String(e) };
    }
    show("sign_in", entry);
    if (entry.ok) show("desktop_login_confirm", await call("desktop_login_confirm"));
    const report = { page: "desktop-login", desktop: !!api, auto: korvaneAutoSignIn !== null, results };
    await fetch("/report", { method: "POST", headers: { "Content-Type": "application/json" },
                             body: JSON.stringify(report) });
    status.textContent = "reported";
    busy = false;
  }

  const name = document.getElementById("name");
  const password = document.getElementById("password");
  document.getElementById("sign-in").addEventListener("submit", (e) => {
    e.preventDefault();
    signIn(name.value, password.value);
  });
  if (korvaneAutoSignIn !== null) {
    name.value = korvaneAutoSignIn;
    signIn(korvaneAutoSignIn, "auto");
  } else {
    status.textContent = "waiting for sign-in";
  }
})();
)JS";

}  // namespace

std::string dev_page(const std::string& path, const std::optional<std::string>& auto_sign_in) {
    if (path == "/today") {
        // The foreign frame's verdict is waited for (bounded) before reporting.
        const std::string frame =
            "<iframe sandbox=\"allow-scripts\" style=\"width:1px;height:1px;border:0\" srcdoc=\"" +
            escape_attribute(kForeignFrame) + "\"></iframe>";
        return page(
            "Today",
            kNotificationClickScript + std::string(kOpenSettingsScript) + std::string(kUpdateManagerScript) +
                std::string("document.body.insertAdjacentHTML('beforeend', ") + script_literal(frame) +
                ");\n"
                "const frameVerdict = new Promise((resolve) => {\n"
                "  window.addEventListener('message', (e) => { if (e.data && "
                "e.data.korvaneForeignFrame) resolve(e.data.korvaneForeignFrame); });\n"
                "  setTimeout(() => resolve({ timedOut: true }), 10000);\n"
                "});\n"
                "korvaneListenForSettings().catch(() => {});\n"
                "korvaneListenForNotificationClicks().catch(() => {}).then(() => korvaneDevRun('today', [\n"
                "  ['desktop_get_preferences', {}],\n"
                "  ['desktop_get_environment', {}],\n"
                "  ['get_quick_add_shortcut', {}],\n"
                "  ['get_tray_shortcut', {}],\n"
                "  ['desktop_send_notification', { id: 'dev-today', title: 'Korvane', "
                "body: '今天 · 本机开发服务', thingId: 'dev-thing-1' }],\n"
                "], async () => ({ foreignFrame: await frameVerdict })))\n"
                "  .then(() => korvaneRunUpdateManager()).catch(() => {});\n",
            // A line in Chinese, as the service's own pages are: the demo's screenshot shows
            // whether the machine has a font for it.
            "<p lang=\"zh-CN\">今天 · 本机开发服务</p><p id=\"settings\" lang=\"zh-CN\"></p>");
    }
    if (path == "/desktop/quick-add") {
        return page("Quick add", "korvaneDevRun('quick-add', [['get_quick_add_session', {}]]);\n");
    }
    if (path == "/desktop/tray") {
        return page("Tray", "korvaneDevRun('tray', [['desktop_get_preferences', {}]]);\n");
    }
    if (path == "/desktop-login") {
        const std::string automatic = auto_sign_in ? script_literal(*auto_sign_in) : "null";
        return page("Sign in", "const korvaneAutoSignIn = " + automatic + ";\n" + kSignInScript, kSignInForm);
    }
    if (path == "/desktop-migration") return migration_source_page();
    return {};
}

}  // namespace korvane::devservice
