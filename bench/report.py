#!/usr/bin/env python3
"""The fleet report's speed: dunfeld_report on a generated server of 500 clients
with 60 snapshots each (target: under 2 s), and what --space costs on a client
of 100,000 files in 10 hard-linked snapshots. Writes the section "The fleet
report" of RESULTS.md.

    bench/report.py [--binary build-release/dunfeld_report] [--runs 5]
"""
import argparse, datetime, os, shutil, statistics, subprocess, time

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "out", "report")
NOW = "2026-12-14T08:00:00Z"


def write(path, text):
    with open(path, "w") as fh:
        fh.write(text)


def fleet(root, clients, snapshots):
    """Every snapshot as the server leaves it: name, marker, record or rsync.stat, one root."""
    base = datetime.datetime(2026, 12, 14, 3, 0) - datetime.timedelta(days=snapshots)
    for c in range(clients):
        cdir = os.path.join(root, f"pc{c:03d}")
        for s in range(snapshots):
            name = (base + datetime.timedelta(days=s, minutes=c % 60)).strftime("%Y-%m-%d_%H-%M-%S") + ".daily"
            d = os.path.join(cdir, "snapshots", name)
            os.makedirs(os.path.join(d, "data"))
            if (c + s) % 17:
                write(os.path.join(d, "completed-without-errors"), "")
            if s < snapshots // 3:  # from before the server kept records
                write(os.path.join(d, "rsync.stat"), f"sent {1000 + s:,} bytes\n")
            else:
                write(os.path.join(d, "run.record"),
                      f"format=1\nclient=pc{c:03d}\ntag=daily\nversion=0.1.0\nresult=complete\nroot=data:/srv/data\n"
                      f"files={10000 + s}\nchanged={s}\nbytes={100000 + s * 7}\nduration={60 + s % 9}\n")
        os.symlink("snapshots/" + name, os.path.join(cdir, "latest"))
    write(os.path.join(root, "dunfeld.conf"), "keep=60\nmaxage=26h\nmaxage.crit=3d\n")


def spacetree(root, files, snapshots):
    """One client: `files` files, 100 a directory, in `snapshots` snapshots linked as rsync links them."""
    snaps = os.path.join(root, "pc1", "snapshots")
    first = os.path.join(snaps, "2026-12-01_02-30-00.daily")
    for i in range(files):
        d = os.path.join(first, "data", f"d{i // 100:04d}")
        if i % 100 == 0:
            os.makedirs(d)
        write(os.path.join(d, f"f{i % 100:02d}"), f"file {i}\n" * 8)
    write(os.path.join(first, "completed-without-errors"), "")
    for s in range(1, snapshots):
        snap = os.path.join(snaps, f"2026-12-{1 + s:02d}_02-30-00.daily")
        subprocess.run(["cp", "-al", first, snap], check=True)
        for i in range(0, files, 1000):  # a changed file: a copy of its own
            p = os.path.join(snap, "data", f"d{i // 100:04d}", "f00")
            os.unlink(p)
            write(p, f"changed in {s}\n")


def timed(args, runs):
    """Median seconds and the largest peak memory (MiB) of `runs` runs."""
    times, peak = [], 0
    for _ in range(runs):
        t = time.perf_counter()
        p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ, TZ="UTC"))
        _, status, usage = os.wait4(p.pid, 0)
        times.append(time.perf_counter() - t)
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode > 2 or p.returncode < 0:
            raise SystemExit(f"{args}: exit {p.returncode}")
        peak = max(peak, usage.ru_maxrss // 1024)
    return statistics.median(times), peak


def section(rows, note):
    return ("## The fleet report\n\n" + note + "\n\n| what | median s | target | met | peak MiB |\n|---|---|---|---|---|\n" +
            "".join(f"| {w} | {s:.3f} | {t} | {m} | {p} |\n" for w, s, t, m, p in rows))


def record(text):
    path = os.path.join(HERE, "RESULTS.md")
    old = open(path).read() if os.path.exists(path) else "# Benchmark results\n"
    at = old.find("## The fleet report")
    if at >= 0:
        end = old.find("\n## ", at + 1)
        old = old[:at] + (old[end + 1:] if end >= 0 else "")
    write(path, old.rstrip("\n") + "\n\n" + text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "build-release", "dunfeld_report"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--clients", type=int, default=500)
    ap.add_argument("--snapshots", type=int, default=60)
    ap.add_argument("--files", type=int, default=100_000)
    a = ap.parse_args()
    shutil.rmtree(OUT, ignore_errors=True)
    big, space = os.path.join(OUT, "fleet"), os.path.join(OUT, "space")
    print(f"generating {a.clients} clients x {a.snapshots} snapshots", flush=True)
    fleet(big, a.clients, a.snapshots)
    print(f"generating {a.files:,} files x 10 snapshots", flush=True)
    spacetree(space, a.files, 10)
    rep = [a.binary, "--now", NOW]
    rows = []
    for what, extra in (("table", []), ("table, JSON, Prometheus file and HTML page", ["--json", "--prometheus",
                        os.path.join(OUT, "q.prom"), "--html", os.path.join(OUT, "q.html")])):
        s, peak = timed(rep + ["-d", big] + extra, a.runs)
        rows.append((f"{a.clients} clients x {a.snapshots} snapshots, {what}", s, "< 2", "yes" if s < 2 else "NO", peak))
    s, peak = timed(rep + ["-d", space], a.runs)
    rows.append((f"1 client, {a.files:,} files x 10 snapshots, without --space", s, "-", "-", peak))
    s, peak = timed(rep + ["-d", space, "--space"], a.runs)
    rows.append((f"1 client, {a.files:,} files x 10 snapshots, --space (warm cache)", s, "-", "-", peak))
    note = (f"{datetime.datetime.now():%Y-%m-%d %H:%M}, {os.cpu_count()} cores; {a.runs} runs each, medians; "
            f"`bench/report.py` with {os.path.relpath(a.binary, os.path.join(HERE, '..'))}. The trees are generated "
            "(names, markers, records or rsync.stat; --space: hard links as rsync makes them, one file in 1,000 changed "
            "per snapshot).")
    text = section(rows, note)
    print(text)
    record(text)
    shutil.rmtree(OUT, ignore_errors=True)


if __name__ == "__main__":
    main()
