// The pages served on the application's own schemes. Kept here as text so that the pages need
// nothing at run time: no file, no network, no external script, style sheet, font or image.
#include "shell/scheme_pages.h"
#include "shell/web_process_ended_page.h"

#include "base/json_text.h"
#include "desktop/service_environment.h"

namespace korvane::shell {

namespace {

// The document head of the start page, the load-error page and the page of a web process that ended:
// the same look as the planner's pages.
constexpr std::string_view kPageHead = R"html(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width">
<meta name="color-scheme" content="light dark">
<title>Korvane Desktop</title>
<style>
:root {
  color-scheme: light dark;
  --background: #ffffff;
  --text: #171717;
  --soft: rgba(23, 23, 23, 0.5);
  --faint: rgba(23, 23, 23, 0.35);
  --mid: rgba(23, 23, 23, 0.55);
  --line: rgba(23, 23, 23, 0.1);
  --brand: #ff4500;
}
@media (prefers-color-scheme: dark) {
  :root {
    --background: #171717;
    --text: #ededed;
    --soft: rgba(237, 237, 237, 0.5);
    --faint: rgba(237, 237, 237, 0.35);
    --mid: rgba(237, 237, 237, 0.55);
    --line: rgba(237, 237, 237, 0.12);
  }
}
html, body { margin: 0; height: 100%; }
body {
  min-height: 100vh;
  display: flex;
  align-items: center;
  justify-content: center;
  background: var(--background);
  color: var(--text);
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "PingFang SC", "Hiragino Sans GB",
    "Microsoft YaHei", sans-serif;
}
.loading { display: flex; flex-direction: column; align-items: center; gap: 16px; }
.loading[hidden] { display: none; }
.logo { width: 64px; height: 64px; color: var(--brand); }
.name { font-size: 16px; color: var(--soft); }
.tagline { margin-top: -12px; font-size: 12px; color: var(--faint); }
.dots { display: flex; gap: 6px; }
.dot {
  width: 6px;
  height: 6px;
  border-radius: 50%;
  background: var(--faint);
  animation: pulse 1.5s ease-in-out infinite;
}
.dot:nth-child(1) { animation-delay: -0.2s; }
.dot:nth-child(2) { animation-delay: -0.1s; background: var(--mid); }
@keyframes pulse {
  0%, 100% { opacity: 0.4; }
  50% { opacity: 1; }
}
.card {
  box-sizing: border-box;
  width: min(520px, 90vw);
  padding: 28px;
  border-radius: 20px;
  border: 1px solid var(--line);
}
.card h1 { margin: 0 0 12px; font-size: 20px; }
.card p { margin: 0 0 12px; line-height: 1.6; }
.card .status { color: var(--brand); }
.card button {
  margin: 4px 0 16px;
  padding: 8px 20px;
  border: 0;
  border-radius: 10px;
  background: var(--brand);
  color: #ffffff;
  font: inherit;
  cursor: pointer;
}
.card .hint { font-size: 12px; color: var(--soft); word-break: break-all; margin: 0; }
</style>
</head>
<body>
)html";

// The start page's body up to the fallback start URL, which is the production origin of this build.
constexpr std::string_view kStartPageBody = R"html(<main id="root">
<div class="loading" id="loading">
<svg class="logo" viewBox="0 0 240 228" aria-hidden="true"><path fill="currentColor" fill-rule="evenodd" d="M10 114a110 110 0 1 0 220 0a110 110 0 1 0-220 0ZM70 118l16-16 24 24 46-50 16 16-62 66Z"/></svg>
<div class="name">Korvane</div>
<div class="tagline">你的AI行动助手</div>
<div class="dots"><span class="dot"></span><span class="dot"></span><span class="dot"></span></div>
</div>
</main>
<script>
(function () {
  "use strict";
  var target = window.__KORVANE_START_URL__ || )html";

constexpr std::string_view kStartPageTail = R"html(;
  var root = document.getElementById("root");
  var loading = document.getElementById("loading");

  function clearErrors() {
    var cards = root.querySelectorAll(".card");
    for (var i = 0; i < cards.length; i += 1) root.removeChild(cards[i]);
  }

  function line(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    // Text only: a status or a URL can never become markup.
    node.textContent = text;
    return node;
  }

  function showLoading() {
    clearErrors();
    loading.hidden = false;
  }

  function showError(status) {
    clearErrors();
    loading.hidden = true;
    var card = document.createElement("section");
    card.className = "card";
    card.appendChild(line("h1", "", "无法连接到 Korvane"));
    card.appendChild(line("p", "", "当前网络不可用或服务暂时无法访问。请检查网络后重试。"));
    card.appendChild(line("p", "status", status));
    var retry = line("button", "", "重试");
    retry.type = "button";
    retry.addEventListener("click", check);
    card.appendChild(retry);
    card.appendChild(line("p", "hint", "目标地址：" + target));
    root.appendChild(card);
  }

  function check() {
    showLoading();
    var controller = new AbortController();
    var timer = setTimeout(function () { controller.abort(); }, 5000);
    // Any answer means the service is reachable: a no-cors response is opaque, error statuses too.
    fetch(target, { mode: "no-cors", cache: "no-store", signal: controller.signal }).then(
      function () {
        clearTimeout(timer);
        window.location.replace(target);
      },
      function () {
        clearTimeout(timer);
        showError("仍未连接成功，请检查网络后重试。");
      });
  }

  check();
})();
</script>
</body>
</html>
)html";

// The card of the load-error page and of the page of a web process that ended, up to its heading,
// between its heading and its message paragraph, and from there to the button's id.
constexpr std::string_view kCardTop = R"html(<main id="root">
<section class="card">
<h1>)html";
constexpr std::string_view kCardAfterHeading = R"html(</h1>
)html";
constexpr std::string_view kCardAfterMessage = R"html(
<p class="status" id="status" role="status" aria-live="polite"></p>
<button type="button" id=")html";
// The card's end and the start of its script: every text is set as text, never markup. Reloading the
// page would only show it again: the reload keys run the page's own action instead, which loads the
// address it stands for (a navigation the window's own rules judge as any other).
constexpr std::string_view kCardScriptStart = R"html(</button>
<p class="hint" id="address"></p>
</section>
</main>
<script>
(function () {
  "use strict";

  function onReloadKeys(action) {
    document.addEventListener("keydown", function (event) {
      var key = event.key;
      var wanted = key === "F5" || ((event.ctrlKey || event.metaKey) && (key === "r" || key === "R"));
      if (!wanted || event.altKey) return;
      event.preventDefault();
      action();
    });
  }
)html";
constexpr std::string_view kCardScriptEnd = R"html(})();
</script>
</body>
</html>
)html";

// A card page: kPageHead, the card with `heading`, the message paragraph `message` (markup), the
// status line, the button `button_id` labelled `button_text` and the address, then `script` (the
// body of the page's function, which may call onReloadKeys).
std::string card_page(std::string_view heading, std::string_view message, std::string_view button_id,
                      std::string_view button_text, std::string_view script) {
    std::string page;
    for (std::string_view part :
         {kPageHead, kCardTop, heading, kCardAfterHeading, message, kCardAfterMessage, button_id,
          std::string_view("\">"), button_text, kCardScriptStart, script, kCardScriptEnd})
        page += part;
    return page;
}

// The page shown instead of a service page that could not be loaded. The address comes in as a JSON
// string literal (or null when there is nothing to retry).
constexpr std::string_view kLoadErrorScript = R"html(
  var target = window.__KORVANE_FAILED_URL__;
  var retry = document.getElementById("retry");
  if (typeof target !== "string") {
    retry.hidden = true;
    return;
  }
  document.getElementById("address").textContent = "目标地址：" + target;

  function again() {
    document.getElementById("status").textContent = "正在重新连接…";
    window.location.replace(target);
  }

  retry.addEventListener("click", again);
  onReloadKeys(again);
)html";

// The page shown in place of a page whose web process ended. What happened comes in as a JSON object
// {url, reason, reloading} (framework/app.h, kWebProcessEndedToken).
constexpr std::string_view kWebProcessEndedScript = R"html(
  var ended = window.__KORVANE_ENDED__;
  var REASONS = {
    crashed: "显示此页面的进程意外退出了。",
    memory: "此页面占用的内存超出了上限，显示它的进程已被结束。",
    ended: "显示此页面的进程已被结束。"
  };
  var status = document.getElementById("status");
  document.getElementById("reason").textContent = REASONS[ended.reason] || REASONS.ended;
  document.getElementById("address").textContent = "目标地址：" + ended.url;

  function reload() {
    status.textContent = "正在重新加载…";
    window.location.replace(ended.url);
  }

  document.getElementById("reload").addEventListener("click", reload);
  onReloadKeys(reload);
  if (ended.reloading) {
    reload();
  } else {
    status.textContent = "此页面在一分钟内两次停止运行，不再自动重新加载。";
  }
)html";

constexpr std::string_view kMigrationPage = R"html(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="color-scheme" content="light dark">
<title>Korvane 升级准备</title>
<style>
:root { color-scheme: light dark; }
body { margin: 0; padding: 32px; font: 15px -apple-system, BlinkMacSystemFont, sans-serif; line-height: 1.6; }
#detail { opacity: 0.7; }
button { padding: 8px 14px; margin-right: 10px; font: inherit; }
</style>
</head>
<body>
<h1>准备本机离线入口</h1>
<p id="status" role="status" aria-live="polite">正在核对已有内容…</p>
<p id="detail">首次准备需要联网。已有任务和文件会保留。</p>
<button type="button" id="retry">重新尝试</button><button type="button" id="continue">继续使用当前功能</button>
<script>
(function () {
  "use strict";
  var READY_DETAIL = "首次准备需要联网。已有任务和文件会保留。";
  var STALLED_DETAIL = "暂时未收到新的准备进度。可以重试，或先继续使用当前功能；离线入口尚未准备完成。";
  var status = document.getElementById("status");
  var detail = document.getElementById("detail");
  var keepGoing = document.getElementById("continue");

  function invoke(command, args) {
    var api = window.__KORVANE__;
    if (!api || typeof api.invoke !== "function") return Promise.reject("desktop API unavailable");
    return api.invoke(command, args || {});
  }

  function text(error) {
    return error instanceof Error ? error.message : String(error);
  }

  function update() {
    invoke("desktop_migration_status").then(
      function (answer) {
        status.textContent = answer.message;
        detail.textContent = answer.stalled === true ? STALLED_DETAIL : READY_DETAIL;
        keepGoing.disabled = answer.canContinue !== true;
      },
      function (error) {
        status.textContent = "无法读取准备状态：" + text(error);
      });
  }

  function run(command) {
    invoke(command).catch(function (error) { status.textContent = text(error); });
  }

  document.getElementById("retry").addEventListener("click", function () { run("desktop_migration_retry"); });
  keepGoing.addEventListener("click", function () { run("desktop_migration_continue_legacy"); });
  update();
  setInterval(update, 1000);
})();
</script>
</body>
</html>
)html";

}  // namespace

const std::string& start_page_template() {
    static const std::string text =
        std::string(kPageHead) + std::string(kStartPageBody) +
        json_string_literal(desktop::production_service_origin() + "/today", JsonQuoting::HtmlScript) +
        std::string(kStartPageTail);
    return text;
}

const std::string& load_error_page_template() {
    static const std::string text =
        card_page("无法连接到 Korvane", "<p>当前网络不可用或服务暂时无法访问。网络恢复后会自动重试。</p>",
                  "retry", "重试", kLoadErrorScript);
    return text;
}

const std::string& web_process_ended_page() {
    static const std::string text =
        card_page("页面已停止运行", R"(<p id="reason"></p>)", "reload", "重新加载", kWebProcessEndedScript);
    return text;
}

std::string_view migration_control_page() {
    return kMigrationPage;
}

}  // namespace korvane::shell
