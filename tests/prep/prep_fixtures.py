#!/usr/bin/python3
# Frames written by independent writers (tifffile, tiffcp, h5py) and the flat/dark correction of
# the same frames by numpy, for dravik_prep's tests.
#   prep_fixtures.py tiff DIR        stacks of every sample type and their tiffcp copies
#   prep_fixtures.py bad DIR         TIFF files that must be refused
#   prep_fixtures.py stuck DIR       noisy flats and projections, no darks, pixel (3, 2) stuck
#                                    at 45000: within twice the flats of its neighbours
#   prep_fixtures.py check SET OUT [VALUES]
#                                    compares OUT (dravik_prep's output) with numpy's correction
#                                    of the frames d.tif, f.tif and p.tif of VALUES (default SET;
#                                    tifffile decodes no LZW) and prints the largest difference;
#                                    the projections of the set "pv" are mapped by 10 + 2 v
import os
import struct
import subprocess
import sys

import numpy as np
import tifffile

H, W = 5, 12
VIEWS = 4


def scan(dtype, dark, flat):
    """Darks, flats and projections with a gentle gain map, noise, and an object."""
    rng = np.random.default_rng(19)
    gain = 1 + 0.05 * np.sin(np.arange(W) / 2.0)[None, :] + 0.02 * np.arange(H)[:, None] / H
    d = dark + rng.integers(-2, 3, (3, H, W))
    f = dark + (flat - dark) * gain[None] + rng.integers(-3, 4, (3, H, W))
    t = 0.2 + 0.6 * rng.random((VIEWS, H, W))
    p = dark + (flat - dark) * gain[None] * t
    if np.issubdtype(dtype, np.integer):
        d, f, p = (np.rint(a).astype(dtype) for a in (d, f, p))
    else:
        d, f, p = (a.astype(dtype) for a in (d, f, p))
    return d, f, p


def write_set(path, frames, **kw):
    os.makedirs(path, exist_ok=True)
    for name, stack in zip(("d", "f", "p"), frames):
        tifffile.imwrite(os.path.join(path, name + ".tif"), stack, photometric="minisblack", **kw)


def tiff(root):
    write_set(os.path.join(root, "u16"), scan(np.uint16, 100, 5000))
    write_set(os.path.join(root, "i16"), scan(np.int16, -300, 3000))
    write_set(os.path.join(root, "u8"), scan(np.uint8, 10, 220))
    write_set(os.path.join(root, "f32"), scan(np.float32, 0.5, 7.25))
    write_set(os.path.join(root, "bigtiff"), scan(np.uint16, 100, 5000), bigtiff=True)
    write_set(os.path.join(root, "imagej"), scan(np.uint16, 100, 5000), imagej=True)
    write_set(os.path.join(root, "comment"), scan(np.uint16, 100, 5000),
              description="flat field 20 keV 3", metadata=None)
    # A pixel-value map on every page of the projections, as the toolkit writes it.
    d, f, p = scan(np.uint16, 100, 5000)
    write_set(os.path.join(root, "pv"), (d, f, p))
    for k, page in enumerate(p):
        tifffile.imwrite(os.path.join(root, "pv", "p.tif"), page, append=k > 0,
                         photometric="minisblack", description="PV 10 2", metadata=None)
    # libtiff's own copies carry tifffile's description into other layouts.
    for name, opts in (("tiled", ["-t", "-w", "16", "-l", "16"]), ("lzw", ["-c", "lzw"]),
                       ("deflate", ["-c", "zip"])):
        os.makedirs(os.path.join(root, name), exist_ok=True)
        for f in ("d", "f", "p"):
            subprocess.run(["tiffcp"] + opts + [os.path.join(root, "u16", f + ".tif"),
                                                os.path.join(root, name, f + ".tif")], check=True)


def patch(data, tag, value):
    """Sets the first value of a LONG or SHORT tag of the first page of a classic TIFF."""
    ifd = struct.unpack_from("<I", data, 4)[0]
    for k in range(struct.unpack_from("<H", data, ifd)[0]):
        at = ifd + 2 + 12 * k
        t, kind = struct.unpack_from("<HH", data, at)
        if t == tag:
            struct.pack_into("<I" if kind == 4 else "<H", data, at + 8, value)
            return
    raise SystemExit("tag %d not found" % tag)


def bad(root):
    os.makedirs(root, exist_ok=True)
    stack = np.arange(12 * H * W, dtype=np.uint16).reshape(12, H, W)
    tifffile.imwrite(os.path.join(root, "s12.tif"), stack, photometric="minisblack")
    whole = bytearray(open(os.path.join(root, "s12.tif"), "rb").read())
    open(os.path.join(root, "cut.tif"), "wb").write(whole[: len(whole) // 2])
    # The last page points back at the first.
    at, first = struct.unpack_from("<I", whole, 4)[0], struct.unpack_from("<I", whole, 4)[0]
    while True:
        link = at + 2 + 12 * struct.unpack_from("<H", whole, at)[0]
        at = struct.unpack_from("<I", whole, link)[0]
        if at == 0:
            break
    struct.pack_into("<I", whole, link, first)
    open(os.path.join(root, "loop.tif"), "wb").write(whole)
    for name, extra in (("size", np.zeros((H + 1, W), np.uint16)),
                        ("type", np.zeros((H, W), np.float32))):
        path = os.path.join(root, name + ".tif")
        tifffile.imwrite(path, stack[:2], photometric="minisblack")
        tifffile.imwrite(path, extra, photometric="minisblack", append=True)
    # A small file whose header claims a frame of 65536 x 2000 samples.
    tifffile.imwrite(os.path.join(root, "huge.tif"), np.zeros((2, 4), np.uint16),
                     photometric="minisblack")
    data = bytearray(open(os.path.join(root, "huge.tif"), "rb").read())
    patch(data, 256, 65536)
    patch(data, 257, 2000)
    patch(data, 278, 2000)
    open(os.path.join(root, "huge.tif"), "wb").write(data)
    patch(data, 279, 65536 * 2000 * 2)
    open(os.path.join(root, "beyond.tif"), "wb").write(data)


def stuck(root):
    os.makedirs(root, exist_ok=True)
    rng = np.random.default_rng(7)
    # Large enough that one pixel is less than 1 % of the detector.
    f = rng.poisson(30000, (4, 20, 40)).astype(np.uint16)
    p = rng.poisson(12000, (VIEWS, 20, 40)).astype(np.uint16)
    f[:, 2, 3] = p[:, 2, 3] = 45000
    tifffile.imwrite(os.path.join(root, "f.tif"), f, photometric="minisblack")
    tifffile.imwrite(os.path.join(root, "p.tif"), p, photometric="minisblack")


def check(src, out, values):
    d, f, p = (tifffile.imread(os.path.join(values, n + ".tif")).astype(np.float64)
               for n in ("d", "f", "p"))
    if os.path.basename(os.path.normpath(src)) == "pv":
        p = 10 + 2 * p
    d, f = d.reshape(-1, H, W).mean(0), f.reshape(-1, H, W).mean(0)
    want = -np.log((p.reshape(-1, H, W) - d) / (f - d))
    names = sorted(n for n in os.listdir(out))
    if len(names) != len(want):
        raise SystemExit("%d files for %d frames" % (len(names), len(want)))
    got = np.stack([tifffile.imread(os.path.join(out, n)) for n in names]).astype(np.float64)
    worst = float(np.max(np.abs(got - want) / np.maximum(1, np.abs(want))))
    print("%s: largest difference %.3g" % (src, worst))
    if not worst < 2e-6:
        raise SystemExit("differs from numpy's correction by %g" % worst)


if __name__ == "__main__":
    {"tiff": lambda: tiff(sys.argv[2]), "bad": lambda: bad(sys.argv[2]),
     "stuck": lambda: stuck(sys.argv[2]),
     "check": lambda: check(sys.argv[2], sys.argv[3], (sys.argv + [sys.argv[2]])[4])}[sys.argv[1]]()
