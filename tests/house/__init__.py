"""The tests' own part of the house: CTest's list of the Python tests, and the checks of the house itself."""

import importlib.util
import pathlib

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"


def script(name):
    """scripts/NAME.py, loaded as a module for its tests (scripts/ is no
    package: each is run as a program)."""
    found = importlib.util.spec_from_file_location(f"dunmarro_{name}", SCRIPTS / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module
