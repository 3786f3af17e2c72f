#!/usr/bin/python3
"""Leaves a working folder as a disk would after a power cut, at chosen points of a traced run.

A run of the logger traced by strace (-f -ttt -xx -s 1048576, the calls named in TRACED) is
replayed over the folder as it was before the run: every write, sync, rename, link and removal of
the folder's files, and every MQTT packet written to the broker. A power cut keeps a file's bytes as
of its last fsync, and a name (made, renamed, linked or removed) only once its folder was synced
after it; nothing else. With --torn, a file also keeps the start of what was appended to it after
its last sync, up to a point chosen at random (some file systems keep unsynced appends in order up
to a torn point).

Usage: power_cut.py TRACE BEFORE OUT BROKER_PORT CUTS SEED

Writes OUT/cut-NNN/folder/ (the folder after a cut at the NNN-th of CUTS points spread over the
run, every second one torn) and OUT/cut-NNN/published (a line "topic hexpayload" for every PUBLISH
the logger had written to the broker's socket before the cut: what the broker may hold), and
OUT/published, every PUBLISH of the whole run. At every PUBLISH of a record (a topic ending in
/record or /latest, the logger's JSON) the record is looked for as a cut then would leave it: each
one the folder would not hold, or hold otherwise, is a line of OUT/lost.
"""
import json
import os
import random
import re
import shutil
import sys

TRACED = "openat,write,fsync,fdatasync,close,rename,renameat,renameat2,link,linkat,unlink,unlinkat,ftruncate,socket,connect"

LINE = re.compile(r"^(\d+)\s+\d+\.\d+\s+(.*)$")
CALL = re.compile(r"^(\w+)\((.*)\)\s+=\s+(-?\d+|\?)")


class File:
    def __init__(self, data=b""):
        self.data = bytearray(data)
        self.synced = bytes(data)
        self.lines = []  # where each complete line of `synced` ends, as far as counted
        self.counted = 0

    def durable_line(self, number):
        """Line `number` (from 0) of what a cut keeps, without its CR LF, or None."""
        if len(self.synced) < self.counted:
            self.lines, self.counted = [], 0
        while len(self.lines) <= number:
            end = self.synced.find(b"\r\n", self.counted)
            if end < 0:
                return None
            self.lines.append(end)
            self.counted = end + 2
        start = self.lines[number - 1] + 2 if number > 0 else 0
        return self.synced[start:self.lines[number]]


def split_arguments(text):
    """The top-level arguments of a call, split at commas outside quotes, braces and brackets."""
    parts, depth, quoted, current, escaped = [], 0, False, "", False
    for c in text:
        if quoted:
            current += c
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                quoted = False
            continue
        if c == '"':
            quoted = True
        elif c in "{[(":
            depth += 1
        elif c in "}])":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(current.strip())
            current = ""
            continue
        current += c
    if current.strip():
        parts.append(current.strip())
    return parts


def decode(argument):
    """The bytes of a quoted string argument printed with -xx."""
    text = argument.strip()
    if text.endswith("..."):
        raise ValueError("a string cut short: trace with a larger -s")
    text = text[1:-1]
    return bytes(int(text[i + 2:i + 4], 16) for i in range(0, len(text), 4))


def calls(trace):
    """The completed calls of the trace, in the order they returned: (thread, name, arguments, result).

    strace prints the calls of several threads in the order it handles them, which is not always the
    order they ran in: a descriptor closed by one thread may be seen taken by another before the
    close is seen. Each thread of the logger opens, uses and closes its own descriptors, so they are
    followed per thread."""
    pending = {}
    with open(trace, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            match = LINE.match(line.rstrip("\n"))
            if not match:
                continue
            pid, rest = match.groups()
            if rest.endswith("<unfinished ...>"):
                pending[pid] = rest[: -len("<unfinished ...>")].rstrip()
                continue
            resumed = re.match(r"^<\.\.\. \w+ resumed>\s*(.*)$", rest)
            if resumed:
                rest = pending.pop(pid, "") + resumed.group(1)
            call = CALL.match(rest)
            if call:
                name, arguments, result = call.groups()
                yield pid, name, split_arguments(arguments), -1 if result == "?" else int(result)


class Folder:
    """The folder as the run leaves it, and as a power cut would."""

    def __init__(self, before):
        self.names = {}
        for name in os.listdir(before):
            path = os.path.join(before, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as file:
                    self.names[name] = File(file.read())
        self.durable_names = dict(self.names)
        # (thread, fd) -> ("file", File, append, [offset]) | ("folder",) | ("socket", port, buffer)
        self.descriptors = {}
        self.published = []    # (topic, payload) of every PUBLISH written whole
        self.lost = []         # what the broker got that a cut then would take from the folder

    def is_ours(self, name):
        return "/" not in name and name not in (".", "..")

    def apply(self, thread, name, arguments, result, broker_port):
        fd = (thread, int(arguments[0])) if arguments and arguments[0].lstrip("-").isdigit() else None
        if name == "openat" and result >= 0:
            path = decode(arguments[1]).decode("utf-8", "replace")
            flags = arguments[2]
            opened = (thread, result)
            self.descriptors.pop(opened, None)
            if path == "." and "O_DIRECTORY" in flags:
                self.descriptors[opened] = ("folder",)
            elif self.is_ours(path):
                # Opened to write, or to read (a file synced through a descriptor opened to read is
                # synced all the same).
                if "O_CREAT" in flags and path not in self.names:
                    self.names[path] = File()
                if path in self.names:
                    self.descriptors[opened] = ("file", self.names[path], "O_APPEND" in flags, [0])
        elif name == "write" and result > 0 and fd in self.descriptors:
            kind = self.descriptors[fd]
            data = decode(arguments[1])[:result]
            if kind[0] == "file":
                file, append, offset = kind[1], kind[2], kind[3]
                at = len(file.data) if append else offset[0]
                file.data[at:at + len(data)] = data
                offset[0] = at + len(data)
            elif kind[0] == "socket" and kind[1] == broker_port:
                kind[2].extend(data)
                self.take_packets(kind[2])
        elif name in ("fsync", "fdatasync") and result == 0 and fd in self.descriptors:
            kind = self.descriptors[fd]
            if kind[0] == "file":
                kind[1].synced = bytes(kind[1].data)
            elif kind[0] == "folder":
                self.durable_names = dict(self.names)
        elif name == "ftruncate" and result == 0 and fd in self.descriptors:
            kind = self.descriptors[fd]
            if kind[0] == "file":
                del kind[1].data[int(arguments[1]):]
        elif name == "close":
            self.descriptors.pop(fd, None)
        elif name in ("rename", "renameat", "renameat2", "link", "linkat") and result == 0:
            paths = [decode(a).decode("utf-8", "replace") for a in arguments if a.startswith('"')]
            source, target = paths[0], paths[1]
            if self.is_ours(source) and self.is_ours(target) and source in self.names:
                self.names[target] = self.names[source]
                if name.startswith("rename"):
                    del self.names[source]
        elif name in ("unlink", "unlinkat") and result == 0:
            path = decode([a for a in arguments if a.startswith('"')][0]).decode("utf-8", "replace")
            self.names.pop(path, None)
        elif name == "socket" and result >= 0:
            self.descriptors[(thread, result)] = ("socket", None, bytearray())
        elif name == "connect" and fd in self.descriptors:
            port = re.search(r"sin6?_port=htons\((\d+)\)", arguments[1])
            self.descriptors[fd] = ("socket", int(port.group(1)) if port else None, bytearray())

    def take_packets(self, stream):
        """Takes every MQTT packet written whole from the start of `stream`, keeping each PUBLISH."""
        while len(stream) >= 2:
            length, shift, at = 0, 0, 1
            while True:
                if at >= len(stream):
                    return
                byte = stream[at]
                at += 1
                length |= (byte & 0x7F) << shift
                shift += 7
                if not byte & 0x80:
                    break
            if len(stream) < at + length:
                return
            kind, qos = stream[0] >> 4, (stream[0] >> 1) & 3
            body = bytes(stream[at:at + length])
            del stream[:at + length]
            if kind == 3:
                topic_length = (body[0] << 8) | body[1]
                topic = body[2:2 + topic_length].decode("utf-8", "replace")
                payload = body[2 + topic_length + (2 if qos else 0):]
                self.published.append((topic, payload))
                if topic.endswith("/record") or topic.endswith("/latest"):
                    self.check_durable(topic, payload)

    def check_durable(self, topic, payload):
        """Whether a cut now would leave the record the broker just got, as it got it."""
        message = json.loads(payload)
        file = self.durable_names.get(message["file"])
        line = file.durable_line(message["record"]) if file else None
        values = re.search(rb'"values":\[([^\]]*)\]', payload).group(1).decode()
        fields = line.decode("utf-8", "replace").split(";")[1:] if line is not None else None
        if fields is None or values != ",".join(field if field else "null" for field in fields):
            self.lost.append("%s %s %d" % (topic, message["file"], message["record"]))

    def write_cut(self, out, torn, chance):
        os.makedirs(out)
        for name, file in self.durable_names.items():
            content = file.synced
            if torn and bytes(file.data).startswith(content) and len(file.data) > len(content):
                content = bytes(file.data[:len(content) + chance.randint(0, len(file.data) - len(content))])
            with open(os.path.join(out, name), "wb") as written:
                written.write(content)


def write_published(path, published):
    with open(path, "w", encoding="utf-8") as lines:
        for topic, payload in published:
            lines.write("%s %s\n" % (topic, payload.hex()))


def main():
    trace, before, out, broker_port, cuts, seed = sys.argv[1:7]
    broker_port, cuts = int(broker_port), int(cuts)
    events = list(calls(trace))
    # The points worth a cut: every call that changes what a cut keeps, or what the broker has.
    changing = [i for i, (_, name, _, result) in enumerate(events)
                if result >= 0 and name in ("write", "fsync", "fdatasync", "rename", "renameat", "renameat2",
                                             "link", "linkat", "unlink", "unlinkat", "ftruncate")]
    if not changing:
        sys.exit("the trace holds no write: was the run traced?")
    points = sorted({changing[round(k * (len(changing) - 1) / max(cuts - 1, 1))] for k in range(cuts)})
    chance = random.Random(int(seed))
    folder = Folder(before)
    shutil.rmtree(out, ignore_errors=True)
    point = 0
    for index, (thread, name, arguments, result) in enumerate(events):
        folder.apply(thread, name, arguments, result, broker_port)
        if point < len(points) and index == points[point]:
            cut = os.path.join(out, "cut-%03d" % point)
            folder.write_cut(os.path.join(cut, "folder"), point % 2 == 1, chance)
            write_published(os.path.join(cut, "published"), folder.published)
            point += 1
    write_published(os.path.join(out, "published"), folder.published)
    with open(os.path.join(out, "lost"), "w", encoding="utf-8") as lost:
        lost.writelines(line + "\n" for line in folder.lost)
    print(len(points))


if __name__ == "__main__":
    main()
