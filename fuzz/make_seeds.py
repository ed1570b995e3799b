#!/usr/bin/env python3
"""Writes small seed inputs for the fuzz targets into OUT/<target>/."""
import os
import struct
import sys
import zlib

SECTOR = 512
BASIC = bytes.fromhex("A2A0D0EBE5B9334487C068B6B72699C7")
RESERVED = bytes.fromhex("16E3C9E35C0BB84D817DF92DF00215AE")


_unique = 0


def entry(type_guid, first, last, name="p", attributes=0):
    global _unique
    _unique += 1
    unique = struct.pack("<QQ", _unique, 0x4000000000000000 | _unique)
    encoded = name.encode("utf-16-le")[:72].ljust(72, b"\0")
    return type_guid + unique + struct.pack("<qqQ", first, last, attributes) + encoded


def gpt(entries, disk_sectors=2048, my_lba=1, alternate=None, array_lba=2, sector=SECTOR):
    """Returns (header sector, entry array) of a GPT with 128 entries of 128 bytes."""
    array = b"".join(entries).ljust(128 * 128, b"\0")
    alternate = disk_sectors - 1 if alternate is None else alternate
    array_sectors = 128 * 128 // sector
    header = bytearray(SECTOR)
    struct.pack_into("<8sIII", header, 0, b"EFI PART", 0x00010000, 92, 0)
    struct.pack_into("<QQQQ", header, 24, my_lba, alternate, 2 + array_sectors, disk_sectors - 2 - array_sectors)
    header[56:72] = bytes(range(1, 17))
    struct.pack_into("<QIII", header, 72, array_lba, 128, 128, zlib.crc32(array))
    struct.pack_into("<I", header, 16, zlib.crc32(bytes(header[:92])))
    return bytes(header), array


def mbr():
    sector = bytearray(SECTOR)
    sector[446 + 4] = 0xEE
    struct.pack_into("<II", sector, 446 + 8, 1, 0xFFFFFFFF)
    sector[510:512] = b"\x55\xAA"
    return bytes(sector)


def image(entries):
    header, array = gpt(entries)
    return mbr() + header + array


def disk(entries, sectors=128, sector=SECTOR):
    """A whole small disk: main GPT at the start, backup at the end."""
    array_sectors = 128 * 128 // sector
    header, array = gpt(entries, disk_sectors=sectors, sector=sector)
    backup_header, _ = gpt(entries, disk_sectors=sectors, my_lba=sectors - 1, alternate=1,
                           array_lba=sectors - 1 - array_sectors, sector=sector)
    body = bytearray(sectors * sector)
    body[0:SECTOR] = mbr()
    body[sector:sector + SECTOR] = header
    body[2 * sector:(2 + array_sectors) * sector] = array
    body[(sectors - 1 - array_sectors) * sector:(sectors - 1) * sector] = array
    body[(sectors - 1) * sector:(sectors - 1) * sector + SECTOR] = backup_header
    return bytes(body)


def superblocks():
    """The first bytes of small filesystems of each kind, with plausible size fields."""
    window = 0x10000 + 4096

    def at(fields):
        data = bytearray(window)
        for offset, value in fields:
            data[offset:offset + len(value)] = value
        return bytes(data)

    def xdr_pair(name, value):
        padded = name + b"\0" * (-len(name) % 4)
        return struct.pack(">I", len(name)) + padded + struct.pack(">IIQ", 8, 1, value)

    ext = [(1024, struct.pack("<II", 2048, 12000)), (1024 + 0x14, struct.pack("<II", 1, 0)),
           (1024 + 0x20, struct.pack("<I", 8192)), (1024 + 0x28, struct.pack("<I", 2048)),
           (1024 + 0x38, b"\x53\xef\x01\x00"), (1024 + 0x4c, struct.pack("<I", 1)), (1024 + 0x78, b"root")]
    return {
        "ntfs": at([(3, b"NTFS    "), (11, struct.pack("<HB", 512, 8)), (40, struct.pack("<QQ", 32767, 4)), (64, b"\xf6")]),
        "fat32": at([(0, b"\xeb"), (11, struct.pack("<HBHB", 512, 1, 32, 2)), (21, b"\xf8"), (32, struct.pack("<III", 81920, 630, 0)),
                     (44, struct.pack("<I", 2)), (71, b"DATA32     "), (82, b"FAT32   "), (510, b"\x55\xaa")]),
        "exfat": at([(3, b"EXFAT   "), (72, struct.pack("<Q", 16384)), (108, b"\x09\x03\x01")]),
        "ext4": at(ext),
        "ext-backup": at(ext + [(1024 + 0x5a, struct.pack("<H", 1))]),
        "xfs": at([(0, b"XFSB"), (4, struct.pack(">IQ", 4096, 76800)), (84, struct.pack(">II", 19200, 4)),
                   (102, struct.pack(">H", 512)), (108, b"xdata"), (120, b"\x0c")]),
        "btrfs": at([(0x10040, b"_BHRfS_M"), (0x10070, struct.pack("<Q", 128 << 20)), (0x10088, struct.pack("<Q", 1))]),
        "swap": at([(1024, struct.pack("<II", 1, 2047)), (4086, b"SWAPSPACE2")]),
        "swap-8k-be": at([(1024, struct.pack(">II", 1, 127)), (8182, b"SWAPSPACE2")]),
        "luks": at([(0, b"LUKS\xba\xbe\x00\x02")]),
        "md-1.2": at([(4096, struct.pack("<II", 0xa92b4efc, 1)), (4096 + 0x80, struct.pack("<QQQ", 4096, 16384, 8))]),
        "md-0.90": at([(0, struct.pack("<III", 0xa92b4efc, 0, 90)), (32, struct.pack("<I", 10176))]),
        "lvm": at([(512, b"LABELONE" + struct.pack("<QII", 1, 0, 32) + b"LVM2 001"), (512 + 32 + 32, struct.pack("<Q", 10 << 20))]),
        "f2fs": at([(1024, struct.pack("<IHHIII", 0xf2f52010, 1, 15, 9, 3, 12)), (1024 + 36, struct.pack("<Q", 16384))]),
        "hfsplus": at([(1024, b"H+\x00\x04"), (1024 + 40, struct.pack(">II", 4096, 2560))]),
        "apfs": at([(32, b"NXSB" + struct.pack("<IQ", 4096, 2560))]),
        "jfs": at([(32768, b"JFS1" + struct.pack("<IQIHHIH", 2, 30304, 4096, 12, 3, 512, 9)),
                   (32768 + 36, struct.pack("<I", 0x800)), (32768 + 72, struct.pack("<II", 256, 3840))]),
        "reiserfs": at([(65536, struct.pack("<I", 1024)), (65536 + 44, struct.pack("<H", 4096)), (65536 + 52, b"ReIsEr2Fs\0")]),
        "iso9660": at([(32768, b"\x01CD001\x01"), (32768 + 40, b"VOLUME"), (32768 + 80, struct.pack("<I", 214) + struct.pack(">I", 214)),
                       (32768 + 128, struct.pack("<H", 2048) + struct.pack(">H", 2048)), (34816, b"\xffCD001\x01")]),
        "udf": at([(32768, b"\x00BEA01\x01"), (34816, b"\x00NSR02\x01"), (36864, b"\x00TEA01\x01")]),
        "squashfs": at([(0, b"hsqs"), (12, struct.pack("<I", 131072)), (28, struct.pack("<H", 4)), (40, struct.pack("<Q", 389))]),
        "zfs": at([(16384, b"\x01\x01\x00\x00" + struct.pack(">II", 0, 1) + struct.pack(">II", 40, 32) + xdr_pair(b"version", 5000)),
                   (17000, xdr_pair(b"asize", 93847552))]),
        "bcachefs": at([(4096 + 24, bytes.fromhex("c68573f64e1a45ca8265f57f48ba6d81")), (4096 + 72, b"Label"),
                        (4096 + 124, struct.pack("<I", 8)), (4096 + 752, struct.pack("<II", 8, 1)),
                        (4096 + 752 + 8 + 16, struct.pack("<QHH", 64, 0, 128))]),
        "nilfs2": at([(1024, struct.pack("<IHHH", 2, 0, 0x3434, 256)), (1024 + 20, struct.pack("<I", 2)),
                      (1024 + 32, struct.pack("<Q", 32 << 20)), (1024 + 168, b"NI")]),
    }


def short_zeros(data):
    """Bytes with their runs of zeros written short, as the targets read them (fuzz::Expand in
    FuzzSupport.h): 00 k for k × 64 zeros, 00 00 for one."""
    out = bytearray()
    i = 0
    while i < len(data):
        if data[i] != 0:
            out.append(data[i])
            i += 1
            continue
        run = len(data[i:]) - len(data[i:].lstrip(b"\0"))
        k = min(run // 64, 255)
        if k:
            out += bytes([0, k])
            i += k * 64
        else:
            out += b"\0\0"
            i += 1
    return bytes(out)


def gptcheck_seeds():
    """Inputs of the GPT check target: a flags byte (1: 4096-byte sectors, 2: the backup, 4: disk size
    unknown, 8: seal the checksums), the header sector, then the entries, which go at LBA 2."""
    # A disk of 3 + 1 (the entry bytes) + 60 sectors at 512, 3 + 1 + 8 at 4096.
    small = [entry(BASIC, 34, 40), entry(BASIC, 41, 60), entry(RESERVED, 50, 45)]
    header, array = gpt(small, disk_sectors=64)
    backup, _ = gpt(small, disk_sectors=64, my_lba=63, alternate=1)
    header4k, array4k = gpt([entry(BASIC, 6, 8), entry(BASIC, 9, 9)], disk_sectors=12, sector=4096)
    # 0xF0: 60 more sectors, room for the whole array; at 4096, 0x80: 8 more (a 12-sector disk).
    return {"primary": bytes([0xF0 | 8]) + header + array[:512], "backup": bytes([0xF0 | 8 | 2]) + backup + array[:512],
            "dump": bytes([0xF0 | 8 | 4]) + header + array[:384], "raw": bytes([0xF0]) + header + array[:256],
            "primary4096": bytes([0x80 | 8 | 1]) + header4k + array4k[:256]}


def main(out):
    three = [entry(RESERVED, 34, 2047), entry(BASIC, 2048, 4095, "数据"), entry(BASIC, 4096, 8191)]
    full = [entry(BASIC, i * 8 + 34, i * 8 + 41) for i in range(128)]
    gap = [entry(BASIC, 34, 40), bytes(128), entry(BASIC, 50, 60)]
    seeds = {
        # A flags byte (1: the length as it expands, else an image's), then the bytes written short.
        "scan": {"three": b"\0" + short_zeros(image(three)), "full": b"\0" + short_zeros(image(full)),
                 "gap": b"\0" + short_zeros(image(gap)), "empty": b"\0" + short_zeros(image([])),
                 "short": b"\1" + short_zeros(image(three)[:17407])},
        "repair": {name: short_zeros(data) for name, data in
                   {"three": image(three), "head": image(three)[:1024], "long": image(three) + b"\x7f" * 700}.items()},
        "verify": {"dump": image(three), "disk": disk(three), "overlap": image([entry(BASIC, 34, 100), entry(BASIC, 90, 200)])},
        "rebuild": {"rows": bytes([128]) + image(three)[:1024] + b"34\t2047\n2048\t4095\n-1\t+5",
                    "bad": bytes([128]) + image(three)[:1024] + b"1.5\t2\n",
                    "short": bytes([3]) + b"\0" * 24 + b"1\t2"},
        "superblock": superblocks(),
        "gptcheck": gptcheck_seeds(),
        # The plan's rows (one byte of flags, then 20 bytes a row) and a plan file after them.
        "plan": {"rows": bytes([0]) + struct.pack("<IiBBB9s", 2048, 2047, 0, 2, 0, b"root") +
                          struct.pack("<IiBBB9s", 4096, 100, 0xFF, 1, 1, b"") +
                          b'{"rows": [{"first_lba": "2048", "last_lba": "4095", "entry": 0}]}'},
        "undo": {"empty": b"GPTMUNDO"},
        # find's table path: flags (seal the 512-byte header), then a disk with one entry.
        # The write session: flags (1, 2: force 512 or 4096; 4: a table of its own; 8: drop the last
        # entry), then a disk: a whole GPT, one to replace, none, and one of 4096-byte sectors.
        "write": {"rewrite": bytes([0]) + short_zeros(disk([entry(RESERVED, 34, 40), entry(BASIC, 41, 100, "数据")], sectors=160)),
                  "drop": bytes([8]) + short_zeros(disk([entry(BASIC, 40, 60), entry(BASIC, 61, 80)], sectors=128)),
                  "own": bytes([4 | 1]) + short_zeros(bytes(128 * SECTOR)),
                  "disk4096": bytes([2]) + short_zeros(disk([entry(BASIC, 6, 8)], sectors=24, sector=4096))},
        "findtables": {"disk512": bytes([1]) + short_zeros(disk([entry(BASIC, 40, 60)], sectors=128)),
                       "disk4096": bytes([2 | 4]) + short_zeros(disk([entry(BASIC, 6, 8)], sectors=24, sector=4096))},
    }
    seeds["verify"] = {name: short_zeros(data) for name, data in seeds["verify"].items()}
    seeds["verify"]["disk4096"] = short_zeros(disk([entry(BASIC, 6, 8), entry(BASIC, 9, 10)], sectors=16, sector=4096))
    for target, files in seeds.items():
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
