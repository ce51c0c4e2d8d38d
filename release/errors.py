"""How the release program says no."""


class Refused(Exception):
    """A release or a check that cannot go on: one line that names the
    setting, the file or the object at fault. The program prints it after
    its own name and exits 1."""
