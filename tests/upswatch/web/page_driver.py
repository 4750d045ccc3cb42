#!/usr/bin/env python3
"""Drives a headless Chromium over its DevTools pipe for the web page's tests.

Reads one JSON command a line on stdin and answers one JSON line on stdout:
  {"cmd": "open", "url": U, "width": W, "height": H}   load U in a new page
  {"cmd": "wait", "js": E, "limitMs": N}   evaluate E until it is truthy;
        answers {"ok": true, "value": V, "atMs": wall clock when it was}
  {"cmd": "eval", "js": E}                 {"ok": true, "value": V}
  {"cmd": "shot", "path": P}               a PNG of the page at P
  {"cmd": "key", "key": K}                 press and release Tab, Enter or Escape
  {"cmd": "media", "features": [{"name": N, "value": V}]}   emulated media features
  {"cmd": "quit"}
A failure answers {"ok": false, "why": ...}. Only the standard library."""
import base64
import json
import os
import subprocess
import sys
import time


class Browser:
    def __init__(self, chromium, profile):
        # The browser reads commands on its fd 3 and writes answers on fd 4:
        # every end is moved above them first, then the browser's two ends
        # are put there for the child to inherit.
        import fcntl
        high = lambda fd: (fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10), os.close(fd))[0]
        commands_r, commands_w = (high(fd) for fd in os.pipe())
        answers_r, answers_w = (high(fd) for fd in os.pipe())
        os.dup2(commands_r, 3, inheritable=True)
        os.dup2(answers_w, 4, inheritable=True)
        os.close(commands_r)
        os.close(answers_w)
        debug = os.environ.get("PAGE_DRIVER_DEBUG")
        self.proc = subprocess.Popen(
            [chromium, "--headless=new", "--remote-debugging-pipe", "--no-first-run",
             "--no-default-browser-check", "--disable-gpu", "--disable-extensions",
             "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--no-sandbox", "--user-data-dir=" + profile,
             "--proxy-server=direct://", "--proxy-bypass-list=*", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=None if debug else subprocess.DEVNULL, pass_fds=(3, 4))
        os.close(3)
        os.close(4)
        self.out = os.fdopen(commands_w, "wb", buffering=0)
        self.inp = os.fdopen(answers_r, "rb", buffering=0)
        self.buffer = b""
        self.next_id = 0
        self.session = None

    def send(self, method, params=None, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        self.out.write(json.dumps(message).encode() + b"\0")
        while True:
            reply = self.read()
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(method + ": " + json.dumps(reply["error"]))
                return reply.get("result", {})

    def read(self):
        while b"\0" not in self.buffer:
            chunk = self.inp.read(65536)
            if not chunk:
                raise RuntimeError("the browser went")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def open(self, url, width, height):
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.send("Target.attachToTarget",
                             {"targetId": target["targetId"], "flatten": True}, session=False)
        self.session = attached["sessionId"]
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1,
                   "mobile": width < 600})
        self.send("Page.enable")
        self.send("Page.navigate", {"url": url})
        # navigate answers before the new document is there: until it is
        # parsed, an expression about it would run on about:blank or find
        # no body (seen on a busy machine).
        deadline = time.monotonic() + 20
        check = "document.URL === %s && document.readyState !== 'loading'" % json.dumps(url)
        while not self.evaluate(check):
            if time.monotonic() > deadline:
                raise RuntimeError("the page did not load within the limit: " + url)

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError("the page threw: " + json.dumps(result["exceptionDetails"])[:400])
        return result.get("result", {}).get("value")

    def shot(self, path):
        data = self.send("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})
        with open(path, "wb") as f:
            f.write(base64.b64decode(data["data"]))

    KEYS = {"Tab": (9, "\t"), "Enter": (13, "\r"), "Escape": (27, "")}

    def key(self, name):
        code, text = self.KEYS[name]
        down = {"type": "keyDown", "key": name, "code": name, "windowsVirtualKeyCode": code}
        if text:
            down["text"] = text
        self.send("Input.dispatchKeyEvent", down)
        self.send("Input.dispatchKeyEvent",
                  {"type": "keyUp", "key": name, "code": name, "windowsVirtualKeyCode": code})

    def quit(self):
        try:
            self.send("Browser.close", session=False)
        except Exception:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    chromium, profile = sys.argv[1], sys.argv[2]
    browser = Browser(chromium, profile)
    for line in sys.stdin:
        command = json.loads(line)
        answer = {"ok": True}
        try:
            cmd = command["cmd"]
            if cmd == "open":
                browser.open(command["url"], command.get("width", 1280), command.get("height", 900))
            elif cmd == "wait":
                deadline = time.monotonic() + command.get("limitMs", 10000) / 1000
                while True:
                    value = browser.evaluate(command["js"])
                    if value:
                        answer["value"] = value
                        answer["atMs"] = time.time() * 1000
                        break
                    if time.monotonic() > deadline:
                        raise RuntimeError("not so within the limit: " + command["js"])
                    # The page is evaluated again as soon as it answered: the
                    # round trip itself paces the loop.
            elif cmd == "eval":
                answer["value"] = browser.evaluate(command["js"])
            elif cmd == "shot":
                browser.shot(command["path"])
            elif cmd == "key":
                browser.key(command["key"])
            elif cmd == "media":
                browser.send("Emulation.setEmulatedMedia", {"features": command["features"]})
            elif cmd == "quit":
                break
            else:
                raise RuntimeError("unknown command " + cmd)
        except Exception as error:  # every failure is an answer, never a hang
            answer = {"ok": False, "why": str(error)}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()
    browser.quit()
    sys.stdout.write(json.dumps({"ok": True}) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
