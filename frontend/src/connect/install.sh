#!/bin/sh
# Korvane: connect this computer's AI coding tools (Claude, Codex, WorkBuddy) by hand.
#
# The settings page shows the command that runs this script, with a one-time install code:
#
#   curl -fsSL https://<site>/connect/install.sh | sh -s -- --code <code> --site https://<site> [--lang en]
#
# The script exchanges the code at the site for this computer's device id and key and the tools to
# connect, writes "~/.korvane/credentials.json" (owner-only), installs the prompt hook
# "~/.korvane/hooks/korvane-hook.sh" from the same site, and adds one hook entry per tool to the
# tool's settings file, keeping a time-stamped backup of each file it changes. It needs curl and
# python3 (the hook itself reads JSON with python3).

set -u
umask 077
LC_ALL=C
export LC_ALL

code=
site=
lang=zh-CN
while [ $# -gt 0 ]; do
  case "$1" in
    --code) code=${2:-}; shift 2 || shift ;;
    --site) site=${2:-}; shift 2 || shift ;;
    --lang) lang=${2:-}; shift 2 || shift ;;
    *) shift ;;
  esac
done

case "$lang" in
  en*) english=1 ;;
  *) english= ;;
esac
say() {
  if [ -n "$english" ]; then printf '%s\n' "$2" >&2; else printf '%s\n' "$1" >&2; fi
}
fail() {
  say "$1" "$2"
  exit 1
}

case "$code" in
  '' | *[!A-Za-z0-9_-]*) fail "安装码无效" "Invalid install code" ;;
esac
[ "${#code}" -ge 6 ] && [ "${#code}" -le 64 ] || fail "安装码无效" "Invalid install code"

site=${site%/}
case "$site" in
  https://* | http://localhost | http://localhost:* | http://127.0.0.1 | http://127.0.0.1:*) ;;
  *) fail "站点地址无效" "Invalid site address" ;;
esac
case "$site" in
  *[!A-Za-z0-9.:/_-]*) fail "站点地址无效" "Invalid site address" ;;
esac

command -v curl >/dev/null 2>&1 || fail "需要 curl" "curl is required"
command -v python3 >/dev/null 2>&1 || fail "需要 python3" "python3 is required"
[ -n "${HOME:-}" ] || fail "找不到当前用户的主目录" "No home folder (HOME is not set)"

korvane="$HOME/.korvane"
credentials="$korvane/credentials.json"
hook="$korvane/hooks/korvane-hook.sh"
device_name=$(hostname 2>/dev/null | head -c 80) || device_name=
[ -n "$device_name" ] || device_name=Linux

work=$(mktemp -d) || fail "无法创建临时目录" "Cannot create a temporary folder"
trap 'rm -rf "$work"' EXIT

# The request body: the code, this computer's name, and the stored key when the stored credentials
# belong to the same site (the site then keeps this device instead of adding another).
python3 -I - "$code" "$device_name" "$site" "$credentials" >"$work/request.json" <<'PY' || fail "生成请求失败" "Cannot build the request"
import json, sys
code, name, site, path = sys.argv[1:5]
body = {"code": code, "deviceName": name}
try:
    with open(path, encoding="utf-8") as stored:
        old = json.load(stored)
    if isinstance(old, dict) and isinstance(old.get("deviceKey"), str) and str(old.get("apiBase", "")).rstrip("/") == site:
        body["existingDeviceKey"] = old["deviceKey"]
except Exception:
    pass
json.dump(body, sys.stdout)
PY

status=$(curl -q -sS --max-time 20 --connect-timeout 5 -o "$work/answer.json" -w '%{http_code}' \
  -H 'Content-Type: application/json' --data-binary "@$work/request.json" \
  "$site/api/ai-handoff/install-code/exchange") || fail "连接站点失败" "Cannot reach the site"
[ "$status" = 200 ] || fail "安装码已失效或已使用（HTTP $status）" "The install code has expired or was used (HTTP $status)"

curl -q -sS --max-time 20 --connect-timeout 5 -o "$work/korvane-hook.sh" "$site/connect/korvane-hook.sh" ||
  fail "下载 hook 脚本失败" "Cannot download the hook script"
head -n 1 "$work/korvane-hook.sh" | grep -qx '#!/bin/sh' || fail "下载 hook 脚本失败" "Cannot download the hook script"

# Credentials, hook script and settings files, written by one python3 run: each file through a
# temporary sibling and a rename, each changed settings file first copied to
# "<file>.korvane-backup-<YYYYMMDD-HHMMSS>".
python3 -I - "$work/answer.json" "$site" "$device_name" "$HOME" "$work/korvane-hook.sh" <<'PY' || exit 1
import datetime, json, os, re, shutil, sys
answer_path, site, name, home, hook_source = sys.argv[1:6]
with open(answer_path, encoding="utf-8") as f:
    answer = json.load(f)
device_id, device_key = answer.get("deviceId"), answer.get("deviceKey")
token = re.compile(r"^[A-Za-z0-9_-]+$")
if not (isinstance(device_id, str) and token.match(device_id) and len(device_id) <= 128 and
        isinstance(device_key, str) and token.match(device_key) and len(device_key) <= 256):
    sys.exit("站点的回答无效 / The site's answer is not valid")
tools = [t for t in answer.get("tools", ["claude", "codex", "workbuddy"]) if t in ("claude", "codex", "workbuddy")]
tools = list(dict.fromkeys(tools)) or ["claude", "codex", "workbuddy"]
korvane = os.path.join(home, ".korvane")
hook = os.path.join(korvane, "hooks", "korvane-hook.sh")
os.makedirs(os.path.dirname(hook), mode=0o700, exist_ok=True)

def write(path, text, mode):
    tmp = path + ".korvane-tmp"
    if os.path.lexists(tmp):
        os.unlink(tmp)
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(tmp, mode)
    os.replace(tmp, path)

credentials = {"apiBase": site, "deviceId": device_id, "deviceName": name, "deviceKey": device_key}
write(os.path.join(korvane, "credentials.json"), json.dumps(credentials, indent=2, ensure_ascii=False) + "\n", 0o600)
with open(hook_source, encoding="utf-8") as f:
    write(hook, f.read(), 0o755)

stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d-%H%M%S")
paths = {"claude": ".claude/settings.json", "codex": ".codex/hooks.json", "workbuddy": ".workbuddy/settings.json"}
marker = "/.korvane/hooks/korvane-hook.sh"
quoted = hook if re.match(r"^[A-Za-z0-9+./:_-]+$", hook) else "'" + hook.replace("'", "'\\''") + "'"
for tool in tools:
    path = os.path.join(home, paths[tool])
    settings = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        settings = json.loads(text) if text.strip() else {}
        if not isinstance(settings, dict):
            sys.exit(path + "：顶层不是 JSON 对象")
    hooks = settings.setdefault("hooks", {})
    groups = hooks.setdefault("UserPromptSubmit", [])
    if any(marker in str(e.get("command", "")) for g in groups if isinstance(g, dict)
           for e in (g.get("hooks") if isinstance(g.get("hooks"), list) else []) if isinstance(e, dict)):
        continue
    entry = {"type": "command", "command": quoted + " " + tool, "timeout": 10}
    if tool != "codex":
        entry["async"] = True
    groups.append({"hooks": [entry]})
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        shutil.copy2(path, path + ".korvane-backup-" + stamp)
    mode = os.stat(path).st_mode & 0o777 if os.path.exists(path) else 0o644
    write(path, json.dumps(settings, indent=2, ensure_ascii=False) + "\n", mode)
    print(tool)
PY

say "已连接 Korvane。" "Korvane is connected."
