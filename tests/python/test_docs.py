"""docs/python.md's worked example runs as written."""
import os
import pathlib
import re
import subprocess
import sys

import ctoolkit
from conftest import BIN

DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "python.md"


def test_worked_example_runs(tmp_path):
    code = "\n".join(re.findall(r"```python\n(.*?)```", DOC.read_text(), re.S))
    (tmp_path / "example.py").write_text(code)
    env = dict(os.environ, PATH=f"{BIN.resolve()}:{os.environ['PATH']}", MPLCONFIGDIR=str(tmp_path),
               PYTHONPATH=str(pathlib.Path(ctoolkit.__file__).resolve().parent))
    p = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, env=env, capture_output=True,
                       text=True)
    assert p.returncode == 0, p.stderr
    centre = float(re.search(r"centre (\S+)", p.stdout).group(1))
    assert abs(centre - 64.75) < 0.1
    assert (tmp_path / "python_example.png").stat().st_size > 0
    assert (tmp_path / "slice.tif").stat().st_size > 128 * 128 * 4
