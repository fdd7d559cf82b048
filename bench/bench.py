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
    """a and b are (command, prepare, env, cwd); returns medians and peak KiB."""
    times = {0: [], 1: []}
    peak = {0: 0, 1: 0}
    for i in range(runs):
        for which in ((0, 1) if i % 2 == 0 else (1, 0)):
            cmd, prepare, env, cwd = (a, b)[which]
            if prepare:
                prepare()
            t, mem = timed(cmd, env, cwd)
            times[which].append(t)
            peak[which] = max(peak[which], mem)
    return statistics.median(times[0]), statistics.median(times[1]), peak[0], peak[1]


class Bench:
    def __init__(self, args):
        self.args = args
        self.out = os.path.join(TOP, "bench", "out")
        self.build = os.path.join(TOP, "build-release")
        self.rows = []

    def row(self, name, a_name, b_name, result, target):
        ta, tb, ma, mb = result
        ratio = ta / tb
        ok = "yes" if target is None or ratio <= target else "NO"
        self.rows.append((name, a_name, f"{ta:.3f}", b_name, f"{tb:.3f}", f"{ratio:.2f}",
                          "-" if target is None else f"<= {target}", ok, f"{ma // 1024}", f"{mb // 1024}"))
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
        shutil.copy2(os.path.join(self.build, "quelmere"), os.path.join(app, "bin", "quelmere.exe"))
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
        app = self.install("local", f"standalone=1\nbwlimit=0\nroot={tree}\nbackupdir={dest}\n")
        env = self.env()
        fresh = lambda: (shutil.rmtree(dest, ignore_errors=True), os.makedirs(dest))
        fresh()
        vector = self.rsync_vector(app, env)
        quel = ([os.path.join(app, "bin", "quelmere.exe")], fresh, env, app)
        bare = (vector, fresh, env, app)
        self.row("local, first run", "quelmere", "rsync", interleave(self.args.runs, quel, bare), 1.05)
        quel2, bare2 = (quel[0], None, env, app), (vector, None, env, app)
        self.row("local, unchanged second run", "quelmere", "rsync", interleave(self.args.runs, quel2, bare2), 1.10)

    def run(self):
        os.makedirs(self.out, exist_ok=True)
        tree = os.path.join(self.out, "tree")
        print("generating 100,000 files in 1,000 directories", flush=True)
        self.make_tree(tree, 100_000, 1_000)
        print("output reading", flush=True)
        self.output_reading()
        print("whole run against the bare transfer", flush=True)
        self.local_run(tree)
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
        text = (f"# Benchmark results\n\n{datetime.datetime.now():%Y-%m-%d %H:%M}, {socket.gethostname()}: "
                f"{cpu}, {os.cpu_count()} cores, {platform.system()} {platform.release()}; "
                f"{self.args.runs} interleaved runs each, medians.\n\n" + "\n".join(lines) + "\n")
        print("\n" + text)
        with open(os.path.join(HERE, "RESULTS.md"), "w") as fh:
            fh.write(text)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    Bench(ap.parse_args()).run()
