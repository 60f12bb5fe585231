#!/usr/bin/python3
# Frames written by independent writers (tifffile, tiffcp, h5py) and the flat/dark correction of
# the same frames by numpy, for dravik_prep's tests.
#   prep_fixtures.py tiff DIR        stacks of every sample type and their tiffcp copies
#   prep_fixtures.py bad DIR         TIFF files that must be refused
#   prep_fixtures.py stuck DIR       noisy flats and projections, no darks, pixel (3, 2) stuck
#                                    at 45000: within twice the flats of its neighbours
#   prep_fixtures.py hdf5 DIR        NXtomo files (plain, virtual dataset, external link, a
#                                    missing virtual source, flats between projections), Data Exchange files (flats split
#                                    by theta_white or theta_flat, or by ranges), each
#                                    with NAME.expected.npy: numpy's correction of its frames,
#                                    and lzf.h5, compressed by a filter plugin
#   prep_fixtures.py angles DIR      Data Exchange files of the same frames whose theta is in
#                                    radians, open (no closing view), over 360 degrees, uneven,
#                                    short of 180 degrees, decreasing, or of the wrong count; the
#                                    frames as TIFF stacks and lists of angles (--angles)
#   prep_fixtures.py chunks DIR      the same noisy scan as Data Exchange and NXtomo files, gzip,
#                                    once in chunks of one frame (frame.h5, frame.nxs) and once
#                                    in chunks of 4 rows across all frames (sino.h5, sino.nxs);
#                                    18 rows, so the last band of 4 is cut short; zingers at
#                                    the edges of bands; frame_nodark.h5 and sino_nodark.h5
#                                    have no darks and a stuck pixel
#   prep_fixtures.py compare OUT EXPECTED.npy
#                                    compares OUT with the expected frames; one file more must
#                                    be the made-up closing view: the first mirrored, so marked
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
    # libtiff's own copies carry tifffile's description into other layouts: tiles, codecs,
    # big-endian samples and one row per strip (uncompressed strips are read past libtiff).
    for name, source, opts in (("tiled", "u16", ["-t", "-w", "16", "-l", "16"]),
                               ("lzw", "u16", ["-c", "lzw"]), ("deflate", "u16", ["-c", "zip"]),
                               ("bigendian", "u16", ["-B"]), ("f32be", "f32", ["-B"]),
                               ("rows1", "u16", ["-r", "1"])):
        os.makedirs(os.path.join(root, name), exist_ok=True)
        for f in ("d", "f", "p"):
            subprocess.run(["tiffcp"] + opts + [os.path.join(root, source, f + ".tif"),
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
    # Deflate pages whose page 5 holds junk in place of its stream: the layout is sound, so the
    # failure comes only while the frames are read, on the reading thread.
    junk = os.path.join(root, "junk.tif")
    subprocess.run(["tiffcp", "-c", "zip", os.path.join(root, "s12.tif"), junk], check=True)
    with tifffile.TiffFile(junk) as t:
        at = t.pages[5].dataoffsets[0]
    data = bytearray(open(junk, "rb").read())
    data[at:at + 8] = b"\xff" * 8
    open(junk, "wb").write(data)


def stuck(root):
    os.makedirs(root, exist_ok=True)
    rng = np.random.default_rng(7)
    # Large enough that one pixel is less than 1 % of the detector.
    f = rng.poisson(30000, (4, 20, 40)).astype(np.uint16)
    p = rng.poisson(12000, (VIEWS, 20, 40)).astype(np.uint16)
    f[:, 2, 3] = p[:, 2, 3] = 45000
    tifffile.imwrite(os.path.join(root, "f.tif"), f, photometric="minisblack")
    tifffile.imwrite(os.path.join(root, "p.tif"), p, photometric="minisblack")


def correct(d, f0, f1, p):
    """numpy's correction: mean dark and flats, the flats interpolated over the projections."""
    d, f0, f1 = d.astype(np.float64).mean(0), f0.astype(np.float64).mean(0), f1.astype(np.float64).mean(0)
    n = len(p)
    w = (np.arange(n) / max(1, n - 1))[:, None, None]
    return -np.log((p - d) / (f0 + w * (f1 - f0) - d))


def hdf5(root):
    import h5py
    os.makedirs(root, exist_ok=True)
    d, f0, p = scan(np.uint16, 100, 5000)
    f1 = np.rint(100 + (f0.astype(np.float64) - 100) * 1.1).astype(np.uint16)
    # darks, flats before, projections with an invalid frame among them, flats after.
    keys = [2] * 3 + [1] * 3 + [0, 0, 3, 0, 0] + [1] * 3
    frames = np.concatenate([d, f0, p[:2], p[:1] * 0 + 7, p[2:], f1])
    expected = correct(d, f0, f1, p)
    angles = np.array([0.0] * 6 + [0, 45, 45, 90, 135] + [180.0] * 3)
    with h5py.File(os.path.join(root, "raw.h5"), "w") as f:
        f["data"] = frames

    def nxtomo(name, data):
        with h5py.File(os.path.join(root, name), "w") as f:
            e = f.create_group("scan1")
            e.attrs["NX_class"] = "NXentry"
            e["definition"] = "NXtomo"
            det = e.create_group("instrument/detector")
            data(f, det)
            det["image_key"] = np.array(keys, np.int32)
            e["data/data"] = h5py.SoftLink("/scan1/instrument/detector/data")
            e["sample/rotation_angle"] = angles
            e["sample/rotation_angle"].attrs["units"] = "degree"
        np.save(os.path.join(root, name + ".expected.npy"), expected)

    def plain(f, det):
        det["data"] = frames

    def virtual(source):
        def make(f, det):
            layout = h5py.VirtualLayout(shape=frames.shape, dtype=frames.dtype)
            layout[:] = h5py.VirtualSource(source, "data", shape=frames.shape)
            det.create_virtual_dataset("data", layout)
        return make

    def external(f, det):
        det["data"] = h5py.ExternalLink("raw.h5", "/data")

    nxtomo("scan.nxs", plain)
    # Flats between projections too: before (place 0), after projection 1 (place 1.5), after
    # the last (place 3), each projection's flat the line between the groups around it.
    fm = np.rint(100 + (f0.astype(np.float64) - 100) * 0.95).astype(np.uint16)
    mid_keys = [2] * 3 + [1] * 3 + [0, 0] + [1] * 3 + [0, 3, 0] + [1] * 3
    mid = np.concatenate([d, f0, p[:2], fm, p[2:3], p[:1] * 0 + 7, p[3:], f1])
    mid_angles = np.array([0.0] * 6 + [0, 45] + [90.0] * 3 + [90, 90, 135] + [180.0] * 3)
    with h5py.File(os.path.join(root, "mid.nxs"), "w") as f:
        f["entry/definition"] = "NXtomo"
        f["entry/instrument/detector/data"] = mid
        f["entry/instrument/detector/image_key"] = np.array(mid_keys, np.int32)
        f["entry/sample/rotation_angle"] = mid_angles
    means = [a.astype(np.float64).mean(0) for a in (f0, fm, f1)]
    dm = d.astype(np.float64).mean(0)
    flats = [means[0], means[0] + (1 / 1.5) * (means[1] - means[0]),
             means[1] + (0.5 / 1.5) * (means[2] - means[1]), means[2]]
    np.save(os.path.join(root, "mid.nxs.expected.npy"),
            np.stack([-np.log((p[k] - dm) / (flats[k] - dm)) for k in range(VIEWS)]))
    nxtomo("vds.nxs", virtual("raw.h5"))
    nxtomo("gone.nxs", virtual("gone.h5"))
    nxtomo("ext.nxs", external)
    # Data Exchange with the flats before and after the scan in one dataset.
    with h5py.File(os.path.join(root, "dx.h5"), "w") as f:
        f["exchange/data"] = p
        f["exchange/data_dark"] = d
        f["exchange/data_white"] = np.concatenate([f0, f1])
        f["exchange/theta"] = np.linspace(0, 180, len(p))
    np.save(os.path.join(root, "dx.h5.expected.npy"), expected)
    # The same with the flats' angles, under either name, and two files whose flat angles do
    # not fit: miscounted, and the end's flats first.
    for name, path, white in (("dxt.h5", "theta_white", [0, 0, 0, 180, 180, 180]),
                              ("dxf.h5", "theta_flat", [0.5, 0, 0, 179, 180, 180]),
                              ("dxcount.h5", "theta_white", [0, 0, 180, 180, 180]),
                              ("dxmixed.h5", "theta_white", [0, 0, 180, 0, 180, 180])):
        with h5py.File(os.path.join(root, name), "w") as f:
            f["exchange/data"] = p
            f["exchange/data_dark"] = d
            f["exchange/data_white"] = np.concatenate([f0, f1])
            f["exchange/theta"] = np.linspace(0, 180, len(p))
            f["exchange/" + path] = np.array(white, np.float64)
        np.save(os.path.join(root, name + ".expected.npy"), expected)
    # A scan cut short: space for six frames, three of them written (the rest would read as 0).
    with h5py.File(os.path.join(root, "cut.h5"), "w") as f:
        data = f.create_dataset("exchange/data", shape=(6, *p.shape[1:]), dtype=p.dtype,
                                chunks=(1, *p.shape[1:]))
        data[:3] = p[:3]
        f["exchange/data_dark"] = d
        f["exchange/data_white"] = f0
    # An NXtomo entry whose image key list claims 2^30 entries (never written: a small file).
    with h5py.File(os.path.join(root, "keys.nxs"), "w") as f:
        f["entry/definition"] = "NXtomo"
        f["entry/instrument/detector/data"] = frames
        f.create_dataset("entry/instrument/detector/image_key", shape=(1 << 30,), dtype=np.int32,
                         chunks=(1 << 16,))
    # Compressed by a filter that libhdf5 loads as a plugin (h5py has its own copy).
    with h5py.File(os.path.join(root, "lzf.h5"), "w") as f:
        # (compressible: a chunk that lzf can not shrink is stored as it is)
        f.create_dataset("exchange/data", data=np.full((4, 20, 40), 1000, np.uint16),
                         compression="lzf")


def chunks(root):
    import h5py
    os.makedirs(root, exist_ok=True)
    rng = np.random.default_rng(23)
    h, w, n = 18, 40, 7
    d = rng.integers(90, 110, (3, h, w)).astype(np.uint16)
    f = rng.integers(4800, 5200, (3, h, w)).astype(np.uint16)
    f[:, 5, 7] = 99  # a defective pixel
    p = rng.integers(900, 4000, (n, h, w)).astype(np.uint16)
    # Zingers on the first and last rows of bands of 4 and on the last row of the frames, whose
    # tests look at the rows of the bands around
    p[2, 4, 10] = p[4, 7, 20] = p[1, 17, 39] = p[5, 8, 0] = 60000
    # (in the NXtomo file, a second group of flats between projections 2 and 3, a little brighter)
    keys = [2] * 3 + [1] * 3 + [0] * 3 + [3] + [1] * 3 + [0] * (n - 3)
    frames = np.concatenate([d, f, p[:3], p[:1], f + 40, p[3:]])
    for name, layout in (("frame", lambda m: (1, h, w)), ("sino", lambda m: (m, 4, w))):
        with h5py.File(os.path.join(root, name + ".h5"), "w") as o:
            for path, data in (("exchange/data", p), ("exchange/data_dark", d),
                               ("exchange/data_white", f)):
                o.create_dataset(path, data=data, chunks=layout(len(data)), compression="gzip")
        with h5py.File(os.path.join(root, name + ".nxs"), "w") as o:
            o["entry/definition"] = "NXtomo"
            o.create_dataset("entry/instrument/detector/data", data=frames,
                             chunks=layout(len(frames)), compression="gzip")
            o["entry/instrument/detector/image_key"] = np.array(keys, np.int32)
        # No darks, and a pixel stuck in every flat and projection, on the first row of a band
        with h5py.File(os.path.join(root, name + "_nodark.h5"), "w") as o:
            q, g = p.copy(), f.copy()
            q[:, 12, 30] = g[:, 12, 30] = 45000
            for path, data in (("exchange/data", q), ("exchange/data_white", g)):
                o.create_dataset(path, data=data, chunks=layout(len(data)), compression="gzip")


MADE_UP = "made up: the mirror image of view 0, for a scan without its view at 180 degrees"


def angles(root):
    import h5py
    os.makedirs(root, exist_ok=True)
    d, f, p = scan(np.uint16, 100, 5000)
    np.save(os.path.join(root, "expected.npy"), correct(d, f, f, p))
    cases = {"rad": (np.linspace(0, np.pi, VIEWS), "rad"),
             "open": (np.arange(VIEWS) * 180.0 / VIEWS, "degrees"),
             "full": (np.arange(VIEWS) * 360.0 / VIEWS, None),
             "uneven": (np.array([0, 50, 120, 180.0]), None),
             "short": (np.array([0, 30, 60, 90.0]), None),
             "down": (np.array([180, 120, 60, 0.0]), None),
             "count": (np.array([0, 90, 180.0]), None)}
    # The same frames as TIFF stacks, and lists of angles for them.
    for name, stack in zip(("d", "f", "p"), (d, f, p)):
        tifffile.imwrite(os.path.join(root, name + ".tif"), stack, photometric="minisblack")
    for name, text in (("even.txt", "# angles of the views\n0\n60.0\n\n120 # third\n1.8e2\n"),
                       ("open.txt", "0\n45\n90\n135"),
                       ("word.txt", "0\n60\nsixty\n180\n"),
                       ("three.txt", "0\n90\n180\n"), ("empty.txt", "# none\n")):
        with open(os.path.join(root, name), "w") as t:
            t.write(text)
    for name, (theta, units) in cases.items():
        with h5py.File(os.path.join(root, name + ".h5"), "w") as h:
            h["exchange/data"] = p
            h["exchange/data_dark"] = d
            h["exchange/data_white"] = f
            h["exchange/theta"] = theta
            if units:
                h["exchange/theta"].attrs["units"] = units


def compare(out, expected):
    want = np.load(expected)
    names = sorted(os.listdir(out))
    if len(names) == len(want) + 1:
        with tifffile.TiffFile(os.path.join(out, names[-1])) as t:
            closing, text = t.pages[0].asarray(), t.pages[0].description
        first = tifffile.imread(os.path.join(out, names[0]))
        if text != MADE_UP or not np.array_equal(closing, first[:, ::-1]):
            raise SystemExit("%s is not the marked mirror of %s" % (names[-1], names[0]))
        names = names[:-1]
    agree(expected, out, names, want)


def agree(label, out, names, want):
    """The files names of out hold want, frame by frame, to float rounding."""
    if len(names) != len(want):
        raise SystemExit("%d files for %d frames" % (len(names), len(want)))
    got = np.stack([tifffile.imread(os.path.join(out, n)) for n in names]).astype(np.float64)
    worst = float(np.max(np.abs(got - want) / np.maximum(1, np.abs(want))))
    print("%s: largest difference %.3g" % (label, worst))
    if not worst < 2e-6:
        raise SystemExit("differs from numpy's correction by %g" % worst)


def check(src, out, values):
    d, f, p = (tifffile.imread(os.path.join(values, n + ".tif")).astype(np.float64)
               for n in ("d", "f", "p"))
    if os.path.basename(os.path.normpath(src)) == "pv":
        p = 10 + 2 * p
    d, f = d.reshape(-1, H, W).mean(0), f.reshape(-1, H, W).mean(0)
    want = -np.log((p.reshape(-1, H, W) - d) / (f - d))
    agree(src, out, sorted(os.listdir(out)), want)


if __name__ == "__main__":
    {"tiff": lambda: tiff(sys.argv[2]), "bad": lambda: bad(sys.argv[2]),
     "stuck": lambda: stuck(sys.argv[2]), "hdf5": lambda: hdf5(sys.argv[2]),
     "angles": lambda: angles(sys.argv[2]), "chunks": lambda: chunks(sys.argv[2]),
     "compare": lambda: compare(sys.argv[2], sys.argv[3]),
     "check": lambda: check(sys.argv[2], sys.argv[3], (sys.argv + [sys.argv[2]])[4])}[sys.argv[1]]()
