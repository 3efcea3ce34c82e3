"""Headless Chromium driven through its DevTools protocol, for the browser-page tests.

    browser = Chromium(tmp_path)                 # started; browser.endpoint is its DevTools URL
    async with Page(browser, "file:///...") as page:
        await page.evaluate("document.title")
        await page.wait_for("document.querySelector('#x').textContent === 'done'")
        png = await page.screenshot()
    browser.close()                              # always: kills the whole process group

Chromium runs as its own process group (it starts helper processes); close() ends that group,
which belongs to this test process alone.
"""
import asyncio
import base64
import itertools
import json
import os
import signal
import subprocess
import time

import websockets

CHROMIUM = "/usr/bin/chromium"


class Chromium:
    def __init__(self, tmp_path, ready_limit=30.0):
        self.profile = tmp_path / "chromium-profile"
        self.profile.mkdir()
        self.log_path = tmp_path / "chromium.log"
        args = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                "--user-data-dir=%s" % self.profile, "--remote-debugging-port=0", "about:blank"]
        with open(self.log_path, "wb") as log:
            # its scratch files (the singleton socket directory among them) go to the test's own
            # temporary directory, not to /tmp, where a killed browser would leave them behind
            env = dict(os.environ, TMPDIR=str(tmp_path))
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         start_new_session=True, env=env)
        try:
            self.endpoint = self._wait_endpoint(ready_limit)
        except BaseException:
            self.close()
            raise

    def _wait_endpoint(self, limit):
        # Chromium writes the port it chose and the browser's path into the profile.
        port_file = self.profile / "DevToolsActivePort"
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise AssertionError("chromium exited %s:\n%s" % (self.proc.returncode, self.log()))
            try:
                port, path = port_file.read_text().split("\n")[:2]
                if port and path:
                    return "ws://127.0.0.1:%s%s" % (port, path)
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        raise AssertionError("chromium did not open its DevTools port:\n" + self.log())

    def log(self):
        return self.log_path.read_text(errors="replace")[-4000:]

    def close(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # helpers left behind, if any
        except ProcessLookupError:
            pass
        if self.proc.poll() is None:
            self.proc.wait(5)


class PageError(AssertionError):
    pass


class Page:
    """One tab, opened on `url`, on its own DevTools connection; closed on exit."""

    command_limit = 15.0

    def __init__(self, browser, url):
        self.browser = browser
        self.url = url
        self.ids = itertools.count(1)
        self.waiting = {}
        self.errors = []          # exceptions thrown in the page and console errors

    async def __aenter__(self):
        self.ws = await websockets.connect(self.browser.endpoint, max_size=None, open_timeout=10)
        self.reader = asyncio.create_task(self._read())
        target = await self.send("Target.createTarget", url="about:blank")
        self.target = target["targetId"]
        attached = await self.send("Target.attachToTarget", targetId=self.target, flatten=True)
        self.session = attached["sessionId"]
        await self.send("Runtime.enable", session=True)
        await self.send("Page.enable", session=True)
        await self.send("Page.navigate", session=True, url=self.url)
        await self.wait_for("document.readyState === 'complete' && location.href !== 'about:blank'")
        return self

    async def __aexit__(self, *exc):
        try:
            await self.send("Target.closeTarget", targetId=self.target)
        finally:
            self.reader.cancel()
            await self.ws.close()

    async def _read(self):
        async for raw in self.ws:
            msg = json.loads(raw)
            if "id" in msg:
                future = self.waiting.pop(msg["id"], None)
                if future is not None and not future.done():
                    future.set_result(msg)
            elif msg.get("method") == "Runtime.exceptionThrown":
                self.errors.append(msg["params"]["exceptionDetails"].get("exception", {}).get("description"))
            elif msg.get("method") == "Runtime.consoleAPICalled" and msg["params"]["type"] == "error":
                self.errors.append([a.get("value") for a in msg["params"]["args"]])

    async def send(self, method, session=False, **params):
        msg_id = next(self.ids)
        msg = {"id": msg_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = self.session
        future = asyncio.get_running_loop().create_future()
        self.waiting[msg_id] = future
        await self.ws.send(json.dumps(msg))
        answer = await asyncio.wait_for(future, self.command_limit)
        if "error" in answer:
            raise PageError("%s: %s" % (method, answer["error"]))
        return answer["result"]

    async def evaluate(self, expression):
        """The value of a JavaScript expression (promises awaited)."""
        result = await self.send("Runtime.evaluate", session=True, expression=expression,
                                 returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise PageError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    async def wait_for(self, expression, limit=10.0):
        """Wait (bounded) until the expression is true in the page; returns its value."""
        end = asyncio.get_running_loop().time() + limit
        while True:
            try:
                value = await self.evaluate(expression)
            except PageError:
                value = None
            if value:
                return value
            if asyncio.get_running_loop().time() > end:
                raise PageError("not true within %.0fs: %s" % (limit, expression))
            await asyncio.sleep(0.05)

    async def screenshot(self):
        shot = await self.send("Page.captureScreenshot", session=True, format="png")
        return base64.b64decode(shot["data"])
