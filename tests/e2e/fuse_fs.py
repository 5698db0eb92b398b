"""A file system whose operations a test makes slow, hung or failing: a
passthrough FUSE file system over a backing folder, served by a process of
its own (a request that never ends cannot hang the test's process).

    with FuseFs(tmp) as fs:                    # mounted at fs.root, files in fs.backing
        fs.set("lookup", delay=0.08)           # every lookup takes 80 ms
        fs.set("read", hang=True)              # reads wait until fs.release()
        fs.set("flush", fail=errno.EIO, path="/out/*.bin")
        fs.set("truncate", grow=4 << 20)       # lengthening a file writes its zeros at 4 MiB/s
        fs.wait_hung("read")                   # a request is held now
        fs.release()                           # held requests go on; hangs end
        fs.counts()["fsync"]                   # operations served, per kind

Operation names are fusepy's (getattr, open, read, write, flush, fsync,
release, rename, unlink, statfs, create, truncate, ...); "lookup" is getattr
(the kernel's lookup of a name asks for its attributes) and "*" is every
operation. A rule holds for the paths that match `path` (fnmatch, on the path
inside the file system, "/a/b.txt"); the latest rule that matches decides.
The kernel keeps no names, so every path a process resolves is looked up again
(attributes it may keep for a second). Teardown unmounts also while requests
hang: it releases them, detaches the mount and aborts the connection
(fusectl), then ends the server. A process inside a request that is never
answered cannot even be killed: release the requests (clear()) before
stopping a process that uses the mount.

Run as `python3 fuse_fs.py BACKING MOUNTPOINT`: the server. Commands are JSON
lines on its standard input, each answered by one JSON line on its output."""
import errno
import fnmatch
import json
import os
import queue
import subprocess
import sys
import threading
import time

FUSECTL = "/sys/fs/fuse/connections"
ALIASES = {"lookup": "getattr"}


def unavailable():
    """Why a FUSE file system cannot be mounted here, or "" when it can."""
    if os.geteuid() != 0:
        return "mounting a FUSE file system needs root"
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is missing"
    try:
        import fusepy  # noqa: F401
    except ImportError:
        return "fusepy is missing (Debian package python3-fusepy)"
    return ""


# ---- the server (its own process) ----------------------------------------

class Rules:
    """What each operation does before it runs, the count of operations and the held ones."""

    def __init__(self):
        self.cond = threading.Condition()
        self.rules = []       # [(op, path pattern, {"delay", "hang", "fail", "grow"})], latest last
        self.counts = {}
        self.held = {}
        self.generation = 0   # a release frees the requests held before it

    def set(self, op, path, delay=0.0, hang=False, fail=0, grow=0):
        with self.cond:
            self.rules = [r for r in self.rules if (r[0], r[1]) != (op, path)]
            if delay or hang or fail or grow:
                self.rules.append((op, path, {"delay": delay, "hang": hang, "fail": fail, "grow": grow}))

    def release(self):
        with self.cond:
            self.rules = [(op, p, {**a, "hang": False}) for op, p, a in self.rules]
            self.generation += 1
            self.cond.notify_all()

    def clear(self):
        with self.cond:
            self.rules = []
        self.release()

    def _rule(self, op, path):
        for rop, pattern, action in reversed(self.rules):
            if rop in (op, "*") and (pattern is None or (path is not None and fnmatch.fnmatchcase(path, pattern))):
                return action
        return None

    def grow_rate(self, op, path):
        """Bytes a second at which a file lengthened by `op` on `path` gets its zeros (0: at once)."""
        with self.cond:
            action = self._rule(op, path)
        return action["grow"] if action else 0

    def before(self, op, path):
        with self.cond:
            self.counts[op] = self.counts.get(op, 0) + 1
            action = self._rule(op, path)
        if action is None:
            return
        if action["delay"]:
            time.sleep(action["delay"])
        if action["hang"]:
            with self.cond:
                self.held[op] = self.held.get(op, 0) + 1
                generation = self.generation
                self.cond.wait_for(lambda: self.generation != generation)
                self.held[op] -= 1
        if action["fail"]:
            from fusepy import FuseOSError
            raise FuseOSError(action["fail"])

    def command(self, cmd):
        what = cmd["cmd"]
        if what == "set":
            self.set(ALIASES.get(cmd["op"], cmd["op"]), cmd.get("path"), cmd.get("delay", 0.0),
                     cmd.get("hang", False), cmd.get("fail", 0), cmd.get("grow", 0))
        elif what == "release":
            self.release()
        elif what == "clear":
            self.clear()
        with self.cond:
            return {"counts": dict(self.counts), "held": {k: v for k, v in self.held.items() if v}}


def serve(backing, mountpoint):
    from fusepy import FUSE, Operations

    rules = Rules()
    out = threading.Lock()

    def answer(obj):
        with out:
            sys.stdout.write(json.dumps(obj) + "\n")
            sys.stdout.flush()

    class Passthrough(Operations):
        use_ns = True

        def __call__(self, op, *args):
            if op not in ("init", "destroy"):
                rules.before(op, args[0] if args and isinstance(args[0], str) else None)
            return super().__call__(op, *args)

        def _full(self, path):
            return os.path.join(backing, path.lstrip("/"))

        def init(self, path):
            answer({"ready": True})

        def access(self, path, amode):
            if not os.access(self._full(path), amode):
                raise OSError(errno.EACCES, "")

        def getattr(self, path, fh=None):
            st = os.fstat(fh) if isinstance(fh, int) else os.lstat(self._full(path))
            keys = ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_blocks", "st_rdev",
                    "st_atime_ns", "st_mtime_ns", "st_ctime_ns")
            attrs = {k: getattr(st, k) for k in keys}
            for k in ("st_atime", "st_mtime", "st_ctime"):
                attrs[k] = attrs.pop(k + "_ns")
            return attrs

        def readdir(self, path, fh):
            return [".", "..", *os.listdir(self._full(path))]

        def readlink(self, path):
            return os.readlink(self._full(path))

        def mknod(self, path, mode, dev):
            os.mknod(self._full(path), mode, dev)

        def mkdir(self, path, mode):
            os.mkdir(self._full(path), mode)

        def rmdir(self, path):
            os.rmdir(self._full(path))

        def unlink(self, path):
            os.unlink(self._full(path))

        def symlink(self, target, source):
            os.symlink(source, self._full(target))

        def link(self, target, source):
            os.link(self._full(source), self._full(target))

        def rename(self, old, new):
            os.rename(self._full(old), self._full(new))

        def chmod(self, path, mode):
            os.chmod(self._full(path), mode)

        def chown(self, path, uid, gid):
            os.chown(self._full(path), uid, gid)

        def truncate(self, path, length, fh=None):
            # A file system without sparse files writes the zeros of a lengthened file before
            # it answers, at the disk's speed.
            if rate := rules.grow_rate("truncate", path):
                size = os.fstat(fh).st_size if isinstance(fh, int) else os.lstat(self._full(path)).st_size
                time.sleep(max(0, length - size) / rate)
            if isinstance(fh, int):
                os.ftruncate(fh, length)
            else:
                os.truncate(self._full(path), length)

        def utimens(self, path, times=None):
            os.utime(self._full(path), ns=times, follow_symlinks=False)

        def open(self, path, flags):
            return os.open(self._full(path), flags)

        def create(self, path, mode, fi=None):
            return os.open(self._full(path), os.O_RDWR | os.O_CREAT, mode)

        def read(self, path, size, offset, fh):
            return os.pread(fh, size, offset)

        def write(self, path, data, offset, fh):
            return os.pwrite(fh, data, offset)

        def flush(self, path, fh):
            return 0

        def fsync(self, path, datasync, fh):
            (os.fdatasync if datasync else os.fsync)(fh)

        def fsyncdir(self, path, datasync, fh):
            fd = os.open(self._full(path), os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)

        def release(self, path, fh):
            os.close(fh)

        def statfs(self, path):
            st = os.statvfs(self._full(path))
            return {k: getattr(st, k) for k in ("f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail",
                                                "f_files", "f_ffree", "f_favail", "f_flag", "f_namemax")}

        def getxattr(self, path, name, position=0):
            try:
                return os.getxattr(self._full(path), name, follow_symlinks=False)
            except OSError as e:
                raise OSError(errno.ENODATA if e.errno == errno.ENODATA else e.errno, "") from None

        def setxattr(self, path, name, value, options, position=0):
            os.setxattr(self._full(path), name, value, options, follow_symlinks=False)

        def listxattr(self, path):
            return os.listxattr(self._full(path), follow_symlinks=False)

        def removexattr(self, path, name):
            os.removexattr(self._full(path), name, follow_symlinks=False)

    def commands():
        for line in sys.stdin:
            answer(rules.command(json.loads(line)))
        # The test's end (its pipe closed): held requests go on so that the unmount ends.
        rules.clear()

    threading.Thread(target=commands, daemon=True).start()
    FUSE(Passthrough(), mountpoint, foreground=True, nothreads=False, fsname="vexlor-test-fuse",
         entry_timeout=0, negative_timeout=0)
    # Threads still inside a request (an aborted connection) must not hold the exit.
    os._exit(0)


# ---- the test's side -----------------------------------------------------

class FuseFs:
    """A mounted FuseFs in `folder`: the mount at `root`, its files in `backing`."""

    def __init__(self, folder, name="fuse"):
        self.backing = os.path.join(folder, name + "-backing")
        self.root = os.path.join(folder, name)
        os.makedirs(self.backing, exist_ok=True)
        os.makedirs(self.root, exist_ok=True)
        self.lock = threading.Lock()
        self.answers = queue.Queue()
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), self.backing, self.root],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()
        self.connection = None
        try:
            if not self._answer(10).get("ready"):
                raise RuntimeError("the FUSE server did not mount " + self.root)
            # The connection's number, for the abort at teardown (taken now: a stat may hang later).
            self.connection = os.minor(os.stat(self.root).st_dev)
        except BaseException:
            self.close()
            raise

    def _read(self):
        for line in self.proc.stdout:
            self.answers.put(json.loads(line))
        self.answers.put(None)

    def _answer(self, timeout):
        try:
            answer = self.answers.get(timeout=timeout)
        except queue.Empty:
            raise RuntimeError("the FUSE server did not answer") from None
        if answer is None:
            raise RuntimeError("the FUSE server ended")
        return answer

    def _command(self, timeout=10, **cmd):
        with self.lock:
            self.proc.stdin.write(json.dumps(cmd) + "\n")
            self.proc.stdin.flush()
            return self._answer(timeout)

    def set(self, op, delay=0.0, hang=False, fail=0, grow=0, path=None):
        """From now on `op` (on paths matching `path`) waits `delay` seconds,
        then waits for release() if `hang`, then fails with errno `fail`; a
        truncate that lengthens a file takes a second for every `grow` bytes
        added. Nothing of these: the rule goes."""
        self._command(cmd="set", op=op, path=path, delay=delay, hang=hang, fail=fail, grow=grow)

    def release(self):
        """Held requests go on, and no rule holds requests any more (delays and failures stay)."""
        self._command(cmd="release")

    def clear(self):
        """Every rule goes and held requests go on."""
        self._command(cmd="clear")

    def counts(self):
        """Operations served so far, by fusepy name (lookups count as getattr)."""
        return self._command(cmd="counts")["counts"]

    def held(self):
        """Requests held now, by operation."""
        return self._command(cmd="counts")["held"]

    def wait_hung(self, op, count=1, timeout=10):
        """Waits until `count` requests of `op` are held; False when they were not within `timeout`."""
        op = ALIASES.get(op, op)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.held().get(op, 0) >= count:
                return True
            time.sleep(0.02)
        return False

    def close(self):
        if self.proc.poll() is None:
            try:
                self._command(timeout=2, cmd="clear")
            except (RuntimeError, OSError):
                pass
        # Detached at once even while requests are in it; the abort ends requests the server does not answer.
        for cmd in (["fusermount", "-u", "-z", self.root], ["umount", "-l", self.root]):
            if subprocess.run(cmd, capture_output=True).returncode == 0:
                break
        if self.connection is not None:
            self._abort()
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def _abort(self):
        if not os.path.ismount(FUSECTL):
            subprocess.run(["mount", "-t", "fusectl", "none", FUSECTL], capture_output=True)
        abort = os.path.join(FUSECTL, str(self.connection), "abort")
        if os.path.exists(abort):
            with open(abort, "w") as f:
                f.write("1")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2])
