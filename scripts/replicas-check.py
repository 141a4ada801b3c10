#!/usr/bin/env python3
"""Archive exports across three replicas behind HAProxy (scripts/test-replicas.sh).

    replicas-check.py BINARY OUTPUT_DIR

Starts three `file-xml run` processes on free loopback ports, all with the same
path.shared_archives folder, and HAProxy in round robin in front of them, then
checks that archives behave as one service's whatever replica serves a request.
Standard library only. Prints one line per check and "N passed, N failed".
"""

import http.client
import io
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

BINARY, OUT = sys.argv[1], sys.argv[2]
COLUMNS = b'[{"name":"id","column_type":"int"},{"name":"name","column_type":"string"}]\n'
BUSY = "archive with provided id not exist or in use"
MAX_OPEN = 10

passed = failed = 0


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print(f"ok    {name}", flush=True)
    else:
        failed += 1
        print(f"FAIL  {name}{': ' + detail if detail else ''}", flush=True)
    return ok


def free_ports(n):
    socks = [socket.socket() for _ in range(n)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def wait_for(cond, limit=20.0, what="condition"):
    """Polls cond until it holds or `limit` seconds pass (then fails loudly)."""
    until = time.monotonic() + limit
    while time.monotonic() < until:
        if cond():
            return True
        time.sleep(0.02)
    if cond():
        return True
    raise RuntimeError(f"timed out waiting for {what}")


def rows(first, n, width=8):
    rnd = random.Random(first)
    return b"".join(b'[%d,"%s"]\n' % (i, rnd.randbytes(width).hex().encode()) for i in range(first, first + n))


class Request:
    """One request on a connection of its own; a body sent chunk by chunk when streamed."""

    def __init__(self, port, method, path, streamed=False):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self.conn.putrequest(method, path)
        if streamed:
            self.conn.putheader("Transfer-Encoding", "chunked")
        self.streamed = streamed

    def start(self, body=b""):
        if not self.streamed:
            self.conn.putheader("Content-Length", str(len(body)))
        self.conn.endheaders()
        if body:
            self.send(body) if self.streamed else self.conn.send(body)
        return self

    def send(self, data):
        self.conn.send(b"%x\r\n%s\r\n" % (len(data), data))

    def finish(self):
        """(status, body, replica) of the answer; the body ends first when streamed."""
        if self.streamed:
            self.conn.send(b"0\r\n\r\n")
        resp = self.conn.getresponse()
        body = resp.read()
        self.conn.close()
        return resp.status, body, resp.getheader("X-Replica", "")


def call(port, method, path, body=b""):
    return Request(port, method, path).start(body).finish()


class Cluster:
    def __init__(self, work):
        self.work = work
        self.shared = os.path.join(work, "shared")
        os.makedirs(self.shared)
        *self.ports, self.lb, self.closed = free_ports(5)
        self.procs = [None, None, None]
        self.haproxy = None
        self.starts = [0, 0, 0]

    def start(self, i):
        d = os.path.join(self.work, f"r{i}")
        os.makedirs(d, exist_ok=True)
        port = self.ports[i]
        config = {
            "log": {"lvl": 4, "path": os.path.join(OUT, f"replica{i}.log"), "with_response": False},
            "http": {"host": "127.0.0.1", "port": port, "max_header_size": 0, "read_timeout": 0},
            "module": {"back_url": f"http://127.0.0.1:{port}"},
            "discovery": {"url": f"http://127.0.0.1:{self.closed}"},
            "path": {"tmp_storage": d, "shared_archives": self.shared},
            "export": {"max_open_archives": MAX_OPEN},
        }
        with open(os.path.join(d, "config.json"), "w") as f:
            json.dump(config, f)
        self.starts[i] += 1
        out = open(os.path.join(OUT, f"replica{i}.out"), "a")
        self.procs[i] = subprocess.Popen([BINARY, "--config", os.path.join(d, "config.json"), "run"],
                                         stdout=out, stderr=subprocess.STDOUT)
        wait_for(lambda: self.healthy(i), what=f"replica {i} to answer")

    def healthy(self, i):
        if self.procs[i].poll() is not None:
            raise RuntimeError(f"replica {i} ended; see {OUT}/replica{i}.out")
        try:
            return call(self.ports[i], "GET", "/api/health-check")[0] == 200
        except OSError:
            return False

    def stop(self, i, sig=signal.SIGTERM):
        p = self.procs[i]
        p.send_signal(sig)
        p.wait(timeout=40)
        self.procs[i] = None
        return p.returncode

    def start_haproxy(self):
        cfg = os.path.join(self.work, "haproxy.cfg")
        servers = "\n".join(f"  server r{i} 127.0.0.1:{p}" for i, p in enumerate(self.ports))
        with open(cfg, "w") as f:
            f.write(f"""global
  maxconn 512
defaults
  mode http
  timeout connect 2s
  timeout client 60s
  timeout server 60s
  # A replica that is down refuses the connection: the request goes to the next.
  retries 3
  option redispatch 1
frontend archives
  bind 127.0.0.1:{self.lb}
  default_backend replicas
backend replicas
  balance roundrobin
  http-response set-header X-Replica %[srv_name]
{servers}
""")
        out = open(os.path.join(OUT, "haproxy.out"), "w")
        self.haproxy = subprocess.Popen(["haproxy", "-f", cfg, "-db"], stdout=out, stderr=subprocess.STDOUT)

        def up():
            if self.haproxy.poll() is not None:
                raise RuntimeError(f"haproxy ended; see {OUT}/haproxy.out")
            try:
                return call(self.lb, "GET", "/api/health-check")[0] == 200
            except OSError:
                return False

        wait_for(up, what="haproxy to answer")

    def holder(self, path):
        """The replica that has the file open (its page is under way), or None."""
        for i, p in enumerate(self.procs):
            if p is None:
                continue
            fd_dir = f"/proc/{p.pid}/fd"
            try:
                for fd in os.listdir(fd_dir):
                    if os.readlink(os.path.join(fd_dir, fd)) == path:
                        return i
            except OSError:
                pass
        return None

    def close(self):
        for i, p in enumerate(self.procs):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        if self.haproxy is not None and self.haproxy.poll() is None:
            self.haproxy.terminate()
            try:
                self.haproxy.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.haproxy.kill()
                self.haproxy.wait()


def create(c):
    status, body, _ = call(c.lb, "POST", "/api/v1/archive")
    if status != 200:
        raise RuntimeError(f"create: {status} {body[:200]!r}")
    return json.loads(body)["id"]


def page(port, archive, name, body):
    return call(port, "POST", f"/api/v1/archive/{archive}/{name}/export", COLUMNS + body)


def download(port, archive):
    return call(port, "POST", f"/api/v1/archive/{archive}/download")


def message(body):
    try:
        return json.loads(body).get("message", "")
    except ValueError:
        return body[:200]


def zip_pages(data):
    """[(name, rows)] of a downloaded archive, after zipfile has checked every CRC."""
    z = zipfile.ZipFile(io.BytesIO(data))
    bad = z.testzip()
    if bad is not None:
        raise RuntimeError(f"entry {bad} does not check")
    out = []
    for info in z.infolist():
        xml = z.read(info)
        if not xml.startswith(b"<xmlExportScheme><Columns>id</Columns><Columns>name</Columns>"):
            raise RuntimeError(f"entry {info.filename} is not an export document")
        out.append((info.filename, xml.count(b"<Items>")))
    return out


def main():
    work = tempfile.mkdtemp(prefix="replicas-")
    c = Cluster(work)
    try:
        for i in range(3):
            c.start(i)
        c.start_haproxy()
        run(c)
    finally:
        c.close()
        shutil.rmtree(work, ignore_errors=True)
    print(f"replicas: {passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


def run(c):
    expected = {}  # archive -> [(page name, rows)] answered 200

    # Interleaved archives: each page of each archive to whichever replica is next.
    # Seven: with three replicas in turn, an archive's next page goes to another one.
    archives = [create(c) for _ in range(7)]
    for a in archives:
        expected[a] = []
    served = {a: set() for a in archives}
    bad = []
    for n in range(3):
        for k, a in enumerate(archives):
            status, body, replica = page(c.lb, a, f"page{n}", rows(k * 100 + n, 5 + n))
            served[a].add(replica)
            if status == 200:
                expected[a].append((f"page{n}", 5 + n))
            else:
                bad.append(f"{a}/page{n}: {status} {message(body)}")
    check("21 interleaved pages of 7 archives answered 200", not bad, "; ".join(bad))
    check("each archive's pages served by more than one replica", all(len(s) > 1 for s in served.values()),
          str({a[:8]: sorted(s) for a, s in served.items()}))

    # A busy archive, asked for from the other replicas while a page is under way.
    busy = create(c)
    expected[busy] = []
    data_path = os.path.join(c.shared, busy + ".zip")
    slow = Request(c.lb, "POST", f"/api/v1/archive/{busy}/slow/export", streamed=True).start(COLUMNS)
    slow.send(rows(0, 20000, width=32))  # enough to reach the folder before the body ends
    wait_for(lambda: c.holder(data_path) is not None and os.path.getsize(data_path) > 0, what="the slow page")
    owner = c.holder(data_path)
    answers = []
    for i in range(3):
        if i != owner:
            answers.append(page(c.ports[i], busy, "other", rows(0, 1))[:2])
            answers.append(download(c.ports[i], busy)[:2])
    answers.append(page(c.lb, busy, "other", rows(0, 1))[:2])
    check("a busy archive is refused at once by the other replicas and through the balancer",
          all(s == 400 and message(b) == BUSY for s, b in answers), str(answers))
    slow.send(rows(20000, 10))
    status, body, _ = slow.finish()
    if check("the slow page is answered 200 once its body ends", status == 200, f"{status} {message(body)}"):
        expected[busy].append(("slow", 20010))

    # A replica killed (SIGKILL) in the middle of a page: that page is not in
    # the archive, and the archive goes on through the other replicas.
    killed = create(c)
    status, _, _ = page(c.lb, killed, "kept", rows(0, 3))
    expected[killed] = [("kept", 3)] if status == 200 else []
    data_path = os.path.join(c.shared, killed + ".zip")
    committed = os.path.getsize(data_path)
    doomed = Request(c.lb, "POST", f"/api/v1/archive/{killed}/doomed/export", streamed=True).start(COLUMNS)
    doomed.send(rows(0, 20000, width=32))
    wait_for(lambda: c.holder(data_path) is not None and os.path.getsize(data_path) > committed,
             what="the page to be under way")
    victim = c.holder(data_path)
    c.stop(victim, signal.SIGKILL)
    try:
        doomed.send(rows(20000, 10))
        status = doomed.finish()[0]
    except OSError:
        status = "connection closed"
    check(f"the page whose replica was killed is not answered 200 ({status})", status != 200)
    check("the killed page left its bytes in the folder", os.path.getsize(data_path) > committed)
    status, body, replica = page(c.lb, killed, "after", rows(5, 4))
    if check("the next page of that archive is answered 200 by another replica", status == 200,
             f"{status} {message(body)}"):
        expected[killed].append(("after", 4))
    c.start(victim)

    # Every replica restarted between two pages: one killed, two stopped.
    c.stop(0, signal.SIGKILL)
    codes = [c.stop(1), c.stop(2)]
    check("replicas stopped by SIGTERM exit 0", codes == [0, 0], str(codes))
    for i in range(3):
        c.start(i)
    bad = []
    for k, a in enumerate(archives + [busy, killed]):
        status, body, _ = page(c.lb, a, "after-restart", rows(k, 2))
        if status == 200:
            expected[a].append(("after-restart", 2))
        else:
            bad.append(f"{a}: {status} {message(body)}")
    check("every archive takes a page after every replica restarted", not bad, "; ".join(bad))

    # Downloads through the balancer; a second one from another replica is refused.
    bad = []
    for a, pages in expected.items():
        status, body, replica = download(c.lb, a)
        try:
            got = zip_pages(body) if status == 200 else f"{status} {message(body)}"
        except (zipfile.BadZipFile, RuntimeError) as e:
            got = str(e)
        if got != pages:
            bad.append(f"{a}: got {got}, want {pages}")
        again = download(c.lb, a)
        if again[0] != 400 or message(again[1]) != BUSY or again[2] == replica:
            bad.append(f"{a}: second download {again[0]} {message(again[1])} from {again[2]} (first from {replica})")
    check(f"{len(expected)} archives download whole, with the pages answered 200 and no other", not bad,
          "; ".join(bad))
    check("the downloads left the folder empty", os.listdir(c.shared) == [], str(os.listdir(c.shared)))

    # The bound counts the folder: past it, 503 with the error body, from every replica.
    made = [create(c) for _ in range(MAX_OPEN)]
    refused = [call(c.lb, "POST", "/api/v1/archive") for _ in range(3)]
    check(f"past {MAX_OPEN} open archives, creating is refused with 503 by every replica",
          all(s == 503 and message(b) == "too many open archives" for s, b, _ in refused)
          and len({r for _, _, r in refused}) == 3, str([(s, message(b), r) for s, b, r in refused]))
    status, _, _ = page(c.lb, made[0], "p", rows(0, 1))
    check("an open archive takes pages past the bound", status == 200)
    for a in made:
        download(c.lb, a)
    check("nothing is left in the folder", os.listdir(c.shared) == [], str(os.listdir(c.shared)))


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        sys.exit(main())
    except RuntimeError as e:
        print(f"FAIL  {e}")
        print(f"replicas: {passed} passed, {failed + 1} failed")
        sys.exit(1)
