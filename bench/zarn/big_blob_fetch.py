#!/usr/bin/env python3
"""Peak memory of the zarn engine writing one large file version a server sent. Not a test.

A scripted server on 127.0.0.2 sends a pack of a few MiB that holds one file version of SIZE MiB
of zeros (default 2,048 MiB, 2 GiB), its folder and its save point. Measured, each as the peak
resident size of the engine's process:

1. A checkout: `zarn repository create` (the fetch and its check of every object), then
   `zarn revision sync <tip> --reset` (the file written from the project's store).
2. A sync of an open project: a project at a small first save point syncs to the server's second,
   which adds the large version (the file written from the fetch's own store).

Each peak is checked against LIMIT MiB (default 64): the engine must stream the version, never
hold it whole. Exits non-zero when a run fails or a peak is over the limit.

    python3 bench/zarn/big_blob_fetch.py --zarn build/bin/zarn [--size-mib 2048] [--limit-mib 64]
                                         [--workdir DIR] [--keep]
"""
import argparse
import hashlib
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

CHUNK = 1 << 20
OBJ_COMMIT, OBJ_TREE, OBJ_BLOB = 1, 2, 3


def pkt(data):
    return b"%04x" % (len(data) + 4) + data


def object_header(kind, size):
    """A pack entry's type and size, as git's variable-length header."""
    first = (kind << 4) | (size & 15)
    size >>= 4
    out = bytearray()
    while size:
        out.append(first | 0x80)
        first = size & 0x7F
        size >>= 7
    out.append(first)
    return bytes(out)


class Pack:
    """A pack written to a file, its entries' ids computed as they are written."""

    def __init__(self, path, count):
        self.file = open(path, "wb")
        self.sha = hashlib.sha1()
        self._write(b"PACK" + struct.pack(">II", 2, count))

    def _write(self, data):
        self.file.write(data)
        self.sha.update(data)

    def add(self, kind, size, chunks):
        """Adds one whole entry from `chunks` (an iterable of bytes) and returns its hex id."""
        name = {OBJ_COMMIT: b"commit", OBJ_TREE: b"tree", OBJ_BLOB: b"blob"}[kind]
        oid = hashlib.sha1(name + b" %d\0" % size)
        self._write(object_header(kind, size))
        deflate = zlib.compressobj(1)
        for chunk in chunks:
            oid.update(chunk)
            self._write(deflate.compress(chunk))
        self._write(deflate.flush())
        return oid.hexdigest()

    def add_bytes(self, kind, data):
        return self.add(kind, len(data), [data])

    def close(self):
        self.file.write(self.sha.digest())
        self.file.close()


def zeros(size):
    block = bytes(CHUNK)
    left = size
    while left:
        n = min(left, CHUNK)
        yield block[:n]
        left -= n


def tree(entries):
    return b"".join(b"%s %s\0" % (mode, name) + bytes.fromhex(oid) for mode, name, oid in entries)


def commit(tree_id, parent, note):
    lines = [b"tree " + tree_id.encode()]
    if parent:
        lines.append(b"parent " + parent.encode())
    lines += [b"author bench <bench@localhost> 1700000000 +0000", b"committer bench <bench@localhost> 1700000000 +0000",
              b"", note, b""]
    return b"\n".join(lines)


def make_pack(path, size):
    """A pack of two save points: the first holds a.txt, the second adds big.bin. Returns both ids."""
    pack = Pack(path, 6)
    small = pack.add_bytes(OBJ_BLOB, b"small\n")
    first_tree = pack.add_bytes(OBJ_TREE, tree([(b"100644", b"a.txt", small)]))
    first = pack.add_bytes(OBJ_COMMIT, commit(first_tree, None, b"first"))
    big = pack.add(OBJ_BLOB, size, zeros(size))
    second_tree = pack.add_bytes(OBJ_TREE, tree([(b"100644", b"a.txt", small), (b"100644", b"big.bin", big)]))
    second = pack.add_bytes(OBJ_COMMIT, commit(second_tree, first, b"a large version"))
    pack.close()
    return first, second


class ScriptedServer:
    """An upload-pack on 127.0.0.2 that advertises `tip` as main and sends the pack file whole to
    every client that asks, whatever it says it has."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.2", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.tip, self.pack = None, None
        threading.Thread(target=self._serve, daemon=True).start()

    def serve(self, tip, pack):
        self.tip, self.pack = tip, pack

    def url(self):
        return f"grpc://127.0.0.2:{self.port}/proj"

    def _serve(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            tip = self.tip.encode()
            caps = b"multi_ack side-band-64k ofs-delta symref=HEAD:refs/heads/main object-format=sha1\n"
            conn.sendall(pkt(tip + b" HEAD\0" + caps) + pkt(tip + b" refs/heads/main\n") + b"0000")
            asked = b""
            while b"0009done\n" not in asked:
                data = conn.recv(65536)
                if not data:
                    return
                asked += data
            conn.sendall(pkt(b"NAK\n"))
            with open(self.pack, "rb") as f:
                while True:
                    block = f.read(65515)
                    if not block:
                        break
                    conn.sendall(pkt(b"\1" + block))
            conn.sendall(b"0000")


def measured(zarn, cwd, args):
    """Runs zarn under its own wait, so its peak resident size is its own."""
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.chdir(cwd)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        err = os.open(os.path.join(cwd, "..", os.path.basename(cwd) + ".err"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        os.dup2(err, 2)
        os.execv(zarn, [zarn] + args)
    _, status, usage = os.wait4(pid, 0)
    seconds = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        with open(os.path.join(cwd, "..", os.path.basename(cwd) + ".err"), errors="replace") as f:
            sys.exit(f"failed: zarn {' '.join(args)} in {cwd}\n{f.read()}")
    return usage.ru_maxrss / 1024, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--zarn", required=True)
    parser.add_argument("--size-mib", type=int, default=2048)
    parser.add_argument("--limit-mib", type=int, default=64)
    parser.add_argument("--workdir")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    zarn = os.path.abspath(args.zarn)
    work = tempfile.mkdtemp(prefix="zarn-big-blob-", dir=args.workdir)
    size = args.size_mib << 20
    try:
        pack = os.path.join(work, "server.pack")
        start = time.monotonic()
        first, second = make_pack(pack, size)
        print(f"pack: {os.path.getsize(pack) / (1 << 20):.1f} MiB holding a {args.size_mib} MiB version "
              f"(made in {time.monotonic() - start:.1f} s)")
        server = ScriptedServer()
        over = []

        def report(what, peak, seconds):
            print(f"{what:<44} peak {peak:8.1f} MiB  {seconds:6.1f} s")
            if peak > args.limit_mib:
                over.append(what)

        checkout = os.path.join(work, "checkout")
        os.mkdir(checkout)
        server.serve(second, pack)
        report("checkout: repository create", *measured(zarn, checkout, ["repository", "create", server.url()]))
        report("checkout: revision sync --reset", *measured(zarn, checkout, ["revision", "sync", second, "--reset"]))
        if os.path.getsize(os.path.join(checkout, "big.bin")) != size:
            sys.exit("checkout: big.bin has the wrong size")

        # The open project starts from a server that holds the first save point only.
        small_pack = os.path.join(work, "first.pack")
        p = Pack(small_pack, 3)
        blob = p.add_bytes(OBJ_BLOB, b"small\n")
        first_tree = p.add_bytes(OBJ_TREE, tree([(b"100644", b"a.txt", blob)]))
        assert p.add_bytes(OBJ_COMMIT, commit(first_tree, None, b"first")) == first
        p.close()
        project = os.path.join(work, "project")
        os.mkdir(project)
        server.serve(first, small_pack)
        measured(zarn, project, ["repository", "create", server.url()])
        measured(zarn, project, ["revision", "sync", first, "--reset"])
        server.serve(second, pack)
        report("sync of an open project: revision sync", *measured(zarn, project, ["revision", "sync", second]))
        if os.path.getsize(os.path.join(project, "big.bin")) != size:
            sys.exit("sync: big.bin has the wrong size")
        if over:
            sys.exit(f"over the {args.limit_mib} MiB limit: {', '.join(over)}")
        print(f"every peak within {args.limit_mib} MiB")
    finally:
        if args.keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
