#!/usr/bin/env python3
"""Three replicas behind HAProxy (scripts/test-replicas.sh).

    replicas-check.py BINARY OUTPUT_DIR
    replicas-check.py --rolling PLATFORM_BINARY BROKER BINARY OUTPUT_DIR

Starts three `file-xml run` processes on free loopback ports, all with the same
path.shared_archives folder, and HAProxy in round robin in front of them.

By default, checks that archives behave as one service's whatever replica
serves a request.

With --rolling, the replicas register with the platform stand-in
(PLATFORM_BINARY, serving the documents they load) and ship their logs to the
broker node BROKER ("host:port", user guest), they drain on SIGTERM
(http.drain_seconds) and HAProxy checks their health; client threads keep
loading documents, asking for the service's info and exporting archives while
each replica in turn is stopped with SIGTERM and started again. Not one request
may fail.

Standard library only. Prints one line per check and "N passed, N failed".
"""

import collections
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

ROLLING = sys.argv[1:2] == ["--rolling"]
if ROLLING:
    PLATFORM, BROKER = sys.argv[2], sys.argv[3]
    del sys.argv[1:4]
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
    """Three replicas and HAProxy. `discovery` (a URL) and `broker` ("host:port")
    default to a closed port and the built-in setting; `drain` is
    http.drain_seconds; with `checks`, HAProxy checks each replica's health and
    serves its statistics on self.stats."""

    def __init__(self, work, discovery=None, broker=None, drain=0, checks=False):
        self.work = work
        self.shared = os.path.join(work, "shared")
        os.makedirs(self.shared)
        *self.ports, self.lb, self.closed, self.stats = free_ports(6)
        self.discovery = discovery or f"http://127.0.0.1:{self.closed}"
        self.broker = broker
        self.drain = drain
        self.checks = checks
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
            "discovery": {"url": self.discovery},
            "path": {"tmp_storage": d, "shared_archives": self.shared},
            "export": {"max_open_archives": MAX_OPEN},
        }
        if self.drain:
            config["http"]["drain_seconds"] = self.drain
        if self.broker:
            host, port = self.broker.rsplit(":", 1)
            config["rabbit_mq"] = {"host": host, "port": port, "user": "guest", "password": "guest"}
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
        checks = """  # A replica is taken out of the rotation at its first failed check (a
  # draining replica answers 503) and back after two good ones. A check may
  # take a second on a busy machine before it counts as failed.
  option httpchk GET /api/health-check
  http-check expect status 200
  default-server check inter 200ms fall 1 rise 2
  timeout check 1s
""" if self.checks else ""
        stats = f"""listen stats
  bind 127.0.0.1:{self.stats}
  stats enable
  stats uri /stats
""" if self.checks else ""
        with open(cfg, "w") as f:
            f.write(f"""global
  maxconn 512
defaults
  mode http
  timeout connect 2s
  timeout client 60s
  timeout server 60s
  # A replica that is down refuses the connection: the request goes to the
  # next. Only then: a request that reached a replica is never sent again.
  retries 3
  retry-on conn-failure
  option redispatch 1
frontend archives
  bind 127.0.0.1:{self.lb}
  default_backend replicas
backend replicas
  balance roundrobin
  http-response set-header X-Replica %[srv_name]
{checks}{servers}
{stats}""")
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

    def proxy_stats(self):
        """{name: row} of HAProxy's statistics (CSV columns by header name)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.stats, timeout=10)
        conn.request("GET", "/stats;csv")
        text = conn.getresponse().read().decode()
        conn.close()
        lines = text.lstrip("# ").splitlines()
        header = lines[0].split(",")
        return {f"{r[0]}/{r[1]}": dict(zip(header, r)) for r in (line.split(",") for line in lines[1:] if line)}

    def proxy_status(self, i):
        """HAProxy's view of replica i: "UP", "DOWN", "UP 1/2" and the like."""
        return self.proxy_stats()[f"replicas/r{i}"]["status"]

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
    platform = None
    try:
        if ROLLING:
            platform, discovery = start_platform(work)
            c = Cluster(work, discovery=discovery, broker=BROKER, drain=DRAIN, checks=True)
        else:
            c = Cluster(work)
        try:
            for i in range(3):
                c.start(i)
            c.start_haproxy()
            rolling(c) if ROLLING else run(c)
        finally:
            c.close()
    finally:
        if platform is not None:
            platform.terminate()
            platform.wait()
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


# The rolling restart: http.drain_seconds of the replicas, and the loads' documents.
DRAIN = 2
PEOPLE = ("people.xml", [{"Path": "0"}, {"Path": "1"}], 2)  # three rows: two chunks
GENERATED = "doc.xml"  # about 1 MB, 10 columns


def start_platform(work):
    """The platform stand-in serving a sample and a generated document: (process, discovery URL)."""
    files = os.path.join(work, "files")
    os.makedirs(files)
    shutil.copy(os.path.join("dev", "samples", PEOPLE[0]), files)
    with open(os.path.join(files, GENERATED), "wb") as f:
        subprocess.run([sys.executable, "scripts/gen-bench-data.py", "xml", "1"], stdout=f, check=True)
    discovery, storage = free_ports(2)
    out = open(os.path.join(OUT, "platform.out"), "w")
    proc = subprocess.Popen([PLATFORM, "--host", "127.0.0.1", "--discovery-port", str(discovery),
                             "--storage-port", str(storage), "--files", files], stdout=out, stderr=subprocess.STDOUT)

    def up():
        if proc.poll() is not None:
            raise RuntimeError(f"the platform stand-in ended; see {OUT}/platform.out")
        try:
            return call(discovery, "GET", "/api/health-check")[0] == 200
        except OSError:
            return False

    wait_for(up, what="the platform stand-in to answer")
    return proc, f"http://127.0.0.1:{discovery}"


def chunks(body):
    """The JSON objects of a load's answer, which are written back to back."""
    decoder, text, at, out = json.JSONDecoder(), body.decode(), 0, []
    while at < len(text):
        chunk, at = decoder.raw_decode(text, at)
        out.append(chunk)
    return out


class Traffic:
    """Client threads that keep sending requests through the balancer until
    stopped: loads, info requests (on one kept-alive connection) and archive
    exports. Counts each kind's answers and keeps what went wrong."""

    def __init__(self, c, documents):
        self.c = c
        self.documents = documents  # [(file, columns, limit, rows)]
        self.lock = threading.Condition()
        self.ok = collections.Counter()
        self.bad = collections.Counter()
        self.faults = []
        self.archives = 0  # downloaded whole
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.loop, args=(f, n), name=f"{f.__name__}-{n}")
                        for f, n in [(self.load, 0), (self.load, 1), (self.info, 0), (self.archive, 0),
                                     (self.archive, 1)]]

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *_):
        self.stopping.set()
        for t in self.threads:
            t.join()

    def count(self, kind, fault=None):
        with self.lock:
            if fault is None:
                self.ok[kind] += 1
            else:
                self.bad[kind] += 1
                self.faults.append(f"{kind}: {fault}")
            self.lock.notify_all()

    def wait_served(self, n, limit=30.0):
        """Waits until each kind has had n more good answers (or a request
        failed), so that every step runs under traffic of every kind."""
        with self.lock:
            goal = {k: self.ok[k] + n for k in ("load", "info", "archive")}
            if not self.lock.wait_for(lambda: all(self.ok[k] >= v for k, v in goal.items()) or self.faults,
                                      timeout=limit):
                raise RuntimeError(f"the clients had fewer than {n} good answers of each kind in {limit} s")

    def loop(self, body, k):
        """Calls body(k), body(k + 1), ... until stopped: a load thread takes
        each document in turn, an archive thread writes two pages, then three."""
        while not self.stopping.is_set():
            try:
                body(k)
            except Exception as e:  # a failure of the harness itself counts too
                self.count(body.__name__, f"{type(e).__name__}: {e}")
            k += 1

    def load(self, k):
        name, columns, limit, want = self.documents[k % len(self.documents)]
        body = json.dumps({"query_fields": [{"name": "file", "value": name}], "columns": columns, "limit": limit})
        try:
            status, answer, replica = call(self.c.lb, "POST", "/api/v1/load-data", body.encode())
        except (OSError, http.client.HTTPException) as e:
            return self.count("load", f"{name}: {type(e).__name__}: {e}")
        if status != 200:
            return self.count("load", f"{name} from {replica}: {status} {answer[:200]!r}")
        try:
            got = chunks(answer)
        except ValueError as e:
            return self.count("load", f"{name} from {replica}: {e}; ends {answer[-200:]!r}")
        rows = sum(len(ch.get("data") or []) for ch in got)
        whole = (got and got[-1].get("complete") is True and all(ch.get("error") == "" for ch in got)
                 and not any(ch.get("complete") for ch in got[:-1]) and rows == want)
        self.count("load", None if whole else
                   f"{name} from {replica}: {len(got)} chunks, {rows} rows of {want}, ends {answer[-200:]!r}")

    def info(self, _):
        conn = http.client.HTTPConnection("127.0.0.1", self.c.lb, timeout=60)
        try:
            while not self.stopping.is_set():
                try:
                    conn.request("GET", "/api/v1/info")
                    resp = conn.getresponse()
                    body = resp.read()
                except (OSError, http.client.HTTPException) as e:
                    return self.count("info", f"{type(e).__name__}: {e}")
                ok = resp.status == 200 and json.loads(body).get("plugin_name") == "file-xml"
                self.count("info", None if ok else f"{resp.status} {body[:200]!r}")
        finally:
            conn.close()

    def archive(self, k):
        kind = "archive"
        try:
            status, body, replica = call(self.c.lb, "POST", "/api/v1/archive")
            if status != 200:
                return self.count(kind, f"create from {replica}: {status} {message(body)}")
            self.count(kind)
            archive, want = json.loads(body)["id"], []
            for n in range(2 + k % 2):
                status, body, replica = page(self.c.lb, archive, f"page{n}", rows(k * 10 + n, 3 + n))
                if status != 200:
                    return self.count(kind, f"{archive}/page{n} from {replica}: {status} {message(body)}")
                self.count(kind)
                want.append((f"page{n}", 3 + n))
            status, body, replica = download(self.c.lb, archive)
        except (OSError, http.client.HTTPException) as e:
            return self.count(kind, f"{type(e).__name__}: {e}")
        if status != 200:
            return self.count(kind, f"{archive} download from {replica}: {status} {message(body)}")
        try:
            got = zip_pages(body)
        except (zipfile.BadZipFile, RuntimeError) as e:
            got = str(e)
        if got == want:
            with self.lock:
                self.archives += 1
        self.count(kind, None if got == want else f"{archive} from {replica}: got {got}, want {want}")


def rolling(c):
    documents = [PEOPLE + (3,)]
    with open(os.path.join(c.work, "files", GENERATED), "rb") as f:
        documents.append((GENERATED, [{"Path": str(i)} for i in range(10)], 1000, f.read().count(b"<item><field>")))
    wait_for(lambda: all(c.proxy_status(i) == "UP" for i in range(3)), what="HAProxy to see every replica up")

    codes, marked_down = [], []
    started = time.monotonic()
    with Traffic(c, documents) as traffic:
        traffic.wait_served(20)
        for i in range(3):
            proc = c.procs[i]
            proc.send_signal(signal.SIGTERM)

            # The drain: HAProxy takes the replica out of the rotation because
            # its health check answered 503 while it still ran and served (a
            # replica that closed its port would fail the check too, and
            # refuse what was still sent to it).
            seen = {}

            def out_of_rotation():
                if proc.poll() is not None:
                    return True
                seen.update(c.proxy_stats()[f"replicas/r{i}"])
                return not seen["status"].startswith("UP")

            wait_for(out_of_rotation, limit=DRAIN + 20, what=f"r{i} to leave the rotation or end")
            running = seen and not seen["status"].startswith("UP")
            marked_down.append(f"{seen['check_status']} {seen['check_code']}" if running else "ended first")
            codes.append(c.stop(i))
            c.start(i)
            wait_for(lambda: c.proxy_status(i) == "UP", what=f"HAProxy to see r{i} up again")
            traffic.wait_served(20)
    seconds = time.monotonic() - started

    stats = c.proxy_stats()["replicas/BACKEND"]
    counts = ", ".join(f"{k} {traffic.ok[k]}" + (f" ({traffic.bad[k]} failed)" if traffic.bad[k] else "")
                       for k in ("load", "info", "archive")) + f" (archives downloaded whole: {traffic.archives})"
    print(f"      {seconds:.1f} s of traffic: {counts}; HAProxy: {stats['wretr']} retries, "
          f"{stats['wredis']} redispatches, {stats['econ']} connection errors, {stats['eresp']} response errors")
    check("every replica, stopped by SIGTERM, exited 0", codes == [0, 0, 0], str(codes))
    check("HAProxy took each replica out of the rotation on its health check's 503, while it drained",
          marked_down == ["L7STS 503"] * 3, str(marked_down))
    check(f"not one of {sum(traffic.ok.values()) + sum(traffic.bad.values())} requests failed", not traffic.faults,
          "; ".join(traffic.faults[:10]))
    check("loads, info requests and archive exports were all served",
          traffic.ok["load"] > 0 and traffic.ok["info"] > 0 and traffic.archives > 0, counts)
    check("nothing is left in the shared folder", os.listdir(c.shared) == [], str(os.listdir(c.shared)))
    left = [os.path.join(d, f) for i in range(3) for d, _, fs in os.walk(os.path.join(c.work, f"r{i}"))
            for f in fs if f != "config.json"]
    check("nothing is left in the replicas' temporary folders", not left, str(left))


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        sys.exit(main())
    except RuntimeError as e:
        print(f"FAIL  {e}")
        print(f"replicas: {passed} passed, {failed + 1} failed")
        sys.exit(1)
