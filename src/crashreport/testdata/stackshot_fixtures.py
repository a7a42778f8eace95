#!/usr/bin/env python3
"""Writes stackshot buffers (chunked and legacy layouts) and hang spool files for the tests.

  stackshot_fixtures.py chunked <variant> <out>
  stackshot_fixtures.py legacy <variant> <out>
  stackshot_fixtures.py spool <out> <blocks.json>

A spool description is a JSON list of blocks: ["stackshot", "<layout>:<variant>", capture_time],
["reason", "text"], ["raw", type, length_field, hex_payload], and optionally a final
["truncate", bytes_to_cut] that cuts the file's end.
"""
import json
import struct
import sys

KERNEL_UUID = bytes(range(0x10, 0x20))
APP_UUID = bytes(range(0x20, 0x30))
LIB_UUID = bytes(range(0x30, 0x40))
CACHE_UUID = bytes(range(0x40, 0x50))


def item(kind, payload=b"", flags=0):
    return struct.pack("<IIQ", kind, len(payload), flags) + payload


def array(element_type, elements):
    return item(0x11, b"".join(elements), (element_type << 32) | len(elements))


def name_field(text, size):
    raw = text.encode()
    return raw + b"\0" * (size - len(raw))


def task_snapshot(pid, name, flags=0, suspend=0, resident=0, user=0, system=0):
    p = struct.pack("<QQQQQQQ", 0, flags, user, system, 0, resident, 0)
    p += struct.pack("<IIIIII", suspend, 11, 12, 13, 14, 15)
    p += struct.pack("<Ii", 0, pid)
    return p + name_field(name, 32)


def thread_snapshot(tid, wait=0, continuation=0, user=0, system=0, flags=0, state=0x04, sched=0,
                    base=31, sched_pri=47, qos=(0, 0, 0)):
    p = struct.pack("<QQQ", tid, wait, continuation) + b"\0" * 24
    p += struct.pack("<QQQ", user, system, flags) + b"\0" * 16
    p += struct.pack("<IIhh", state, sched, base, sched_pri) + bytes(qos) + b"\0"
    return p


def memory_stats():
    p = struct.pack("<I", 0xBFCABCDE) + struct.pack("<8I", 100, 200, 300, 40, 50, 60, 7, 80)
    p += struct.pack("<IIIiII", 9, 10, 11, -1, 12, 13) + b"\x01"
    return p


def container(kind, tag, body):
    return item(0x13, struct.pack("<I", kind), tag) + body + item(0x14, b"", tag)


def large_tasks(size):
    """Task containers of many threads each, at most `size` bytes of them."""
    out = b""
    pid = 1000
    while True:
        threads = b""
        for t in range(20):
            frames = [struct.pack("<QQ", 0x100000000 + 0x10 * f, 0) for f in range(16)]
            threads += container(0x904, 2 * pid + 10_000_000 + t,
                                 item(0x906, thread_snapshot(pid * 100 + t)) + array(0x90D, frames))
        task = container(0x903, pid, item(0x905, task_snapshot(pid, "Busy"))
                         + array(0x31, [struct.pack("<Q", 0x100000000) + APP_UUID]) + threads)
        if len(out) + len(task) > size:
            return out
        out += task
        pid += 1


def chunked(variant="small"):
    kernel_thread = container(0x904, 2, item(0x906, thread_snapshot(101, user=3000, system=6000))
                              + array(0x90B, [struct.pack("<QQ", 0xFFFFFFF007004100, 0)]))
    kernel = container(0x903, 1, item(0x905, task_snapshot(0, "kernel_task"))
                       + array(0x31, [struct.pack("<Q", 0xFFFFFFF007004000) + KERNEL_UUID])
                       + kernel_thread)
    thread_name = b"main\0"
    if variant == "name-no-nul":
        thread_name = b"main"
    app_thread_items = item(0x906, thread_snapshot(
        201, wait=0x100000010, user=3_000_000, system=6_000_000, flags=0x80, state=0x01 | 0x08,
        sched=(1 << 2) | (1 << 11), qos=(4, 5, 0)))
    app_thread_items += item(0x909, thread_name)
    frames = [struct.pack("<QQ", a, 0) for a in (0x100000020, 0x180001000 + 0x1000, 0x100100008, 0xDEADBEEF)]
    if variant == "array-count":
        frames_item = item(0x11, b"".join(frames), (0x90D << 32) | 1000)
    else:
        frames_item = array(0x90D, frames)
    app_thread = container(0x904, 4, app_thread_items + frames_item)
    app_body = item(0x905, task_snapshot(42, "SampleApp", flags=0x20, suspend=1, resident=0x100000,
                                         user=1_000_000_000, system=0))
    app_body += array(0x31, [struct.pack("<Q", 0x100100000) + LIB_UUID, struct.pack("<Q", 0x100000000) + APP_UUID])
    app_body += array(0x907, [struct.pack("<i", 7)])
    app_body += item(0x02, name_field("customCount", 32) + struct.pack("<I", 9))
    app_body += app_thread
    app = container(0x903, 3, app_body)
    if variant == "open-container":
        app = app[:-16]
    out = item(0x59A25807)
    if variant != "no-timebase":
        out += item(0x32, struct.pack("<II", 125, 3))
    out += item(0x910, struct.pack("<I", 16384)) + item(0x911, struct.pack("<i", 3))
    out += item(0x902, memory_stats())
    out += item(0x908, struct.pack("<Q", 0x1000) + CACHE_UUID)
    out += kernel + app
    if variant == "large":
        # As large as a spool block allows: 4 MiB less the capture time and the items after.
        out += large_tasks((4 << 20) - 8 - len(out) - 64)
    out += item(0x01, name_field("outsideField", 32) + b"x\0")
    if variant == "item-past-end":
        return out + struct.pack("<IIQ", 0x909, 4096, 0) + b"abc"
    if variant == "bad-begin":
        return b"\x01\x02\x03\x04" + out[4:]
    if variant != "no-end":
        out += item(0xF19158ED)
    return out


def legacy_task(pid, name, images, donating=(), flags=1, pages=0):
    p = struct.pack("<IiQQQ", 0xDECAFBAD, pid, 0, 2_000_000_000, 0) + CACHE_UUID + struct.pack("<Q", 0x1000)
    p += struct.pack("<Iiiiii", len(images), 0, pages, 21, 22, 23)
    p += struct.pack("<I", flags) + b"\0" * 16 + name_field(name, 17) + struct.pack("<II", 24, 25)
    p += b"\0" * 164 + struct.pack("<I", len(donating))
    assert len(p) == 293, len(p)
    for address, uuid in images:
        p += (struct.pack("<Q", address) if flags & 1 else struct.pack("<I", address)) + uuid
    for d in donating:
        p += struct.pack("<i", d)
    return p


def legacy_thread(tid, kernel_frames, user_frames, flags=0x03):
    p = struct.pack("<IIIQQQQQ", 0xFEEDFACE, len(kernel_frames), len(user_frames), 0, 0, tid, 1_000_000_000, 0)
    p += struct.pack("<IiiI", 0x04, 31, 47, 0) + bytes([flags, 4, 0, 0])
    p += b"\0" * 244
    assert len(p) == 316, len(p)
    for a in kernel_frames:
        p += struct.pack("<QQ", a, 0) if flags & 2 else struct.pack("<II", a, 0)
    for a in user_frames:
        p += struct.pack("<QQ", a, 0) if flags & 1 else struct.pack("<II", a, 0)
    return p


def legacy(variant="small"):
    out = memory_stats()
    out += legacy_task(0, "kernel_task", [(0xFFFFFFF007004000, KERNEL_UUID)])
    out += legacy_thread(101, [0xFFFFFFF007004100], [])
    out += legacy_task(42, "SampleApp", [(0x100000000, APP_UUID)], donating=(7,), pages=4)
    out += legacy_thread(201, [], [0x100000020, 0, 0xDEADBEEF], flags=0x83)
    if variant == "unknown-magic":
        out += struct.pack("<I", 0x12345678) + b"\0" * 12
    elif variant == "task-past-end":
        out += legacy_task(77, "Other", [(0x1000, APP_UUID)] * 3)[:300]
    elif variant == "thread-past-end":
        out += legacy_thread(301, [], [0x100000020] * 4)[:330]
    return out


def buffer(name):
    layout, _, variant = name.partition(":")
    return (chunked if layout == "chunked" else legacy)(variant or "small")


def spool(blocks):
    out = struct.pack("<I", 0x41525430) + b"\0" * 4092
    cut = 0
    for block in blocks:
        if block[0] == "stackshot":
            payload = buffer(block[1]) + struct.pack("<Q", block[2])
            out += struct.pack("<II", 400, len(payload) + 8) + payload
        elif block[0] == "reason":
            payload = block[1].encode() + b"\0"
            out += struct.pack("<II", 401, len(payload) + 8) + payload
        elif block[0] == "raw":
            out += struct.pack("<II", block[1], block[2]) + bytes.fromhex(block[3])
        elif block[0] == "truncate":
            cut = block[1]
    return out[:len(out) - cut] if cut else out


def main(argv):
    if argv[1] == "spool":
        data = spool(json.loads(argv[3]))
        path = argv[2]
    else:
        data = (chunked if argv[1] == "chunked" else legacy)(argv[2])
        path = argv[3]
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv)
