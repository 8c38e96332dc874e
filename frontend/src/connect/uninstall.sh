#!/bin/sh
# Korvane: disconnect this computer's AI coding tools by hand.
#
#   curl -fsSL https://<site>/connect/uninstall.sh | sh -s -- [--lang en]
#
# Removes the Korvane prompt-hook entries from the settings files of Claude, Codex and WorkBuddy
# (keeping a time-stamped backup of each file it changes); when no tool holds one any more, it also
# removes "~/.korvane/credentials.json" and the hook script. Needs python3.

set -u
umask 077
LC_ALL=C
export LC_ALL

lang=zh-CN
while [ $# -gt 0 ]; do
  case "$1" in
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

command -v python3 >/dev/null 2>&1 || { say "需要 python3" "python3 is required"; exit 1; }
[ -n "${HOME:-}" ] || { say "找不到当前用户的主目录" "No home folder (HOME is not set)"; exit 1; }

# Every settings file is checked before anything is written: one that is not as expected stops the
# run with a line that says which file and why, and nothing is changed.
python3 -I - "$HOME" "$lang" <<'PY' || exit 1
import datetime, json, os, shutil, sys
home, lang = sys.argv[1:3]
english = lang.startswith("en")
stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d-%H%M%S")
marker = "/.korvane/hooks/korvane-hook.sh"
remaining = False


def stop(zh, en):
    sys.stderr.write((en if english else zh) + "\n")
    sys.exit(1)


def refuse(path, zh, en):
    stop(path + "：" + zh + "，未做任何修改", path + ": " + en + "; nothing was changed")


def own(entry):
    return isinstance(entry, dict) and isinstance(entry.get("command"), str) and marker in entry["command"]


def write(path, text, mode):
    tmp = path + ".korvane-tmp"
    if os.path.lexists(tmp):
        os.unlink(tmp)
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


planned = []
for rel in (".claude/settings.json", ".codex/hooks.json", ".workbuddy/settings.json"):
    path = os.path.join(home, rel)
    if not os.path.lexists(path):
        continue
    if not os.path.isfile(path):
        refuse(path, "不是普通文件", "is not a regular file")
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except UnicodeDecodeError:
        refuse(path, "不是 UTF-8 文本", "is not UTF-8 text")
    except OSError as error:
        refuse(path, "读取失败（" + (error.strerror or str(error)) + "）", "cannot be read (" + (error.strerror or str(error)) + ")")
    if not text.strip():
        continue
    try:
        settings = json.loads(text)
    except ValueError as error:
        refuse(path, "不是合法的 JSON（" + str(error) + "）", "is not valid JSON (" + str(error) + ")")
    if not isinstance(settings, dict):
        refuse(path, "顶层不是 JSON 对象", "its top level is not a JSON object")
    # Hooks of another shape hold no entry of ours: nothing to do in that file.
    hooks = settings.get("hooks")
    groups = hooks.get("UserPromptSubmit") if isinstance(hooks, dict) else None
    if not isinstance(groups, list):
        continue
    kept, removed = [], False
    for group in groups:
        entries = group.get("hooks") if isinstance(group, dict) else None
        if not isinstance(entries, list):
            kept.append(group)
            continue
        others = [e for e in entries if not own(e)]
        if len(others) == len(entries):
            kept.append(group)
            continue
        removed = True
        if others:
            group["hooks"] = others
            kept.append(group)
    if not removed:
        continue
    if not os.access(os.path.dirname(path), os.W_OK | os.X_OK):
        refuse(os.path.dirname(path), "没有写入权限", "cannot be written to")
    if kept:
        hooks["UserPromptSubmit"] = kept
    else:
        del hooks["UserPromptSubmit"]
        if not hooks:
            del settings["hooks"]
    planned.append((rel, path, json.dumps(settings, indent=2, ensure_ascii=False) + "\n"))

current = None
try:
    for rel, path, text in planned:
        current = path
        shutil.copy2(path, path + ".korvane-backup-" + stamp)
        write(path, text, os.stat(path).st_mode & 0o777)
        print(rel)
    for rel in (".claude/settings.json", ".codex/hooks.json", ".workbuddy/settings.json"):
        try:
            with open(os.path.join(home, rel), encoding="utf-8", errors="replace") as f:
                remaining = remaining or marker in f.read()
        except OSError:
            pass
    if not remaining:
        for rel in (".korvane/credentials.json", ".korvane/hooks/korvane-hook.sh"):
            current = os.path.join(home, rel)
            try:
                os.unlink(current)
            except FileNotFoundError:
                pass
except OSError as error:
    stop("修改 " + current + " 失败：" + (error.strerror or str(error)),
         "Cannot change " + current + ": " + (error.strerror or str(error)))
PY

say "已断开 Korvane。" "Korvane is disconnected."
