#!/usr/bin/python3
"""The fleet benchmark: N clients started at the same second against one
sshd with Debian's default settings (MaxStartups 10:30:100, MaxSessions 10,
UsePAM yes), each with its own key confined to its client name by
dunfeld_gate and its own tree of 2,000 files, into hard-linked snapshots.

    /usr/bin/python3 bench/fleet.py [--binary PATH] [--sizes 1,16,64,128] [--serial 64]

As root. Every run must exit 0 and every snapshot must equal its source.
Reports wall time, the server's peak processes and memory (sshd and the
backup account's processes, sampled every 0.2 s), and logins per run (sshd's
"Accepted publickey" lines); --serial N also runs the first N clients one
after another, the work the concurrent round should finish within 1.3 times
of divided by the cores. Appends its table to bench/RESULTS.md."""
import argparse
import os
import pwd
import random
import shutil
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
OUT = os.path.join(HERE, "out", "fleet")
USER = "qmfleet"


def sh(*argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def make_tree(path, seed):
    rnd = random.Random(seed)
    for d in range(100):
        sub = os.path.join(path, f"d{d:03}")
        os.makedirs(sub, exist_ok=True)
        for f in range(20):
            with open(os.path.join(sub, f"f{f:02}.txt"), "wb") as fh:
                fh.write(rnd.randbytes(rnd.randint(200, 4000)))


class Server:
    def __init__(self):
        self.dir = os.path.join(OUT, "sshd")
        os.makedirs(self.dir, exist_ok=True)
        os.makedirs("/run/sshd", exist_ok=True)
        try:
            pwd.getpwnam(USER)
        except KeyError:
            sh("sh", os.path.join(REPO, "build-release", "server", "install.sh"), "-u", USER)
        sh("usermod", "-p", "*", USER)
        self.home = pwd.getpwnam(USER).pw_dir
        self.port = free_port()
        hostkey = os.path.join(self.dir, "host_ed25519")
        if not os.path.exists(hostkey):
            sh("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hostkey)
        self.log = os.path.join(self.dir, "sshd.log")
        # Debian's sshd_config: every limit at OpenSSH's default.
        conf = os.path.join(self.dir, "sshd_config")
        with open(conf, "w") as f:
            f.write(f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {hostkey}\nPidFile {self.dir}/pid\n"
                    "KbdInteractiveAuthentication no\nUsePAM yes\nX11Forwarding yes\nPrintMotd no\n"
                    "AcceptEnv LANG LC_*\nPasswordAuthentication no\n")
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-f", conf, "-D", "-e"], stderr=open(self.log, "w"))
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                break
            except OSError:
                time.sleep(0.05)

    def logins(self):
        return open(self.log).read().count("Accepted publickey")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Sampler(threading.Thread):
    """The server's side: the processes of our sshd's connections (children of
    the listener) and of the backup account, with their memory."""

    def __init__(self, uid, listener):
        super().__init__(daemon=True)
        self.uid, self.listener, self.stop, self.procs, self.mib = uid, listener, False, 0, 0.0

    def run(self):
        while not self.stop:
            n, rss = 0, 0
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    ppid = int(open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[1])
                    if os.stat(f"/proc/{pid}").st_uid != self.uid and ppid != self.listener:
                        continue
                    for line in open(f"/proc/{pid}/status"):
                        if line.startswith("VmRSS:"):
                            rss += int(line.split()[1])
                    n += 1
                except (OSError, IndexError, ValueError):
                    pass
            self.procs, self.mib = max(self.procs, n), max(self.mib, rss / 1024)
            time.sleep(0.2)


class Client:
    def __init__(self, n, server, binary, template):
        self.name = f"pc{n}"
        self.dir = os.path.join(OUT, "clients", self.name)
        self.app = os.path.join(self.dir, "app")
        self.src = os.path.join(self.dir, "src")
        key = os.path.join(self.dir, "key")
        os.makedirs(os.path.join(self.app, "bin"), exist_ok=True)
        os.makedirs(os.path.join(self.app, "etc"), exist_ok=True)
        os.makedirs(os.path.join(self.dir, "tmp"), exist_ok=True)
        if not os.path.exists(self.src):
            shutil.copytree(template, self.src, copy_function=os.link)
        if not os.path.exists(key):
            sh("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key)
            sh("sh", os.path.join(REPO, "build-release", "server", "install.sh"), "-u", USER, "-k", key + ".pub", "-c", self.name)
        shutil.copy(binary, os.path.join(self.app, "bin", "quelmere.exe"))
        open(os.path.join(self.app, "bin", "ssh.exe"), "w").close()
        cfg = os.path.join(self.dir, "ssh_config")
        with open(cfg, "w") as f:
            f.write(f"Host *\n  Port {server.port}\n  IdentityFile {key}\n  IdentitiesOnly yes\n"
                    f"  UserKnownHostsFile {self.dir}/known_hosts\n  LogLevel ERROR\n")
        wrapper = os.path.join(self.app, "bin", "ssh")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexec /usr/bin/ssh -F {cfg} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        self.env = {"PATH": os.path.join(self.app, "bin") + ":/usr/bin:/bin:/usr/sbin:/sbin",
                    "HOME": self.dir, "TMPDIR": os.path.join(self.dir, "tmp"), "LC_ALL": "C"}

    def configure(self, extra):
        with open(os.path.join(self.app, "etc", "quelmere.conf"), "w") as f:
            f.write(f"server=127.0.0.1\nuser={USER}\nclient={self.name}\nroot={self.src}\nbwlimit=0\n"
                    f"syslog=0\ncompress=0\n{extra}")

    def start(self):
        return subprocess.Popen([os.path.join(self.app, "bin", "quelmere.exe")], cwd=self.app, env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def whole(self, home):
        snap = os.path.join(home, "backup", self.name, "lastgood", self.src.strip("/").replace("/", "_"))
        d = subprocess.run(["diff", "-rq", self.src, snap], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        marker = os.path.join(home, "backup", self.name, "lastgood", "completed-without-errors")
        return d.returncode == 0 and os.path.exists(marker)


def round_of(clients, server, together):
    """Runs the clients together (or one after another); returns a row."""
    for c in clients:
        shutil.rmtree(os.path.join(server.home, "backup", c.name), ignore_errors=True)
    before = server.logins()
    sampler = Sampler(pwd.getpwnam(USER).pw_uid, server.proc.pid)
    sampler.start()
    t0 = time.monotonic()
    codes, outs = [], []
    if together:
        procs = [c.start() for c in clients]
        for p in procs:
            out, _ = p.communicate()
            codes.append(p.returncode)
            outs.append(out)
    else:
        for c in clients:
            p = c.start()
            out, _ = p.communicate()
            codes.append(p.returncode)
            outs.append(out)
    wall = time.monotonic() - t0
    sampler.stop = True
    sampler.join()
    ok = sum(1 for code in codes if code == 0)
    whole = sum(1 for c in clients if c.whole(server.home))
    silent = sum(1 for c, code in zip(clients, codes) if code == 0 and not c.whole(server.home))
    retries = sum(o.count("failed before it answered") for o in outs)
    for c, code, out in zip(clients, codes, outs):
        if code != 0:
            with open(os.path.join(OUT, f"failed-{c.name}.log"), "w") as f:
                f.write(out)
    return {"n": len(clients), "mode": "together" if together else "one after another", "wall": wall,
            "exit0": ok, "whole": whole, "silent": silent, "procs": sampler.procs, "mib": sampler.mib,
            "logins": (server.logins() - before) / len(clients), "retries": retries}


def fixed_cost(client, server, runs, extra):
    """One client's unchanged second run, shared login against a login per
    step, interleaved: the difference is the fixed cost of the logins."""
    times = {"one shared login": [], "a login per step": []}
    logins = {}
    client.start().communicate()
    for _ in range(runs):
        for mode, conf in (("one shared login", ""), ("a login per step", "sshmaster=0\n")):
            client.configure(extra + conf)
            before = server.logins()
            t0 = time.monotonic()
            p = client.start()
            p.communicate()
            times[mode].append(time.monotonic() - t0)
            logins[mode] = server.logins() - before
            assert p.returncode == 0, mode
    client.configure(extra)
    return [(m, sorted(t)[len(t) // 2], logins[m]) for m, t in times.items()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(REPO, "build-release", "quelmere"))
    ap.add_argument("--sizes", default="1,16,64,128")
    ap.add_argument("--serial", type=int, default=64)
    ap.add_argument("--fixed-cost", type=int, default=5, help="runs of one client per login mode")
    ap.add_argument("--conf", default="", help="extra configuration lines, e.g. 'sshmaster=0\\n'")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    load_before = " ".join(open("/proc/loadavg").read().split()[:3])
    sh("sh", os.path.join(REPO, "build-release", "server", "install.sh"))  # this tree's server scripts
    template = os.path.join(OUT, "template")
    if not os.path.exists(template):
        make_tree(template, 1)
    server = Server()
    try:
        clients = [Client(n, server, args.binary, template) for n in range(1, max(sizes + [args.serial]) + 1)]
        extra = args.conf.replace("\\n", "\n")
        for c in clients:
            c.configure(extra)
        rows = []
        for n in sizes:
            rows.append(round_of(clients[:n], server, True))
            print(rows[-1], flush=True)
        if args.serial:
            rows.append(round_of(clients[:args.serial], server, False))
            print(rows[-1], flush=True)
        costs = fixed_cost(clients[0], server, args.fixed_cost, extra) if args.fixed_cost else []
    finally:
        server.stop()
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    lines = [f"\n## Fleet, {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, load average before "
             f"{load_before}, after {load}{', ' + args.conf.strip() if args.conf else ''}\n",
             "| clients | started | wall s | exit 0 | snapshots whole | exit 0 but not whole | login retries "
             "| logins per run | server peak processes | server peak MiB |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append(f"| {r['n']} | {r['mode']} | {r['wall']:.1f} | {r['exit0']} | {r['whole']} | {r['silent']} "
                     f"| {r['retries']} | {r['logins']:.2f} | {r['procs']} | {r['mib']:.0f} |")
    for mode, median, logins in costs:
        lines.append(f"\nOne client, unchanged tree, {mode}: median {median:.2f} s of {args.fixed_cost} runs, "
                     f"{logins:.0f} logins per run.")
    text = "\n".join(lines) + "\n"
    print(text)
    with open(os.path.join(HERE, "RESULTS.md"), "a") as f:
        f.write(text)


if __name__ == "__main__":
    main()
