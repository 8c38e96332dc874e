#!/usr/bin/env python3
"""Drives korvane-headless through one session and checks the answers.

Usage: driver_test.py <korvane-headless> <service host>
"""
import json
import os
import subprocess
import sys
import tempfile


def main():
    tool, host = sys.argv[1], sys.argv[2]
    service_page = f"https://{host}/today"
    requests = [
        {"op": "invoke", "window": "main", "url": service_page, "command": "desktop_get_environment", "args": {}},
        {"op": "invoke", "window": "main", "url": "https://elsewhere.test/today",
         "command": "desktop_get_environment", "args": {}},
        {"op": "invoke", "window": "main", "url": service_page, "command": "nope", "args": {}},
        {"op": "windows"},
        {"op": "read", "folder": "config", "path": "../escape.json"},
        {"op": "read", "folder": "config", "path": "/etc/passwd"},
        {"op": "tray_click", "x": 10, "y": 20},
        {"op": "exit"},
        # The next start on the same folders, after the first one ended.
        {"op": "restart"},
        {"op": "windows"},
        {"op": "close", "window": "main"},
        {"op": "windows"},
        {"op": "close", "window": "main"},
        {"op": "restart", "cold_start": True},
        {"op": "windows"},
        {"op": "exit"},
    ]
    lines = "".join(json.dumps(r) + "\n" for r in requests)
    # A large integer must reach the command as written; it is sent as raw text in its own line.
    lines = lines.replace('"command": "nope", "args": {}', '"command": "nope", "args": {"big": 18446744073709551617}')
    done = subprocess.run([tool], input=lines, capture_output=True, text=True, timeout=90)
    if done.returncode != 0:
        print(done.stderr)
        return 1
    answers = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(answers) == len(requests), answers

    env = answers[0]["ok"]
    assert env["environment"] == "production", env
    assert env["effectiveUrl"] == f"https://{host}", env
    assert answers[1] == {"error": "Command desktop_get_environment not allowed by ACL"}, answers[1]
    assert answers[2] == {"error": "Command nope not found"}, answers[2]
    main_window = [w for w in answers[3]["ok"] if w["label"] == "main"]
    assert main_window and main_window[0]["visible"] is True, answers[3]
    assert "fail" in answers[4] and "fail" in answers[5], answers[4:6]
    assert answers[6] == {"ok": None}, answers[6]
    assert answers[7] == {"ok": {"code": 0}}, answers[7]

    def labels(answer):
        return [w["label"] for w in answer["ok"]]

    assert answers[8] == {"ok": {"restartRequested": False}}, answers[8]
    assert "main" in labels(answers[9]), answers[9]
    assert answers[10] == {"ok": None}, answers[10]
    # Closing the last window ends the application, so the listing either lacks main or fails
    # because the start has ended; which of the two depends on whether the pop-overs were built yet.
    assert ("fail" in answers[11]) or "main" not in labels(answers[11]), answers[11]
    assert "fail" in answers[12], answers[12]
    assert answers[13] == {"ok": {"restartRequested": False}}, answers[13]
    # A cold start shows the migration control page in place of the ordinary windows.
    assert labels(answers[14]) == ["offline-migration-control"], answers[14]
    assert answers[14]["ok"][0]["url"] == "korvane-migration://localhost/index.html", answers[14]
    assert answers[15] == {"ok": {"code": 0}}, answers[15]

    # A first start that is a cold start has no main window; a request after the end fails.
    done = subprocess.run([tool, "--cold-start"], input='{"op":"windows"}\n{"op":"exit"}\n{"op":"windows"}\n',
                          capture_output=True, text=True, timeout=90)
    if done.returncode != 0:
        print(done.stderr)
        return 1
    answers = [json.loads(line) for line in done.stdout.splitlines()]
    assert labels(answers[0]) == ["offline-migration-control"], answers[0]
    assert answers[1] == {"ok": {"code": 0}}, answers[1]
    assert "fail" in answers[2], answers[2]

    # A member of the wrong type is refused, and the driver goes on.
    done = subprocess.run([tool], input='{"op":"restart","cold_start":"yes"}\n{"op":"exit","code":"x"}\n'
                          '{"op":"windows"}\n', capture_output=True, text=True, timeout=90)
    if done.returncode != 0:
        print(done.stderr)
        return 1
    answers = [json.loads(line) for line in done.stdout.splitlines()]
    assert "fail" in answers[0] and "fail" in answers[1], answers[0:2]
    assert "main" in labels(answers[2]), answers[2]

    # Wide and deep lines: arguments of 80,000 members pass through, so do arguments nested far deeper
    # than any other member may be (the command decides about those), and a wide request reads.
    wide_args = "{" + ",".join(f'"k{i}":{i}' for i in range(80000)) + "}"
    deep_args = "[" * 5000 + "]" * 5000
    lines = "".join([
        f'{{"op":"invoke","window":"main","url":"{service_page}","command":"nope","args":{wide_args}}}\n',
        f'{{"op":"invoke","window":"main","url":"{service_page}","command":"nope","args":{deep_args}}}\n',
        '{' + ",".join(f'"k{i}":{i}' for i in range(80000)) + ',"op":"windows"}\n',
        '{"op":"windows","k":' + "[" * 200 + "]" * 200 + '}\n',
        '{"op":"windows"} x\n',
    ])
    done = subprocess.run([tool], input=lines, capture_output=True, text=True, timeout=90)
    if done.returncode != 0:
        print(done.stderr)
        return 1
    answers = [json.loads(line) for line in done.stdout.splitlines()]
    assert answers[0] == {"error": "Command nope not found"}, answers[0]
    assert answers[1] == {"error": "Command nope not found"}, answers[1]
    assert "main" in labels(answers[2]), answers[2]
    assert "fail" in answers[3] and "fail" in answers[4], answers[3:5]

    # A home folder named relative to the working folder: the settings land in its configuration folder.
    with tempfile.TemporaryDirectory() as work:
        lines = "".join(json.dumps(r) + "\n" for r in [
            {"op": "invoke", "window": "main", "url": service_page, "command": "desktop_set_tray_visible",
             "args": {"visible": False}},
            {"op": "read", "folder": "config", "path": "desktop-settings.json"},
            {"op": "exit"},
        ])
        done = subprocess.run([os.path.abspath(tool), "--home", "home"], input=lines, capture_output=True, text=True,
                              timeout=90, cwd=work)
        if done.returncode != 0:
            print(done.stderr)
            return 1
        answers = [json.loads(line) for line in done.stdout.splitlines()]
        assert answers[0]["ok"]["trayVisible"] is False, answers[0]
        assert "ok" in answers[1], answers[1]
        assert os.path.isdir(os.path.join(work, "home", ".config")), os.listdir(os.path.join(work, "home"))
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
