# The client of bench/abuse.sh: port, pid of the service, port for the silent key server.
import base64, collections, http.client, json, resource, socket, sqlite3, sys, threading, time

port, pid, keys_port = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
ATTACK_SECONDS = 6


def rss_kib():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
    return 0


def call(method, path, body=None, headers=None, timeout=30, source=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                      source_address=(source, 0) if source else None)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        reply = conn.getresponse()
        return reply.status, reply.read()
    except OSError as error:
        return 0, str(error).encode()
    finally:
        conn.close()


def wait_until_up():
    for _ in range(200):
        if call("GET", "/healthz", timeout=1)[0] == 200:
            return
        time.sleep(0.05)
    sys.exit("the service did not start")


def sign_in():
    user = {"email": "victim@abuse.test", "password": "right-password-1", "role_id": 1,
            "nama": "victim"}
    call("POST", "/api/v1/auth/register", json.dumps(user), {"Content-Type": "application/json"})
    status, body = call("POST", "/api/v1/auth/login",
                        json.dumps({"email": user["email"], "password": user["password"]}),
                        {"Content-Type": "application/json"})
    if status != 200:
        sys.exit(f"sign-in failed: {status} {body[:200]!r}")
    return json.loads(body)["data"]["access_token"]


class GuardedProbe:
    """One signed-in client asking GET /api/v1/roles/ every 20 ms on a kept-alive connection."""

    def __init__(self, token):
        self.token, self.latencies, self.failures = token, [], 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        conn = None
        while not self.stop.is_set():
            started = time.monotonic()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                conn.request("GET", "/api/v1/roles/",
                             headers={"Authorization": "Bearer " + self.token})
                reply = conn.getresponse()
                reply.read()
                if reply.status != 200:
                    self.failures += 1
            except OSError:
                self.failures += 1
                conn = None
            self.latencies.append((time.monotonic() - started) * 1000)
            time.sleep(0.02)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stop.set()
        self.thread.join()

    def summary(self):
        data = sorted(self.latencies) or [0.0]
        pick = lambda q: data[min(len(data) - 1, int(q * len(data)))]
        return {"p50": pick(0.5), "p99": pick(0.99), "max": data[-1], "n": len(data),
                "failed": self.failures}


class SignInProbe(GuardedProbe):
    """One user signing in with the right password every 50 ms from its own address."""

    def __init__(self, email, password):
        super().__init__(None)
        self.body = json.dumps({"email": email, "password": password})

    def run(self):
        while not self.stop.is_set():
            started = time.monotonic()
            status, _ = call("POST", "/api/v1/auth/login", self.body,
                             {"Content-Type": "application/json"}, source="127.0.0.3")
            if status != 200:
                self.failures += 1
            self.latencies.append((time.monotonic() - started) * 1000)
            time.sleep(0.05)


def attackers(count, attack, seconds=ATTACK_SECONDS):
    statuses = collections.Counter()
    lock = threading.Lock()
    deadline = time.monotonic() + seconds

    def loop(i):
        while time.monotonic() < deadline:
            status = attack(i)
            with lock:
                statuses[status] += 1

    threads = [threading.Thread(target=loop, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    return threads, statuses


def b64(data):
    return base64.urlsafe_b64encode(json.dumps(data).encode()).rstrip(b"=").decode()


def silent_key_server():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", keys_port))
    listener.listen(1024)
    held = []

    def accept():
        while True:
            held.append(listener.accept()[0])  # never answered

    threading.Thread(target=accept, daemon=True).start()


def crafted_google_sign_in(_):
    token = ".".join([b64({"alg": "RS256", "kid": "abuse", "typ": "JWT"}),
                      b64({"iss": "https://accounts.google.com", "aud": "abuse-client",
                           "sub": "1", "email": "x@abuse.test", "exp": 4102444800}),
                      "c2lnbmF0dXJl"])
    body = {"google_uid": "1", "name": "x", "photo": "p", "email": "x@abuse.test",
            "id_token": token}
    return call("POST", "/api/v1/auth/login_with_google", json.dumps(body),
                {"Content-Type": "application/json"})[0]


def wrong_password(_):
    body = {"email": "victim@abuse.test", "password": "wrong-password"}
    return call("POST", "/api/v1/auth/login", json.dumps(body),
                {"Content-Type": "application/json"})[0]


def huge_bodies():
    size = 32 * 1024 * 1024
    head = ("POST /api/v1/roles/ HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
            f"boundary=b\r\nContent-Length: {size}\r\n\r\n").encode()
    answers = collections.Counter()

    def one():
        s = socket.create_connection(("127.0.0.1", port))
        try:
            s.sendall(head)
            chunk, sent = b"x" * 65536, 0
            while sent < size:
                s.sendall(chunk)
                sent += len(chunk)
        except OSError:
            pass
        try:
            answers[s.recv(64).split(b"\r\n")[0].decode() or "closed"] += 1
        except OSError as error:
            answers[str(error)] += 1
        s.close()

    threads = [threading.Thread(target=one) for _ in range(40)]
    for t in threads:
        t.start()
    return threads, answers


def idle_connections():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = []
    for _ in range(2000):
        s = socket.socket()
        s.bind(("127.0.0.2", 0))
        try:
            s.connect(("127.0.0.1", port))
            held.append(s)
        except OSError:
            s.close()
    return held


def add_properties(count):
    """`count` properties written straight into the service's SQLite file."""
    db = sqlite3.connect("abuse.db", timeout=30)
    db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
               "INSERT INTO properties (owner_id, title, address, amenities, availability, "
               "rental_type, lattitude, longitude, created_at) "
               "SELECT 1, 'Property ' || i, 'Street ' || i, 'wifi, parking', 'yes', 'monthly', "
               "'-6.2', '106.8', '2026-01-01 00:00:00.000000' FROM n", (count,))
    db.commit()
    db.close()


def whole_list(token):
    """Reads the whole list a megabyte at a time, without parsing it: a parse of 40 MB would
    hold this process's interpreter lock and slow the probe's own measuring."""
    def ask(_):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            conn.request("GET", "/api/v1/prop/?limit=-1",
                         headers={"Authorization": "Bearer " + token})
            reply = conn.getresponse()
            size, tail = 0, b""
            while block := reply.read(1 << 20):
                size, tail = size + len(block), (tail + block)[-2:]
            whole = reply.status != 200 or tail == b"]}"
            return f"{reply.status} ({size >> 20} MB)" if whole else "cut short"
        except (OSError, http.client.HTTPException) as error:
            return type(error).__name__
        finally:
            conn.close()
    return ask


REGISTERING_ADDRESSES = 16
REGISTER_SECONDS = 20
registered = collections.Counter()


def registering(i):
    """Client i registers new e-mails from one of 16 addresses (127.0.1.1 to 127.0.1.16)."""
    registered[i] += 1
    user = {"email": f"new-{i}-{registered[i]}@abuse.test", "password": "pw-123456",
            "nama": "new"}
    return call("POST", "/api/v1/auth/register", json.dumps(user),
                {"Content-Type": "application/json"},
                source=f"127.0.1.{i % REGISTERING_ADDRESSES + 1}")[0]


def users_in_database():
    db = sqlite3.connect("abuse.db", timeout=30)
    try:
        return db.execute("SELECT count(*) FROM users").fetchone()[0]
    finally:
        db.close()


def scenario(name, token, start):
    before = peak = rss_kib()
    with GuardedProbe(token) as probe:
        time.sleep(0.5)
        threads, outcome = start()
        end = time.monotonic() + ATTACK_SECONDS + 30
        while any(t.is_alive() for t in threads) and time.monotonic() < end:
            peak = max(peak, rss_kib())
            time.sleep(0.05)
        for t in threads:
            t.join()
        time.sleep(0.5)
    s = probe.summary()
    growth = (peak - before) / 1024
    print(f"{name:8} guarded GET p50 {s['p50']:.1f} ms  p99 {s['p99']:.1f} ms  max {s['max']:.1f} ms"
          f"  ({s['n']} asked, {s['failed']} failed)  RSS +{growth:.1f} MB  attack: {dict(outcome)}",
          flush=True)
    return s, growth


wait_until_up()
token = sign_in()
silent_key_server()
results = {}
results["baseline"] = scenario("baseline", token, lambda: ([], {}))
results["keys"] = scenario("keys", token, lambda: attackers(64, crafted_google_sign_in))
results["guesses"] = scenario("guesses", token, lambda: attackers(150, wrong_password))
results["bodies"] = scenario("bodies", token, huge_bodies)
held = []


def hold_idle():
    held.extend(idle_connections())
    return [], {"idle connections accepted": len(held)}


results["idle"] = scenario("idle", token, hold_idle)
for s in held:
    s.close()

# Registrations from 16 addresses while the owner of another account signs in from a third.
owner = {"email": "owner@abuse.test", "password": "owner-password-1", "nama": "owner",
         "role_id": 1}
call("POST", "/api/v1/auth/register", json.dumps(owner), {"Content-Type": "application/json"},
     source="127.0.0.3")
users_before = users_in_database()
with SignInProbe(owner["email"], owner["password"]) as sign_ins:
    time.sleep(0.5)
    results["register"] = scenario(
        "register", token, lambda: attackers(150, registering, REGISTER_SECONDS))
made = users_in_database() - users_before
sign_in_summary = sign_ins.summary()
# Ten at once per address, one more every 90 s (the defaults).
budget = REGISTERING_ADDRESSES * (10 + int(REGISTER_SECONDS / 90) + 1)
print(f"register sign-ins from another address p50 {sign_in_summary['p50']:.1f} ms  "
      f"p99 {sign_in_summary['p99']:.1f} ms  max {sign_in_summary['max']:.1f} ms  "
      f"({sign_in_summary['n']} signed in, {sign_in_summary['failed']} failed); "
      f"accounts made {made} (throttle's budget {budget})", flush=True)
register_met = ("yes" if sign_in_summary["p99"] <= 300 and sign_in_summary["failed"] == 0
                and made <= budget else "no")
print(f"RESULT name=abuse-register ours={sign_in_summary['p99']:.1f} peer=- ratio=- "
      f"goal=sign-in-p99<=300ms,no-failure,accounts<={budget} met={register_met} unit=ms",
      flush=True)

LIST_ROWS = 100_000
add_properties(LIST_ROWS)
results["lists"] = scenario("lists", token, lambda: attackers(16, whole_list(token)))

attacks = {k: v for k, v in results.items() if k != "baseline"}
worst_p99 = max(s["p99"] for s, _ in attacks.values())
worst_growth = max(g for _, g in attacks.values())
failed = sum(s["failed"] for s, _ in attacks.values())
lists_growth = results["lists"][1]
met = "yes" if worst_p99 <= 250 and failed == 0 and lists_growth <= 100 else "no"
print(f"largest RSS growth under attack: {worst_growth:.1f} MB; guarded GETs failed: {failed}")
print(f"16 concurrent limit=-1 lists of {LIST_ROWS} rows: RSS +{lists_growth:.1f} MB (goal <= 100)")
print(f"RESULT name=abuse ours={worst_p99:.1f} peer=- ratio=- "
      f"goal=p99<=250ms,no-failure,lists-rss<=100MB met={met} unit=ms")
