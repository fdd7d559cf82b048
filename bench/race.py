"""The race: quelmere against rsnapshot on the same tree, the same
destination file system and the same transport, with the physical floor
beside them, all in the same interleaved rounds.

Every destination lies on one btrfs made on a loop device: quelmere's two
server back ends (subvolume snapshots, and hard links, chosen with
subvolumes=0 in the second backup directory's dunfeld.conf), rsnapshot's
snapshot root and the floor's copy. quelmere's keys go through dunfeld_gate,
as the copy-on-write back end needs; rsnapshot and the floor log in with an
unconfined key of the same user.
"""
import os
import pwd
import shutil
import socket
import statistics
import subprocess
import sys
import time

USER = "qmrace"
OWN = "rsync, the run's flags"


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)


def on_btrfs(path):
    return subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True).stdout.strip() == "btrfs"


def wipe(path):
    """Empties a destination, snapshots (read-only subvolumes) included; the
    directory itself is made again by the caller, owned by the backup user."""
    if not os.path.lexists(path):
        return
    for top, dirs, _ in os.walk(path, topdown=True):
        for d in list(dirs):
            p = os.path.join(top, d)
            if not os.path.islink(p) and os.stat(p).st_ino == 256 and on_btrfs(p):
                subprocess.run(["btrfs", "property", "set", "-ts", p, "ro", "false"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                run(["btrfs", "subvolume", "delete", p])
                dirs.remove(d)
    shutil.rmtree(path, ignore_errors=True)


class Race:
    def __init__(self, bench, tree, files, fstype="btrfs"):
        self.b = bench
        self.tree = tree
        self.files = files
        self.out = os.path.join(bench.out, "race")
        self.lines = []
        self.version = 0
        self.fstype = fstype

    # ---- set-up ------------------------------------------------------------

    def setup(self):
        os.makedirs(self.out, exist_ok=True)
        subprocess.run(["userdel", "-rf", USER], stderr=subprocess.DEVNULL)
        keys = os.path.join(self.out, "keys")
        shutil.rmtree(keys, ignore_errors=True)
        os.makedirs(keys)
        for name in ("hostkey", "cow", "hl", "free"):
            run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(keys, name)])
        # The server scripts of this tree, where nothing else replaces them.
        self.sbin = os.path.join(self.out, "sbin")
        os.makedirs(self.sbin, exist_ok=True)
        # The backup disk is mounted before the server is installed: install.sh
        # wants the backup directory there, the user's to write.
        run(["useradd", "--create-home", "--shell", "/bin/sh", "--password", "*", USER])
        self.home = pwd.getpwnam(USER).pw_dir
        self.backup = os.path.join(self.home, "backup")
        os.makedirs(self.backup, exist_ok=True)
        image = os.path.join(self.out, "btrfs.img")
        if os.path.exists(image):
            os.unlink(image)
        run(["truncate", "-s", "12G", image])
        if self.fstype == "btrfs":
            run(["mkfs.btrfs", "-q", image])
            run(["mount", "-o", "loop,user_subvol_rm_allowed", image, self.backup])
        else:  # the same race where snapshots can only be hard links
            run(["mkfs." + self.fstype, "-q", "-F", image])
            run(["mount", "-o", "loop", image, self.backup])
        self.mounted = True
        os.makedirs(os.path.join(self.backup, "hl"))
        with open(os.path.join(self.backup, "dunfeld.conf"), "w") as fh:
            fh.write("keep=100\n")
        with open(os.path.join(self.backup, "hl", "dunfeld.conf"), "w") as fh:
            fh.write("keep=100\nsubvolumes=0\n")
        run(["chown", "-R", f"{USER}:", self.backup])
        os.chmod(self.backup, 0o700)
        # The install script beside the release build's server program, which it installs.
        run(["sh", os.path.join(self.b_top(), "build-release", "server", "install.sh"), "-p", self.sbin, "-u", USER])
        ssh = os.path.join(self.home, ".ssh")
        os.makedirs(ssh, exist_ok=True)
        pub = lambda name: open(os.path.join(keys, name + ".pub")).read().strip()
        with open(os.path.join(ssh, "authorized_keys"), "w") as fh:
            fh.write(f'restrict,command="{self.sbin}/dunfeld_gate bench" {pub("cow")}\n'
                     f'restrict,command="{self.sbin}/dunfeld_gate bench -d backup/hl" {pub("hl")}\n'
                     f'{pub("free")}\n')
        run(["chown", "-R", f"{USER}:", ssh])
        # rsnapshot and the floor read the tree as the backup user.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        conf = os.path.join(self.out, "sshd_config")
        with open(conf, "w") as fh:
            fh.write(f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {keys}/hostkey\nPidFile {self.out}/sshd.pid\n"
                     "AuthorizedKeysFile .ssh/authorized_keys\nUsePAM no\nStrictModes no\nMaxStartups 100\n"
                     "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n")
        os.makedirs("/run/sshd", exist_ok=True)
        self.sshd = subprocess.Popen(["/usr/sbin/sshd", "-f", conf, "-D", "-e"], stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        else:
            sys.exit("sshd did not start")
        self.keys = keys

    def b_top(self):
        return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

    def teardown(self):
        for p in os.listdir(self.out):
            if p.startswith("cm-"):  # the shared connections would outlive the run
                subprocess.run(["ssh", "-o", "ControlPath=" + os.path.join(self.out, p), "-O", "exit", "127.0.0.1"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                if os.path.exists(os.path.join(self.out, p)):
                    os.unlink(os.path.join(self.out, p))
        if getattr(self, "sshd", None):
            self.sshd.terminate()
            self.sshd.wait()
        if getattr(self, "mounted", False):
            subprocess.run(["umount", "-l", self.backup])
        subprocess.run(["userdel", "-rf", USER], stderr=subprocess.DEVNULL)
        image = os.path.join(self.out, "btrfs.img")
        if os.path.exists(image):
            os.unlink(image)

    def ssh_conf(self, key, shared):
        path = os.path.join(self.out, f"ssh_config-{key}-{int(shared)}")
        with open(path, "w") as fh:
            fh.write(f"Host 127.0.0.1\n  Port {self.port}\n  IdentityFile {self.keys}/{key}\n  IdentitiesOnly yes\n"
                     f"  UserKnownHostsFile {self.out}/known_hosts\n  StrictHostKeyChecking accept-new\n"
                     "  BatchMode yes\n")
            if shared:
                fh.write(f"  ControlMaster auto\n  ControlPath {self.out}/cm-{key}-%C\n  ControlPersist 600\n")
        return path

    def quelmere(self, name, conf, sshconf=None):
        app = self.b.install(os.path.join("race", name), conf)
        if sshconf:
            wrapper = os.path.join(app, "bin", "ssh")
            with open(wrapper, "w") as fh:
                fh.write(f"#!/bin/sh\nexec /usr/bin/ssh -F {sshconf} \"$@\"\n")
            os.chmod(wrapper, 0o755)
        env = self.b.env(PATH=os.path.join(app, "bin") + ":" + self.b.env()["PATH"])
        return [os.path.join(app, "bin", "quelmere.exe")], env, app

    def rsnapshot(self, name, source, sshconf=None):
        root = os.path.join(self.backup, "rsnapshot-" + name)
        conf = os.path.join(self.out, f"rsnapshot-{name}.conf")
        with open(conf, "w") as fh:
            fh.write("config_version\t1.2\n"
                     f"snapshot_root\t{root}/\n"
                     "cmd_rsync\t/usr/bin/rsync\n"
                     "cmd_cp\t/bin/cp\n"
                     "cmd_rm\t/bin/rm\n"
                     "retain\tdaily\t100\n"
                     "verbose\t1\n"
                     "loglevel\t1\n"
                     f"lockfile\t{self.out}/rsnapshot-{name}.pid\n")
            if sshconf:
                fh.write("cmd_ssh\t/usr/bin/ssh\n"
                         f"ssh_args\t-F {sshconf}\n")
            fh.write(f"backup\t{source}\tlocalhost/\n")
        return ["rsnapshot", "-c", conf, "daily"], root

    # ---- the tree ------------------------------------------------------------

    def change_one_percent(self):
        """Rewrites every hundredth file with new content of the same kind."""
        self.version += 1
        n = 0
        for d in sorted(os.listdir(self.tree)):
            for f in sorted(os.listdir(os.path.join(self.tree, d))):
                if n % 100 == 0:
                    with open(os.path.join(self.tree, d, f), "w") as fh:
                        fh.write(f"file {d} {f} v{self.version}\n" * 8)
                n += 1

    # ---- rounds --------------------------------------------------------------

    def rounds(self, runs, contenders, before_round=None):
        """contenders: name -> (command, prepare, env, cwd). One round runs
        each once, in an order that turns every round; returns medians."""
        names = list(contenders)
        times = {n: [] for n in names}
        for i in range(runs):
            if before_round:
                before_round()
            order = names[i % len(names):] + names[:i % len(names)]
            for n in order:
                cmd, prepare, env, cwd = contenders[n]
                if prepare:
                    prepare()
                os.sync()
                start = time.perf_counter()
                code = subprocess.call(cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                elapsed = time.perf_counter() - start
                if code != 0:
                    sys.exit(f"{n} failed with {code}: {' '.join(cmd)}")
                times[n].append(elapsed)
        return {n: statistics.median(t) for n, t in times.items()}

    def report(self, title, medians, rival, floor, own):
        print(f"  {title}", flush=True)
        ratio = lambda t, ref: f"{t / medians[ref]:.2f}" if ref in medians else "-"
        for n, t in medians.items():
            to_rival, to_floor, to_own = ratio(t, rival), ratio(t, floor), ratio(t, own)
            self.lines.append(f"| {title} | {n} | {t:.3f} | {to_rival} | {to_floor} | {to_own} |")
            print(f"    {n}: {t:.3f} s, {to_rival} of {rival}, {to_floor} of the floor, {to_own} of {own}", flush=True)

    def fresh(self, path):
        wipe(path)
        os.makedirs(path)
        pw = pwd.getpwnam(USER)
        os.chown(path, pw.pw_uid, pw.pw_gid)

    def phases(self, label, contenders, destinations, rival, floor, runs, phases):
        first = {n: (c[0], (lambda d=destinations[n]: self.fresh(d)), c[1], c[2]) for n, c in contenders.items()}
        again = {n: (c[0], None, c[1], c[2]) for n, c in contenders.items()}
        if "first" in phases:
            self.report(f"{label}, first run", self.rounds(runs, first), rival, floor, OWN)
        else:  # the later phases start from one copy of the tree each
            for n, c in first.items():
                c[1]()
                subprocess.run(c[0], env=c[2], cwd=c[3], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if "unchanged" in phases:
            self.report(f"{label}, unchanged second run", self.rounds(runs, again), rival, floor, OWN)
        if "changed" in phases:
            self.report(f"{label}, second run, 1% of files changed", self.rounds(runs, again, self.change_one_percent),
                        rival, floor, OWN)

    def over_ssh(self, shared, runs, phases):
        tag = "shared" if shared else "own"
        label = "ssh, shared connection" if shared else "ssh, a login per command"
        common = f"server=127.0.0.1\nuser={USER}\nclient=bench\nbwlimit=0\nsyslog=0\ncompress=0\nroot={self.tree}\n"
        cow = self.quelmere(f"cow-{tag}", common, self.ssh_conf("cow", shared))
        hl = self.quelmere(f"hl-{tag}", common + "backupdir=backup/hl\n", self.ssh_conf("hl", shared))
        free = self.ssh_conf("free", shared)
        snap, snaproot = self.rsnapshot(f"ssh-{tag}", f"{USER}@127.0.0.1:{self.tree}/", free)
        floordir = os.path.join(self.backup, f"floor-{tag}")
        floor = ["rsync", "-a", "-e", f"/usr/bin/ssh -F {free}", f"{self.tree}/", f"{USER}@127.0.0.1:backup/floor-{tag}/"]
        env = self.b.env()
        # The floor of the run's own transfer: its rsync command as the run
        # builds it (the item lines, -H, the excludes), without the
        # references the gate drops on subvolumes, into a plain copy over the
        # unconfined key: what those flags cost without any snapshot work.
        vector = [a for a in self.b.rsync_vector(cow[2], cow[1]) if not a.startswith("--link-dest=")]
        ownfloor = ([vector[0], "-e", f"/usr/bin/ssh -F {free}"] + vector[1:-1] +
                    [f"{USER}@127.0.0.1:backup/ownfloor-{tag}/"])
        contenders = {"quelmere, subvolumes": cow, "quelmere, hard links": hl, "rsnapshot": (snap, env, None),
                      "rsync -a": (floor, env, None), OWN: (ownfloor, env, None)}
        destinations = {"quelmere, subvolumes": os.path.join(self.backup, "bench"),
                        "quelmere, hard links": os.path.join(self.backup, "hl", "bench"),
                        "rsnapshot": snaproot, "rsync -a": floordir, OWN: os.path.join(self.backup, f"ownfloor-{tag}")}
        if self.fstype != "btrfs":  # no subvolumes to be had: both would be hard links
            del contenders["quelmere, subvolumes"]
        self.phases(label, contenders, destinations, "rsnapshot", "rsync -a", runs, phases)

    def local(self, runs, phases):
        dest = os.path.join(self.backup, "standalone")
        q = self.quelmere("standalone", f"standalone=1\nbwlimit=0\nsyslog=0\ncompress=0\nroot={self.tree}\n"
                                        f"backupdir={dest}\n")
        snap, snaproot = self.rsnapshot("local", f"{self.tree}/")
        floordir = os.path.join(self.backup, "floor-local")
        env = self.b.env()
        # The run's own rsync command without its three references, which
        # name directories that a standalone destination does not have.
        ownfloor = os.path.join(self.backup, "ownfloor-local")
        vector = [a for a in self.b.rsync_vector(q[2], q[1]) if not a.startswith("--link-dest=")]
        contenders = {"quelmere standalone": q, "rsnapshot": (snap, env, None),
                      "rsync -a": (["rsync", "-a", f"{self.tree}/", f"{floordir}/"], env, None),
                      OWN: (vector[:-1] + [f"{ownfloor}/"], env, None)}
        destinations = {"quelmere standalone": dest, "rsnapshot": snaproot, "rsync -a": floordir, OWN: ownfloor}
        self.phases("local", contenders, destinations, "rsnapshot", "rsync -a", runs, phases)

    # ---- profile -------------------------------------------------------------

    def close_shared(self):
        for p in os.listdir(self.out):
            if p.startswith("cm-"):
                subprocess.run(["ssh", "-o", "ControlPath=" + os.path.join(self.out, p), "-O", "exit", "127.0.0.1"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def strace_summary(self, path, top=8):
        """The `top` system calls by time from an `strace -c` summary, and the total."""
        rows, total = [], ""
        for line in open(path):
            f = line.split()
            if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
                rows.append((float(f[1]), int(f[3]), f[-1]))
            elif f and f[-1] == "total":
                total = f"{float(f[1]):.2f} s in {int(f[3]):,} calls"
        rows.sort(reverse=True)
        return ", ".join(f"{name} {secs:.2f} s ({calls:,})" for secs, calls, name in rows[:top]), total

    def profile(self):
        """One unchanged run of quelmere with hard links and one of rsnapshot,
        each over one shared ssh connection, under strace -c on both ends:
        the client's whole process tree, and every process sshd starts for
        the connection (the gate, the server's rsync, the steps)."""
        self.setup()
        try:
            common = f"server=127.0.0.1\nuser={USER}\nclient=bench\nbwlimit=0\nsyslog=0\ncompress=0\nroot={self.tree}\n"
            hl = self.quelmere("hl-profile", common + "backupdir=backup/hl\n", self.ssh_conf("hl", True))
            free = self.ssh_conf("free", True)
            snap, snaproot = self.rsnapshot("profile", f"{USER}@127.0.0.1:{self.tree}/", free)
            env = self.b.env()
            contenders = {"quelmere, hard links": hl, "rsnapshot": (snap, env, None)}
            self.fresh(os.path.join(self.backup, "hl", "bench"))
            self.fresh(snaproot)
            for cmd, cenv, cwd in contenders.values():  # the first runs, not profiled
                run(cmd, env=cenv, cwd=cwd, stderr=subprocess.DEVNULL)
            for name, (cmd, cenv, cwd) in contenders.items():
                self.close_shared()  # the profiled run's connection starts under strace
                os.sync()
                tag = "hl" if name.startswith("quelmere") else "rsnapshot"
                cli, srv = (os.path.join(self.out, f"strace-{tag}-{end}.txt") for end in ("client", "server"))
                server = subprocess.Popen(["strace", "-f", "-c", "-o", srv, "-p", str(self.sshd.pid)],
                                          stderr=subprocess.DEVNULL)
                time.sleep(1)  # strace has attached
                start = time.perf_counter()
                code = subprocess.call(["strace", "-f", "-c", "-o", cli] + cmd, env=cenv, cwd=cwd,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                elapsed = time.perf_counter() - start
                self.close_shared()
                time.sleep(1)
                server.send_signal(2)
                server.wait()
                if code != 0:
                    sys.exit(f"{name} failed with {code} under strace")
                for end, path in (("client", cli), ("server", srv)):
                    calls, total = self.strace_summary(path)
                    self.lines.append(f"| {name} | {end} | {elapsed:.2f} | {total} | {calls} |")
                    print(f"  {name}, {end}: {total}: {calls}", flush=True)
        finally:
            self.teardown()
        return self.lines

    def run(self, runs, phases, transports):
        print(f"race on {self.files:,} files, destinations on {self.fstype}", flush=True)
        self.setup()
        try:
            if "local" in transports:
                self.local(runs, phases)
            if "ssh" in transports:
                self.over_ssh(False, runs, phases)
            if "shared" in transports:
                self.over_ssh(True, runs, phases)
        finally:
            self.teardown()
        return self.lines
