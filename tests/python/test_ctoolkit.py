"""ctoolkit against the programs on the same data, its errors, its array checks and its threads."""
import pathlib
import threading

import numpy as np
import pytest

import ctoolkit
from conftest import run


def views_of(directory):
    return sorted(pathlib.Path(directory).glob("p*.tif"))


def stack_of(directory):
    """The projection stack as dravik takes it: every file but the last, as pixel values."""
    return np.stack([ctoolkit.read_projection(str(p)) for p in views_of(directory)[:-1]])


# dravik's slices: (margins, Dz, slice range, start angle, workers).
SLICE_CASES = [
    ((1, 4, 4), "1.5", None, "0", 2),
    ((2, 3, 0), "-1.5", (2, 6), "12.5", 3),
    ((0, 0, 0), "0", (4, 4), "0", 1),
]


@pytest.mark.parametrize("margins,dz,rng,angle,workers", SLICE_CASES)
def test_slices_equal_dravik_bytes(scan, tmp_path, margins, dz, rng, angle, workers):
    out = tmp_path / "dravik"
    out.mkdir()
    span = [rng[0], rng[1]] if rng else []
    run("dravik", scan / "views", "-", *margins, *span, 1, 31.5, dz, angle, out,
        env={"CBP_THREADS": str(workers)})
    slices = ctoolkit.reconstruct_stack(stack_of(scan / "views"), 31.5, 1.0, float(angle),
                                        float(dz), list(margins), rng, workers)
    names = sorted(out.glob("*.tif"))
    assert len(names) == slices.shape[0]
    for name, s in zip(names, slices):
        mine = tmp_path / ("m" + name.name)
        ctoolkit.write_tiff(str(mine), s)
        assert mine.read_bytes() == name.read_bytes(), name.name


@pytest.mark.parametrize("program", ["dravik_sweep", "dravik_phase"])
def test_sweep_slices_equal_program_bytes(scan, phase_scan, tmp_path, program):
    out = tmp_path / "sweep"
    out.mkdir()
    if program == "dravik_sweep":
        run(program, scan / "views", "-", 0, 0, 0, 5, 1, 30.5, 0.75, 3, "1.5", 0, out)
    else:
        run(program, phase_scan / "views", "-", 0, 0, 0, 4, 20000, -1, 31.5, 0.5, 3, 0, out)
    sinogram = next(p for p in out.glob("*.tif") if "_" not in p.name)
    sino = ctoolkit.read_projection(str(sinogram))
    slices = sorted(p for p in out.glob("*_*.tif"))
    assert len(slices) == 3
    # The names round the centres to one decimal: the centres themselves come from the series.
    base, step = (30.5, 0.75) if program == "dravik_sweep" else (31.5, 0.5)
    for k, name in enumerate(slices):
        centre = base + k * step
        if program == "dravik_sweep":
            s = ctoolkit.reconstruct(sino, centre, 1.0, 0.0, threads=2)
        else:
            s = ctoolkit.reconstruct_phase(sino, centre, 20000.0, -1.0, 0.0, threads=2)
        mine = tmp_path / name.name
        ctoolkit.write_tiff(str(mine), s)
        assert mine.read_bytes() == name.read_bytes(), name.name


def test_frames_from_every_source(scan):
    tiff = ctoolkit.read_frames(str(scan / "views"))
    assert tiff.shape == (61, 10, 64)
    assert np.array_equal(tiff[:-1], stack_of(scan / "views"))
    his = ctoolkit.read_frames(str(scan / "scan.his"))
    assert his.shape == tiff.shape
    part = ctoolkit.read_frames(str(scan / "scan.his") + ":2-4", rows=(3, 5))
    assert np.array_equal(part, his[2:5, 3:6])


def test_frames_from_hdf5(tmp_path):
    h5py = pytest.importorskip("h5py")
    data = np.arange(3 * 4 * 5, dtype=np.float32).reshape(3, 4, 5)
    with h5py.File(tmp_path / "s.h5", "w") as f:
        f["/exchange/data"] = data
        f["/exchange/data_white"] = data[:1] + 100
    assert np.array_equal(ctoolkit.read_frames(str(tmp_path / "s.h5")), data)
    assert np.array_equal(ctoolkit.read_frames(str(tmp_path / "s.h5"), role="flats"),
                          data[:1] + 100)


@pytest.mark.parametrize("stripes", ["none", "sort", "mean:5"])
def test_correction_equals_dravik_prep(scan, tmp_path, stripes):
    out = tmp_path / "prep"
    run("dravik_prep", "--dark", scan / "flats/dark", "--flat", scan / "flats/flat",
        "--flat-after", scan / "flats/flat-after", "--stripes", stripes, scan / "views", out)
    frames = ctoolkit.read_frames(str(scan / "views"))
    dark = ctoolkit.read_frames(str(scan / "flats/dark"))
    flat = ctoolkit.read_frames(str(scan / "flats/flat"))
    after = ctoolkit.read_frames(str(scan / "flats/flat-after"))
    corrected, defective, _ = ctoolkit.correct(frames, dark, flat, after)
    assert defective.shape == (10, 64) and defective.dtype == bool
    if stripes != "none":
        sinograms = np.ascontiguousarray(corrected.transpose(1, 0, 2))
        corrected = ctoolkit.remove_stripes(sinograms, stripes).transpose(1, 0, 2)
    theirs = ctoolkit.read_frames(str(out))
    assert np.array_equal(corrected, theirs)


def test_calibration_checked_as_dravik_prep_checks_it(tmp_path):
    """A stuck pixel without darks, and darks brighter than the flats, from stacks that tifffile
    wrote: the module marks and refuses what dravik_prep does."""
    tifffile = pytest.importorskip("tifffile")
    rng = np.random.default_rng(3)
    shape = (20, 6, 24)
    frames = rng.normal(3000, 30, shape).astype(np.uint16)
    flats = rng.normal(5000, 30, (4, *shape[1:])).astype(np.uint16)
    darks = rng.normal(100, 5, (4, *shape[1:])).astype(np.uint16)
    frames[:, 2, 7] = flats[:, 2, 7] = 45000
    for name, stack in (("p", frames), ("f", flats), ("d", darks)):
        tifffile.imwrite(tmp_path / f"{name}.tif", stack, photometric="minisblack")
    run("dravik_prep", "--flat", tmp_path / "f.tif", tmp_path / "p.tif", tmp_path / "out")
    mine, defective, _ = ctoolkit.correct(frames.astype(np.float32), None,
                                          flats.astype(np.float32))
    assert defective[2, 7] and defective.sum() == 1
    assert np.array_equal(mine, ctoolkit.read_frames(str(tmp_path / "out")))
    p = run("dravik_prep", "--dark", tmp_path / "f.tif", "--flat", tmp_path / "d.tif",
            tmp_path / "p.tif", tmp_path / "out2", check=False)
    assert p.returncode == 1 and "swapped?" in p.stderr
    with pytest.raises(ctoolkit.Error, match="the darks are not darker than the flats: swapped?"):
        ctoolkit.correct(frames.astype(np.float32), flats.astype(np.float32),
                         darks.astype(np.float32))


def test_fourier_engine_within_its_bound_of_the_exact(scan):
    stack = stack_of(scan / "views")
    exact = ctoolkit.reconstruct_stack(stack, 31.5, margins=[0, 4, 4], slices=(2, 4))
    fourier = ctoolkit.reconstruct_stack(stack, 31.5, margins=[0, 4, 4], slices=(2, 4),
                                         engine="fourier")
    assert fourier.shape == exact.shape
    # 64 samples and 60 views are where gridding errs most (some 1.3 %); a wrong orientation,
    # offset or scale would be tens of per cent.
    assert np.linalg.norm(fourier - exact) < 0.03 * np.linalg.norm(exact)
    # One slice from its own sinogram is the stack's slice.
    sinogram = ctoolkit.i0_correct(np.ascontiguousarray(stack[:, 3, :]), 0, 4, 4)
    assert np.array_equal(ctoolkit.reconstruct(sinogram, 31.5, engine="fourier"), fourier[1])
    with pytest.raises(ValueError, match="engine"):
        ctoolkit.reconstruct(sinogram, 31.5, engine="gridrec")
    many = np.ones((300, 16), np.float32)
    with pytest.raises(ctoolkit.Error, match="the Fourier engine takes .* 1 to 256 threads"):
        ctoolkit.reconstruct(many, 7.5, threads=300, engine="fourier")


def test_centre_found_with_evidence(scan):
    frames = stack_of(scan / "views")
    corrected = ctoolkit.i0_correct(np.ascontiguousarray(frames[:, 5, :]), 0, 4, 4)
    last = ctoolkit.read_projection(str(views_of(scan / "views")[-1]))
    mirror = ctoolkit.i0_correct(np.ascontiguousarray(last[5:6]), 0, 4, 4)[0]
    found = ctoolkit.find_centre(corrected, mirror=mirror)
    assert abs(found["centre"] - 31.5) < 0.3
    assert found["coarse_source"] == "mirror"
    assert found["estimates"].startswith("focus ") and "mirror" in found["estimates"]
    assert found["agreement"] < 0.3
    assert len(found["candidates"]) == len(found["scores"]) >= 3
    assert found["candidates"] == sorted(found["candidates"])
    # No answer without evidence, with the program's reason: a layer of noise, and a mirror
    # row that points elsewhere than the focus.
    noise = np.random.default_rng(1).normal(1, 0.01, corrected.shape).astype(np.float32)
    with pytest.raises(ctoolkit.Error, match="the rotation centre cannot be decided"):
        ctoolkit.find_centre(noise)
    with pytest.raises(ctoolkit.Error, match="disagree"):
        ctoolkit.find_centre(corrected, mirror=np.ascontiguousarray(np.roll(mirror, 3)))


def program_message(*args):
    p = run("dravik", *args, check=False)
    assert p.returncode == 1
    return p.stderr.strip()


def test_errors_carry_the_programs_messages(scan, tmp_path):
    stack = stack_of(scan / "views")
    base = [scan / "views", "-", 1, 4, 4]
    cases = [
        (lambda: ctoolkit.reconstruct_stack(stack, 0.0), [*base, 1, 0, 0, tmp_path]),
        (lambda: ctoolkit.reconstruct_stack(stack, 31.5, 0.0), [*base, 0, 31.5, 0, tmp_path]),
        (lambda: ctoolkit.reconstruct_stack(stack, 31.5, margins=[10, 0, 0]),
         [scan / "views", "-", 10, 0, 0, 1, 31.5, 0, tmp_path]),
        (lambda: ctoolkit.reconstruct_stack(stack, 31.5, margins=[0, 40, 30]),
         [scan / "views", "-", 0, 40, 30, 1, 31.5, 0, tmp_path]),
        (lambda: ctoolkit.reconstruct_stack(stack, 31.5, dz=10.0),
         [*base, 1, 31.5, 10, 0, tmp_path]),
        (lambda: ctoolkit.reconstruct_stack(stack, 31.5, slices=(3, 2)),
         [*base, 3, 2, 1, 31.5, 0, tmp_path]),
        (lambda: ctoolkit.reconstruct_stack(stack, 31.5, start_angle=1e308),
         [*base, 1, 31.5, "1e308", tmp_path]),
    ]
    for call, args in cases:
        with pytest.raises(ctoolkit.Error) as e:
            call()
        assert str(e.value) == program_message(*args)
    p = run("dravik", *base, 1, 31.5, 0, tmp_path, env={"CBP_THREADS": "0"}, check=False)
    with pytest.raises(ctoolkit.Error) as e:
        ctoolkit.reconstruct(stack[:, 5, :].copy(), 31.5, threads=0)
    assert str(e.value) == p.stderr.strip() == "bad number of CBP_THREADS."
    with pytest.raises(ctoolkit.Error, match="bad interval of detectors on refraction profile."):
        ctoolkit.reconstruct_phase(stack[:, 5, :].copy(), 31.5, 20000.0, 0.0)
    missing = tmp_path / "none" / "x.tif"
    with pytest.raises(ctoolkit.Error, match=f"^{missing} : file not stored.$"):
        ctoolkit.write_tiff(str(missing), stack[0])
    with pytest.raises(ctoolkit.Error, match=str(tmp_path / "nothing")):
        ctoolkit.read_frames(str(tmp_path / "nothing.tif"))
    with pytest.raises(ctoolkit.Error, match=str(tmp_path / "nothing")):
        ctoolkit.read_projection(str(tmp_path / "nothing.tif"))


GOOD = np.zeros((8, 16), np.float32)
ARRAY_CASES = [
    (GOOD.astype(np.float64), TypeError, "float32 array wanted"),
    (GOOD.astype(np.int16), TypeError, "float32 array wanted"),
    (np.zeros((2, 8, 16), np.float32), ValueError, "dimensional array wanted"),
    (np.zeros(16, np.float32), ValueError, "dimensional array wanted"),
    (np.asfortranarray(np.zeros((8, 16), np.float32)), ValueError, "C-contiguous"),
    (np.zeros((8, 32), np.float32)[:, ::2], ValueError, "C-contiguous"),
    (np.zeros((0, 16), np.float32), ValueError, "every dimension"),
]


@pytest.mark.parametrize("array,error,text", ARRAY_CASES)
def test_wrong_arrays_refused(array, error, text):
    calls = [lambda: ctoolkit.reconstruct(array, 7.5),
             lambda: ctoolkit.write_tiff("/nonexistent/x.tif", array)]
    if array.ndim != 3:  # a stack of sinograms is the other shape remove_stripes takes
        calls.append(lambda: ctoolkit.remove_stripes(array))
    for call in calls:
        with pytest.raises(error, match=text):
            call()


def test_two_threads_give_the_same_slices(scan):
    stack = stack_of(scan / "views")
    sinograms = [ctoolkit.i0_correct(np.ascontiguousarray(stack[:, r, :]), 0, 4, 4)
                 for r in (3, 6)]
    alone = [ctoolkit.reconstruct(s, 31.5, threads=2) for s in sinograms]
    results = [[None] * 5, [None] * 5]

    def work(j):
        for k in range(5):
            results[j][k] = ctoolkit.reconstruct(sinograms[j], 31.5, threads=2)

    threads = [threading.Thread(target=work, args=(j,)) for j in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for j in (0, 1):
        for r in results[j]:
            assert r.tobytes() == alone[j].tobytes()
