#!/usr/bin/env python3
"""Writes the executable-image fixtures of the installer's tests into the directory given."""
import os
import struct
import sys

MAGIC32, MAGIC64 = 0xFEEDFACE, 0xFEEDFACF
ABI64 = 0x01000000


def segment(is64, name, vmsize=0, filesize=0, sections=()):
    name = name.encode().ljust(16, b"\0")
    sect = b""
    for s in sections:
        sname = s.encode().ljust(16, b"\0")
        if is64:
            sect += sname + b"__DATA".ljust(16, b"\0") + struct.pack("<QQIIIIIIII", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
        else:
            sect += sname + b"__DATA".ljust(16, b"\0") + struct.pack("<IIIIIIIII", 0, 0, 0, 0, 0, 0, 0, 0, 0)
    if is64:
        body = name + struct.pack("<QQQQiiII", 0, vmsize, 0, filesize, 7, 5, len(sections), 0)
        return struct.pack("<II", 25, 8 + len(body) + len(sect)) + body + sect
    body = name + struct.pack("<IIIIiiII", 0, vmsize, 0, filesize, 7, 5, len(sections), 0)
    return struct.pack("<II", 1, 8 + len(body) + len(sect)) + body + sect


def image(cputype, subtype, is64, code=b"code" * 64, signature=b"SIGNATURE" * 8, linkedit=(0x4000, 0x200),
          sdk=0x00020000, section=None, extra_cmds=b"", filetype=2, ncmds_override=None):
    header_size = 32 if is64 else 28
    cmds = [segment(is64, "__TEXT"),
            segment(is64, "__DATA", sections=[section] if section else []),
            segment(is64, "__LINKEDIT", *linkedit),
            struct.pack("<IIII", 0x30, 16, 0x00020000, sdk)]
    if extra_cmds:
        cmds.append(extra_cmds)
    size_without_sig = header_size + sum(len(c) for c in cmds) + 16
    dataoff = size_without_sig + len(code)
    cmds.append(struct.pack("<IIII", 29, 16, dataoff, len(signature)))
    blob = b"".join(cmds)
    ncmds = len(cmds) if ncmds_override is None else ncmds_override
    header = struct.pack("<IiiIIII", MAGIC64 if is64 else MAGIC32, cputype, subtype, filetype, ncmds, len(blob), 0)
    if is64:
        header += struct.pack("<I", 0)
    return header + blob + code + signature


def fat(slices):
    out = struct.pack(">II", 0xCAFEBABE, len(slices))
    offset = 0x1000
    records, body = b"", b""
    for cputype, subtype, data in slices:
        records += struct.pack(">iiIII", cputype, subtype, offset, len(data), 12)
        pad = (-len(data)) % 0x1000
        body += data + b"\0" * pad
        offset += len(data) + pad
    out += records
    return out + b"\0" * (0x1000 - len(out)) + body


def main(out):
    arm64 = (12 | ABI64, 0)
    files = {
        "thin32": image(12, 12, False, sdk=0x00020000),
        "thin64": image(*arm64, True, sdk=0x00030100),
        "fat": fat([(*arm64, image(*arm64, True, sdk=0x00030100, section="__named")),
                    (12, 12, image(12, 12, False, sdk=0x00020000, section="__named"))]),
        # The same executable signed again: another signature, its size, the segment's sizes.
        "fat_resigned": fat([(*arm64, image(*arm64, True, sdk=0x00030100, section="__named",
                                            signature=b"OTHER SIGNATURE" * 9, linkedit=(0x8000, 0x300))),
                             (12, 12, image(12, 12, False, sdk=0x00020000, section="__named",
                                            signature=b"another" * 3, linkedit=(0x5000, 0x280)))]),
        "fat_code_changed": fat([(*arm64, image(*arm64, True, sdk=0x00030100, section="__named",
                                                code=b"code" * 63 + b"cOde")),
                                 (12, 12, image(12, 12, False, sdk=0x00020000, section="__named"))]),
        "fat_one_named": fat([(*arm64, image(*arm64, True, section="__named")), (12, 12, image(12, 12, False))]),
        "fat_duplicate": fat([(12, 12, image(12, 12, False)), (12, 12, image(12, 12, False))]),
        "fat32_only": fat([(12, 12, image(12, 12, False))]),
        "fat_other_cpu": fat([(7, 3, image(7, 3, False))]),
        "fat_mismatched": fat([(12, 9, image(12, 12, False))]),
        "fat_offset_beyond": struct.pack(">IIiiIII", 0xCAFEBABE, 1, 12, 12, 0x7FFFFFF0, 64, 12) + b"\0" * 64,
        "fat_too_many": struct.pack(">II", 0xCAFEBABE, 0x10000000) + b"\0" * 64,
        "not_executable": image(12, 12, False, filetype=6),
        "oversized_commands": image(12, 12, False, extra_cmds=struct.pack("<II", 0x99, 5000) + b"\0" * 4992),
        "too_many_commands": image(12, 12, False, ncmds_override=0x100000),
        "tiny": b"\xce\xfa\xed\xfe\0\0",
        "unknown_magic": b"\x7fELF" + b"\0" * 60,
    }
    thin = image(12, 12, False)
    header_and_cmds = 28 + struct.unpack_from("<I", thin, 20)[0]
    files["truncated"] = thin[:header_and_cmds]  # ends right after its load commands
    files["cut_in_commands"] = thin[:40]
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
