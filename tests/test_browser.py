"""examples/browser.html in headless Chromium against the real example servers on 127.0.0.1.

The page is served over HTTP from 127.0.0.1 and opened with ?server=ws://127.0.0.1:<port>; the
test fills its fields, clicks its buttons and reads the answers the page shows.
"""
import asyncio
import functools
import http.server
import json
import os
import subprocess
import threading

import pytest

from cdp import Chromium, Page
from services.server import PYTHON, ServerProcess, server_env
from services.zmq_pub import free_tcp_port

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")
PAGE_FILE = "file://" + os.path.join(EXAMPLES, "browser.html")


@pytest.fixture(scope="module")
def tmp_module(tmp_path_factory):
    return tmp_path_factory.mktemp("browser")


@pytest.fixture(scope="module")
def browser(tmp_module):
    chromium = Chromium(tmp_module)
    try:
        yield chromium
    finally:
        chromium.close()


@pytest.fixture(scope="module")
def page_url():
    """examples/ served over HTTP on 127.0.0.1 (a free port); the page's URL."""
    handler = functools.partial(QuietHandler, directory=EXAMPLES)
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    try:
        yield "http://127.0.0.1:%d/browser.html" % httpd.server_address[1]
    finally:
        httpd.shutdown()
        httpd.server_close()
        thread.join(5)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def example(tmp_path, name, *argv):
    server = ServerProcess(tmp_path, name, [os.path.join(EXAMPLES, name + ".py")] + list(argv),
                           env=server_env(clean=True))
    return server


@pytest.fixture(scope="module")
def notebook(tmp_module):
    server = example(tmp_module, "server", "{port}")
    yield server
    assert server.stop() == 0, server.log()


@pytest.fixture(scope="module")
def session_server(tmp_module):
    server = example(tmp_module, "session_server", "--port", "{port}")
    yield server
    assert server.stop() == 0, server.log()


def in_page(test):
    """Run `test(page, *fixtures)` on the page opened with the server's URL, bounded in time;
    the page must have thrown no exception."""

    @functools.wraps(test)
    def run(browser, page_url, server, *args):
        async def body():
            async with Page(browser, "%s?server=%s" % (page_url, server.url)) as page:
                await page.wait_for("document.querySelector('#status').textContent === 'open'")
                await test(page, *args)
                assert page.errors == []

        asyncio.run(asyncio.wait_for(body(), 90))

    return run


async def fill(page, **fields):
    for field, value in fields.items():
        await page.evaluate("document.getElementById(%s).value = %s" % (json.dumps(field.replace("_", "-")),
                                                                        json.dumps(value)))


async def click_and_read(page, button, result):
    """Click, then wait for the result field to hold an answer (not the "..." placeholder)."""
    await page.evaluate("document.getElementById(%s).click()" % json.dumps(button))
    expr = "document.getElementById(%s).textContent" % json.dumps(result)
    await page.wait_for("(t => t !== '' && t !== '...')(%s)" % expr)
    return await page.evaluate(expr)


async def call(page, name, args, kind):
    await fill(page, call_name=name, call_args=json.dumps(args), call_kind=kind)
    return await click_and_read(page, "call", "call-result")


CALLS = [
    ("Notebook.add", {"a": 2, "b": 3}, "5"),
    # integers of every msgpack width, negative ones and floats, both ways
    ("Notebook.add", {"a": 300, "b": -70000.5}, "-69700.5"),
    ("Notebook.add", {"a": -100, "b": -200}, "-300"),
    ("Notebook.add", {"a": 2 ** 40, "b": 1}, str(2 ** 40 + 1)),
    ("Notebook.add", {"a": -2 ** 33, "b": 0}, str(-2 ** 33)),
    ("Notebook.shout", {"text": "grüße ✓ " + "x" * 300}, json.dumps("GRÜSSE ✓ " + "X" * 300, ensure_ascii=False)),
    ("getPythonFunctionLibrary", {}, None),
    ("Notebook.nothing", {}, '"Python function Not Implemented!"'),
    ("Notebook.write", {"note": "n"}, "error: Access denied! Login required."),
    ("Notebook.add", {"a": 1}, "error: Notebook.add() missing 1 required positional argument: 'b'"),
]


@pytest.mark.parametrize("kind", ["json", "msgpack"])
def test_calls_show_replies_and_errors(browser, page_url, notebook, kind):
    @in_page
    async def check(page):
        for name, args, shown in CALLS:
            answer = await call(page, name, args, kind)
            if shown is None:  # the library: every registered name with its parameters
                library = json.loads(answer)
                assert library["Notebook.add"] == ["self", "a", "b"] and "Notebook.login" in library
            else:
                assert answer == shown, (name, args)
        # the page's log shows the frames it sent, as the kind chosen
        assert "-> %s" % kind in await page.evaluate("document.getElementById('log').textContent")

    check(browser, page_url, notebook)


def test_login_then_gated_call(browser, page_url, session_server):
    @in_page
    async def check(page):
        assert await click_and_read(page, "whoami", "whoami-result") == "error: Access denied! Login required."
        await fill(page, password="wrong")
        await click_and_read(page, "login", "login-result")
        assert await click_and_read(page, "whoami", "whoami-result") == "error: Access denied! Login required."
        await fill(page, user="demo", password="demo")
        await click_and_read(page, "login", "login-result")
        assert json.loads(await click_and_read(page, "whoami", "whoami-result")) == {"user": "demo"}
        await click_and_read(page, "logout", "login-result")
        assert await click_and_read(page, "whoami", "whoami-result") == "error: Access denied! Login required."

    check(browser, page_url, session_server)


@pytest.fixture
def publisher():
    """examples/broadcast_publisher.py on a free port, stopped afterwards."""
    endpoint = "tcp://127.0.0.1:%d" % free_tcp_port()
    proc = subprocess.Popen([PYTHON, os.path.join(EXAMPLES, "broadcast_publisher.py"), "--bind", endpoint,
                             "--rate", "20"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        yield endpoint
    finally:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def test_follow_lists_pushes(browser, page_url, tmp_path, publisher):
    server = example(tmp_path, "broadcast_server", "--port", "{port}", "--publisher", "prices=" + publisher)

    @in_page
    async def check(page):
        # an address the server was not started with is refused
        await fill(page, topic="GLOBEX", publisher=publisher)
        assert (await click_and_read(page, "follow", "follow-result")).startswith(
            "error: publisher %r refused" % publisher)
        await fill(page, publisher="prices")
        await page.evaluate("document.getElementById('follow-result').textContent = ''")
        assert not (await click_and_read(page, "follow", "follow-result")).startswith("error")
        await page.wait_for("document.querySelectorAll('#ticks li').length >= 3", limit=15)
        ticks = await page.evaluate("[...document.querySelectorAll('#ticks li')].map(li => li.textContent)")
        assert all(t.startswith("GLOBEX ") and float(t.split()[1]) > 0 for t in ticks), ticks

    try:
        check(browser, page_url, server)
    finally:
        assert server.stop() == 0, server.log()


def test_page_opened_from_its_file_is_refused_by_default(browser, notebook):
    # A page opened from a file sends the origin "null"; run() asks for the null origin to be
    # allowed, but autobahn's later option calls reset that flag, so the handshake is refused.
    async def body():
        async with Page(browser, "%s?server=%s" % (PAGE_FILE, notebook.url)) as page:
            await page.wait_for("document.getElementById('status').textContent === 'closed'")
            await asyncio.sleep(0.3)
            assert await page.evaluate("document.getElementById('status').textContent") == "closed"

    asyncio.run(asyncio.wait_for(body(), 60))
    assert "origin 'null' not allowed" in notebook.log()
