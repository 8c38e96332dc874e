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

python3 -I - "$HOME" <<'PY' || exit 1
import datetime, json, os, shutil, sys
home = sys.argv[1]
stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d-%H%M%S")
marker = "/.korvane/hooks/korvane-hook.sh"
remaining = False

def own(entry):
    return isinstance(entry, dict) and marker in str(entry.get("command", ""))

def write(path, text, mode):
    tmp = path + ".korvane-tmp"
    if os.path.lexists(tmp):
        os.unlink(tmp)
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)

for rel in (".claude/settings.json", ".codex/hooks.json", ".workbuddy/settings.json"):
    path = os.path.join(home, rel)
    try:
        with open(path, encoding="utf-8") as f:
            settings = json.load(f)
    except (OSError, ValueError):
        continue
    hooks = settings.get("hooks") if isinstance(settings, dict) else None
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
    if kept:
        hooks["UserPromptSubmit"] = kept
    else:
        del hooks["UserPromptSubmit"]
        if not hooks:
            del settings["hooks"]
    shutil.copy2(path, path + ".korvane-backup-" + stamp)
    write(path, json.dumps(settings, indent=2, ensure_ascii=False) + "\n", os.stat(path).st_mode & 0o777)
    print(rel)

for rel in (".claude/settings.json", ".codex/hooks.json", ".workbuddy/settings.json"):
    try:
        with open(os.path.join(home, rel), encoding="utf-8") as f:
            remaining = remaining or marker in f.read()
    except OSError:
        pass
if not remaining:
    for rel in (".korvane/credentials.json", ".korvane/hooks/korvane-hook.sh"):
        try:
            os.unlink(os.path.join(home, rel))
        except FileNotFoundError:
            pass
PY

say "已断开 Korvane。" "Korvane is disconnected."
