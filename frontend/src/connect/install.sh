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

# Credentials, hook script and settings files, written by one python3 run. Every file it will change
# is checked first, and nothing is written when one of them is not as expected: the one line it
# prints says which file and why. Then each file is written through a temporary sibling and a
# rename, each changed settings file first copied to "<file>.korvane-backup-<YYYYMMDD-HHMMSS>".
python3 -I - "$work/answer.json" "$site" "$device_name" "$HOME" "$work/korvane-hook.sh" "$lang" <<'PY' || exit 1
import datetime, json, os, re, shutil, sys
answer_path, site, name, home, hook_source, lang = sys.argv[1:7]
english = lang.startswith("en")


def stop(zh, en):
    sys.stderr.write((en if english else zh) + "\n")
    sys.exit(1)


def refuse(path, zh, en):
    stop(path + "：" + zh + "，未做任何修改", path + ": " + en + "; nothing was changed")


try:
    with open(answer_path, encoding="utf-8") as f:
        answer = json.load(f)
except (OSError, ValueError):
    answer = None
device_id = answer.get("deviceId") if isinstance(answer, dict) else None
device_key = answer.get("deviceKey") if isinstance(answer, dict) else None
token = re.compile(r"^[A-Za-z0-9_-]+$")
if not (isinstance(device_id, str) and token.match(device_id) and len(device_id) <= 128 and
        isinstance(device_key, str) and token.match(device_key) and len(device_key) <= 256):
    stop("站点的回答无效", "The site's answer is not valid")
tools = answer.get("tools")
tools = [t for t in tools if t in ("claude", "codex", "workbuddy")] if isinstance(tools, list) else []
tools = list(dict.fromkeys(tools)) or ["claude", "codex", "workbuddy"]
korvane = os.path.join(home, ".korvane")
hooks_dir = os.path.join(korvane, "hooks")
hook = os.path.join(hooks_dir, "korvane-hook.sh")
credentials_path = os.path.join(korvane, "credentials.json")
paths = {"claude": ".claude/settings.json", "codex": ".codex/hooks.json", "workbuddy": ".workbuddy/settings.json"}
marker = "/.korvane/hooks/korvane-hook.sh"
quoted = hook if re.match(r"^[A-Za-z0-9+./:_-]+$", hook) else "'" + hook.replace("'", "'\\''") + "'"


def check_writable(path, directory):
    """The file (or folder) at `path` can be made or replaced: what stands there is of its kind, and
    the nearest folder that exists takes new entries."""
    if os.path.lexists(path):
        if directory and not os.path.isdir(path):
            refuse(path, "不是文件夹", "is not a folder")
        if not directory and not os.path.isfile(path):
            refuse(path, "不是普通文件", "is not a regular file")
    parent = os.path.dirname(path)
    while not os.path.lexists(parent):
        parent = os.path.dirname(parent)
    if not os.path.isdir(parent):
        refuse(parent, "不是文件夹", "is not a folder")
    if not os.access(parent, os.W_OK | os.X_OK):
        refuse(parent, "没有写入权限", "cannot be written to")


# Checks, before anything is written.
for folder in (korvane, hooks_dir):
    check_writable(folder, True)
for path in (credentials_path, hook):
    check_writable(path, False)
planned = []
for tool in tools:
    path = os.path.join(home, paths[tool])
    check_writable(path, False)
    settings, text = {}, None
    if os.path.lexists(path):
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except UnicodeDecodeError:
            refuse(path, "不是 UTF-8 文本", "is not UTF-8 text")
        except OSError as error:
            refuse(path, "读取失败（" + (error.strerror or str(error)) + "）", "cannot be read (" + (error.strerror or str(error)) + ")")
        if text.strip():
            try:
                settings = json.loads(text)
            except ValueError as error:
                refuse(path, "不是合法的 JSON（" + str(error) + "）", "is not valid JSON (" + str(error) + ")")
        if not isinstance(settings, dict):
            refuse(path, "顶层不是 JSON 对象", "its top level is not a JSON object")
    hooks = settings.setdefault("hooks", {})
    if not isinstance(hooks, dict):
        refuse(path, "配置里的 hooks 不是对象", '"hooks" is not an object')
    groups = hooks.setdefault("UserPromptSubmit", [])
    if not isinstance(groups, list):
        refuse(path, "配置里的 hooks.UserPromptSubmit 不是数组", '"hooks.UserPromptSubmit" is not a list')
    if any(isinstance(e, dict) and isinstance(e.get("command"), str) and marker in e["command"]
           for g in groups if isinstance(g, dict) and isinstance(g.get("hooks"), list) for e in g["hooks"]):
        continue
    entry = {"type": "command", "command": quoted + " " + tool, "timeout": 10}
    if tool != "codex":
        entry["async"] = True
    groups.append({"hooks": [entry]})
    planned.append((tool, path, json.dumps(settings, indent=2, ensure_ascii=False) + "\n", text is not None))


def write(path, text, mode):
    tmp = path + ".korvane-tmp"
    if os.path.lexists(tmp):
        os.unlink(tmp)
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d-%H%M%S")
current = korvane
try:
    os.makedirs(hooks_dir, mode=0o700, exist_ok=True)
    current = credentials_path
    credentials = {"apiBase": site, "deviceId": device_id, "deviceName": name, "deviceKey": device_key}
    write(credentials_path, json.dumps(credentials, indent=2, ensure_ascii=False) + "\n", 0o600)
    current = hook
    with open(hook_source, encoding="utf-8") as f:
        write(hook, f.read(), 0o755)
    for tool, path, text, existed in planned:
        current = path
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if existed:
            shutil.copy2(path, path + ".korvane-backup-" + stamp)
        write(path, text, os.stat(path).st_mode & 0o777 if existed else 0o644)
        print(tool)
except OSError as error:
    stop("写入 " + current + " 失败：" + (error.strerror or str(error)),
         "Cannot write " + current + ": " + (error.strerror or str(error)))
PY

say "已连接 Korvane。" "Korvane is connected."
