#!/usr/bin/python3
"""Drives headless Chromium through its DevTools protocol over the documentation
page of a running file-xml, as a person would use it, and checks what it shows.

    docs-browser-check.py BASE_URL DEVTOOLS_PORT OUT_DIR

BASE_URL is the service ("http://127.0.0.1:PORT"); DEVTOOLS_PORT the port of a
Chromium started with --remote-debugging-port; screenshots go to OUT_DIR.
Prints one line per check and a closing "N passed, N failed" line; exits 1 when
a check failed. Needs Debian's python3-websocket (run with /usr/bin/python3).
"""

import base64
import json
import os
import sys
import time
import urllib.request

import websocket

TIMEOUT = 20.0  # seconds for any one thing the page has to do


class Failed(Exception):
    pass


class Page:
    """One page target: commands, and the events that arrive between them."""

    def __init__(self, devtools_port, base):
        with urllib.request.urlopen(f"http://127.0.0.1:{devtools_port}/json/list", timeout=10) as r:
            targets = json.load(r)
        page = next(t for t in targets if t["type"] == "page")
        self.ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=TIMEOUT, suppress_origin=True)
        self.base = base
        self.next_id = 0
        self.problems = []  # script errors and failed or foreign requests, as text
        self.requests = {}  # requestId -> url

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == self.next_id:
                if "error" in msg:
                    raise Failed(f"{method}: {msg['error']}")
                return msg.get("result", {})
            self.event(msg.get("method"), msg.get("params", {}))

    def event(self, method, p):
        if method == "Runtime.exceptionThrown":
            d = p["exceptionDetails"]
            self.problems.append("script error: " + d.get("exception", {}).get("description", d.get("text", "")))
        elif method == "Network.requestWillBeSent":
            url = p["request"]["url"]
            self.requests[p["requestId"]] = url
            # The page must work without internet access: nothing but the service.
            if not url.startswith(self.base + "/") and not url.startswith(("data:", "blob:")):
                self.problems.append(f"request outside the service: {url}")
        elif method == "Network.responseReceived":
            r = p["response"]
            if r["url"].startswith(self.base + "/") and r["status"] >= 400:
                self.problems.append(f"{r['status']} for {r['url']}")
        elif method == "Network.loadingFailed" and not p.get("canceled"):
            self.problems.append(f"request failed: {self.requests.get(p['requestId'], '?')}: {p.get('errorText')}")

    def js(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise Failed(f"evaluating {expression!r}: {r['exceptionDetails'].get('text')}")
        return r["result"].get("value")

    def wait(self, what, expression):
        deadline = time.monotonic() + TIMEOUT
        while True:
            value = self.js(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise Failed(f"timed out waiting for {what}")
            time.sleep(0.1)

    def click(self, selector):
        """A real mouse click in the middle of the element, after scrolling to it."""
        at = self.js(
            f"""(() => {{
              const e = document.querySelector({json.dumps(selector)});
              if (!e) return null;
              e.scrollIntoView({{block: "center"}});
              const r = e.getBoundingClientRect();
              return [r.x + r.width / 2, r.y + r.height / 2];
            }})()"""
        )
        if not at:
            raise Failed(f"nothing to click at {selector}")
        x, y = at
        self.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y)
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=1)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))


def get_json(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return json.load(r)


def main():
    base, devtools_port, out = sys.argv[1].rstrip("/"), sys.argv[2], sys.argv[3]
    os.makedirs(out, exist_ok=True)
    passed, failed = 0, 0

    def check(name, ok, detail=""):
        nonlocal passed, failed
        if ok:
            passed += 1
            print(f"ok    {name}")
        else:
            failed += 1
            print(f"FAIL  {name}" + (f": {detail}" if detail else ""))

    try:
        doc = get_json(base + "/swagger/doc.json")
        page = Page(devtools_port, base)
    except (OSError, ValueError, StopIteration, websocket.WebSocketException) as e:
        check("the service and the browser answer", False, repr(e))
        print(f"docs-browser: {passed} passed, {failed} failed")
        return 1
    documented = {(m.upper(), p) for p, ops in doc["paths"].items() for m in ops}
    try:
        for domain in ("Page", "Runtime", "Network"):
            page.call(domain + ".enable")
        nav = page.call("Page.navigate", url=base + "/swagger/index.html")
        if nav.get("errorText"):
            raise Failed("opening the page: " + nav["errorText"])
        # Rendered once every operation block is there; the description has 18.
        page.wait("the operations", f"document.querySelectorAll('.opblock').length >= {len(documented)}")
        ops = page.js(
            """[...document.querySelectorAll('.opblock')].map(e => ({
                 method: e.querySelector('.opblock-summary-method').textContent,
                 path: e.querySelector('[data-path]').dataset.path,
                 deprecated: e.classList.contains('opblock-deprecated'),
                 open: e.classList.contains('is-open')}))"""
        )
        shown = {(o["method"], o["path"]) for o in ops}
        check("title is Swagger UI", page.js("document.title") == "Swagger UI", page.js("document.title"))
        check(
            f"the {len(documented)} operations of doc.json render, once each",
            len(ops) == len(documented) == 18 and shown == documented,
            f"{len(ops)} shown; missing {sorted(documented - shown)}, extra {sorted(shown - documented)}",
        )
        deprecated = {(o["method"], o["path"]) for o in ops if o["deprecated"]}
        check("only the metrics operation shows as deprecated", deprecated == {("GET", "/api/v1/metrics")}, deprecated)
        check("operations are listed, not expanded", not any(o["open"] for o in ops))
        tags = page.js("[...document.querySelectorAll('.opblock-tag')].map(e => e.dataset.tag)")
        check('tags "Module", "Internal" and "metrics"', sorted(tags) == ["Internal", "Module", "metrics"], tags)
        models = page.js("document.querySelectorAll('section.models.is-open .model-container').length")
        check("the models section is open with every model", models == len(doc["definitions"]),
              f"{models} models shown of {len(doc['definitions'])}")
        page.screenshot(os.path.join(out, "docs-page.png"))

        # Depth 1: an opened model shows its properties, and the models inside them stay closed.
        model = "[id='model-plugin_client.GetColumnsRequest']"
        page.click(model + " .model-box-control")
        page.wait("the model to open", f"document.querySelectorAll(\"{model} .model-toggle\").length > 1")
        open_toggles = page.js(
            f"document.querySelectorAll(\"{model} .model-toggle:not(.collapsed)\").length"
        )
        check("models are expanded to depth 1", open_toggles == 1, f"{open_toggles} levels open")

        # Try it out on the health check, as a person would.
        op = "#operations-Internal-get_api_health_check"
        page.click(op + " .opblock-summary-control")
        page.wait("the health check to open", f"!!document.querySelector('{op} .try-out__btn')")
        check(
            "deep linking puts the opened operation in the address",
            page.js("location.hash") == "#/Internal/get_api_health_check",
            page.js("location.hash"),
        )
        page.click(op + " .try-out__btn")
        page.wait("the Execute button", f"!!document.querySelector('{op} .btn.execute')")
        page.click(op + " .btn.execute")
        status = page.wait(
            "the server response",
            f"document.querySelector('{op} .live-responses-table .response .response-col_status')?.textContent.trim()",
        )
        body = page.js(f"document.querySelector('{op} .live-responses-table .response-col_description pre')?.textContent")
        want = get_json(base + "/api/health-check")
        try:
            shown_body = json.loads(body or "")
        except ValueError:
            shown_body = body
        check("Execute on the health check shows 200", status == "200", status)
        check("... with the health check's body", shown_body == want, f"shown {body!r}, served {want!r}")
        page.js(f"document.querySelector('{op} .live-responses-table').scrollIntoView({{block: 'center'}})")
        page.screenshot(os.path.join(out, "docs-try-it-out.png"))
        # Let late requests (favicons) report before judging them.
        page.js("new Promise(r => setTimeout(r, 300))")
        check("no script error, failed request or request outside the service", not page.problems, "; ".join(page.problems))
    except (Failed, websocket.WebSocketException, OSError) as e:
        seen = f" (seen on the way: {'; '.join(page.problems)})" if page.problems else ""
        check("the page could be driven to the end", False, str(e) + seen)
        try:
            page.screenshot(os.path.join(out, "docs-failure.png"))
        except Exception:  # the browser may be what failed
            pass
    finally:
        page.ws.close()

    print(f"docs-browser: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
