#!/bin/sh
# Korvane prompt hook for Claude, Codex and WorkBuddy.
#
# The AI tool runs this script on every prompt the user submits: "korvane-hook.sh <kind>", with the
# tool's JSON input on standard input. When the prompt carries "korvane-item:<id>", the script tells
# the Korvane service, in the background, which item the conversation belongs to. The prompt itself
# never leaves this computer. The script prints nothing and always exits 0: whatever the tool reads
# from it would otherwise end up in the conversation. "~/.korvane/last-report-<kind>.status" tells
# what happened last.
#
# JSON is read with python3; without it nothing is sent.

LC_ALL=C
export LC_ALL
PATH="${PATH:+$PATH:}/usr/bin:/bin:/usr/sbin:/sbin"
export PATH
umask 077

kind="$1"
case "$kind" in
  claude | codex | workbuddy) ;;
  *) exit 0 ;;
esac

input=$(cat) || exit 0

# The common case costs one pattern test and no process.
case "$input" in
  *korvane-item:*) ;;
  *) exit 0 ;;
esac

[ -n "$HOME" ] || exit 0
credentials="$HOME/.korvane/credentials.json"
[ -f "$credentials" ] || exit 0
status_file="$HOME/.korvane/last-report-$kind.status"
printf 'phase=received\n' >"$status_file" 2>/dev/null

# One python3 run reads everything the report needs: the input's top-level "prompt", "session_id",
# "cwd" and "transcript_path" and the credentials' "apiBase" and "deviceKey", each as raw text (a
# string as it is, a number or boolean as written), printed as shell assignments for eval; a member
# that is missing or of another type is left out. Input that does not parse ends the script.
members=$(printf '%s' "$input" | python3 -I -c '
import json, shlex, sys

def emit(name, document, key):
    value = document.get(key) if isinstance(document, dict) else None
    if isinstance(value, bool):
        value = "true" if value else "false"
    elif isinstance(value, (int, float, str)):
        value = str(value)
    else:
        return
    sys.stdout.write("%s=%s\n" % (name, shlex.quote(value)))

try:
    document = json.load(sys.stdin)
except Exception:
    sys.exit(1)
try:
    with open(sys.argv[1], encoding="utf-8") as stored:
        credentials = json.load(stored)
except Exception:
    credentials = None
emit("json_prompt", document, "prompt")
emit("json_session_id", document, "session_id")
emit("json_cwd", document, "cwd")
emit("json_transcript", document, "transcript_path")
emit("json_api_base", credentials, "apiBase")
emit("json_device_key", credentials, "deviceKey")
' "$credentials" 2>/dev/null) || exit 0
unset json_prompt json_session_id json_cwd json_transcript json_api_base json_device_key
eval "$members"
members=

[ -n "${json_prompt+set}" ] || exit 0
prompt=$json_prompt
json_prompt=
case "$prompt" in
  *korvane-item:*) ;;
  *) exit 0 ;;
esac
rest=${prompt#*korvane-item:}
item_id=${rest%%[!A-Za-z0-9_-]*}
prompt=
rest=
[ "${#item_id}" -ge 1 ] && [ "${#item_id}" -le 64 ] || exit 0

session_id=${json_session_id:-}
if [ -z "$session_id" ] && [ "$kind" = claude ]; then
  session_id="${CLAUDE_CODE_SESSION_ID:-}"
fi
[ -n "$session_id" ] || exit 0
case "$session_id" in
  *[!A-Za-z0-9_-]*) exit 0 ;;
esac
[ "${#session_id}" -le 128 ] || exit 0

cwd=${json_cwd:-}
case "$cwd" in
  /*) ;;
  *) cwd= ;;
esac
# Control characters: C0 and DEL as bytes, and U+0080 to U+009F, which UTF-8 writes as 0xC2 0x80-0x9F.
c1_control=$(printf '\302[\200-\237]')
case "$cwd" in
  *[[:cntrl:]]* | *$c1_control*) cwd= ;;
esac
# At most 1,024 characters. The shell counts bytes here (LC_ALL=C above, whatever the caller's
# locale), so a longer text is counted again without its UTF-8 continuation bytes: one byte is left
# of each character.
if [ "${#cwd}" -gt 1024 ]; then
  lead_bytes=$(printf '%s' "$cwd" | tr -d '\200-\277')
  [ "${#lead_bytes}" -le 1024 ] || cwd=
  lead_bytes=
fi

launch_source=unknown
case "$kind" in
  claude)
    case "${CLAUDE_CODE_ENTRYPOINT:-}" in
      claude-desktop | claude-desktop-3p) launch_source=claude-app ;;
      "" | cli | sdk-cli) launch_source=terminal ;;
      *) launch_source=unknown ;;
    esac
    ;;
  codex)
    launch_source=terminal
    transcript=${json_transcript:-}
    case "$transcript" in
      /*)
        if [ -f "$transcript" ]; then
          first_line=$(head -n 1 "$transcript" 2>/dev/null) || first_line=
          case "$first_line" in
            *'"originator":"Codex Desktop"'* | *'"originator": "Codex Desktop"'*) launch_source=codex-app ;;
          esac
        fi
        ;;
    esac
    ;;
  workbuddy) launch_source=workbuddy ;;
esac

[ -n "${json_api_base+set}" ] && [ -n "${json_device_key+set}" ] || exit 0
api_base=$json_api_base
device_key=$json_device_key
api_base=${api_base%/}
case "$api_base" in
  https://*) ;;
  http://localhost | http://localhost:* | http://127.0.0.1 | http://127.0.0.1:*) ;;
  *) exit 0 ;;
esac
case "$api_base" in
  *[!A-Za-z0-9.:/_-]*) exit 0 ;;
esac
[ -n "$device_key" ] || exit 0
case "$device_key" in
  *[!A-Za-z0-9._~+/=-]*) exit 0 ;;
esac

body="{\"itemId\":\"$item_id\",\"hook\":\"$kind\",\"sessionId\":\"$session_id\",\"launchSource\":\"$launch_source\""
if [ -n "$cwd" ]; then
  escaped_cwd=$(printf '%s' "$cwd" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g')
  body="$body,\"cwd\":\"$escaped_cwd\""
fi
body="$body}"

# Detached: the tool does not wait for the network. The key reaches curl on its standard input, so it
# never shows in the process list.
(
  trap '' HUP
  http_status=$(printf 'header = "Authorization: Bearer %s"\n' "$device_key" |
    curl -q -s --max-time 8 --connect-timeout 2 --retry 2 --retry-delay 1 --retry-max-time 25 \
      -o /dev/null -w '%{http_code}' -K - -H 'Content-Type: application/json' \
      --data-binary "$body" "$api_base/api/ai-handoff/register")
  curl_exit=$?
  printf 'curl_exit=%s http_status=%s\n' "$curl_exit" "${http_status:-000}" >"$status_file"
) </dev/null >/dev/null 2>&1 &

exit 0
