"""How the release program says no."""


class Refused(Exception):
    """A release or a check that cannot go on: one line that names the
    setting, the file or the object at fault. The program prints it after
    its own name and exits 1."""


class Untrusted(Refused):
    """A signature, a chain or a timestamp that does not verify; the reason
    in words. A Refused, so that a caller that only stops on it needs no
    second except."""
