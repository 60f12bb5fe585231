"""Shared fixtures: the programs of the build, and small scans made by ctphantom."""
import os
import pathlib
import subprocess

import pytest

BIN = pathlib.Path(os.environ.get("CT_BIN_DIR", "build/bin"))


def run(program, *args, env=None, check=True):
    """Runs a program of the build; returns the finished process (text output)."""
    e = dict(os.environ, CBP_THREADS="2")
    if env:
        e.update(env)
    p = subprocess.run([str(BIN / program), *map(str, args)], capture_output=True, text=True,
                       env=e)
    if check and p.returncode != 0:
        raise AssertionError(f"{program} failed: {p.stderr}")
    return p


@pytest.fixture(scope="session")
def scan(tmp_path_factory):
    """An attenuation scan of 60 views, 64 x 10, axis at 31.5 (16-bit files with a value map),
    with darks and flats and its HIS file."""
    d = tmp_path_factory.mktemp("scan")
    run("ctphantom", "--width", 64, "--height", 10, "--views", 60, "--rc", 31.5,
        "--flats", d / "flats", "--flat-count", 3, "--gain", 0.05, "--dark-offset", 40,
        "--his", d / "scan.his", "--threads", 1, d / "views")
    return d


@pytest.fixture(scope="session")
def phase_scan(tmp_path_factory):
    """A refraction scan of 60 views, 64 x 8, axis at 32.25."""
    d = tmp_path_factory.mktemp("phase")
    run("ctphantom", "--refraction", "--width", 64, "--height", 8, "--views", 60, "--rc", 32.25,
        "--threads", 1, d / "views")
    return d
