#!/usr/bin/python3
"""Measures what quelmere adds on top of rsync.

Each comparison runs its two commands interleaved (A B, B A, ...) several
times and reports the medians and their ratio; peak memory comes from wait4.
Run through bench/run.sh, which builds and installs what this needs.
"""
import argparse
import datetime
import os
import platform
import pwd
import shlex
import shutil
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)


def timed(cmd, env=None, cwd=None):
    """Wall time, and the peak memory of the command's largest process as
    /usr/bin/time sees it (a forked Python would report its own size)."""
    memfile = os.path.join(TOP, "bench", "out", ".peak")
    start = time.perf_counter()
    code = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", memfile] + cmd, env=env, cwd=cwd,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if code != 0:
        sys.exit(f"benchmark command failed with {code}: {shlex.join(cmd)}")
    with open(memfile) as fh:
        return elapsed, int(fh.read().split()[-1])


def interleave(runs, a, b):
    """a and b are (command, prepare, env, cwd[, after]); the untimed prepare
    and after steps set up and settle the state each run starts from.
    Returns both medians and both peaks in KiB."""
    times = {0: [], 1: []}
    peak = {0: 0, 1: 0}
    for i in range(runs):
        for which in ((0, 1) if i % 2 == 0 else (1, 0)):
            cmd, prepare, env, cwd, *after = (a, b)[which]
            if prepare:
                prepare()
            os.sync()  # the previous run's writeback must not land in this one's time
            t, mem = timed(cmd, env, cwd)
            if after and after[0]:
                after[0]()
            times[which].append(t)
            peak[which] = max(peak[which], mem)
    return statistics.median(times[0]), statistics.median(times[1]), peak[0], peak[1]


class Bench:
    def __init__(self, args):
        self.args = args
        self.out = os.path.join(TOP, "bench", "out")
        self.build = os.path.join(TOP, "build-release")
        self.rows = []
        self.race_lines = []
        self.profile_lines = []

    def row(self, name, a_name, b_name, result, target, mem_target=None):
        """mem_target: the most A's peak may take, in MiB."""
        ta, tb, ma, mb = result
        ratio = ta / tb
        ok = (target is None or ratio <= target) and (mem_target is None or ma // 1024 <= mem_target)
        goal = "-" if target is None else f"<= {target}"
        if mem_target is not None:
            goal += f", A peak <= {mem_target} MiB"
        self.rows.append((name, a_name, f"{ta:.3f}", b_name, f"{tb:.3f}", f"{ratio:.2f}",
                          goal, "yes" if ok else "NO", f"{ma // 1024}", f"{mb // 1024}"))
        print(f"  {name}: {ratio:.2f} ({ta:.3f} s against {tb:.3f} s)", flush=True)

    # ---- fixtures -------------------------------------------------------

    def env(self, **extra):
        e = {"PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "HOME": os.environ.get("HOME", "/root"),
             "LC_ALL": "C"}
        e.update(extra)
        return e

    def make_tree(self, path, files, dirs):
        if os.path.isdir(path):
            return
        tmp = path + ".part"
        shutil.rmtree(tmp, ignore_errors=True)
        per_dir = files // dirs
        for d in range(dirs):
            dpath = os.path.join(tmp, f"d{d:04d}")
            os.makedirs(dpath)
            for f in range(per_dir):
                with open(os.path.join(dpath, f"f{f:04d}.txt"), "w") as fh:
                    fh.write(f"file {d} {f}\n" * 8)
        os.rename(tmp, path)

    def install(self, name, conf):
        app = os.path.join(self.out, name)
        os.makedirs(os.path.join(app, "bin"), exist_ok=True)
        os.makedirs(os.path.join(app, "etc"), exist_ok=True)
        exe = os.path.join(app, "bin", "quelmere.exe")
        if os.path.exists(exe):
            os.unlink(exe)  # a copy still running elsewhere keeps its own inode
        shutil.copy2(os.path.join(self.build, "quelmere"), exe)
        open(os.path.join(app, "bin", "ssh.exe"), "w").close()
        with open(os.path.join(app, "etc", "quelmere.conf"), "w") as fh:
            fh.write(conf)
        return app

    def rsync_vector(self, app, env):
        """The transfer exactly as the run builds it, from its own log."""
        r = subprocess.run([os.path.join(app, "bin", "quelmere.exe"), "-D", "1"], env=env, cwd=app,
                           capture_output=True, text=True)
        for line in r.stdout.splitlines():
            if line.startswith("syncing: "):
                return line[len("syncing: "):].split(" ")
        sys.exit("no rsync command in the log:\n" + r.stdout)

    # ---- comparisons ----------------------------------------------------

    def output_reading(self):
        gen = os.path.join(self.build, "bench", "gen_lines")
        reader = os.path.join(self.build, "bench", "read_lines")
        for n in (1_000_000, 10_000_000):
            res = interleave(self.args.runs, ([reader, gen, str(n)], None, None, None),
                             (["sh", "-c", f"{gen} {n} | wc -l"], None, None, None))
            self.row(f"reading {n:,} chg= lines", "runner", "wc -l", res, 1.5)

    def local_run(self, tree):
        dest = os.path.join(self.out, "local-dest")
        app = self.install("local", f"standalone=1\nbwlimit=0\nsyslog=0\nroot={tree}\nbackupdir={dest}\n")
        env = self.env()
        fresh = lambda: (shutil.rmtree(dest, ignore_errors=True), os.makedirs(dest))
        fresh()
        vector = self.rsync_vector(app, env)
        quel = ([os.path.join(app, "bin", "quelmere.exe")], fresh, env, app)
        bare = (vector, fresh, env, app)
        self.row("local, first run", "quelmere", "rsync", interleave(self.args.runs, quel, bare), 1.05)
        quel2, bare2 = (quel[0], None, env, app), (vector, None, env, app)
        self.row("local, unchanged second run", "quelmere", "rsync", interleave(self.args.runs, quel2, bare2), 1.10)

    # ---- over ssh, with the server scripts -------------------------------

    def start_sshd(self):
        """A private sshd on 127.0.0.1 and a backup user whose key the client has."""
        ssh = os.path.join(self.out, "ssh")
        shutil.rmtree(ssh, ignore_errors=True)
        os.makedirs(ssh)
        for name in ("hostkey", "client"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(ssh, name)], check=True)
        self.user = "qmbench"
        subprocess.run(["userdel", "-rf", self.user], stderr=subprocess.DEVNULL)
        subprocess.run(["sh", os.path.join(TOP, "build-release", "server", "install.sh"), "-u", self.user, "-k",
                        os.path.join(ssh, "client.pub")], check=True, stdout=subprocess.DEVNULL)
        self.home = pwd.getpwnam(self.user).pw_dir
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        conf = os.path.join(ssh, "sshd_config")
        with open(conf, "w") as fh:
            fh.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {ssh}/hostkey\nPidFile {ssh}/sshd.pid\n"
                     "AuthorizedKeysFile .ssh/authorized_keys\nUsePAM no\nStrictModes no\n"
                     "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n")
        self.client_conf = os.path.join(ssh, "ssh_config")
        with open(self.client_conf, "w") as fh:
            fh.write(f"Host 127.0.0.1\n  Port {port}\n  IdentityFile {ssh}/client\n  IdentitiesOnly yes\n"
                     f"  UserKnownHostsFile {ssh}/known_hosts\n  StrictHostKeyChecking accept-new\n")
        os.makedirs("/run/sshd", exist_ok=True)
        self.sshd = subprocess.Popen(["/usr/sbin/sshd", "-f", conf, "-D", "-e"], stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        sys.exit("sshd did not start")

    def stop_sshd(self):
        self.sshd.terminate()
        self.sshd.wait()
        subprocess.run(["userdel", "-rf", self.user], stderr=subprocess.DEVNULL)

    def ssh_install(self, name, conf, shared):
        app = self.install(name, conf)
        if shared:  # one ssh login for all of a run's commands, as ssh's own config can arrange
            with open(self.client_conf, "a") as fh:
                fh.write(f"  ControlMaster auto\n  ControlPath {self.out}/ssh/cm-%C\n  ControlPersist 120\n")
        wrapper = os.path.join(app, "bin", "ssh")
        with open(wrapper, "w") as fh:
            fh.write(f"#!/bin/sh\nexec /usr/bin/ssh -F {self.client_conf} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        return app

    def on_server(self, env, command):
        subprocess.run(["ssh", "-o", "BatchMode=yes", f"{self.user}@127.0.0.1", command], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def ssh_run(self, tree, shared):
        self.start_sshd()
        label = "ssh, shared connection" if shared else "ssh"
        try:
            app = self.ssh_install("ssh", f"server=127.0.0.1\nuser={self.user}\nclient=bench\nbwlimit=0\nsyslog=0\n"
                                          f"root={tree}\n",
                                   shared)
            env = self.env(PATH=os.path.join(app, "bin") + ":" + self.env()["PATH"])
            client_dir = os.path.join(self.home, "backup", "bench")
            fresh = lambda: shutil.rmtree(client_dir, ignore_errors=True)
            vector = self.rsync_vector(app, env)
            # The bare transfer starts where the run's would: a prepared current/.
            prepare = lambda: self.on_server(env, "/usr/sbin/dunfeld_prepare daily bench backup")
            settle = lambda: self.on_server(env, "touch backup/bench/current/completed-without-errors && "
                                                 "/usr/sbin/dunfeld_finished bench backup")
            quel = [os.path.join(app, "bin", "quelmere.exe")]
            self.row(f"{label}, first run", "quelmere", "rsync", interleave(
                self.args.runs, (quel, fresh, env, app), (vector, lambda: (fresh(), prepare()), env, app, settle)), 1.05)
            self.row(f"{label}, unchanged second run", "quelmere", "rsync", interleave(
                self.args.runs, (quel, None, env, app), (vector, prepare, env, app, settle)), 1.10)
            # rsnapshot copies uncompressed: the same work on both sides.
            app = self.ssh_install("ssh-plain", f"server=127.0.0.1\nuser={self.user}\nclient=bench\nbwlimit=0\n"
                                                f"syslog=0\ncompress=0\nroot={tree}\n", False)
            self.rsnapshot(tree, app, env, client_dir, label)
        finally:
            self.stop_sshd()

    # ---- against rsnapshot --------------------------------------------------

    def rsnapshot(self, tree, app, env, client_dir, label):
        root = os.path.join(self.out, "rsnapshot")
        conf = os.path.join(self.out, "rsnapshot.conf")
        with open(conf, "w") as fh:
            fh.write("config_version\t1.2\n"
                     f"snapshot_root\t{root}/\n"
                     "cmd_rsync\t/usr/bin/rsync\n"
                     "retain\tdaily\t7\n"
                     "verbose\t1\n"
                     "loglevel\t1\n"
                     f"lockfile\t{self.out}/rsnapshot.pid\n"
                     f"backup\t{tree}/\tlocalhost/\n")
        quel = [os.path.join(app, "bin", "quelmere.exe")]
        snap = ["rsnapshot", "-c", conf, "daily"]
        fresh_q = lambda: shutil.rmtree(client_dir, ignore_errors=True)
        fresh_r = lambda: shutil.rmtree(root, ignore_errors=True)
        self.row(f"snapshots ({label}), first", "quelmere", "rsnapshot", interleave(
            self.args.runs, (quel, fresh_q, env, app), (snap, fresh_r, env, None)), 1.0)
        self.row(f"snapshots ({label}), unchanged second", "quelmere", "rsnapshot", interleave(
            self.args.runs, (quel, None, env, app), (snap, None, env, None)), 1.0)

    # ---- start-up ---------------------------------------------------------

    def startup(self, tree):
        """Everything but the transfer: the run with rsync replaced by true,
        without and with a `logger` process for every line."""
        names = ["start-up, usage path"]
        commands = []
        for syslog in ("0", "1"):
            app = self.install(f"startup-{syslog}", f"standalone=1\nsyslog={syslog}\nroot={tree}\n"
                                                    f"backupdir={self.out}/startup-dest\n")
            rsync = os.path.join(app, "bin", "rsync")
            if not os.path.exists(rsync):
                os.symlink("/bin/true", rsync)
            exe = os.path.join(app, "bin", "quelmere.exe")
            if syslog == "0":
                commands.append(f"{exe} -x")
            commands.append(exe)
            names.append(f"start-up, whole run without transfer, syslog={syslog}")
        results = os.path.join(self.out, "hyperfine.json")
        subprocess.run(["hyperfine", "-N", "--warmup", "3", "--runs", "30", "--export-json", results, "-i"] + commands,
                       cwd=self.out, check=True, stdout=subprocess.DEVNULL)
        import json
        with open(results) as fh:
            data = json.load(fh)["results"]
        for name, r in zip(names, data):
            med = r["median"]
            self.rows.append((name, "quelmere", f"{med:.4f}", "-", "-", "-", "-", "-", "-", "-"))
            print(f"  {name}: {med * 1000:.1f} ms", flush=True)

    def race(self, tree):
        from race import Race
        r = Race(self, tree, self.args.files, self.args.fs)
        try:
            r.run(self.args.runs, self.args.phases.split(","), self.args.transports.split(","))
        finally:
            self.race_lines += r.lines

    def index_diff(self, lines=1_000_000):
        """quelmere diff's comparison of two gzip file indexes of `lines` lines
        (1% changed, 0.1% added and removed), against `diff` of the same two
        indexes as sorted plain files."""
        d = os.path.join(self.out, "diffidx")
        os.makedirs(d, exist_ok=True)
        gen = os.path.join(self.build, "bench", "gen_lines")
        a, b = os.path.join(d, "a"), os.path.join(d, "b")
        with open(a, "w") as fh:
            subprocess.run([gen, str(lines)], stdout=fh, check=True)
        with open(a) as src, open(b, "w") as dst:
            for n, line in enumerate(src, 1):
                if n % 1000 == 1:
                    continue
                dst.write(line.replace("size=4096", "size=4097") if n % 100 == 0 else line)
                if n % 1000 == 500:
                    dst.write(line.replace(".txt\n", ".new\n"))
        for f in (a, b):
            with open(f + ".gz", "wb") as fh:
                subprocess.run(["gzip", "-3", "-c", f], stdout=fh, check=True)
        plain, packed = os.path.getsize(a), os.path.getsize(a + ".gz")
        print(f"  index of {lines:,} lines: {plain:,} bytes plain, {packed:,} gzip ({packed / plain:.3f})", flush=True)
        self.rows.append((f"file index of {lines:,} generated lines, gzip size / plain size", "gzip -3",
                          f"{packed:,} B", "plain", f"{plain:,} B", f"{packed / plain:.3f}", "<= 0.2",
                          "yes" if packed * 5 <= plain else "NO", "-", "-"))
        tool = os.path.join(self.build, "bench", "diff_index")
        diff = ["sh", "-c", f"diff {a} {b} > /dev/null; [ $? -le 1 ]"]
        self.row(f"diff of two {lines:,}-line indexes", "quelmere's index diff (gzip)",
                 "diff of the plain files", interleave(self.args.runs, ([tool, a + ".gz", b + ".gz", d], None, None, None),
                                                      (diff, None, None, None)), 3.0, 64)

    def profile(self, tree):
        from race import Race
        r = Race(self, tree, self.args.files, "ext4")
        self.profile_lines += r.profile()

    def run(self):
        os.makedirs(self.out, exist_ok=True)
        files, dirs = self.args.files, max(1, self.args.files // 100)
        tree = os.path.join(self.out, f"tree-{files}")
        print(f"generating {files:,} files in {dirs:,} directories", flush=True)
        self.make_tree(tree, files, dirs)
        steps = [("reading", "output reading", self.output_reading),
                 ("index", "comparing two file indexes", self.index_diff),
                 ("local", "whole run against the bare transfer", lambda: self.local_run(tree)),
                 ("ssh", "over ssh, and against rsnapshot", lambda: self.ssh_run(tree, False)),
                 ("ssh", "over ssh with one shared login", lambda: self.ssh_run(tree, True)),
                 ("startup", "start-up", lambda: self.startup(tree)),
                 ("race", "the race against rsnapshot", lambda: self.race(tree)),
                 ("profile", "the unchanged hard-link run under strace", lambda: self.profile(tree))]
        try:
            for key, title, step in steps:
                if self.args.only in (key, "all") or (self.args.only is None and key not in ("race", "profile")):
                    print(title, flush=True)
                    step()
        finally:
            self.report()

    def report(self):
        head = ("comparison", "A", "A median s", "B", "B median s", "A/B", "target", "met", "A peak MiB", "B peak MiB")
        lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        lines += ["| " + " | ".join(r) + " |" for r in self.rows]
        cpu = platform.processor() or platform.machine()
        try:
            with open("/proc/cpuinfo") as fh:
                cpu = next(l.split(":", 1)[1].strip() for l in fh if l.startswith("model name"))
        except (OSError, StopIteration):
            pass
        if self.race_lines:
            lines += ["", "## The race", "", "Medians in seconds; the ratios are to rsnapshot, to `rsync -a` and to "
                      "the run's own rsync command without its references measured in the same rounds. All destinations "
                      f"on one {self.args.fs} on a loop device; quelmere over ssh through dunfeld_gate.", "",
                      "| comparison | contender | median s | / rsnapshot | / rsync -a | / run's flags |",
                      "|---|---|---|---|---|---|"]
            lines += self.race_lines
        if self.profile_lines:
            lines += ["", "## Profile: the unchanged run with hard links, against rsnapshot", "",
                      "One unchanged run each over one shared ssh connection to an ext4 backup directory, under "
                      "`strace -f -c` on both ends (client: the whole process tree; server: every process sshd "
                      "starts for the connection). strace slows system calls down: compare the two rows, not the "
                      "wall time with the race.", "",
                      "| contender | end | wall s under strace | system time | system calls by time |",
                      "|---|---|---|---|---|"]
            lines += self.profile_lines
        commit = subprocess.run(["git", "-C", TOP, "describe", "--always", "--dirty"], capture_output=True,
                                text=True).stdout.strip() or "unknown"
        load = " ".join(open("/proc/loadavg").read().split()[:3])
        text = (f"# Benchmark results\n\n{datetime.datetime.now():%Y-%m-%d %H:%M}, {socket.gethostname()}: "
                f"{cpu}, {os.cpu_count()} cores, {platform.system()} {platform.release()}; commit {commit}; "
                f"load average at the end {load}; "
                f"{self.args.runs} interleaved runs each, medians; tree of {self.args.files:,} files.\n\n" + "\n".join(lines) + "\n")
        print("\n" + text)
        path = os.path.join(HERE, "RESULTS.md")
        # report.py's section stays.
        old = open(path).read() if os.path.exists(path) else ""
        kept = old[old.find("## The fleet report"):] if "## The fleet report" in old else ""
        with open(path, "w") as fh:
            fh.write(text + ("\n" + kept if kept else ""))


def stop_on_term(signum, frame):
    raise SystemExit(f"stopped by signal {signum}")  # so the table of what was measured is still written


if __name__ == "__main__":
    import signal
    signal.signal(signal.SIGTERM, stop_on_term)
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--files", type=int, default=100_000, help="files in the generated tree (100 per directory)")
    ap.add_argument("--only", choices=["reading", "index", "local", "ssh", "startup", "race", "profile", "all"],
                    help="run one comparison; all: every one, the race too")
    ap.add_argument("--phases", default="first,unchanged,changed", help="race: first, unchanged, changed")
    ap.add_argument("--transports", default="local,ssh,shared", help="race: local, ssh, shared")
    ap.add_argument("--fs", default="btrfs", choices=["btrfs", "ext4"], help="race: the destinations' file system")
    Bench(ap.parse_args()).run()
